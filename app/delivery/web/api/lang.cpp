#include "app/delivery/web/api/lang.hpp"

#include "lib/text/strconv.hpp"

namespace brevalo::delivery::web::api {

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
  // Absent, empty or not a number: 0, which asks for every language.
  const uint64_t lang_id =
      text::ParseID(ctx.Query("lang_id").value_or(""), text::IDForm::kSignedWraps).value_or(0);
  const std::string scope = ctx.Query("scope").value_or("");
  std::vector<std::string> components;
  // Commas do not separate: "a,b" names one component.
  if (auto c = ctx.Query("components"); c && !c->empty()) components.push_back(*c);
  auto r = service_->GetTranslationsJSON(ctx, lang_id, scope, components);
  // The whole answer's compressed forms are kept with its items, one per message language.
  if (r.Items && *r.Items && ctx.AcceptedEncodings().asks) {
    const auto [head, tail] = utils::response::EnvelopeAround(r);
    if (ctx.SendEncoded(service_->EncodeTranslations(**r.Items, head, tail), ::web::kJSONType))
      return errors::Ok();
  }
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
