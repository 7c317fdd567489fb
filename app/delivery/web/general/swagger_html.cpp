/*
 * Holds the Swagger UI page as one raw string, whose inline script waits for the window's load
 * event before it builds the interface from /openapi.json.
 */
#include "app/delivery/web/general/swagger_html.hpp"

namespace brevalo::delivery::web::general {

// InitSwagger hashes the last inline script from this very text, whitespace included, so editing
// it needs no hash changed by hand. Another one added after it would be hashed instead.
const std::string_view SwaggerHTML = R"HTML(
<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <title>API Documentation</title>
    <!-- Swagger UI 5.11.0 (npm package swagger-ui-dist), served by this server -->
    <link rel="stylesheet" href="/swagger/ui/swagger-ui.css">
    <script src="/swagger/ui/swagger-ui-bundle.js" charset="UTF-8"></script>
    <script src="/swagger/ui/swagger-ui-standalone-preset.js" charset="UTF-8"></script>
</head>
<body>
    <div id="swagger-ui"></div>
    <script>
        window.onload = function() {
            window.ui = SwaggerUIBundle({
                url: "/openapi.json",
                dom_id: "#swagger-ui",
                deepLinking: true,
                presets: [
                    SwaggerUIBundle.presets.apis,
                    SwaggerUIStandalonePreset
                ],
                layout: "StandaloneLayout"
            });
        };
    </script>
</body>
</html>
)HTML";

}  // namespace brevalo::delivery::web::general
