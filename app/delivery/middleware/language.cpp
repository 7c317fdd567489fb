#include "app/delivery/middleware/language.hpp"

#include <cstdint>
#include <optional>

#include "app/service/langsService/langsService.hpp"
#include "lib/text/ascii.hpp"
#include "lib/text/strconv.hpp"

namespace brevalo::delivery::middleware {

namespace {

// The request's language: its id and its record, as the handlers read them.
void Choose(::web::Ctx& ctx, uint64_t id, view::Language&& lang) {
  ctx.SetLocal("langID", id);
  ctx.SetLocal("lang", std::move(lang));
}

bool TryId(const service::langsService::LangService& service, ::web::Ctx& ctx,
           const std::optional<std::string>& value) {
  if (!value || value->empty()) return false;
  auto id = text::ParseID(*value, text::IDForm::kDigits32);
  if (!id || *id == 0) return false;
  auto lang = service.GetLanguageById(*id);
  if (!lang) return false;
  Choose(ctx, *id, std::move(*lang));
  return true;
}

constexpr std::string_view kLanguageLocals[] = {"langID", "lang"};

// Tries the sources in order and stores the first language found; none when every lookup
// fails (no default language, no database).
void ResolveLanguage(const service::langsService::LangService& service, ::web::Ctx& ctx) {
  if (TryId(service, ctx, ctx.Query("lang_id"))) return;
  if (TryId(service, ctx, ctx.CookieValue("lang_id"))) return;
  if (auto header = ctx.Header("Accept-Language"); !header.empty()) {
    auto code = ParseAcceptLanguage(header);
    if (!code.empty()) {
      if (auto lang = service.GetLanguageByISOCode(code)) {
        Choose(ctx, lang->ID, std::move(*lang));
        return;
      }
    }
  }
  if (auto lang = service.GetDefaultLanguage()) {
    Choose(ctx, lang->ID, std::move(*lang));
  }
}

}  // namespace

std::string ParseAcceptLanguage(std::string_view header) {
  std::string_view first = header.substr(0, header.find(','));
  first = text::Trim(first, text::kWhitespace);
  if (first.empty()) return "";
  if (auto semi = first.find(';'); semi != std::string_view::npos) {
    first = text::Trim(first.substr(0, semi), text::kWhitespace);
  }
  if (auto dash = first.find('-'); dash != std::string_view::npos) first = first.substr(0, dash);
  return text::AsciiStrToLower(first);
}

::web::Handler LanguageMiddleware(const service::langsService::LangService& service) {
  // Only registers the resolver: the lookups run when the request first reads "langID" or
  // "lang" (a T_ lookup, a handler), so requests that never need a language (files, /health)
  // cost no query. The sources are the request's own query, cookie and header, which stay as
  // they are for the whole request.
  return [svc = &service](::web::Ctx& ctx) -> errors::Status {
    ctx.SetLazyLocals(kLanguageLocals, [svc](::web::Ctx& c) { ResolveLanguage(*svc, c); });
    return ctx.Next();
  };
}

}  // namespace brevalo::delivery::middleware
