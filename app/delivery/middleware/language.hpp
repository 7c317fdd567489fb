#pragma once
#include <string>
#include <string_view>

#include "lib/web/web.hpp"

namespace brevalo::service::langsService {
class LangService;
}

namespace brevalo::delivery::middleware {

// Chooses the request's language (query "lang_id", cookie "lang_id", Accept-Language, the
// default language) and stores "langID" (uint64_t) and "lang" (view::Language). The lookups
// run once, when the request first reads either value, through service (which outlives the
// handler).
::web::Handler LanguageMiddleware(const service::langsService::LangService& service);

// The lower-case primary code of the first entry of an Accept-Language header, or "".
std::string ParseAcceptLanguage(std::string_view header);

}  // namespace brevalo::delivery::middleware
