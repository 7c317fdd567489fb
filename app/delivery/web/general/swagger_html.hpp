#pragma once
// The Swagger UI page served at /swagger/index.html.
#include <string_view>

namespace general {

// A complete HTML5 page, beginning with a line break, that loads Swagger UI 5.11.0
// from a public CDN and shows the document at /openapi.json.
extern const std::string_view swaggerHTML;

}  // namespace general
