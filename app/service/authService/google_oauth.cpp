// Google sign-in: the authorization-code flow with Google's OAuth 2.0 endpoints, and the
// find-link-or-create step that turns a Google profile into a customer.
#include "app/service/authService/google_oauth.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>

#include "app/db/db.hpp"
#include "app/model/customer.hpp"
#include "app/service/authService/auth.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/net/http_client.hpp"
#include "lib/sql/sql.hpp"
#include "lib/text/ascii.hpp"

namespace brevalo::service::authService {

namespace {

using errors::Fail;

std::chrono::milliseconds ToMillis(std::chrono::seconds s) {
  return s.count() > 0 ? std::chrono::milliseconds(s) : std::chrono::milliseconds(0);
}

}  // namespace

// ---- pure pieces ----

GoogleOAuthConfig NewGoogleOAuthConfig(const config::GoogleOAuthConfig& cfg) {
  GoogleOAuthConfig c;
  c.ClientID = cfg.ClientID;
  c.ClientSecret = cfg.ClientSecret;
  c.RedirectURL = cfg.RedirectURL;
  c.Scopes = cfg.Scopes;
  if (c.Scopes.empty()) {
    c.Scopes = {std::string(kGoogleUserInfoEmailScope), std::string(kGoogleUserInfoProfileScope)};
  }
  c.AuthURL = cfg.AuthURL;
  c.TokenURL = cfg.TokenURL;
  c.UserInfoURL = cfg.UserInfoURL;
  c.Timeout = std::chrono::seconds(std::max<int64_t>(cfg.TimeoutSeconds, 0));
  return c;
}

namespace {

// Query escaping as HTML forms do it: unreserved characters as they are, a blank as "+",
// every other byte as %XX (upper-case hex).
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char ch : s) {
    const bool unreserved = text::IsAsciiAlnum(static_cast<char>(ch)) || ch == '-' || ch == '_' ||
                            ch == '.' || ch == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string GoogleAuthURL(const GoogleOAuthConfig& cfg, std::string_view state) {
  std::string scope;
  for (const auto& s : cfg.Scopes) {
    if (!scope.empty()) scope.push_back(' ');
    scope += s;
  }
  std::string url = cfg.AuthURL;
  // An endpoint that already carries a query keeps it.
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  // The parameters in key order, as an encoder that sorts by key writes them.
  const std::pair<std::string_view, std::string_view> params[] = {{"access_type", "online"},
                                                                  {"client_id", cfg.ClientID},
                                                                  {"redirect_uri", cfg.RedirectURL},
                                                                  {"response_type", "code"},
                                                                  {"scope", scope},
                                                                  {"state", state}};
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) url.push_back('&');
    first = false;
    url += k;  // the keys need no escaping
    url.push_back('=');
    url += QueryEscape(v);
  }
  return url;
}

std::vector<std::pair<std::string, std::string>> TokenRequestForm(const GoogleOAuthConfig& cfg,
                                                                  std::string_view code) {
  return {{"grant_type", "authorization_code"},
          {"code", std::string(code)},
          {"redirect_uri", cfg.RedirectURL},
          {"client_id", cfg.ClientID},
          {"client_secret", cfg.ClientSecret}};
}

errors::Result<std::string> ParseTokenResponse(long status, std::string_view body) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  const boost::json::object* obj = !ec && doc.is_object() ? &doc.get_object() : nullptr;
  if (status < 200 || status > 299) {
    std::string text = "oauth2: cannot fetch token: " + std::to_string(status);
    // Google names the reason in "error" (e.g. invalid_grant); the rest of the body stays out
    // of the message, which ends up in a log line.
    if (obj != nullptr) {
      if (const auto* e = obj->if_contains("error"); e && e->is_string()) {
        text += " \"" + std::string(e->get_string()) + "\"";
      }
    }
    return Fail(errors::Error::New(std::move(text)));
  }
  if (obj == nullptr) {
    return Fail(errors::Error::New("oauth2: cannot parse json: " +
                                   (ec ? ec.message() : std::string("not an object"))));
  }
  const auto* token = obj->if_contains("access_token");
  if (token == nullptr || !token->is_string() || token->get_string().empty()) {
    return Fail(errors::Error::New("oauth2: server response missing access_token"));
  }
  return std::string(token->get_string());
}

errors::Result<std::string> ExchangeGoogleCode(const GoogleOAuthConfig& cfg,
                                               std::string_view code) {
  auto resp = net::PostForm(cfg.TokenURL, TokenRequestForm(cfg, code),
                            {{"Accept", "application/json"}}, ToMillis(cfg.Timeout));
  if (!resp) return Fail(resp.error());
  return ParseTokenResponse(resp->status, resp->body);
}

errors::Result<view::GoogleUserInfo> FetchGoogleUserInfo(const GoogleHTTPClient& client,
                                                         std::string_view userinfo_url) {
  auto resp = net::Get(userinfo_url, {{"Authorization", "Bearer " + client.AccessToken}},
                       ToMillis(client.Timeout));
  if (!resp) return Fail(resp.error());
  return view::DecodeGoogleUserInfo(resp->body);
}

// ---- AuthService ----

