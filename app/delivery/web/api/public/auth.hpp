#pragma once
// The auth endpoints under /api/v1/public/auth. (The package is `public` in the system's
// layout; `public` is a C++ keyword, so the namespace is `public_`.)
#include <chrono>
#include <optional>
#include <string_view>

#include "app/config/config.hpp"
#include "app/delivery/web/deps.hpp"
#include "app/service/authService/auth.hpp"
#include "app/service/authService/sign_in.hpp"
#include "app/service/authService/throttle.hpp"
#include "lib/web/web.hpp"

namespace brevalo::delivery::web::api::public_ {

class AuthHandler {
 public:
  // Without a throttle (the default one is switched off) nothing is counted or refused.
  AuthHandler(const service::authService::AuthService& service, const config::Config& config,
              const service::authService::Throttle& throttle = {});

  errors::Status Login(::web::Ctx& ctx) const;
  errors::Status Register(::web::Ctx& ctx) const;
  errors::Status CompleteRegistration(::web::Ctx& ctx) const;
  errors::Status ForgotPassword(::web::Ctx& ctx) const;
  errors::Status ResetPassword(::web::Ctx& ctx) const;
  errors::Status Logout(::web::Ctx& ctx) const;
  errors::Status RefreshToken(::web::Ctx& ctx) const;
  errors::Status GoogleLogin(::web::Ctx& ctx) const;     // google.cpp
  errors::Status GoogleCallback(::web::Ctx& ctx) const;  // google.cpp
  errors::Status Me(::web::Ctx& ctx) const;

  // access_token, refresh_token (only when not empty), is_authenticated, in that order.
  void SetAuthCookies(::web::Ctx& ctx, std::string_view access_token,
                      std::string_view refresh_token) const;
  // A fresh device cookie for the account signed in as `email` (nothing when they are off):
  // HttpOnly, SameSite Strict, sent only to the auth endpoints, for a year. Every answer that
  // signs a browser in sets one.
  void SetDeviceCookie(::web::Ctx& ctx, std::string_view email) const;
  // The three cookies again, empty and expired an hour ago.
  void ClearAuthCookies(::web::Ctx& ctx) const;
  // The signed-in answer: the cookies of pair and a device cookie, then its AuthResponse with
  // status.
  errors::Status SendTokens(::web::Ctx& ctx, int status,
                            const service::authService::TokenPair& pair) const;
  // The client address and user-agent text, for sessions and security events.
  service::authService::Client ClientOf(const ::web::Ctx& ctx) const;
  // Counts a guess at a mailed token for the request's client address; past the client's
  // limit for its window it answers 429 with Retry-After and returns that answer, else nothing.
  std::optional<errors::Status> RefuseTokenGuess(::web::Ctx& ctx) const;

 private:
  // The answer of a sign-in whose second factor comes next: no cookie, no token pair.
  errors::Status SendSecondFactorStep(::web::Ctx& ctx,
                                      const service::authService::SecondFactorStep& step) const;

  // 429 with Retry-After and the translated ErrTooManyRequests.
  errors::Status SendThrottled(::web::Ctx& ctx, std::chrono::seconds retry_after) const;
  // The request's client address for the per-client counts.
  std::string Client(const ::web::Ctx& ctx) const;

  service::authService::AuthService service_;
  const config::Config* config_;
  service::authService::Throttle throttle_;
  service::authService::DeviceCookies devices_;
  service::authService::ThrottledSignIn sign_in_;
};

// The handler over start-up's auth service, configuration and throttle.
AuthHandler NewAuthHandler(const delivery::web::Deps& deps);

// Registers, on the group for /api/v1/public/auth, the cross-site guard for its POSTs, the
// auth routes, then a guard on the same prefix and GET /me behind it. Returns the group.
::web::Group& AuthHandlerRoutes(::web::Group& auth, const delivery::web::Deps& deps);

// The cookie as set on the way out: path "/", SameSite Lax, Secure exactly when the
// environment is "production".
::web::Cookie AuthCookie(const config::Config& config, std::string_view name,
                         std::string_view value, std::chrono::system_clock::time_point expires,
                         bool http_only);

}  // namespace brevalo::delivery::web::api::public_
