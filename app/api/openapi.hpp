#pragma once
// The OpenAPI document of the HTTP API (app/api/openapi.json), compiled into the
// program at build time and served unchanged.
#include <string_view>

namespace brevalo::api {

// The document's exact bytes: pretty-printed JSON ending with a line break.
extern const std::string_view ApenapiJson;

}  // namespace brevalo::api
