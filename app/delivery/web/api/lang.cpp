#include "app/delivery/web/api/lang.hpp"

#include "lib/text/strconv.hpp"

namespace brevalo::delivery::web::api {

namespace {

// A decimal integer with an optional sign, else 0; used as an unsigned id, so a negative
// number names no language.
uint64_t ParseLangID(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  auto v = text::ParseInt(*value);
  return v ? static_cast<uint64_t>(*v) : 0;
}

}  // namespace

LangHandler NewLangHandler(service::langsService::LangService& service) {
  return LangHandler(service);
}

void InitLanguage(::web::Group& api, const delivery::web::Deps& deps) {
  LangHandler self = NewLangHandler(deps.langs);
  api.Get("/langs", [self](::web::Ctx& ctx) mutable { return self.GetLanguages(ctx); });
  api.Get("/translations", [self](::web::Ctx& ctx) mutable { return self.GetTranslations(ctx); });
  api.Get("/translations/reload",
          [self](::web::Ctx& ctx) mutable { return self.ReloadTranslations(ctx); });
}

errors::Status LangHandler::GetLanguages(::web::Ctx& ctx) {
  return utils::response::Send(ctx, service_->GetActive(ctx));
}

errors::Status LangHandler::GetTranslations(::web::Ctx& ctx) {
  const uint64_t lang_id = ParseLangID(ctx.Query("lang_id"));
  const std::string scope = ctx.Query("scope").value_or("");
  std::vector<std::string> components;
  // Commas do not separate: "a,b" names one component.
  if (auto c = ctx.Query("components"); c && !c->empty()) components.push_back(*c);
  auto r = service_->GetTranslationsJSON(ctx, lang_id, scope, components);
  // The tree can be megabytes of cached texts: they go out from their in-memory file when the
  // cache made one, else as shared parts.
  if (r.Items && *r.Items && (*r.Items)->file)
    return utils::response::SendWithFile(ctx, r, (*r.Items)->file);
  return utils::response::SendParts(ctx, r, [](auto& parts, const auto& items) {
    parts.insert(parts.end(), items->begin(), items->end());
  });
}

errors::Status LangHandler::ReloadTranslations(::web::Ctx& ctx) {
  return utils::response::Send(ctx, service_->ReloadTranslationsResponse(ctx));
}

}  // namespace brevalo::delivery::web::api