errors::Result<std::string> AuthService::GenerateOAuthState() const {
  return crypto::RandomHex(16);
}

std::string AuthService::GetGoogleAuthURL(std::string_view state) const {
  return GoogleAuthURL(NewGoogleOAuthConfig(config_->OAuth.Google), state);
}

errors::Result<TokenPair> AuthService::HandleGoogleCallback(std::string_view code,
                                                            const Client& client) const {
  const GoogleOAuthConfig cfg = NewGoogleOAuthConfig(config_->OAuth.Google);

  auto token = ExchangeGoogleCode(cfg, code);
  if (!token) return Fail(errors::Wrap("failed to exchange code", token.error()));

  auto info = FetchGoogleUserInfo(GoogleHTTPClient{*token, cfg.Timeout}, cfg.UserInfoURL);
  if (!info) return Fail(errors::Wrap("failed to fetch user info", info.error()));
  if (!info->VerifiedEmail) return Fail(utils::responseErrors::ErrEmailNotVerified);

  auto customer = FindOrCreateGoogleUser(*info);
  if (!customer) return Fail(customer.error());
  if (!customer->IsActive) return Fail(utils::responseErrors::ErrUserInactive);
  // Google is the first factor only: an account with a second factor gets the step instead.
  if (second_factor_) {
    auto step = second_factor_(*customer);
    if (!step) return Fail(step.error());
    if (*step) return TokenPair{{}, {}, std::move(**step)};
  }

  customer->LastLoginAt = std::chrono::system_clock::now();
  if (auto handle = Database()) {
    // Stamping the sign-in must not fail it. A freshly linked account also gets its verified
    // flag here; an account that was verified keeps the flag it has (the write is then the
    // same value), so nothing else that changed meanwhile is undone.
    if (customer->EmailVerified) {
      [[maybe_unused]] auto saved = model::UpdateCustomer(
          **handle, customer->ID,
          {{"last_login_at", *customer->LastLoginAt}, {"email_verified", true}});
    } else {
      [[maybe_unused]] auto saved = model::UpdateCustomer(
          **handle, customer->ID, {{"last_login_at", *customer->LastLoginAt}});
    }
  }
  auto session = sessions_.Start(customer->ID, client);
  if (!session) return Fail(errors::Wrap("failed to create refresh token", session.error()));
  auto pair = IssueTokenPair(*customer, *session);
  if (pair) (void)events_.Record(customer->ID, eventService::kSignIn, client);
  return pair;
}

errors::Result<model::Customer> AuthService::FindOrCreateGoogleUser(
    const GoogleUserInfo& info) const {
  const std::string& base_url = config_->App.BaseURL;
  auto handle = Database();

  // A failed lookup counts as "not found" in both steps below.
  if (handle) {
    sql::DB& db = **handle;
    if (auto found = model::FindCustomer(db, model::CustomerBy::kGoogleID, info.ID)) {
      model::Customer c = std::move(*found);
      c.AvatarURL = info.Picture;
      [[maybe_unused]] auto saved = model::UpdateCustomer(db, c.ID, {{"avatar_url", c.AvatarURL}});
      return c;
    }

    if (auto found = model::FindCustomer(db, model::CustomerBy::kEmail, info.Email)) {
      model::Customer c = std::move(*found);
      const bool was_verified = c.EmailVerified;
      c.Provider = model::kProviderGoogle;
      c.ProviderID = info.ID;
      c.AvatarURL = info.Picture;
      if (!was_verified) {
        // Nobody proved that whoever set this password owns the address; Google just proved
        // that someone else does. Keeping the password would let the first party sign in.
        c.Password.clear();
        [[maybe_unused]] auto saved = model::UpdateCustomer(db, c.ID,
                                                            {{"provider", c.Provider},
                                                             {"provider_id", c.ProviderID},
                                                             {"avatar_url", c.AvatarURL},
                                                             {"password", c.Password}});
      } else {
        [[maybe_unused]] auto saved = model::UpdateCustomer(
            db, c.ID,
            {{"provider", c.Provider}, {"provider_id", c.ProviderID}, {"avatar_url", c.AvatarURL}});
      }
      if (!was_verified) {
        [[maybe_unused]] auto sent =
            email_.SendNewUserAdminNotification(info.Email, info.Name, base_url);
        // Written by the sign-in's own save, after the active check.
        c.EmailVerified = true;
      }
      return c;
    }
  }

  model::Customer c;
  c.Email = info.Email;
  c.FirstName = info.GivenName;
  c.LastName = info.FamilyName;
  c.ProviderID = info.ID;
  c.AvatarURL = info.Picture;
  c.Role = model::kRoleUser;
  c.Provider = model::kProviderGoogle;
  c.IsActive = true;
  c.EmailVerified = true;
  c.Lang = "en";
  if (!handle) return Fail(errors::Wrap("failed to create user", handle.error()));
  if (auto created = model::CreateCustomer(**handle, c); !created) {
    return Fail(errors::Wrap("failed to create user", created.error()));
  }
  [[maybe_unused]] auto sent = email_.SendNewUserAdminNotification(info.Email, info.Name, base_url);
  return c;
}

}  // namespace brevalo::service::authService
