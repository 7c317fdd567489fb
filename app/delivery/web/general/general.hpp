#pragma once
// Routes outside the JSON API: health, favicon, API documentation, the front end's files.
// Each registrar takes the root group (prefix "").
#include "app/delivery/web/deps.hpp"
#include "lib/web/web.hpp"

namespace general {

void InitHealth(web::Group& router, const server::Deps& deps);
void Favicon(web::Group& router, const server::Deps& deps);
// /openapi.json, the Swagger page and its local copy of Swagger UI under /swagger/ui/.
void InitSwagger(web::Group& router, const server::Deps& deps);
// Registered last: its three handlers on GET /* match every path.
void InitBo(web::Group& router, const server::Deps& deps);

}  // namespace general
