/*
 * Answers the password sign-in, registration, mailed-token, refresh and logout requests of the
 * auth group, and lays out that group's whole route table. A request is counted against its
 * client's limit where one applies, its body is bound and checked, the auth service or the
 * throttled sign-in does the work, and the result becomes cookies and JSON. Sign-in, completed
 * registration and refresh all end in SendTokens, while a sign-in that still owes a second factor
 * leaves without cookies. One const handler serves the routes bound here and is shared with the
 * account handler. Registration order matters: the origin guard comes first, then the public
 * routes, then the group behind the auth middleware.
 */
#include "app/delivery/web/api/public/auth.hpp"

#include <array>
#include <memory>

#include "app/delivery/middleware/auth.hpp"
#include "app/delivery/middleware/client_address.hpp"
#include "app/delivery/middleware/origin.hpp"
#include "app/delivery/web/api/public/account.hpp"
#include "app/delivery/web/api/public/mfa.hpp"
#include "app/delivery/web/api/public/sessions.hpp"
#include "app/model/customer.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "app/view/auth.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/ascii.hpp"

namespace brevalo::delivery::web::api::public_ {

namespace re = utils::responseErrors;
using service::authService::ThrottleKind;
using Clock = std::chrono::system_clock;

// A device stays known for a year after its last sign-in.
constexpr auto kDeviceCookieLifetime = std::chrono::hours(24 * 365);

namespace {

// Sets the status itself, so registration can answer 201 through the same helper that gives the
// 200 messages. The key is translated for the request's language before it is written.
errors::Status SendMessage(::web::Ctx& ctx, int status, std::string_view key) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("message").String(utils::i18n::T_(ctx, key)).EndObject();
  ctx.Status(status);
  return ctx.JSON(std::move(out));
}

// A media type names JSON without regard to letter case ("Application/JSON" too), as the body
// binder reads it.
bool IsJSONType(std::string_view content_type) {
  // A substring search, so parameters after the type do not matter: "Application/JSON;
  // charset=utf-8" is lowered first and then matches.
  return text::AsciiStrToLower(content_type).find("application/json") != std::string::npos;
}

}  // namespace

// Every cookie is set before the body is written. An empty RefreshToken in the pair leaves the
// browser's refresh cookie as it was, because SetAuthCookies skips it. The caller must have dealt
// with pair.SecondFactor already: nothing here looks at it.
errors::Status AuthHandler::SendTokens(::web::Ctx& ctx, int status,
                                       const service::authService::TokenPair& pair) const {
  SetAuthCookies(ctx, pair.Response.AccessToken, pair.RefreshToken);
  SetDeviceCookie(ctx, pair.Response.User.Email);
  std::string out;
  view::WriteJSON(out, pair.Response);
  ctx.Status(status);
  return ctx.JSON(std::move(out));
}

errors::Status AuthHandler::SendSecondFactorStep(
    ::web::Ctx& ctx, const service::authService::SecondFactorStep& step) const {
  // The token here proves only the first step. The client sends it back as mfa_token to
  // /mfa/verify with one of the listed methods, and the real cookies are set there.
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("mfa_required").Bool(true).Key("mfa_token").String(step.Token);
  w.Key("methods").BeginArray();
  for (const auto& m : step.Methods) w.String(m);
  w.EndArray().EndObject();
  ctx.Status(200);
  return ctx.JSON(std::move(out));
}

::web::Cookie AuthCookie(const config::Config& config, std::string_view name,
                         std::string_view value, Clock::time_point expires, bool http_only) {
  ::web::Cookie c;
  // The name and value are copied, so the cookie does not depend on the views passed in.
  c.name = std::string(name);
  c.value = std::string(value);
  c.path = "/";
  c.expires = expires;
  c.http_only = http_only;
  // Browsers return a Secure cookie only over HTTPS, so the other environments can still be used
  // over plain HTTP.
  c.secure = config.App.Environment == "production";
  // Lax cookies still travel on a top-level GET coming from another site. The Google callback is
  // such a request and must find the state cookie built by this function; Strict would hold it
  // back.
  c.same_site = "Lax";
  return c;
}

