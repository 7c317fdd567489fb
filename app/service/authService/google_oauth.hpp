#pragma once
// The pieces of Google sign-in that AuthService's methods are built from: the consent
// address, the code exchange and the profile read. Kept apart so they can be tested without
// a database.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config/config.hpp"
#include "app/view/google_user_info.hpp"
#include "lib/errors/errors.hpp"

namespace brevalo::service::authService {

// The scopes asked for when none are configured.
inline constexpr std::string_view kGoogleUserInfoEmailScope =
    "https://www.googleapis.com/auth/userinfo.email";
inline constexpr std::string_view kGoogleUserInfoProfileScope =
    "https://www.googleapis.com/auth/userinfo.profile";

// The OAuth client settings, built anew for each use from the configuration.
struct GoogleOAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::vector<std::string> Scopes;  // never empty: the defaults stand in for none
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
  std::chrono::seconds Timeout{0};  // connect and total limit of each request; 0: none
};
GoogleOAuthConfig NewGoogleOAuthConfig(const config::GoogleOAuthConfig& cfg);

// The address of Google's consent page: the authorization request of RFC 6749 section 4.1.1
// with access_type=online, client_id, redirect_uri, response_type=code, scope (blank-joined)
// and state.
std::string GoogleAuthURL(const GoogleOAuthConfig& cfg, std::string_view state);

// The form of the authorization-code exchange; the client credentials travel as parameters.
std::vector<std::pair<std::string, std::string>> TokenRequestForm(const GoogleOAuthConfig& cfg,
                                                                  std::string_view code);
// The access token from the token endpoint's answer. A status outside 2xx, a body that is
// not a JSON object, or a missing or empty access_token fails.
errors::Result<std::string> ParseTokenResponse(long status, std::string_view body);

// Exchanges the code at the token endpoint; a transport failure or time-out fails.
errors::Result<std::string> ExchangeGoogleCode(const GoogleOAuthConfig& cfg, std::string_view code);

// An HTTP client that sends Google's access token as a bearer credential.
struct GoogleHTTPClient {
  std::string AccessToken;
  std::chrono::seconds Timeout{0};
};
// One GET to the user-info endpoint; the answer's status is not examined, so an error body
// that is JSON decodes into a profile whose verified_email is false.
errors::Result<view::GoogleUserInfo> FetchGoogleUserInfo(const GoogleHTTPClient& client,
                                                         std::string_view userinfo_url);

}  // namespace brevalo::service::authService
