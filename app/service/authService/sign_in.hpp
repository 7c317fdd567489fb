#pragma once
// A password sign-in with the sign-in throttle's bookkeeping around it: the one call the login
// handler makes.
#include <chrono>
#include <optional>

#include "app/service/authService/auth.hpp"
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
  // Without a throttle (the default one is switched off) nothing is counted or refused.
  explicit ThrottledSignIn(AuthService auth, Throttle throttle = {})
      : auth_(std::move(auth)), throttle_(std::move(throttle)) {}

  // Counts the attempt for the account (its e-mail key) and for client.ip before the password
  // is compared, so that concurrent guesses cannot all slip under the limits; Login of the auth
  // service; then takes back what was not a failed guess (any other error, a second-factor
  // step) and clears the account's count on a sign-in.
  SignInOutcome Login(const model::LoginRequest& req, const Client& client) const;

 private:
  AuthService auth_;
  Throttle throttle_;
};

}  // namespace brevalo::service::authService
