// The error catalogue as clients meet it: each error answered through a route, alone and
// wrapped, with its status and its body.
#include <gtest/gtest.h>

#include <string>

#include "app/delivery/web/error_handler.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/web/web.hpp"

namespace {

namespace re = brevalo::utils::responseErrors;

struct Case {
  const errors::Error* err;
  int status;
  const char* error;  // the body's "error": the key (no translations loaded) or the guard's text
  const char* key = nullptr;  // X-Error-Code when it is not `error`
};

const Case kCases[] = {
    {&re::ErrInvalidBody, 400, "error.err_invalid_body"},
    {&re::ErrInvalidCredentials, 401, "error.err_invalid_credentials"},
    {&re::ErrNotAuthenticated, 401, "error.err_not_authenticated"},
    {&re::ErrUserNotFound, 400, "error.err_user_not_found"},
    {&re::ErrUserInactive, 400, "error.err_user_inactive"},
    {&re::ErrEmailNotVerified, 400, "error.err_email_not_verified"},
    {&re::ErrEmailExists, 409, "error.err_email_exists"},
    {&re::ErrInvalidToken, 401, "error.err_invalid_token"},
    {&re::ErrTokenExpired, 401, "error.err_token_expired"},
    {&re::ErrFirstLastNameRequired, 400, "error.err_first_last_name_required"},
    {&re::ErrEmailRequired, 400, "error.err_email_required"},
    {&re::ErrEmailPasswordRequired, 400, "error.err_email_password_required"},
    {&re::ErrTokenRequired, 400, "error.err_token_required"},
    {&re::ErrRefreshTokenRequired, 400, "error.err_refresh_token_required"},
    {&re::ErrInvalidResetToken, 400, "error.err_invalid_reset_token"},
    {&re::ErrResetTokenExpired, 400, "error.err_reset_token_expired"},
    {&re::ErrPasswordsDoNotMatch, 400, "error.err_passwords_do_not_match"},
    {&re::ErrInvalidPassword, 400, "error.err_invalid_password"},
    {&re::ErrTokenPasswordRequired, 400, "error.err_token_password_required"},
    {&re::ErrInvalidVerificationToken, 400, "error.err_invalid_verification_token"},
    {&re::ErrVerificationTokenExpired, 400, "error.err_verification_token_expired"},
    {&re::ErrBadAttribute, 400, "error.err_bad_attribute"},
    {&re::ErrTooManyRequests, 429, "error.err_too_many_requests"},
    {&re::ErrCrossSiteRequest, 403, "error.err_cross_site_request"},
    {&re::ErrServerBusy, 503, "error.err_server_busy"},
    {&re::ErrAuthHeaderFormat, 401, "invalid authorization header format",
     "error.err_invalid_authorization_header"},
    {&re::ErrAuthTokenRequired, 401, "authorization token required",
     "error.err_authorization_token_required"},
    {&re::ErrAuthTokenInvalid, 401, "invalid or expired token",
     "error.err_invalid_or_expired_token"},
    {&re::ErrAuthUserNotFound, 401, "user not found", "error.err_user_not_found"},
    {&re::ErrAuthUserInactive, 403, "user account is inactive", "error.err_user_inactive"},
    {&re::ErrMfaUnavailable, 503, "error.err_mfa_unavailable"},
    {&re::ErrMfaCodeRequired, 400, "error.err_mfa_code_required"},
    {&re::ErrInvalidMfaCode, 400, "error.err_invalid_mfa_code"},
    {&re::ErrInvalidMfaToken, 401, "error.err_invalid_mfa_token"},
    {&re::ErrMfaMethodUnavailable, 400, "error.err_mfa_method_unavailable"},
    {&re::ErrTotpNotSetUp, 400, "error.err_totp_not_set_up"},
    {&re::ErrTotpAlreadyEnabled, 409, "error.err_totp_already_enabled"},
    {&re::ErrCurrentPasswordRequired, 400, "error.err_current_password_required"},
    {&re::ErrRecentSignInRequired, 400, "error.err_recent_sign_in_required"},
    {&re::ErrPasskeyInvalid, 400, "error.err_passkey_invalid"},
    {&re::ErrPasskeyChallenge, 400, "error.err_passkey_challenge"},
    {&re::ErrPasskeyNotFound, 404, "error.err_passkey_not_found"},
    {&re::ErrPasskeyNameInvalid, 400, "error.err_passkey_name_invalid"},
};

// GET /plain/N answers kCases[N]'s error as it is, /wrapped/N inside two levels of wrapping.
class CatalogueRoutes : public ::testing::Test {
 protected:
  CatalogueRoutes() {
    app_.Get("/plain/:n", [](web::Ctx& ctx) { return re::SendError(ctx, *At(ctx)); });
    app_.Get("/wrapped/:n", [](web::Ctx& ctx) {
      return re::SendError(ctx, errors::Wrap("failed to create user", errors::Wrap("x", *At(ctx))));
    });
    app_.Get("/other", [](web::Ctx& ctx) {
      // The text of a catalogue error is not the error: identity decides.
      return re::SendError(
          ctx, errors::Wrap("database error", errors::Error::New("email already exists")));
    });
  }
  static const errors::Error* At(web::Ctx& ctx) {
    return kCases[std::stoul(std::string(ctx.Param("n")))].err;
  }
  web::App app_;
};

TEST_F(CatalogueRoutes, EachErrorAnswersItsStatusAndBodyAloneAndWrapped) {
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.error);
    const std::string body = std::string(R"({"error":")") + c.error + R"("})";
    for (const char* path : {"/plain/", "/wrapped/"}) {
      SCOPED_TRACE(path);
      const auto res = app_.Test("GET", path + std::to_string(i));
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, body);
      EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(res.Header("X-Error-Code"), c.key ? c.key : c.error);
      EXPECT_EQ(res.Header("Retry-After"), c.err == &re::ErrServerBusy ? "1" : "");
    }
  }
}