// Members are initialised in the order the class declares them, so devices_ must stay declared
// before sign_in_, which is built from it. The configuration is kept as a pointer and has to
// outlive the handler.
AuthHandler::AuthHandler(const service::authService::AuthService& service,
                         const config::Config& config,
                         const service::authService::Throttle& throttle)
    : service_(service),
      config_(&config),
      throttle_(throttle),
      devices_(config.Auth.JWTSecret),
      sign_in_(service, throttle, devices_) {}

AuthHandler NewAuthHandler(const delivery::web::Deps& deps) {
  return AuthHandler(deps.auth, deps.config, deps.throttle);
}

// The wait is sent in whole seconds and never below 1: 45 s gives "45", while 0 s gives "1" so
// that a client is not told to retry at once.
errors::Status AuthHandler::SendThrottled(::web::Ctx& ctx, std::chrono::seconds retry_after) const {
  ctx.SetHeader("Retry-After", std::to_string(std::max<int64_t>(1, retry_after.count())));
  return re::SendError(ctx, re::ErrTooManyRequests);
}

// The per-client counts and ClientOf both take the address from here, so a limit and a recorded
// session name the same client. The trusted proxy list takes part in the choice, which makes a
// change to that setting change who is counted as one client.
std::string AuthHandler::Client(const ::web::Ctx& ctx) const {
  return delivery::middleware::ClientAddress(ctx, config_->Security.TrustedProxies);
}

service::authService::Client AuthHandler::ClientOf(const ::web::Ctx& ctx) const {
  return {Client(ctx), std::string(ctx.Header("User-Agent"))};
}

// Returns the finished 429 answer for the caller to pass on, or nothing when the request may go
// ahead. Callers run it before reading the body, so a malformed request uses up a guess too.
std::optional<errors::Status> AuthHandler::RefuseTokenGuess(::web::Ctx& ctx) const {
  // Each guess at a token costs a lookup: counted per client like the other open doors.
  if (auto mark = throttle_.Count(ThrottleKind::kTokenLookup, Client(ctx)); mark.retry_after)
    return SendThrottled(ctx, *mark.retry_after);
  return std::nullopt;
}

// Cookie lifetimes come from the configuration in seconds: with JWTExpiration at 900, access_token
// and is_authenticated both end 15 minutes from now. One reading of the clock serves all of them,
// so those two expire together.
void AuthHandler::SetAuthCookies(::web::Ctx& ctx, std::string_view access_token,
                                 std::string_view refresh_token) const {
  const auto now = Clock::now();
  const auto access_until = now + std::chrono::seconds(config_->Auth.JWTExpiration);
  ctx.SetCookie(AuthCookie(*config_, "access_token", access_token, access_until, true));
  // With no new refresh token the cookie is left out altogether; setting it to an empty value
  // would wipe the one the browser still holds.
  if (!refresh_token.empty()) {
    const auto refresh_until = now + std::chrono::seconds(config_->Auth.RefreshExpiration);
    ctx.SetCookie(AuthCookie(*config_, "refresh_token", refresh_token, refresh_until, true));
  }
  // Readable by page scripts, unlike the two token cookies, and therefore holds just a flag. It
  // tells the front end that a sign-in exists and proves nothing to the server.
  ctx.SetCookie(AuthCookie(*config_, "is_authenticated", "1", access_until, false));
}

// The cookie is issued for the key form of the address, not for the text as given. When no value
// can be issued the sign-in goes on without a device cookie.
void AuthHandler::SetDeviceCookie(::web::Ctx& ctx, std::string_view email) const {
  auto value = devices_.Issue(model::EmailKey(email));
  if (!value) return;
  // HttpOnly, and sent only to the auth endpoints: nothing else reads it.
  ::web::Cookie c = AuthCookie(*config_, service::authService::kDeviceCookieName, *value,
                               Clock::now() + kDeviceCookieLifetime, true);
  // Overrides the "/" and Lax that AuthCookie gives. A browser replaces a cookie only when name
  // and path match, so code that renews or removes this one must use the same path.
  c.path = "/api/v1/public/auth";
  c.same_site = "Strict";
  ctx.SetCookie(c);
}

