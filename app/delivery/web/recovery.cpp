// The recovery layer, first in every chain.
#include "app/delivery/web/recovery.hpp"

#include <exception>

#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/fiber/fiber.hpp"

namespace brevalo::delivery::web {

namespace {

// Set by the recovery layer on a request it cut short: answered at once for want of a fiber,
// or an exception turned into an error. Such a request gets no access-log line and no request
// metrics; when an error reached the framework it counts as rejected.
constexpr std::string_view kCutShortKey = "recoveryCutShort";

}  // namespace

bool CutShort(const ::web::Ctx& ctx) { return ctx.Local(kCutShortKey) != nullptr; }

::web::Handler RecoveryMiddleware() {
  return [](::web::Ctx& ctx) -> errors::Status {
    // No fiber could be had for this request: answer at once, without blocking this thread.
    if (fiber::Refused()) {
      ctx.SetLocal(kCutShortKey, true);
      return errors::Fail(utils::responseErrors::ErrServerBusy);  // the error handler answers
    }
    // Blocking work that failed under a handler written for plain values arrives as
    // fiber::Failure: answered and logged like any returned error.
    try {
      return ctx.Next();
    } catch (const fiber::Failure& f) {
      return errors::Fail(f.Error());
    } catch (const std::exception& e) {
      ctx.SetLocal(kCutShortKey, true);
      return errors::Fail(errors::Error::New(e.what()));
    } catch (...) {
      ctx.SetLocal(kCutShortKey, true);
      return errors::Fail(errors::Error::New("unknown error"));
    }
  };
}

}  // namespace brevalo::delivery::web
