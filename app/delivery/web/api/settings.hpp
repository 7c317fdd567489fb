/*
 * Declares the settings answer as plain structs, one for each JSON section, and the handler that
 * fills them from the configuration. SettingsResponse gathers the sections, and WriteItems must
 * name each field that is to reach the client.
 */
#pragma once
#include <cstdint>
#include <string>

#include "app/config/config.hpp"
#include "app/delivery/web/deps.hpp"
#include "app/utils/version/version.hpp"
#include "lib/web/web.hpp"

namespace brevalo::delivery::web::api {

// GetSettings fills this by position, so reordering the fields silently moves values between keys.
struct AppSettings {
  std::string Name;
  std::string Environment;
  std::string BaseURL;
  std::string PasswordRegex;
};
struct ServerSettings {
  int64_t Port = 0;
  std::string Host;
};
struct AuthSettings {
  int64_t JWTExpiration = 0;
  int64_t RefreshExpiration = 0;
};
struct FeatureFlags {
  bool EmailEnabled = false;
  bool OAuthGoogle = false;
};
struct SettingsResponse {
  AppSettings App;
  ServerSettings Server;
  AuthSettings Auth;
  FeatureFlags Features;
  utils::version::Info Version;
};

void WriteItems(std::string& out, const SettingsResponse& s);

// GET /api/v1/settings: what the front end needs to configure itself.
class SettingsHandler {
 public:
  // The returned handler keeps a reference to cfg.
  static ::web::Handler GetSettings(const config::Config& cfg);
};

// GET /settings/ on the /api/v1 group.
void InitSettings(::web::Group& api, const delivery::web::Deps& deps);

}  // namespace brevalo::delivery::web::api
