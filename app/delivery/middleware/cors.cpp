/*
 * Puts the same cross-origin headers on each request that reaches it, ends OPTIONS requests here
 * and passes the others down the chain.
 */
#include "app/delivery/middleware/cors.hpp"

namespace brevalo::delivery::middleware {

void SetCORSHeaders(::web::Ctx& ctx) {
  ctx.SetHeader("Access-Control-Allow-Origin", "*");
  ctx.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  ctx.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
  ctx.SetHeader("Access-Control-Expose-Headers", "X-Error-Code, Retry-After");
}

::web::Handler CORSMiddleware() {
  return [](::web::Ctx& ctx) -> errors::Status {
    // Done before the branch, so the OPTIONS answer carries the headers too.
    SetCORSHeaders(ctx);
    if (ctx.Method() == "OPTIONS") {
      ctx.Status(200);
      return ctx.Send("OK", "text/plain; charset=utf-8");
    }
    return ctx.Next();
  };
}

}  // namespace brevalo::delivery::middleware
