#pragma once
// Routes outside the JSON API: health, favicon, API documentation, the front end's files.
#include "app/config/config.hpp"
#include "lib/web/web.hpp"

namespace general {

void InitHealth(web::App& app, const config::Config& cfg);
void Favicon(web::App& app, const config::Config& cfg);
// /openapi.json, the Swagger page and its local copy of Swagger UI under /swagger/ui/.
void InitSwagger(web::App& app);
// Registered last: its three handlers on GET /* match every path.
void InitBo(web::App& app);

}  // namespace general
