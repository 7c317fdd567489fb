#include "app/delivery/web/api/lang.hpp"

#include "lib/text/strconv.hpp"

namespace api {

namespace {

// A decimal integer with an optional sign, else 0; used as an unsigned id, so a negative
// number names no language.
uint64_t ParseLangID(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  auto v = text::ParseInt(*value);
  return v ? static_cast<uint64_t>(*v) : 0;
}

}  // namespace

LangHandler NewLangHandler() { return LangHandler(langsService::LangSrv()); }

void LangHandler::InitLanguage(web::Group& api, const config::Config& /*cfg*/) {
  LangHandler self = *this;
  api.Get("/langs", [self](web::Ctx& ctx) mutable { return self.GetLanguages(ctx); });
  api.Get("/translations", [self](web::Ctx& ctx) mutable { return self.GetTranslations(ctx); });
  api.Get("/translations/reload",
          [self](web::Ctx& ctx) mutable { return self.ReloadTranslations(ctx); });
}

errors::Status LangHandler::GetLanguages(web::Ctx& ctx) {
  return response::Send(ctx, service->GetActive(ctx));
}

errors::Status LangHandler::GetTranslations(web::Ctx& ctx) {
  const uint64_t lang_id = ParseLangID(ctx.Query("lang_id"));
  const std::string scope = ctx.Query("scope").value_or("");
  std::vector<std::string> components;
  // Commas do not separate: "a,b" names one component.
  if (auto c = ctx.Query("components"); c && !c->empty()) components.push_back(*c);
  auto r = service->GetTranslations(ctx, lang_id, scope, components);
  if (!r.Items) return response::Send(ctx, r);
  // The tree can be megabytes of cached texts: send them as shared parts rather than copying
  // them into one string. The bytes are those of the envelope written whole.
  auto items = std::move(*r.Items);
  r.Items.reset();
  std::string head = response::ToJSON(r);  // {"message":"…"} without the items
  head.pop_back();
  head.append(r.Message.empty() ? "\"items\":" : ",\"items\":");
  std::vector<std::shared_ptr<const std::string>> chunks;
  chunks.push_back(std::make_shared<const std::string>(std::move(head)));
  i18n::AppendJSONChunks(chunks, items);
  chunks.push_back(std::make_shared<const std::string>("}"));
  return ctx.SendChunks(std::move(chunks), "application/json; charset=utf-8");
}

errors::Status LangHandler::ReloadTranslations(web::Ctx& ctx) {
  return response::Send(ctx, service->ReloadTranslationsResponse(ctx));
}

}  // namespace api
