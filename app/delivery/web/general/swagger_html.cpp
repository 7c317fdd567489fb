/*
 * Holds the text of the API documentation page, which the browser runs and InitSwagger serves. The
 * head loads the style sheet and two bundles, and once everything has loaded the inline script
 * builds the viewer in the swagger-ui element and has it fetch the document. A small plugin
 * changes that document's server list on its way in.
 */
#include "app/delivery/web/general/swagger_html.hpp"

namespace brevalo::delivery::web::general {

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
        // "Try it out" calls the server that serves this page, wherever it runs: the document's
        // own server entry names a development address that the page may not reach.
        const ServerOfThisPage = function() {
            return {
                statePlugins: {
                    spec: {
                        wrapActions: {
                            updateJsonSpec: function(update) {
                                return function(spec) {
                                    const shown = Object.assign({}, spec, {
                                        servers: [{ url: window.location.origin, description: "This server" }]
                                    });
                                    return update(shown);
                                };
                            }
                        }
                    }
                }
            };
        };
        window.onload = function() {
            window.ui = SwaggerUIBundle({
                url: "/openapi.json",
                dom_id: "#swagger-ui",
                deepLinking: true,
                presets: [
                    SwaggerUIBundle.presets.apis,
                    SwaggerUIStandalonePreset
                ],
                plugins: [ServerOfThisPage],
                layout: "StandaloneLayout"
            });
        };
    </script>
</body>
</html>
)HTML";

}  // namespace brevalo::delivery::web::general
