#pragma once
// Routes outside the JSON API: health, favicon, API documentation, the front end's files.
// Each registrar takes the root group (prefix "").
#include "app/delivery/web/deps.hpp"
#include "lib/web/web.hpp"

namespace brevalo::delivery::web::general {

void InitHealth(::web::Group& router, const delivery::web::Deps& deps);
void Favicon(::web::Group& router, const delivery::web::Deps& deps);
// /openapi.json, the Swagger page and its local copy of Swagger UI under /swagger/ui/.
void InitSwagger(::web::Group& router, const delivery::web::Deps& deps);
// Registered last: its three handlers on GET /* match every path.
void InitBo(::web::Group& router, const delivery::web::Deps& deps);

}  // namespace brevalo::delivery::web::general
