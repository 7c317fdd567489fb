/*
 * Publishes a chosen part of the configuration, with the build's version, at the settings route.
 * GetSettings copies the values into a SettingsResponse on each request, and WriteItems turns such
 * a value into JSON.
 */
#include "app/delivery/web/api/settings.hpp"

#include "app/model/password_rule.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/utils/response/response.hpp"
#include "lib/json/writer.hpp"

namespace brevalo::delivery::web::api {

// The fields are listed by hand, so a new member of SettingsResponse stays out of the JSON until
// it is added here.
void WriteItems(std::string& out, const SettingsResponse& s) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("app").BeginObject();
  w.Key("name").String(s.App.Name);
  w.Key("environment").String(s.App.Environment);
  w.Key("base_url").String(s.App.BaseURL);
  w.Key("password_regex").String(s.App.PasswordRegex);
  w.EndObject();
  w.Key("server").BeginObject();
  w.Key("port").Int(s.Server.Port);
  w.Key("host").String(s.Server.Host);
  w.EndObject();
  w.Key("auth").BeginObject();
  w.Key("jwt_expiration").Int(s.Auth.JWTExpiration);
  w.Key("refresh_expiration").Int(s.Auth.RefreshExpiration);
  w.EndObject();
  w.Key("features").BeginObject();
  w.Key("email_enabled").Bool(s.Features.EmailEnabled);
  w.Key("oauth_google").Bool(s.Features.OAuthGoogle);
  w.EndObject();
  // The key is written alone because WriteJSON supplies its value through the same writer.
  w.Key("version");
  utils::version::WriteJSON(w, s.Version);
  w.EndObject();
}

::web::Handler SettingsHandler::GetSettings(const config::Config& cfg) {
  // Captures the configuration by reference, so it must outlive the route.
  return [&cfg](::web::Ctx& ctx) -> errors::Status {
    SettingsResponse s;
    s.Version = utils::version::GetInfo();
    // These lists are filled by position: reordering the members would silently swap values of the
    // same type.
    s.App = {cfg.App.Name, cfg.App.Environment, cfg.App.BaseURL,
             std::string(model::kPasswordRegex)};
    s.Server = {cfg.Server.Port, cfg.Server.Host};
    s.Auth = {cfg.Auth.JWTExpiration, cfg.Auth.RefreshExpiration};
    // Tells whether a Google client ID is set, without revealing the ID itself.
    s.Features = {cfg.Email.Enabled, !cfg.OAuth.Google.ClientID.empty()};
    auto r = utils::response::Make<SettingsResponse>(
        ctx, 200, std::move(s), int64_t{0}, utils::i18n::T_(ctx, utils::response::kMessageOk));
    return utils::response::Send(ctx, r);
  };
}

void InitSettings(::web::Group& api, const delivery::web::Deps& deps) {
  auto settings = api.MakeGroup("/settings");
  settings.Get("/", SettingsHandler::GetSettings(deps.config));
}

}  // namespace brevalo::delivery::web::api
