#pragma once
// The authentication guard of the restricted routes and of the current-user route.
#include <optional>
#include <string_view>

#include "lib/web/web.hpp"

namespace brevalo::service::authService {
class AuthService;
}

namespace brevalo::delivery::middleware {

// The request guard: admits only requests carrying a valid access token (Authorization
// "Bearer <token>", else the access_token cookie) of an existing, active customer, and
// stores "user" (view::UserSession), "userID" (uint64_t) and, when the token has one,
// "tokenIssuedAt" (its iat, double seconds) for the handlers behind it.
::web::Handler AuthMiddleware(service::authService::AuthService service);

// The token of an Authorization value as sent (trailing blanks kept): exactly "Bearer", one
// blank, then the token up to the end with no further blank; it may be empty ("Bearer " gives
// ""). Anything else, "Bearer" alone included, is a malformed header: nothing.
std::optional<std::string_view> BearerToken(std::string_view header);

}  // namespace brevalo::delivery::middleware
