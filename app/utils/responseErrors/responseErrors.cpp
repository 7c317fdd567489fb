#include "app/utils/responseErrors/responseErrors.hpp"

#include <array>

#include "app/utils/i18n/i18n.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/json/writer.hpp"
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
const Error ErrInvalidResetToken = Error::New("invalid reset token");
const Error ErrResetTokenExpired = Error::New("reset token has expired");
const Error ErrPasswordsDoNotMatch = Error::New("passwords do not match");
const Error ErrInvalidPassword = Error::New(
    "password must be at least 10 characters long and contain at least one lowercase letter, "
    "one uppercase letter, and one digit");
const Error ErrTokenPasswordRequired = Error::New("token and password are required");
const Error ErrInvalidVerificationToken = Error::New("invalid verification token");
const Error ErrVerificationTokenExpired = Error::New("verification token has expired");
const Error ErrBadAttribute = Error::New("bad attribute");
const Error ErrTooManyRequests = Error::New("too many attempts, try again later");
const Error ErrCrossSiteRequest = Error::New("cross-site request refused");
const Error ErrServerBusy = fiber::ErrBusy();

namespace {

struct Entry {
  const Error* err;
  std::string_view key;
};

// The order in which GetErrorCode tests the catalogue.
const std::array<Entry, 25> kKeys{{
    {&ErrInvalidBody, "error.err_invalid_body"},
    {&ErrInvalidCredentials, "error.err_invalid_credentials"},
    {&ErrNotAuthenticated, "error.err_not_authenticated"},
    {&ErrUserNotFound, "error.err_user_not_found"},
    {&ErrUserInactive, "error.err_user_inactive"},
    {&ErrEmailNotVerified, "error.err_email_not_verified"},
    {&ErrEmailExists, "error.err_email_exists"},
    {&ErrInvalidToken, "error.err_invalid_token"},
    {&ErrTokenExpired, "error.err_token_expired"},
    {&ErrFirstLastNameRequired, "error.err_first_last_name_required"},
    {&ErrEmailRequired, "error.err_email_required"},
    {&ErrEmailPasswordRequired, "error.err_email_password_required"},
    {&ErrTokenRequired, "error.err_token_required"},
    {&ErrRefreshTokenRequired, "error.err_refresh_token_required"},
    {&ErrInvalidResetToken, "error.err_invalid_reset_token"},
    {&ErrResetTokenExpired, "error.err_reset_token_expired"},
    {&ErrPasswordsDoNotMatch, "error.err_passwords_do_not_match"},
    {&ErrInvalidPassword, "error.err_invalid_password"},
    {&ErrTokenPasswordRequired, "error.err_token_password_required"},
    {&ErrInvalidVerificationToken, "error.err_invalid_verification_token"},
    {&ErrVerificationTokenExpired, "error.err_verification_token_expired"},
    {&ErrBadAttribute, "error.err_bad_attribute"},
    {&ErrTooManyRequests, "error.err_too_many_requests"},
    {&ErrCrossSiteRequest, "error.err_cross_site_request"},
    {&ErrServerBusy, "error.err_server_busy"},
}};

struct StatusEntry {
  const Error* err;
  int status;
};

// The order in which GetErrorStatus tests the catalogue.
const std::array<StatusEntry, 25> kStatuses{{
    {&ErrInvalidCredentials, 401},
    {&ErrNotAuthenticated, 401},
    {&ErrInvalidToken, 401},
    {&ErrTokenExpired, 401},
    {&ErrInvalidBody, 400},
    {&ErrUserNotFound, 400},
    {&ErrUserInactive, 400},
    {&ErrEmailNotVerified, 400},
    {&ErrFirstLastNameRequired, 400},
    {&ErrEmailRequired, 400},
    {&ErrEmailPasswordRequired, 400},
    {&ErrTokenRequired, 400},
    {&ErrRefreshTokenRequired, 400},
    {&ErrPasswordsDoNotMatch, 400},
    {&ErrTokenPasswordRequired, 400},
    {&ErrInvalidResetToken, 400},
    {&ErrResetTokenExpired, 400},
    {&ErrInvalidVerificationToken, 400},
    {&ErrVerificationTokenExpired, 400},
    {&ErrInvalidPassword, 400},
    {&ErrBadAttribute, 400},
    {&ErrEmailExists, 409},
    {&ErrTooManyRequests, 429},
    {&ErrCrossSiteRequest, 403},
    {&ErrServerBusy, 503},
}};

}  // namespace

std::string_view GetErrorKey(const Error& err) {
  for (const auto& e : kKeys) {
    if (errors::Is(err, *e.err)) return e.key;
  }
  return "error.err_internal_server_error";
}

std::string GetErrorCode(const web::Ctx& ctx, const Error& err) {
  return utils::i18n::T_(ctx, GetErrorKey(err));
}

int GetErrorStatus(const Error& err) {
  for (const auto& e : kStatuses) {
    if (errors::Is(err, *e.err)) return e.status;
  }
  return 500;
}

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

errors::Status SendErrorText(web::Ctx& ctx, int status, std::string_view text,
                             std::string_view key) {
  std::string body;
  json::Writer(body).BeginObject().Key("error").String(text).EndObject();
  ctx.Status(status);
  ctx.SetHeader(kErrorCodeHeader, key);
  return ctx.JSON(std::move(body));
}

errors::Status SendError(web::Ctx& ctx, const Error& err) {
  if (errors::Is(err, ErrServerBusy)) ctx.SetHeader("Retry-After", "1");
  const std::string_view key = GetErrorKey(err);
  return SendErrorText(ctx, GetErrorStatus(err), utils::i18n::T_(ctx, key), key);
}

}  // namespace brevalo::utils::responseErrors
