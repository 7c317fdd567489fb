#pragma once
// The recovery layer: the first of every chain, which turns what escapes a handler into an error
// and answers a request that could get no fiber.
#include "lib/web/web.hpp"

namespace brevalo::delivery::web {

// The first layer of every request: an exception escaping the chain becomes an error (500 with
// its text), a request that could get no fiber becomes ErrServerBusy at once (503). Either way
// the request gets no access-log line and counts as rejected.
::web::Handler RecoveryMiddleware();
// True for a request the recovery layer cut short (no fiber, or an exception): it gets no
// access-log line and no request metrics.
bool CutShort(const ::web::Ctx& ctx);

}  // namespace brevalo::delivery::web