TEST_F(CatalogueRoutes, AnErrorOutsideTheCatalogueIsInternal) {
  const auto res = app_.Test("GET", "/other");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"error.err_internal_server_error"})");
  EXPECT_EQ(res.Header("X-Error-Code"), "error.err_internal_server_error");
}

TEST(Catalogue, AChainHoldsOneCatalogueValueAtMost) {
  // Wrapping adds levels of its own: an outer level that borrows another entry's text is not
  // that entry, so the one value inside decides key and status.
  const auto err = errors::Wrap(re::ErrInvalidBody.Text(), re::ErrEmailExists);
  EXPECT_EQ(re::GetErrorKey(err), "error.err_email_exists");
  EXPECT_EQ(re::GetErrorStatus(err), 409);
  EXPECT_EQ(re::GetErrorKey(errors::Wrap("x", re::ErrEmailExists)), "error.err_email_exists");
}

}  // namespace

namespace {

// A service call that failed because its blocking work never ran goes on to the framework's
// error handler unchanged, as an escaping exception used to; any other failure is answered
// from the catalogue.
TEST(Answer, WorkThatDidNotRunIsTheFrameworksToAnswer) {
  web::Settings settings;
  settings.error_handler = brevalo::delivery::web::CustomErrorHandler;
  web::App app(settings);
  app.Get("/gone", [](web::Ctx& ctx) { return re::Answer(ctx, fiber::ErrGone()); });
  app.Get("/busy", [](web::Ctx& ctx) { return re::Answer(ctx, fiber::ErrBusy()); });
  app.Get("/body", [](web::Ctx& ctx) { return re::Answer(ctx, re::ErrInvalidBody); });

  const auto gone = app.Test("GET", "/gone");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, R"({"error":"client has gone away"})");
  const auto busy = app.Test("GET", "/busy");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"error.err_server_busy"})");
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  const auto body = app.Test("GET", "/body");
  EXPECT_EQ(body.status, 400);
  EXPECT_EQ(body.body, R"({"error":"error.err_invalid_body"})");
}

}  // namespace
