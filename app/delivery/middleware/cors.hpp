#pragma once
// Cross-origin access: any origin may call the API without credentials.
#include "lib/web/web.hpp"

namespace brevalo::delivery::middleware {

// Sets the CORS headers (SetCORSHeaders) on every response and answers every OPTIONS request
// itself.
::web::Handler CORSMiddleware();

// Allow-Origin "*", the methods and request headers a caller may use, and the answer headers
// a page of another origin may read besides the safelisted ones (X-Error-Code, Retry-After).
// For answers made without the chain as well.
void SetCORSHeaders(::web::Ctx& ctx);

}  // namespace brevalo::delivery::middleware
