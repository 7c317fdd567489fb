// The account self-service endpoints: bind, one service call, answer.
#include "app/delivery/web/api/public/account.hpp"

#include <array>
#include <memory>

#include "app/delivery/web/api/public/auth.hpp"
#include "app/delivery/web/api/public/sessions.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"

namespace brevalo::delivery::web::api::public_ {

namespace re = utils::responseErrors;
namespace account = service::accountService;

namespace {

// Keeps "not sent" apart from "sent empty", which a plain string from FieldValue cannot do. If the
// bound fields hold first_name "Ann" and last_name "" but no lang, the results are "Ann", "" and
// nullopt.
std::optional<std::string> Present(const ::web::Fields& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

// Leaves the response status untouched; the callers use it for successful answers only.
errors::Status SendMessage(::web::Ctx& ctx, std::string_view key) {
  std::string out;
  json::Writer(out).BeginObject().Key("message").String(utils::i18n::T_(ctx, key)).EndObject();
  return ctx.JSON(std::move(out));
}

// A catalogue error as its answer; anything else is logged first (it answers 500).
errors::Status Fail(::web::Ctx& ctx, std::string_view what, const errors::Error& err) {
  if (re::GetErrorStatus(err) == 500) logging::Println(std::string(what) + " error: " + err.Text());
  return re::SendError(ctx, err);
}

// Gives nullopt when the local is missing or holds anything but a double, since any_cast on a
// pointer checks the exact type and returns null instead of throwing. Code that stores the value
// as an integer would therefore lose it here.
std::optional<double> TokenIssuedAt(const ::web::Ctx& ctx) {
  const std::any* v = ctx.Local("tokenIssuedAt");
  const auto* iat = v ? std::any_cast<double>(v) : nullptr;
  return iat ? std::optional<double>(*iat) : std::nullopt;
}

}  // namespace

// Keeps a pointer to the configuration, which must outlive the handler, and shares ownership of
// the AuthHandler.
AccountHandler::AccountHandler(account::AccountService accounts, const config::Config& config,
                               std::shared_ptr<const AuthHandler> tokens)
    : accounts_(std::move(accounts)), config_(&config), tokens_(std::move(tokens)) {}

// Delegated so that the address and user agent are worked out exactly as for a sign-in, trusted
// proxies included.
account::Client AccountHandler::ClientOf(const ::web::Ctx& ctx) const {
  return tokens_->ClientOf(ctx);
}

// Only a body that cannot be bound or a missing email gets an error. Both can be judged from the
// request alone, so neither says anything about an account.
errors::Status AccountHandler::ResendVerification(::web::Ctx& ctx) const {
  auto body = ctx.BindBody(std::array<std::string_view, 1>{"email"});
  if (!body) return re::SendError(ctx, re::ErrInvalidBody);
  const std::string email = ::web::FieldValue(*body, "email");
  if (email.empty()) return re::SendError(ctx, re::ErrEmailRequired);
  // The same answer whatever the address and whatever happened.
  accounts_.ResendVerification(email, ClientOf(ctx));
  return SendMessage(ctx, "auth.auth_verification_resent_if_pending");
}

errors::Status AccountHandler::ConfirmEmail(::web::Ctx& ctx) const {
  // Not guarded (the link may be opened anywhere), so its guesses count like the other tokens'.
  if (auto refused = tokens_->RefuseTokenGuess(ctx)) return *refused;
  auto body = ctx.BindBody(std::array<std::string_view, 1>{"token"});
  if (!body) return re::SendError(ctx, re::ErrInvalidBody);
  const std::string token = ::web::FieldValue(*body, "token");
  if (token.empty()) return re::SendError(ctx, re::ErrTokenRequired);
  // The token alone names the change to confirm: no signed-in user is read, since the route is
  // outside the guard.
  if (auto done = accounts_.ConfirmEmailChange(token, ClientOf(ctx)); !done)
    return Fail(ctx, "Confirm email", done.error());
  return SendMessage(ctx, "auth.auth_email_changed");
}

// The service answers a successful change with a new token pair, and SendTokens puts it into the
// browser's cookies, so the user carries on with fresh tokens. Empty or differing passwords are
// not checked here; they go to the service as they came.
errors::Status AccountHandler::ChangePassword(::web::Ctx& ctx) const {
  auto body = ctx.BindBody(
      std::array<std::string_view, 3>{"current_password", "new_password", "confirm_password"});
  if (!body) return re::SendError(ctx, re::ErrInvalidBody);
  // Filled by position with three strings, so a swapped pair would still compile. The order is
  // current, new, confirmation.
  account::PasswordChange change{::web::FieldValue(*body, "current_password"),
                                 ::web::FieldValue(*body, "new_password"),
                                 ::web::FieldValue(*body, "confirm_password")};
  auto pair = accounts_.ChangePassword(SignedInID(ctx), change, TokenIssuedAt(ctx), ClientOf(ctx));
  if (!pair) return Fail(ctx, "Change password", pair.error());
  return tokens_->SendTokens(ctx, 200, *pair);
}

// A partial update: a field the client left out reaches the service as nullopt, not as an empty
// string.
errors::Status AccountHandler::UpdateMe(::web::Ctx& ctx) const {
  auto body = ctx.BindBody(std::array<std::string_view, 3>{"first_name", "last_name", "lang"});
  if (!body) return re::SendError(ctx, re::ErrInvalidBody);
  account::ProfileChange change{Present(*body, "first_name"), Present(*body, "last_name"),
                                Present(*body, "lang")};
  auto user = accounts_.UpdateProfile(SignedInID(ctx), change);
  if (!user) return Fail(ctx, "Update profile", user.error());
  // WriteJSON appends to the string, so the wrapper is opened before it and closed after it,
  // giving {"user":{...}}.
  std::string out = "{\"user\":";
  view::WriteJSON(out, *user);
  out += '}';
  return ctx.JSON(std::move(out));
}

// Only asks for the change; the address is confirmed by the token that ConfirmEmail takes.
errors::Status AccountHandler::ChangeEmail(::web::Ctx& ctx) const {
  auto body = ctx.BindBody(std::array<std::string_view, 2>{"new_email", "current_password"});
  if (!body) return re::SendError(ctx, re::ErrInvalidBody);
  const std::string new_email = ::web::FieldValue(*body, "new_email");
  if (new_email.empty()) return re::SendError(ctx, re::ErrNewEmailRequired);
  // Carries two kinds of evidence, the password and the time the access token was issued. Either
  // may be absent, and the service decides whether what is there is enough.
  const account::Proof proof{::web::FieldValue(*body, "current_password"), TokenIssuedAt(ctx)};
  if (auto done = accounts_.RequestEmailChange(SignedInID(ctx), new_email, proof, ClientOf(ctx));
      !done)
    return Fail(ctx, "Change email", done.error());
  return SendMessage(ctx, "auth.auth_email_change_requested");
}

errors::Status AccountHandler::DeleteMe(::web::Ctx& ctx) const {
  // A DELETE may come without a body (a Google account confirms by its recent sign-in).
  std::string password;
  // Binding is skipped for an empty body, which leaves the password empty and the token's issue
  // time as the evidence. A body that is present but cannot be bound is still refused.
  if (!ctx.Body().empty()) {
    auto body = ctx.BindBody(std::array<std::string_view, 1>{"current_password"});
    if (!body) return re::SendError(ctx, re::ErrInvalidBody);
    password = ::web::FieldValue(*body, "current_password");
  }
  if (auto done =
          accounts_.DeleteAccount(SignedInID(ctx), {password, TokenIssuedAt(ctx)}, ClientOf(ctx));
      !done)
    return Fail(ctx, "Delete account", done.error());
  // Reached only after the deletion succeeded; a refused request returns above with its cookies
  // intact, so the user stays signed in.
  tokens_->ClearAuthCookies(ctx);
  return SendMessage(ctx, "auth.auth_account_deleted");
}

errors::Status AccountHandler::Export(::web::Ctx& ctx) const {
  auto doc = accounts_.Export(SignedInID(ctx));
  if (!doc) return Fail(ctx, "Export", doc.error());
  // Both headers are set after the error check, so a failure is not offered as a file to download.
  // The no-store keeps this personal data out of browser and proxy caches.
  ctx.SetHeader("Content-Disposition", "attachment; filename=\"account.json\"");
  ctx.SetHeader("Cache-Control", "no-store");
  return ctx.JSON(std::move(*doc));
}

std::shared_ptr<const AccountHandler> NewAccountHandler(const delivery::web::Deps& deps,
                                                        std::shared_ptr<const AuthHandler> tokens) {
  // The handler keeps the address of deps.config, so the configuration must live as long as the
  // routes do.
  return std::make_shared<const AccountHandler>(
      account::AccountService(deps.db, deps.auth, deps.throttle, deps.config, &deps.langs),
      deps.config, std::move(tokens));
}

namespace {

::web::Handler Bind(std::shared_ptr<const AccountHandler> h,
                    errors::Status (AccountHandler::*method)(::web::Ctx&) const) {
  // The closure owns a share of the handler, so the handler lives for as long as a route refers to
  // it.
  return [h = std::move(h), method](::web::Ctx& ctx) { return ((*h).*method)(ctx); };
}

}  // namespace

// Must be called before the guard is put on the group's prefix: people following a mailed link may
// have no session.
void AccountPublicRoutes(::web::Group& auth, const std::shared_ptr<const AccountHandler>& h) {
  auth.Post("/resend-verification", Bind(h, &AccountHandler::ResendVerification));
  auth.Post("/confirm-email", Bind(h, &AccountHandler::ConfirmEmail));
}

// These handlers take the user from SignedInID and the token's age from the request's locals, so
// they belong behind the guard. PATCH and DELETE share the path /me with the GET registered in
// AuthHandlerRoutes; the verb alone tells them apart.
void AccountGuardedRoutes(::web::Group& guarded, const std::shared_ptr<const AccountHandler>& h) {
  guarded.Post("/change-password", Bind(h, &AccountHandler::ChangePassword));
  guarded.Add("PATCH", "/me", Bind(h, &AccountHandler::UpdateMe));
  guarded.Post("/change-email", Bind(h, &AccountHandler::ChangeEmail));
  guarded.Add("DELETE", "/me", Bind(h, &AccountHandler::DeleteMe));
  guarded.Get("/me/export", Bind(h, &AccountHandler::Export));
}

}  // namespace brevalo::delivery::web::api::public_