// Name and path must match those used by SetAuthCookies or the browser would keep the old cookies;
// building both through AuthCookie ensures that. The device cookie is left alone, so the browser
// is still known after a logout.
void AuthHandler::ClearAuthCookies(::web::Ctx& ctx) const {
  const auto past = Clock::now() - std::chrono::hours(1);
  ctx.SetCookie(AuthCookie(*config_, "access_token", "", past, true));
  ctx.SetCookie(AuthCookie(*config_, "refresh_token", "", past, true));
  ctx.SetCookie(AuthCookie(*config_, "is_authenticated", "", past, false));
}

// The outcome is tested in a fixed order: throttled, failed, second factor due, signed in. The
// pair may be read only after the first two tests, and the second factor must be ruled out before
// SendTokens, which would otherwise set cookies for a half-finished sign-in.
errors::Status AuthHandler::Login(::web::Ctx& ctx) const {
  auto body = ctx.BindBody(std::array<std::string_view, 2>{"email", "password"});
  if (!body) return re::SendError(ctx, re::ErrInvalidBody);
  model::LoginRequest req{::web::FieldValue(*body, "email"), ::web::FieldValue(*body, "password")};
  if (req.Email.empty() || req.Password.empty())
    return re::SendError(ctx, re::ErrEmailPasswordRequired);
  // A browser without the cookie passes an empty string and goes through the same sign-in.
  const std::string device = ctx.CookieValue(service::authService::kDeviceCookieName).value_or("");
  auto signed_in = sign_in_.Login(req, ClientOf(ctx), device);
  if (signed_in.retry_after) return SendThrottled(ctx, *signed_in.retry_after);
  if (!signed_in.pair) return re::Answer(ctx, signed_in.pair.error());
  if (signed_in.pair->SecondFactor) return SendSecondFactorStep(ctx, *signed_in.pair->SecondFactor);
  return SendTokens(ctx, 200, *signed_in.pair);
}

// Counted before the body is read, so invalid attempts use up the client's allowance as well.
// Missing names are reported ahead of a missing email or password: a request lacking both gets
// ErrFirstLastNameRequired. The two passwords are handed on without being compared here.
errors::Status AuthHandler::Register(::web::Ctx& ctx) const {
  if (auto mark = throttle_.Count(ThrottleKind::kRegister, Client(ctx)); mark.retry_after)
    return SendThrottled(ctx, *mark.retry_after);
  auto body = ctx.BindBody(std::array<std::string_view, 7>{
      "error_msg", "email", "password", "confirm_password", "first_name", "last_name", "lang"});
  if (!body) return re::SendError(ctx, re::ErrInvalidBody);
  model::RegisterRequest req;
  req.ErrorMsg = ::web::FieldValue(*body, "error_msg");
  req.Email = ::web::FieldValue(*body, "email");
  req.Password = ::web::FieldValue(*body, "password");
  req.ConfirmPassword = ::web::FieldValue(*body, "confirm_password");
  req.FirstName = ::web::FieldValue(*body, "first_name");
  req.LastName = ::web::FieldValue(*body, "last_name");
  req.Lang = ::web::FieldValue(*body, "lang");
  if (req.FirstName.empty() || req.LastName.empty())
    return re::SendError(ctx, re::ErrFirstLastNameRequired);
  if (req.Email.empty() || req.Password.empty())
    return re::SendError(ctx, re::ErrEmailPasswordRequired);
  if (auto done = service_.Register(req, ClientOf(ctx)); !done) {
    // Work that was never run is answered without a log line; any other failure is logged and then
    // sent as its own answer.
    if (fiber::DidNotRun(done.error())) return re::Answer(ctx, done.error());
    logging::PrintlnError("ERROR", "Register error: ", done.error());
    return re::SendError(ctx, done.error());
  }
  return SendMessage(ctx, 201, "auth.auth_registration_successful");
}

