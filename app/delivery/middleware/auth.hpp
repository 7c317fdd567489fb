#pragma once
#include "lib/web/web.hpp"

namespace brevalo::service::authService {
class AuthService;
}

namespace brevalo::delivery::middleware {

// The request guard: admits only requests carrying a valid access token (Authorization
// "Bearer <token>", else the access_token cookie) of an existing, active customer, and
// stores "user" (view::UserSession) and "userID" (uint64_t) for the handlers behind it.
::web::Handler AuthMiddleware(service::authService::AuthService service);

}  // namespace brevalo::delivery::middleware
