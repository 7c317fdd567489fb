#pragma once
#include "lib/web/web.hpp"

namespace brevalo::delivery::middleware {

// Sets the three CORS headers on every response and answers every OPTIONS request itself.
::web::Handler CORSMiddleware();

}  // namespace brevalo::delivery::middleware