// Turns a mailed token into a signed-in browser: the service returns a token pair, which leaves as
// cookies and JSON with status 201. The guess is counted first, so trying tokens in bulk runs into
// the client's limit.
errors::Status AuthHandler::CompleteRegistration(::web::Ctx& ctx) const {
  if (auto refused = RefuseTokenGuess(ctx)) return *refused;
  auto body = ctx.BindBody(std::array<std::string_view, 1>{"token"});
  if (!body) return re::SendError(ctx, re::ErrInvalidBody);
  model::CompleteRegistrationRequest req{::web::FieldValue(*body, "token")};
  if (req.Token.empty()) return re::SendError(ctx, re::ErrTokenRequired);
  auto pair = service_.CompleteRegistration(req, ClientOf(ctx));
  if (!pair) return re::SendError(ctx, pair.error());
  return SendTokens(ctx, 201, *pair);
}

// Limited per client address, with the count taken before the body is read. An empty address gets
// its own error, which reveals nothing because it does not depend on stored accounts.
errors::Status AuthHandler::ForgotPassword(::web::Ctx& ctx) const {
  if (auto mark = throttle_.Count(ThrottleKind::kForgotPassword, Client(ctx)); mark.retry_after)
    return SendThrottled(ctx, *mark.retry_after);
  auto body = ctx.BindBody(std::array<std::string_view, 1>{"email"});
  if (!body) return re::SendError(ctx, re::ErrInvalidBody);
  const std::string email = ::web::FieldValue(*body, "email");
  if (email.empty()) return re::SendError(ctx, re::ErrEmailRequired);
  // The answer never tells whether the address belongs to an account.
  if (auto done = service_.RequestPasswordReset(email); !done)
    logging::PrintlnError("ERROR", "Password reset request error: ", done.error());
  return SendMessage(ctx, 200, "auth.auth_if_account_exists");
}

// Answers with a message only and sets no cookies, so the user signs in afterwards with the new
// password. An empty token or password is refused before the service is called, but the guess has
// been counted by then.
errors::Status AuthHandler::ResetPassword(::web::Ctx& ctx) const {
  if (auto refused = RefuseTokenGuess(ctx)) return *refused;
  auto body = ctx.BindBody(std::array<std::string_view, 2>{"token", "password"});
  if (!body) return re::SendError(ctx, re::ErrInvalidBody);
  model::ResetPasswordRequest req{::web::FieldValue(*body, "token"),
                                  ::web::FieldValue(*body, "password")};
  if (req.Token.empty() || req.Password.empty())
    return re::SendError(ctx, re::ErrTokenPasswordRequired);
  if (auto done = service_.ResetPassword(req.Token, req.Password, ClientOf(ctx)); !done)
    return re::Answer(ctx, done.error());
  return SendMessage(ctx, 200, "auth.auth_password_reset_successfully");
}

// Works without a valid session: with no refresh cookie there is nothing to revoke, yet the
// cookies are still cleared and the answer is still 200. That lets a browser with stale cookies
// get rid of them.
errors::Status AuthHandler::Logout(::web::Ctx& ctx) const {
  const std::string refresh = ctx.CookieValue("refresh_token").value_or("");
  if (!refresh.empty()) service_.RevokeRefreshToken(refresh);
  ClearAuthCookies(ctx);
  return SendMessage(ctx, 200, "auth.auth_logged_out_successfully");
}

