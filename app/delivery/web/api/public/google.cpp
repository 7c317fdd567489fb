// Google sign-in handlers: the way out to Google's consent page and the way back.
#include <chrono>
#include <string>

#include "app/delivery/web/api/public/auth.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/log/log.hpp"

namespace brevalo::delivery::web::api::public_ {

namespace {

constexpr std::string_view kStateCookie = "oauth_state";
constexpr auto kStateLifetime = std::chrono::minutes(10);
constexpr int kSeeOther = 303;

}  // namespace

errors::Status AuthHandler::GoogleLogin(::web::Ctx& ctx) const {
  auto state = service_.GenerateOAuthState();
  if (!state) return utils::responseErrors::SendError(ctx, state.error());
  // The state lives only in the browser: the server keeps nothing between the two requests.
  ctx.SetCookie(AuthCookie(*config_, kStateCookie, *state,
                           std::chrono::system_clock::now() + kStateLifetime, true));
  return ctx.Redirect(service_.GetGoogleAuthURL(*state), kSeeOther);
}

errors::Status AuthHandler::GoogleCallback(::web::Ctx& ctx) const {
  const std::string cookie = ctx.CookieValue(kStateCookie).value_or("");
  const std::string state = ctx.Query("state").value_or("");
  if (cookie.empty() || cookie != state) {
    // The cookie stays: a forged callback must not end the user's own sign-in in progress.
    constexpr std::string_view kKey = "error.err_invalid_token";
    return utils::responseErrors::SendErrorText(ctx, 400, utils::i18n::T_(ctx, kKey), kKey);
  }
  ctx.SetCookie(AuthCookie(*config_, kStateCookie, "",
                           std::chrono::system_clock::now() - std::chrono::hours(1), true));

  const std::string code = ctx.Query("code").value_or("");
  if (code.empty())
    return utils::responseErrors::SendError(ctx, utils::responseErrors::ErrInvalidBody);

  auto pair = service_.HandleGoogleCallback(code, ClientOf(ctx));
  if (!pair) {
    logging::PrintlnError("ERROR", "Google OAuth callback error: ", pair.error());
    return utils::responseErrors::SendError(ctx, pair.error());
  }

  if (pair->SecondFactor) {
    // No cookie yet: the front end's step page answers the second factor with this token.
    const std::string& lang = pair->SecondFactor->Lang;
    return ctx.Redirect(config_->App.BaseURL + "/" + (lang.empty() ? std::string("en") : lang) +
                            "/mfa?token=" + pair->SecondFactor->Token,
                        kSeeOther);
  }
  SetAuthCookies(ctx, pair->Response.AccessToken, pair->RefreshToken);
  SetDeviceCookie(ctx, pair->Response.User.Email);
  const std::string& lang = pair->Response.User.Lang;
  return ctx.Redirect(config_->App.BaseURL + "/" + (lang.empty() ? std::string("en") : lang),
                      kSeeOther);
}

}  // namespace brevalo::delivery::web::api::public_
