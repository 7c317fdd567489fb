#pragma once
// The errors a client may see: each with an English message (its text), a translation key
// and an HTTP status. Recognised by identity, also inside a wrapped chain.
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace web {
class Ctx;
}

namespace brevalo::utils::responseErrors {

extern const errors::Error ErrInvalidBody;
extern const errors::Error ErrInvalidCredentials;
extern const errors::Error ErrNotAuthenticated;
extern const errors::Error ErrUserNotFound;
extern const errors::Error ErrUserInactive;
extern const errors::Error ErrEmailNotVerified;
extern const errors::Error ErrEmailExists;
extern const errors::Error ErrInvalidToken;
extern const errors::Error ErrTokenExpired;
extern const errors::Error ErrFirstLastNameRequired;
extern const errors::Error ErrEmailRequired;
extern const errors::Error ErrEmailPasswordRequired;
extern const errors::Error ErrTokenRequired;
extern const errors::Error ErrRefreshTokenRequired;
extern const errors::Error ErrInvalidResetToken;
extern const errors::Error ErrResetTokenExpired;
extern const errors::Error ErrPasswordsDoNotMatch;
extern const errors::Error ErrInvalidPassword;
extern const errors::Error ErrTokenPasswordRequired;
extern const errors::Error ErrInvalidVerificationToken;
extern const errors::Error ErrVerificationTokenExpired;
extern const errors::Error ErrBadAttribute;
extern const errors::Error ErrTooManyRequests;
extern const errors::Error ErrCrossSiteRequest;
// Account self-service.
extern const errors::Error ErrNewPasswordRequired;
extern const errors::Error ErrInvalidFirstName;
extern const errors::Error ErrInvalidLastName;
extern const errors::Error ErrInvalidLang;
extern const errors::Error ErrNewEmailRequired;
extern const errors::Error ErrInvalidEmail;
extern const errors::Error ErrSameEmail;
extern const errors::Error ErrInvalidEmailChangeToken;
extern const errors::Error ErrEmailChangeTokenExpired;
extern const errors::Error ErrSessionNotFound;
extern const errors::Error ErrInvalidLimit;
// 503 with Retry-After: a queue of blocking work is full (the same value as fiber::ErrBusy).
extern const errors::Error ErrServerBusy;
// 503 with Retry-After: the database could not be reached or could not take the change, so
// its outcome is unknown or it did not happen; the same request may succeed a moment later.
// Database errors of that kind (sql::Unavailable) answer the same.
extern const errors::Error ErrDatabaseUnavailable;
bool DatabaseUnavailable(const errors::Error& err);
// Its Retry-After, in seconds: about what a database failover takes.
inline constexpr std::string_view kUnavailableRetryAfter = "5";

// The authentication guard's answers: fixed English texts, never translated, each with a key of
// its own for X-Error-Code; 401, and 403 for an inactive account.
extern const errors::Error ErrAuthHeaderFormat;   // "invalid authorization header format"
extern const errors::Error ErrAuthTokenRequired;  // "authorization token required"
extern const errors::Error ErrAuthTokenInvalid;   // "invalid or expired token"
extern const errors::Error ErrAuthUserNotFound;   // "user not found"
extern const errors::Error ErrAuthUserInactive;   // "user account is inactive"

// The second factor and passkeys.
extern const errors::Error ErrMfaUnavailable;           // 503: no AUTH_MFA_KEY
extern const errors::Error ErrMfaCodeRequired;          // 400
extern const errors::Error ErrInvalidMfaCode;           // 400
extern const errors::Error ErrInvalidMfaToken;          // 401: unknown, used, expired or dead
extern const errors::Error ErrMfaMethodUnavailable;     // 400
extern const errors::Error ErrTotpNotSetUp;             // 400
extern const errors::Error ErrTotpAlreadyEnabled;       // 409
extern const errors::Error ErrCurrentPasswordRequired;  // 400
extern const errors::Error ErrRecentSignInRequired;     // 400: Google-only, token too old
extern const errors::Error ErrPasskeyInvalid;           // 400
extern const errors::Error ErrPasskeyChallenge;         // 400: unknown or expired challenge
extern const errors::Error ErrPasskeyNotFound;          // 404
extern const errors::Error ErrPasskeyNameInvalid;       // 400

// The translation key of the catalogue value in err's chain, else
// "error.err_database_unavailable" for an unavailable database, else
// "error.err_internal_server_error".
std::string_view GetErrorKey(const errors::Error& err);
// The key of GetErrorKey translated into the request's language; a guard error's own text.
std::string GetErrorCode(const web::Ctx& ctx, const errors::Error& err);
// The catalogue's status for the value in err's chain, else 503 for an unavailable database,
// else 500.
int GetErrorStatus(const errors::Error& err);

// Every error answer names its error for programs in this header, whatever language its text
// is in: "X-Error-Code: error.err_email_not_verified".
inline constexpr std::string_view kErrorCodeHeader = "X-Error-Code";

// The key of an error the framework answered by its status (route, method, framing, limits):
// "error.err_not_found" for 404, "error.err_method_not_allowed" for 405, and so on;
// "error.err_internal_server_error" for a status it does not answer with.
std::string_view FrameworkErrorKey(int status);

// The standard error answer of a handler: GetErrorStatus, {"error": GetErrorCode} and
// GetErrorKey as X-Error-Code, with Retry-After for ErrServerBusy and an unavailable database.
errors::Status SendError(web::Ctx& ctx, const errors::Error& err);
// What a handler answers for a failed service call: blocking work that did not run
// (fiber::DidNotRun) goes on to the framework's error handler unchanged, as an escaping
// fiber::Failure would have; everything else is SendError.
errors::Status Answer(web::Ctx& ctx, const errors::Error& err);
// {"error": text} with the given status, text untranslated, and key as X-Error-Code.
errors::Status SendErrorText(web::Ctx& ctx, int status, std::string_view text,
                             std::string_view key);

}  // namespace brevalo::utils::responseErrors