errors::Status AuthHandler::RefreshToken(::web::Ctx& ctx) const {
  // The cookie wins over the body.
  std::string token = ctx.CookieValue("refresh_token").value_or("");
  // The body is read only as JSON: the refresh field has no form name.
  if (token.empty() && IsJSONType(ctx.Header("Content-Type"))) {
    // A body that cannot be bound leaves the token empty, so the client is told that the refresh
    // token is required, not that the body is invalid.
    if (auto body = ctx.BindBody(std::array<std::string_view, 1>{"refresh_token"}))
      token = ::web::FieldValue(*body, "refresh_token");
  }
  if (token.empty()) return re::SendError(ctx, re::ErrRefreshTokenRequired);
  // On success SendTokens replaces the browser's cookies with those of the returned pair.
  auto pair = service_.RefreshToken(token, ClientOf(ctx));
  if (!pair) {
    // A token the server could not check (its database away) may still be good: the client
    // keeps it for when the database is back.
    if (!re::DatabaseUnavailable(pair.error())) ClearAuthCookies(ctx);
    return re::SendError(ctx, pair.error());
  }
  return SendTokens(ctx, 200, *pair);
}

// Reads what was stored on the context earlier in the request and makes no service call. The
// pointer form of any_cast gives null for another type instead of throwing, so the stored value
// must be exactly a view::UserSession or the answer is ErrNotAuthenticated.
errors::Status AuthHandler::Me(::web::Ctx& ctx) const {
  const std::any* user = ctx.Local("user");
  const auto* session = user ? std::any_cast<view::UserSession>(user) : nullptr;
  if (session == nullptr) return re::SendError(ctx, re::ErrNotAuthenticated);
  std::string out = "{\"user\":";
  view::WriteJSON(out, *session);
  out += '}';
  return ctx.JSON(std::move(out));
}

::web::Group& AuthHandlerRoutes(::web::Group& auth, const delivery::web::Deps& deps) {
  // One handler for the whole server; the routes share it.
  const config::Config& cfg = deps.config;
  // Three sources make up the accepted origins: the public base URL, the configured extra ones,
  // and those derived from the host and port the server listens on.
  std::vector<std::string> origins = {cfg.App.BaseURL};
  origins.insert(origins.end(), cfg.Security.AllowedOrigins.begin(),
                 cfg.Security.AllowedOrigins.end());
  for (auto& o : delivery::middleware::ListenOrigins(cfg.Server.Host, cfg.Server.Port))
    origins.push_back(std::move(o));
  // Installed before any route of the group, so that it stands in front of all of them.
  auth.Use(delivery::middleware::OriginGuard(std::move(origins)));
  auto h = std::make_shared<const AuthHandler>(NewAuthHandler(deps));
  // Each route holds its own shared pointer to the handler, which keeps it alive for as long as
  // the routes exist. The methods are const because requests share that one object.
  auto bind = [h](errors::Status (AuthHandler::*method)(::web::Ctx&) const) -> ::web::Handler {
    return [h, method](::web::Ctx& ctx) { return ((*h).*method)(ctx); };
  };
  auth.Post("/login", bind(&AuthHandler::Login));
  auth.Post("/register", bind(&AuthHandler::Register));
  auth.Post("/complete-registration", bind(&AuthHandler::CompleteRegistration));
  auth.Post("/forgot-password", bind(&AuthHandler::ForgotPassword));
  auth.Post("/reset-password", bind(&AuthHandler::ResetPassword));
  auth.Post("/logout", bind(&AuthHandler::Logout));
  auth.Post("/refresh", bind(&AuthHandler::RefreshToken));
  auth.Get("/google", bind(&AuthHandler::GoogleLogin));
  auth.Get("/google/callback", bind(&AuthHandler::GoogleCallback));
  MfaPublicRoutes(auth, deps);
  // Gets the same AuthHandler, so a password change sets its cookies through the same code as a
  // login.
  const auto account = NewAccountHandler(deps, h);
  AccountPublicRoutes(auth, account);
  ::web::Group guarded = auth.MakeGroup("", delivery::middleware::AuthMiddleware(deps.auth));
  // The guarded group adds no path of its own, so the guard covers the same prefix as the public
  // routes. Those are registered above it for that reason; a public route added below could end up
  // behind the guard.
  guarded.Get("/me", bind(&AuthHandler::Me));
  MfaGuardedRoutes(guarded, deps);
  SessionRoutes(guarded, deps);
  AccountGuardedRoutes(guarded, account);
  return auth;
}

}  // namespace brevalo::delivery::web::api::public_
