// The throttled password sign-in: counts before the comparison, takes back what was no guess.
#include "app/service/authService/sign_in.hpp"

#include <string>

#include "app/utils/responseErrors/responseErrors.hpp"

namespace brevalo::service::authService {

namespace re = utils::responseErrors;

SignInOutcome ThrottledSignIn::Login(const model::LoginRequest& req, const Client& client,
                                     std::string_view device_cookie) const {
  const std::string account = model::EmailKey(req.Email);
  // A browser that signed in to this account before is counted on its own, apart from the
  // strangers who may have spent the account's budget.
  const std::optional<std::string> device = devices_.Verify(device_cookie, account);
  const ThrottleKind kind = device ? ThrottleKind::kLoginDevice : ThrottleKind::kLoginAccount;
  const std::string& key = device ? *device : account;
  // The client first: one already past its limit adds no row for the accounts it tries.
  const auto by_client = throttle_.Count(ThrottleKind::kLoginClient, client.ip);
  if (by_client.retry_after) return {errors::Fail(re::ErrTooManyRequests), by_client.retry_after};
  const auto by_key = throttle_.Count(kind, key);
  if (by_key.retry_after) {
    throttle_.Uncount(ThrottleKind::kLoginClient, client.ip, by_client);
    auth_.RecordThrottledSignIn(req.Email, client);
    return {errors::Fail(re::ErrTooManyRequests), by_key.retry_after};
  }
  auto pair = auth_.Login(req, client);
  // A right password with a second step to come is not a sign-in yet: its attempt is taken
  // back without clearing the count, which the step's wrong answers go on adding to.
  const bool failed_guess = !pair && errors::Is(pair.error(), re::ErrInvalidCredentials);
  SignInOutcome out{std::move(pair), std::nullopt};
  if (!failed_guess && (!out.pair || out.pair->SecondFactor)) {
    throttle_.Uncount(kind, key, by_key);
    throttle_.Uncount(ThrottleKind::kLoginClient, client.ip, by_client);
  } else if (out.pair) {
    // A known device's sign-in leaves the account's count to the strangers that made it.
    throttle_.ClearAndUncount(kind, key, ThrottleKind::kLoginClient, client.ip, by_client);
  }
  return out;
}

}  // namespace brevalo::service::authService
