// The sessions and security-events endpoints: bind, one service call, answer.
#include "app/delivery/web/api/public/sessions.hpp"

#include <memory>

#include "app/delivery/middleware/client_address.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/strconv.hpp"

namespace brevalo::delivery::web::api::public_ {

namespace re = utils::responseErrors;

namespace {

// Gathers the caller's address and User-Agent for the calls that end sessions. The address depends
// on the configured trusted proxies; the header text is copied, so the result does not point into
// the request.
service::eventService::Client ClientOf(const ::web::Ctx& ctx, const config::Config& cfg) {
  return {delivery::middleware::ClientAddress(ctx, cfg.Security.TrustedProxies),
          std::string(ctx.Header("User-Agent"))};
}

// A request without the cookie is not refused here: the session service receives empty text
// instead.
std::string RefreshCookie(const ::web::Ctx& ctx) {
  return ctx.CookieValue("refresh_token").value_or("");
}

}  // namespace

uint64_t SignedInID(const ::web::Ctx& ctx) {
  const std::any* id = ctx.Local("userID");
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the stored
  // value must be exactly uint64_t: an id stored as int would read as 0.
  const auto* value = id ? std::any_cast<uint64_t>(id) : nullptr;
  return value ? *value : 0;
}

// Keeps the address of the configuration, not a copy, so the configuration must outlive the
// handler.
SessionHandler::SessionHandler(service::sessionService::SessionService sessions,
                               service::eventService::EventService events,
                               const config::Config& config)
    : sessions_(std::move(sessions)), events_(std::move(events)), config_(&config) {}

// Writes nothing until the service has succeeded, so a failure never leaves half a document. With
// no sessions the answer is {"sessions":[]}, not an error.
errors::Status SessionHandler::List(::web::Ctx& ctx) const {
  auto list = sessions_.List(SignedInID(ctx), RefreshCookie(ctx));
  if (!list) return re::SendError(ctx, list.error());
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("sessions").BeginArray();
  for (const auto& s : *list) {
    w.BeginObject();
    w.Key("id").String(s.ID);
    w.Key("created_at").Time(s.CreatedAt);
    w.Key("last_used_at").Time(s.LastUsedAt);
    w.Key("ip").String(s.IP);
    w.Key("user_agent").String(s.UserAgent);
    w.Key("current").Bool(s.Current);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return ctx.JSON(std::move(out));
}

errors::Status SessionHandler::End(::web::Ctx& ctx) const {
  // Another account's session and no session at all get the same answer.
  auto ended = sessions_.EndByUser(SignedInID(ctx), ctx.Param("id"), ClientOf(ctx, *config_));
  if (!ended) return re::SendError(ctx, ended.error());
  // The result has two layers: an error means the call failed, while a false value means no
  // session was ended for this user and id.
  if (!*ended) return re::SendError(ctx, re::ErrSessionNotFound);
  std::string out;
  json::Writer(out)
      .BeginObject()
      .Key("message")
      .String(utils::i18n::T_(ctx, "auth.auth_session_ended"))
      .EndObject();
  return ctx.JSON(std::move(out));
}

errors::Status SessionHandler::EndOthers(::web::Ctx& ctx) const {
  auto n = sessions_.EndOthers(SignedInID(ctx), RefreshCookie(ctx), ClientOf(ctx, *config_));
  if (!n) return re::SendError(ctx, n.error());
  std::string out;
  // Zero ended sessions is still a success and answers {"revoked":0}.
  json::Writer(out).BeginObject().Key("revoked").Uint(*n).EndObject();
  return ctx.JSON(std::move(out));
}

errors::Status SessionHandler::Events(::web::Ctx& ctx) const {
  int limit = service::eventService::kDefaultLimit;
  if (auto text = ctx.Query("limit")) {
    auto n = text::ParseInt(*text);
    // An unusable limit is refused, not clamped: "0", "abc" and kMaxLimit + 1 all get
    // ErrInvalidLimit. Checking the range first also keeps the narrowing to int below from
    // changing the value.
    if (!n || *n < 1 || *n > service::eventService::kMaxLimit)
      return re::SendError(ctx, re::ErrInvalidLimit);
    limit = static_cast<int>(*n);
  }
  auto events = events_.List(SignedInID(ctx), limit);
  if (!events) return re::SendError(ctx, events.error());
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("events").BeginArray();
  for (const auto& e : *events) {
    w.BeginObject();
    w.Key("type").String(e.Type);
    w.Key("at").Time(e.At);
    w.Key("ip").String(e.IP);
    w.Key("user_agent").String(e.UserAgent);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return ctx.JSON(std::move(out));
}

// One handler serves all four routes. Each route's closure holds a share of it, so it lives as
// long as the routes do, and its methods are const because requests share it.
void SessionRoutes(::web::Group& guarded, const delivery::web::Deps& deps) {
  auto h =
      std::make_shared<const SessionHandler>(deps.auth.Sessions(), deps.auth.Events(), deps.config);
  // Turns a member function into a route handler; a new endpoint needs the same signature, const
  // included.
  auto bind = [h](errors::Status (SessionHandler::*method)(::web::Ctx&) const) -> ::web::Handler {
    return [h, method](::web::Ctx& ctx) { return ((*h).*method)(ctx); };
  };
  guarded.Get("/sessions", bind(&SessionHandler::List));
  // The name after the colon must match the "id" that End reads with ctx.Param.
  guarded.Add("DELETE", "/sessions/:id", bind(&SessionHandler::End));
  guarded.Post("/sessions/revoke-others", bind(&SessionHandler::EndOthers));
  guarded.Get("/me/events", bind(&SessionHandler::Events));
}

}  // namespace brevalo::delivery::web::api::public_
