/*
 * Turns error values into HTTP answers: a status, a JSON body with a readable text, and a header
 * carrying a stable key. The constants are the errors that handlers return, and a catalogue ties
 * nearly all of them to a key and a status. Whatever has no row counts as a database outage or as
 * an internal error. The key, text and status lookups share that precedence, so the parts of one
 * answer agree. Answer and SendError go from an error to a sent response, and SendErrorText does
 * the writing.
 */
#include "app/utils/responseErrors/responseErrors.hpp"

#include "app/utils/i18n/i18n.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/json/writer.hpp"
#include "lib/sql/sql.hpp"
#include "lib/web/web.hpp"

namespace brevalo::utils::responseErrors {

using errors::Error;

const Error ErrInvalidBody = Error::New("invalid request body");
const Error ErrInvalidCredentials = Error::New("invalid email or password");
const Error ErrNotAuthenticated = Error::New("not authenticated");
const Error ErrUserNotFound = Error::New("user not found");
const Error ErrUserInactive = Error::New("user account is inactive");
const Error ErrEmailNotVerified = Error::New("email not verified");
const Error ErrEmailExists = Error::New("email already exists");
const Error ErrInvalidToken = Error::New("invalid token");
const Error ErrTokenExpired = Error::New("token has expired");
const Error ErrFirstLastNameRequired = Error::New("first and last name is required");
const Error ErrEmailRequired = Error::New("email is required");
const Error ErrEmailPasswordRequired = Error::New("email and password are required");
const Error ErrTokenRequired = Error::New("token is required");
const Error ErrRefreshTokenRequired = Error::New("refresh token is required");
// Reset, verification and e-mail change tokens answer 400 when invalid or expired, unlike
// ErrInvalidToken and ErrTokenExpired, which answer 401.
const Error ErrInvalidResetToken = Error::New("invalid reset token");
const Error ErrResetTokenExpired = Error::New("reset token has expired");
const Error ErrPasswordsDoNotMatch = Error::New("passwords do not match");
// The text only states the rule and checks nothing, so it has to be edited along with the rule.
const Error ErrInvalidPassword = Error::New(
    "password must be at least 10 characters long and contain at least one lowercase letter, "
    "one uppercase letter, and one digit");
const Error ErrTokenPasswordRequired = Error::New("token and password are required");
const Error ErrInvalidVerificationToken = Error::New("invalid verification token");
const Error ErrVerificationTokenExpired = Error::New("verification token has expired");
const Error ErrBadAttribute = Error::New("bad attribute");
const Error ErrTooManyRequests = Error::New("too many attempts, try again later");
const Error ErrCrossSiteRequest = Error::New("cross-site request refused");
// This is the fiber library's own value rather than a new one, so a busy error raised there
// matches the catalogue row and gets its 503.
const Error ErrServerBusy = fiber::ErrBusy();
// Has no catalogue row on purpose of the lookups below: DatabaseUnavailable recognises it together
// with the SQL library's own outage errors, and both get the same answer.
const Error ErrDatabaseUnavailable = Error::New("database unavailable");
// Account self-service.
const Error ErrNewPasswordRequired = Error::New("new password and its confirmation are required");
const Error ErrInvalidFirstName = Error::New("invalid first name");
const Error ErrInvalidLastName = Error::New("invalid last name");
const Error ErrInvalidLang = Error::New("invalid language");
const Error ErrNewEmailRequired = Error::New("new email is required");
const Error ErrInvalidEmail = Error::New("invalid email address");
const Error ErrSameEmail = Error::New("the new email is the current one");
const Error ErrInvalidEmailChangeToken = Error::New("invalid email change token");
const Error ErrEmailChangeTokenExpired = Error::New("email change token has expired");
const Error ErrSessionNotFound = Error::New("session not found");
const Error ErrInvalidLimit = Error::New("limit must be a number from 1 to 100");

// The five errors of this group have rows marked kEnglish: the body carries the text given here,
// while the header still carries the key.
const Error ErrAuthHeaderFormat = Error::New("invalid authorization header format");
const Error ErrAuthTokenRequired = Error::New("authorization token required");
const Error ErrAuthTokenInvalid = Error::New("invalid or expired token");
// Reads the same as ErrUserNotFound and shares its key, but answers 401 in English instead of 400
// translated. Returning the wrong one of the two changes the status a client sees.
const Error ErrAuthUserNotFound = Error::New("user not found");
// Answers 403, where ErrUserInactive, with the same text and key, answers 400.
const Error ErrAuthUserInactive = Error::New("user account is inactive");

// Answers 503 like a busy server or a database outage, but SendError adds no Retry-After for it.
const Error ErrMfaUnavailable = Error::New("two-step sign-in is not available");
const Error ErrMfaCodeRequired = Error::New("code is required");
// A wrong code answers 400, while ErrInvalidMfaToken answers 401, so a client can tell a mistyped
// code from a sign-in step that is no longer valid.
const Error ErrInvalidMfaCode = Error::New("invalid authentication code");
const Error ErrInvalidMfaToken = Error::New("invalid or expired sign-in step");
const Error ErrMfaMethodUnavailable = Error::New("this sign-in method is not set up");
const Error ErrTotpNotSetUp = Error::New("authenticator app is not set up");
const Error ErrTotpAlreadyEnabled = Error::New("authenticator app is already enabled");
const Error ErrCurrentPasswordRequired = Error::New("current password is required");
const Error ErrRecentSignInRequired = Error::New("sign in again to confirm this change");
const Error ErrPasskeyInvalid = Error::New("the passkey could not be verified");
const Error ErrPasskeyChallenge = Error::New("the passkey request has expired");
const Error ErrPasskeyNotFound = Error::New("passkey not found");
const Error ErrPasskeyNameInvalid = Error::New("passkey name must be 1 to 100 characters");

namespace {

// The guard's errors answer with their English text, untranslated.
enum class Text { kTranslated, kEnglish };

// One row of the catalogue. The rows are filled by position, so the order of the fields matters,
// and a row that stops after the status is translated. The pointer refers to a constant of this
// namespace, which lives as long as the program.
struct Entry {
  const Error* err;
  std::string_view key;
  int status;
  Text text = Text::kTranslated;
};

// The catalogue. A chain holds one catalogue value at most (Wrap adds levels of its own), so
// the order of the rows decides nothing; a new error is one more row.
const Entry kCatalogue[] = {
    {&ErrInvalidBody, "error.err_invalid_body", 400},
    {&ErrInvalidCredentials, "error.err_invalid_credentials", 401},
    {&ErrNotAuthenticated, "error.err_not_authenticated", 401},
    {&ErrUserNotFound, "error.err_user_not_found", 400},
    {&ErrUserInactive, "error.err_user_inactive", 400},
    {&ErrEmailNotVerified, "error.err_email_not_verified", 400},
    {&ErrEmailExists, "error.err_email_exists", 409},
    {&ErrInvalidToken, "error.err_invalid_token", 401},
    {&ErrTokenExpired, "error.err_token_expired", 401},
    {&ErrFirstLastNameRequired, "error.err_first_last_name_required", 400},
    {&ErrEmailRequired, "error.err_email_required", 400},
    {&ErrEmailPasswordRequired, "error.err_email_password_required", 400},
    {&ErrTokenRequired, "error.err_token_required", 400},
    {&ErrRefreshTokenRequired, "error.err_refresh_token_required", 400},
    {&ErrInvalidResetToken, "error.err_invalid_reset_token", 400},
    {&ErrResetTokenExpired, "error.err_reset_token_expired", 400},
    {&ErrPasswordsDoNotMatch, "error.err_passwords_do_not_match", 400},
    {&ErrInvalidPassword, "error.err_invalid_password", 400},
    {&ErrTokenPasswordRequired, "error.err_token_password_required", 400},
    {&ErrInvalidVerificationToken, "error.err_invalid_verification_token", 400},
    {&ErrVerificationTokenExpired, "error.err_verification_token_expired", 400},
    {&ErrBadAttribute, "error.err_bad_attribute", 400},
    {&ErrTooManyRequests, "error.err_too_many_requests", 429},
    {&ErrCrossSiteRequest, "error.err_cross_site_request", 403},
    {&ErrServerBusy, "error.err_server_busy", 503},
    {&ErrAuthHeaderFormat, "error.err_invalid_authorization_header", 401, Text::kEnglish},
    {&ErrAuthTokenRequired, "error.err_authorization_token_required", 401, Text::kEnglish},
    {&ErrAuthTokenInvalid, "error.err_invalid_or_expired_token", 401, Text::kEnglish},
    {&ErrAuthUserNotFound, "error.err_user_not_found", 401, Text::kEnglish},
    {&ErrAuthUserInactive, "error.err_user_inactive", 403, Text::kEnglish},
    // the second factor and passkeys
    {&ErrMfaUnavailable, "error.err_mfa_unavailable", 503},
    {&ErrMfaCodeRequired, "error.err_mfa_code_required", 400},
    {&ErrInvalidMfaCode, "error.err_invalid_mfa_code", 400},
    {&ErrInvalidMfaToken, "error.err_invalid_mfa_token", 401},
    {&ErrMfaMethodUnavailable, "error.err_mfa_method_unavailable", 400},
    {&ErrTotpNotSetUp, "error.err_totp_not_set_up", 400},
    {&ErrTotpAlreadyEnabled, "error.err_totp_already_enabled", 409},
    {&ErrCurrentPasswordRequired, "error.err_current_password_required", 400},
    {&ErrRecentSignInRequired, "error.err_recent_sign_in_required", 400},
    {&ErrPasskeyInvalid, "error.err_passkey_invalid", 400},
    {&ErrPasskeyChallenge, "error.err_passkey_challenge", 400},
    {&ErrPasskeyNotFound, "error.err_passkey_not_found", 404},
    {&ErrPasskeyNameInvalid, "error.err_passkey_name_invalid", 400},
    {&ErrNewPasswordRequired, "error.err_new_password_required", 400},
    {&ErrInvalidFirstName, "error.err_invalid_first_name", 400},
    {&ErrInvalidLastName, "error.err_invalid_last_name", 400},
    {&ErrInvalidLang, "error.err_invalid_lang", 400},
    {&ErrNewEmailRequired, "error.err_new_email_required", 400},
    {&ErrInvalidEmail, "error.err_invalid_email", 400},
    {&ErrSameEmail, "error.err_same_email", 400},
    {&ErrInvalidEmailChangeToken, "error.err_invalid_email_change_token", 400},
    {&ErrEmailChangeTokenExpired, "error.err_email_change_token_expired", 400},
    {&ErrSessionNotFound, "error.err_session_not_found", 404},
    {&ErrInvalidLimit, "error.err_invalid_limit", 400},
};

// Scans the rows in turn and returns the first that errors::Is accepts, or null when none does.
// The result points into the static table, so callers may keep it.
const Entry* Find(const Error& err) {
  for (const auto& e : kCatalogue) {
    if (errors::Is(err, *e.err)) return &e;
  }
  return nullptr;
}

// These two keys stand outside the catalogue and serve errors that have no row.
constexpr std::string_view kInternalKey = "error.err_internal_server_error";
constexpr std::string_view kUnavailableKey = "error.err_database_unavailable";
// What a client reads when the texts never loaded: never the bare key.
constexpr std::string_view kUnavailableText =
    "The service is unavailable for a moment, please try again shortly";

}  // namespace

// Accepts either this module's own error or whatever sql::Unavailable recognises. The callers here
// consult it only once Find has come back empty, so a catalogue row always wins over the outage
// answer.
bool DatabaseUnavailable(const Error& err) {
  // A process started without a database (no handle at all) is not this case: it keeps the
  // answers of a failed query.
  return errors::Is(err, ErrDatabaseUnavailable) || sql::Unavailable(err);
}

// An unknown error yields the internal-error key, so its own wording stays out of the answer. The
// view refers to literals and stays valid after err is gone.
std::string_view GetErrorKey(const Error& err) {
  const Entry* e = Find(err);
  if (e) return e->key;
  return DatabaseUnavailable(err) ? kUnavailableKey : kInternalKey;
}

// Returns the text for the body, not the key: the catalogue's English text for the guard's errors,
// otherwise the translation for the request's language.
std::string GetErrorCode(const web::Ctx& ctx, const Error& err) {
  const Entry* e = Find(err);
  // Takes the text from the catalogue's constant and not from err, so context added by wrapping
  // does not reach the client.
  if (e && e->text == Text::kEnglish) return e->err->Text();
  const std::string_view key = GetErrorKey(err);
  std::string text = utils::i18n::T_(ctx, key);
  // T_ gives back the key when it has no translation, so equality means the text is missing. Only
  // the outage key gets a built-in sentence; another untranslated key is sent as it is.
  if (key == kUnavailableKey && text == key) text = kUnavailableText;
  return text;
}

// Must test in the same order as GetErrorKey, or status and key would disagree. ErrEmailExists
// gives 409 from its row, ErrDatabaseUnavailable has none and gives 503, and an unknown error
// gives 500.
int GetErrorStatus(const Error& err) {
  const Entry* e = Find(err);
  if (e) return e->status;
  return DatabaseUnavailable(err) ? 503 : 500;
}

// Picks a key from a bare status, for failures that come without an error value. An unlisted
// status such as 418 gets the internal-error key, but the status itself is not changed here. The
// key for 503 differs from the one for a database outage.
std::string_view FrameworkErrorKey(int status) {
  switch (status) {
    case 400:
      return "error.err_bad_request";
    case 404:
      return "error.err_not_found";
    case 405:
      return "error.err_method_not_allowed";
    case 413:
      return "error.err_request_entity_too_large";
    case 431:
      return "error.err_request_header_fields_too_large";
    case 501:
      return "error.err_not_implemented";
    case 503:
      return "error.err_service_unavailable";
    default:
      return "error.err_internal_server_error";
  }
}

// Writes a body of the form {"error":"text"} and puts the key in a header, so a client can branch
// on the key whatever the language of the text. Text and key are sent as given, with no check that
// they belong together or fit the status.
errors::Status SendErrorText(web::Ctx& ctx, int status, std::string_view text,
                             std::string_view key) {
  std::string body;
  json::Writer(body).BeginObject().Key("error").String(text).EndObject();
  ctx.Status(status);
  ctx.SetHeader(kErrorCodeHeader, key);
  return ctx.JSON(std::move(body));
}

errors::Status Answer(web::Ctx& ctx, const Error& err) {
  // An error that fiber::DidNotRun recognises is handed back as a failure with nothing written to
  // ctx, which leaves the decision to the caller. Calling SendError directly skips this step and
  // answers such an error too.
  if (fiber::DidNotRun(err)) return errors::Fail(err);
  return SendError(ctx, err);
}

errors::Status SendError(web::Ctx& ctx, const Error& err) {
  // The busy error is tested by itself because it has a row, which the branch below excludes. That
  // branch repeats the precedence of the lookups, so the outage delay is sent only with the outage
  // answer.
  if (errors::Is(err, ErrServerBusy)) {
    ctx.SetHeader("Retry-After", "1");
  } else if (!Find(err) && DatabaseUnavailable(err)) {
    ctx.SetHeader("Retry-After", kUnavailableRetryAfter);
  }
  // Each of the three lookups searches the catalogue again from the same err, so they settle on
  // the same row or the same fallback.
  return SendErrorText(ctx, GetErrorStatus(err), GetErrorCode(ctx, err), GetErrorKey(err));
}

}  // namespace brevalo::utils::responseErrors
