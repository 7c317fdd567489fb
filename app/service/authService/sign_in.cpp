#include "app/service/authService/sign_in.hpp"

#include <string>

#include "app/utils/responseErrors/responseErrors.hpp"

namespace brevalo::service::authService {

namespace re = utils::responseErrors;

SignInOutcome ThrottledSignIn::Login(const model::LoginRequest& req, const Client& client) const {
  const std::string account = model::EmailKey(req.Email);
  // The client first: one already past its limit adds no row for the accounts it tries.
  const auto by_client = throttle_.Count(ThrottleKind::LoginClient, client.ip);
  if (by_client.retry_after) return {errors::Fail(re::ErrTooManyRequests), by_client.retry_after};
  const auto by_account = throttle_.Count(ThrottleKind::LoginAccount, account);
  if (by_account.retry_after) {
    throttle_.Uncount(ThrottleKind::LoginClient, client.ip, by_client);
    auth_.RecordThrottledSignIn(req.Email, client);
    return {errors::Fail(re::ErrTooManyRequests), by_account.retry_after};
  }
  auto pair = auth_.Login(req, client);
  // A right password with a second step to come is not a sign-in yet: its attempt is taken
  // back without clearing the account's count, which the step's wrong answers go on adding to.
  const bool failed_guess = !pair && errors::Is(pair.error(), re::ErrInvalidCredentials);
  if (!failed_guess && (!pair || pair->SecondFactor)) {
    throttle_.Uncount(ThrottleKind::LoginAccount, account, by_account);
    throttle_.Uncount(ThrottleKind::LoginClient, client.ip, by_client);
  } else if (pair) {
    throttle_.ClearAndUncount(ThrottleKind::LoginAccount, account, ThrottleKind::LoginClient,
                              client.ip, by_client);
  }
  return {std::move(pair), std::nullopt};
}

}  // namespace brevalo::service::authService
