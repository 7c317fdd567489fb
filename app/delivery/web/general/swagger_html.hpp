#pragma once
// The Swagger UI page served at /swagger/index.html.
#include <string_view>

namespace brevalo::delivery::web::general {

// A complete HTML5 page, beginning with a line break, that loads Swagger UI 5.11.0 from this
// server (/swagger/ui/, the npm package swagger-ui-dist) and shows the document at
// /openapi.json. Its one inline script is admitted by its hash (see InitSwagger).
extern const std::string_view SwaggerHTML;

}  // namespace brevalo::delivery::web::general
