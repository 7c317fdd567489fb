// Handlers of /mfa/… and /webauthn/…: bind, call MfaService once, answer.
#include "app/delivery/web/api/public/mfa.hpp"

#include <array>
#include <boost/json.hpp>
#include <memory>

#include "app/delivery/web/api/public/auth.hpp"
#include "app/service/mfaService/mfaService.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "app/view/auth.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/ascii.hpp"

namespace brevalo::delivery::web::api::public_ {

namespace re = utils::responseErrors;
namespace mfa = service::mfaService;

namespace {

// Returns 0 when no user is on the context or the value is not exactly a uint64_t, because
// any_cast checks the type without converting. The guarded handlers pass the result straight on,
// so they rely on the guard having stored it.
uint64_t UserID(const ::web::Ctx& ctx) {
  const std::any* id = ctx.Local("userID");
  const auto* value = id ? std::any_cast<uint64_t>(id) : nullptr;
  return value ? *value : 0;
}

// The JSON object of the body; nothing for another content type or malformed JSON.
std::optional<boost::json::object> JsonBody(const ::web::Ctx& ctx) {
  // Searches inside the header, so "application/json; charset=utf-8" passes as well. A form body
  // stops here and the caller can try BindBody.
  if (text::AsciiStrToLower(ctx.Header("Content-Type")).find("application/json") ==
      std::string::npos)
    return std::nullopt;
  // With an error code passed in, malformed input is reported through ec instead of an exception.
  // An empty body fails this way too, and valid JSON such as [1,2] is turned away by the object
  // test.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(ctx.Body(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A member of the wrong type counts as missing: {"code":"123456"} gives "123456", while
// {"code":123456} gives "".
std::string StringMember(const boost::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A member holding a PublicKeyCredential's JSON, re-serialized for the verifier; "" if absent.
std::string CredentialMember(const boost::json::object& obj, std::string_view key) {
  // Only a JSON object is accepted; a credential sent as an already encoded string gives "".
  // Callers can therefore treat an empty result as "no credential".
  const auto* v = obj.if_contains(key);
  return v && v->is_object() ? boost::json::serialize(*v) : std::string();
}

// The flag separates two shapes. The list includes last_used_at, written as null for a passkey
// never used, while the answers to registering and renaming leave the key out entirely.
void WritePasskey(json::Writer& w, const mfa::Passkey& p, bool with_last_used) {
  w.BeginObject().Key("id").String(p.ID).Key("name").String(p.Name);
  w.Key("created_at").Time(p.CreatedAt);
  if (with_last_used) {
    w.Key("last_used_at");
    if (p.LastUsedAt)
      w.Time(*p.LastUsedAt);
    else
      w.Null();
  }
  w.EndObject();
}

// Shared by confirming TOTP and regenerating codes, so both answers have the same shape. The codes
// are written out in plain text for the user to keep.
void WriteCodes(json::Writer& w, const std::vector<std::string>& codes) {
  w.BeginObject().Key("recovery_codes").BeginArray();
  for (const auto& c : codes) w.String(c);
  w.EndArray().EndObject();
}

// Works with three helpers: auth_ supplies the client details and sets the sign-in cookies,
// tokens_ reads the access token for Reauth, and service_ does the second-factor work. The methods
// are const because concurrent requests share one object.
class MfaHandler {
 public:
  MfaHandler(const delivery::web::Deps& deps, mfa::MfaService service)
      : auth_(NewAuthHandler(deps)), tokens_(deps.auth), service_(std::move(service)) {}

  errors::Status Status(::web::Ctx& ctx) const {
    auto st = service_.Status(UserID(ctx));
    if (!st) return re::SendError(ctx, st.error());
    std::string out;
    json::Writer(out)
        .BeginObject()
        .Key("totp")
        .Bool(st->Totp)
        .Key("recovery_codes_left")
        .Int(st->RecoveryCodesLeft)
        .Key("passkeys")
        .Int(st->Passkeys)
        .EndObject();
    return ctx.JSON(std::move(out));
  }

  // Needs proof of identity before a secret is handed out. The answer offers the same enrolment in
  // three forms: the secret to type in, its otpauth URI and a QR image. TotpConfirm then takes a
  // code from the authenticator.
  errors::Status TotpSetup(::web::Ctx& ctx) const {
    auto body = ctx.BindBody(std::array<std::string_view, 1>{"current_password"});
    if (!body) return re::SendError(ctx, re::ErrInvalidBody);
    auto setup =
        service_.SetupTotp(UserID(ctx), Reauth(ctx, ::web::FieldValue(*body, "current_password")));
    if (!setup) return Fail(ctx, setup.error());
    std::string out;
    json::Writer(out)
        .BeginObject()
        .Key("secret")
        .String(setup->Secret)
        .Key("otpauth_uri")
        .String(setup->OtpauthURI)
        .Key("qr_svg")
        .String(setup->QrSVG)
        .EndObject();
    return ctx.JSON(std::move(out));
  }

  // A code from the authenticator shows that the secret was taken over correctly, and the recovery
  // codes come back in the same answer.
  errors::Status TotpConfirm(::web::Ctx& ctx) const {
    auto body = ctx.BindBody(std::array<std::string_view, 1>{"code"});
    if (!body) return re::SendError(ctx, re::ErrInvalidBody);
    auto codes =
        service_.ConfirmTotp(UserID(ctx), ::web::FieldValue(*body, "code"), auth_.ClientOf(ctx));
    if (!codes) return Fail(ctx, codes.error());
    std::string out;
    json::Writer w(out);
    WriteCodes(w, *codes);
    return ctx.JSON(std::move(out));
  }

  // Passes both the identity proof and a code to the service. A missing field travels on as an
  // empty string, so the refusal comes from the service and not from here.
  errors::Status TotpDisable(::web::Ctx& ctx) const {
    auto body = ctx.BindBody(std::array<std::string_view, 2>{"current_password", "code"});
    if (!body) return re::SendError(ctx, re::ErrInvalidBody);
    auto done =
        service_.DisableTotp(UserID(ctx), Reauth(ctx, ::web::FieldValue(*body, "current_password")),
                             ::web::FieldValue(*body, "code"), auth_.ClientOf(ctx));
    if (!done) return Fail(ctx, done.error());
    return Message(ctx, "auth.auth_mfa_totp_disabled");
  }

  // The code member can take two forms in JSON. A string such as "123456" fills code and leaves
  // credential empty; an object is taken as a passkey assertion and fills credential instead.
  errors::Status RecoveryCodes(::web::Ctx& ctx) const {
    auto body = JsonBody(ctx);
    std::string code, credential;
    if (body) {
      code = StringMember(*body, "code");
      credential = CredentialMember(*body, "code");
    } else if (auto form = ctx.BindBody(std::array<std::string_view, 1>{"code"})) {
      code = ::web::FieldValue(*form, "code");
    } else {
      return re::SendError(ctx, re::ErrInvalidBody);
    }
    auto codes =
        service_.RegenerateRecoveryCodes(UserID(ctx), code, credential, auth_.ClientOf(ctx));
    if (!codes) return Fail(ctx, codes.error());
    std::string out;
    json::Writer w(out);
    WriteCodes(w, *codes);
    return ctx.JSON(std::move(out));
  }

  // Finishes the sign-in that AuthHandler::Login left open. It is reached before any session
  // exists, so the user is identified by mfa_token and not by UserID.
  errors::Status Verify(::web::Ctx& ctx) const {
    auto body = JsonBody(ctx);
    mfa::VerifyRequest req;
    if (body) {
      req.MfaToken = StringMember(*body, "mfa_token");
      req.Method = StringMember(*body, "method");
      req.Code = StringMember(*body, "code");
      req.CredentialJSON = CredentialMember(*body, "credential");
    } else if (auto form =
                   ctx.BindBody(std::array<std::string_view, 3>{"mfa_token", "method", "code"})) {
      // A form has no nested objects, so CredentialJSON stays empty on this path and a passkey can
      // be verified only through a JSON body.
      req.MfaToken = ::web::FieldValue(*form, "mfa_token");
      req.Method = ::web::FieldValue(*form, "method");
      req.Code = ::web::FieldValue(*form, "code");
    } else {
      return re::SendError(ctx, re::ErrInvalidBody);
    }
    if (req.MfaToken.empty()) return re::SendError(ctx, re::ErrTokenRequired);
    // Filled in by Verify as a second result beside the error, because the error alone does not
    // carry the waiting time.
    std::optional<std::chrono::seconds> retry_after;
    auto pair = service_.Verify(req, auth_.ClientOf(ctx), retry_after);
    if (!pair) {
      // The header has to be set before Fail writes the answer. The wait is raised to at least one
      // second: 0 becomes "1", 30 stays "30".
      if (retry_after)
        ctx.SetHeader("Retry-After", std::to_string(std::max<int64_t>(1, retry_after->count())));
      return Fail(ctx, pair.error());
    }
    return SendTokens(ctx, *pair);
  }

  errors::Status RegisterOptions(::web::Ctx& ctx) const {
    auto options = service_.RegistrationOptions(UserID(ctx));
    if (!options) return Fail(ctx, options.error());
    // The service supplies the options as finished JSON, which goes out unchanged.
    return ctx.JSON(std::move(*options));
  }

  // Accepts JSON only, as the credential is a nested object. A missing name is passed on as an
  // empty string, whereas a missing credential is refused here with ErrPasskeyInvalid.
  errors::Status Register(::web::Ctx& ctx) const {
    auto body = JsonBody(ctx);
    if (!body) return re::SendError(ctx, re::ErrInvalidBody);
    const std::string credential = CredentialMember(*body, "credential");
    if (credential.empty()) return re::SendError(ctx, re::ErrPasskeyInvalid);
    auto key = service_.RegisterPasskey(UserID(ctx), credential, StringMember(*body, "name"),
                                        auth_.ClientOf(ctx));
    if (!key) return Fail(ctx, key.error());
    std::string out;
    json::Writer w(out);
    WritePasskey(w, *key, false);
    // A new passkey was stored, hence 201; renaming one answers with the default status.
    ctx.Status(201);
    return ctx.JSON(std::move(out));
  }

  // Takes no user and no input: the passkey chosen in the browser is what later identifies the
  // account in Login.
  errors::Status LoginOptions(::web::Ctx& ctx) const {
    auto options = service_.LoginOptions();
    if (!options) return Fail(ctx, options.error());
    return ctx.JSON(std::move(*options));
  }

  // Signs in with a passkey alone, without an email or password. The credential identifies the
  // user, so UserID is not consulted, and success gives the same cookies as a password login.
  errors::Status Login(::web::Ctx& ctx) const {
    auto body = JsonBody(ctx);
    if (!body) return re::SendError(ctx, re::ErrInvalidBody);
    const std::string credential = CredentialMember(*body, "credential");
    if (credential.empty()) return re::SendError(ctx, re::ErrPasskeyInvalid);
    auto pair = service_.PasskeyLogin(credential, auth_.ClientOf(ctx));
    if (!pair) return Fail(ctx, pair.error());
    return SendTokens(ctx, *pair);
  }

  // A user without passkeys gets an empty array under credentials, so the client can loop over it
  // without a special case.
  errors::Status ListCredentials(::web::Ctx& ctx) const {
    auto keys = service_.ListPasskeys(UserID(ctx));
    if (!keys) return Fail(ctx, keys.error());
    std::string out;
    json::Writer w(out);
    w.BeginObject().Key("credentials").BeginArray();
    for (const auto& k : *keys) WritePasskey(w, k, true);
    w.EndArray().EndObject();
    return ctx.JSON(std::move(out));
  }

  errors::Status RenameCredential(::web::Ctx& ctx) const {
    auto body = ctx.BindBody(std::array<std::string_view, 1>{"name"});
    if (!body) return re::SendError(ctx, re::ErrInvalidBody);
    // The id comes from the path and can be anything the client types. The user's id goes with it
    // so that the service can tie the passkey to its owner; DeleteCredential does the same.
    auto key = service_.RenamePasskey(UserID(ctx), ctx.Param("id"),
                                      ::web::FieldValue(*body, "name"), auth_.ClientOf(ctx));
    if (!key) return Fail(ctx, key.error());
    std::string out;
    json::Writer w(out);
    WritePasskey(w, *key, false);
    return ctx.JSON(std::move(out));
  }

  // Needs no body and no fresh proof, only the guarded session.
  errors::Status DeleteCredential(::web::Ctx& ctx) const {
    auto done = service_.DeletePasskey(UserID(ctx), ctx.Param("id"), auth_.ClientOf(ctx));
    if (!done) return Fail(ctx, done.error());
    return Message(ctx, "auth.auth_passkey_removed");
  }

 private:
  // The proof for a change: the password given, and when the access token was issued (for an
  // account without a password).
  mfa::Reauth Reauth(const ::web::Ctx& ctx, std::string password) const {
    // Starts without an issue time, so a token that cannot be validated leaves the password as the
    // only evidence.
    mfa::Reauth r{std::move(password), std::nullopt};
    std::string token;
    const std::string_view header = ctx.Header("Authorization");
    // "Bearer " is seven characters long, and the length test requires at least one more: "Bearer
    // abc" gives "abc", while the bare scheme gives no token.
    if (header.size() > 7 && text::StartsWithIgnoreCase(header, "Bearer "))
      token = std::string(header.substr(7));
    else if (header.empty())
      token = ctx.CookieValue("access_token").value_or("");
    if (auto claims = tokens_.ValidateToken(token)) r.TokenIssuedAt = claims->IssuedAt;
    return r;
  }

  // A catalogue error as the answer; anything else is logged and answered as an internal one.
  static errors::Status Fail(::web::Ctx& ctx, const errors::Error& err) {
    // Expected refusals, such as a wrong code, stay out of the log; only errors that map to 500
    // are written there.
    if (re::GetErrorStatus(err) == 500) logging::Println("mfa error: " + err.Text());
    return re::SendError(ctx, err);
  }

  static errors::Status Message(::web::Ctx& ctx, std::string_view key) {
    std::string out;
    json::Writer(out).BeginObject().Key("message").String(utils::i18n::T_(ctx, key)).EndObject();
    return ctx.JSON(std::move(out));
  }

  // The signed-in answer, as login gives it: cookies, then the AuthResponse.
  errors::Status SendTokens(::web::Ctx& ctx, const service::authService::TokenPair& pair) const {
    // Goes through AuthHandler so that names, lifetimes and flags match those of a password
    // sign-in. The cookies have to be set before the JSON is sent.
    auth_.SetAuthCookies(ctx, pair.Response.AccessToken, pair.RefreshToken);
    auth_.SetDeviceCookie(ctx, pair.Response.User.Email);
    std::string out;
    view::WriteJSON(out, pair.Response);
    ctx.Status(200);
    return ctx.JSON(std::move(out));
  }

  // Built from the same dependencies as the handler of the main auth routes, but a separate
  // object.
  AuthHandler auth_;
  service::authService::AuthService tokens_;
  mfa::MfaService service_;
};

using Method = errors::Status (MfaHandler::*)(::web::Ctx&) const;

::web::Handler Bind(std::shared_ptr<const MfaHandler> h, Method method) {
  // The pointer captured by the closure keeps the handler alive for as long as the route exists.
  return [h = std::move(h), method](::web::Ctx& ctx) { return ((*h).*method)(ctx); };
}

// Builds a new handler on each call, so the public and the guarded routes hold different
// instances. A field added to MfaHandler to carry state between requests would not be shared by
// the two sets.
std::shared_ptr<const MfaHandler> HandlerFor(const delivery::web::Deps& deps) {
  return std::make_shared<const MfaHandler>(deps, deps.mfa);
}

}  // namespace

// These three run before a session exists, so they must be registered ahead of the guard.
void MfaPublicRoutes(::web::Group& auth, const delivery::web::Deps& deps) {
  auto h = HandlerFor(deps);
  auth.Post("/mfa/verify", Bind(h, &MfaHandler::Verify));
  auth.Post("/webauthn/login/options", Bind(h, &MfaHandler::LoginOptions));
  auth.Post("/webauthn/login", Bind(h, &MfaHandler::Login));
}

// Every handler here calls UserID, so the group passed in must already have the guard that stores
// it.
void MfaGuardedRoutes(::web::Group& guarded, const delivery::web::Deps& deps) {
  auto h = HandlerFor(deps);
  guarded.Get("/mfa", Bind(h, &MfaHandler::Status));
  guarded.Post("/mfa/totp/setup", Bind(h, &MfaHandler::TotpSetup));
  guarded.Post("/mfa/totp/confirm", Bind(h, &MfaHandler::TotpConfirm));
  guarded.Add("DELETE", "/mfa/totp", Bind(h, &MfaHandler::TotpDisable));
  guarded.Post("/mfa/recovery-codes", Bind(h, &MfaHandler::RecoveryCodes));
  guarded.Post("/webauthn/register/options", Bind(h, &MfaHandler::RegisterOptions));
  guarded.Post("/webauthn/register", Bind(h, &MfaHandler::Register));
  guarded.Get("/webauthn/credentials", Bind(h, &MfaHandler::ListCredentials));
  // The :id segment is what the handlers read back with ctx.Param("id"), so the two names have to
  // stay the same.
  guarded.Add("PATCH", "/webauthn/credentials/:id", Bind(h, &MfaHandler::RenameCredential));
  guarded.Add("DELETE", "/webauthn/credentials/:id", Bind(h, &MfaHandler::DeleteCredential));
}

}  // namespace brevalo::delivery::web::api::public_
