#pragma once
// The second-factor and passkey endpoints under /api/v1/public/auth: each binds the request,
// calls MfaService once and answers.
#include "app/delivery/web/deps.hpp"
#include "lib/web/web.hpp"

namespace brevalo::delivery::web::api::public_ {

// The routes that take no access token (the second step of a sign-in, passkey sign-in);
// registered before the guard.
void MfaPublicRoutes(::web::Group& auth, const delivery::web::Deps& deps);
// The routes behind the guard (set-up and management).
void MfaGuardedRoutes(::web::Group& guarded, const delivery::web::Deps& deps);

}  // namespace brevalo::delivery::web::api::public_
