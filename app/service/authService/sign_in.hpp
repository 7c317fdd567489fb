#pragma once
// A password sign-in with the sign-in throttle's bookkeeping around it: the one call the login
// handler makes.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/service/authService/auth.hpp"
#include "app/service/authService/device_cookie.hpp"
#include "app/service/authService/throttle.hpp"

namespace brevalo::service::authService {

struct SignInOutcome {
  // The pair (or the second-factor step), or why there is none: ErrTooManyRequests when the
  // throttle refused the attempt, fiber's error unwrapped when the hashing did not run.
  errors::Result<TokenPair> pair;
  // With ErrTooManyRequests: the time until the window that refused it passes.
  std::optional<std::chrono::seconds> retry_after;
};

class ThrottledSignIn {
 public:
  // Without a throttle (the default one is switched off) nothing is counted or refused;
  // without device cookies every browser is a stranger.
  explicit ThrottledSignIn(AuthService auth, Throttle throttle = {}, DeviceCookies devices = {})
      : auth_(std::move(auth)), throttle_(std::move(throttle)), devices_(std::move(devices)) {}

  // Counts the attempt for client.ip, then for the account (its e-mail key) or, when
  // device_cookie is one this server issued for that account, for the device instead, before
  // the password is compared, so that concurrent guesses cannot all slip under the limits;
  // Login of the auth service; then takes back what was not a failed guess (any other error, a
  // second-factor step). A sign-in clears the device's count, or (from a stranger) the
  // account's; the caller then gives the browser a fresh device cookie. So a browser that
  // signed in before keeps its own small budget while strangers use up the account's.
  SignInOutcome Login(const model::LoginRequest& req, const Client& client,
                      std::string_view device_cookie = {}) const;

 private:
  AuthService auth_;
  Throttle throttle_;
  DeviceCookies devices_;
};

}  // namespace brevalo::service::authService
