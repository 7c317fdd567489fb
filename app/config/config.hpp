#pragma once
// The process-wide configuration, read once from the environment and .env.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/errors/errors.hpp"

namespace brevalo::config {

struct ServerConfig {
  int64_t Port = 0;
  std::string Host;
  int64_t MaxConnections = 0;  // 0: from the descriptor limit
  int64_t MaxBodyMemory = 0;   // bytes of request bodies held at once
  // Per peer address (the socket's, not X-Forwarded-For): open connections and body bytes;
  // the trusted proxies have MaxProxyConnections instead and no body share. 0: no cap.
  int64_t MaxClientConnections = 0;
  int64_t MaxProxyConnections = 0;
  int64_t MaxClientBodyMemory = 0;
  // A connection that has not sent a complete request head within this is closed.
  std::chrono::nanoseconds HeadTimeout{0};
  // The operations listener (/ready, /metrics); 0 leaves it off.
  int64_t AdminPort = 0;
  std::string AdminHost;
  // After a stop signal, how long the instance goes on serving while /ready already answers
  // 503, so that a balancer stops sending before the listener closes.
  std::chrono::nanoseconds DrainDelay{0};
};

struct DatabaseConfig {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Name;
  std::string SSLMode;
  int64_t MaxIdleConns = 0;
  int64_t MaxOpenConns = 0;
  std::chrono::nanoseconds ConnMaxLifetime{0};

  // "%s:%s@tcp(%s:%d)/%s?charset=utf8mb4&parseTime=True&loc=Local", nothing escaped.
  std::string GetDSN() const;
};

struct AuthConfig {
  std::string JWTSecret;
  int64_t JWTExpiration = 0;      // seconds
  int64_t RefreshExpiration = 0;  // seconds
  // 64 hex characters: the AES-256-GCM key of the stored authenticator-app secrets; empty
  // turns authenticator-app set-up off.
  std::string MFAKey;
  // How long security events are kept; 0 or less keeps them for ever.
  std::chrono::nanoseconds EventsRetention{0};
};

struct GoogleOAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  // Endpoints, Google's published addresses by default; tests point them at a stand-in.
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
  int64_t TimeoutSeconds = 0;  // connect and total limit of each outgoing request
};

struct OAuthConfig {
  GoogleOAuthConfig Google;
};

struct AppConfig {
  std::string Name;
  std::string Version;
  std::string Environment;
  std::string BaseURL;
};

struct EmailConfig {
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string FromEmail;
  std::string FromName;
  std::string AdminEmail;
  bool Enabled = false;
  int64_t TimeoutSeconds = 0;  // connect and per-reply limit of an SMTP exchange
  // The outbox's retries: the first wait after a failed delivery (doubling, at most an hour),
  // and how long after a mail was written it is retried before it is given up.
  std::chrono::nanoseconds RetryBackoff{0};
  std::chrono::nanoseconds RetryFor{0};
};

struct I18n {
  std::vector<std::string> Langs;
  int64_t ReloadCheckSeconds = 0;  // fingerprint check of the translation tables; 0: off
};

struct PdfPrinter {
  std::string ServerUrl;
};

// Defences of the sign-in endpoints: the failure throttle, the client address behind proxies
// and the origins allowed to post to them.
struct SecurityConfig {
  std::vector<std::string> TrustedProxies;  // peers whose X-Forwarded-For is believed
  std::vector<std::string> AllowedOrigins;  // besides the server's own and APP_BASE_URL's
  std::chrono::nanoseconds ThrottleWindow{0};
  int64_t ThrottleAccountFailures = 0;  // failed logins per account and window
  int64_t ThrottleClientFailures = 0;   // failed logins per client address and window
  int64_t ThrottleDeviceFailures = 0;   // failed logins per device cookie and window
  int64_t ThrottleForgotPassword = 0;   // forgot-password requests per client address and window
  int64_t ThrottleRegister = 0;         // registrations per client address and window
  int64_t ThrottleTokenLookups = 0;     // verification and reset tokens tried per client and window
  bool ThrottleEnabled = false;
};

// Threads and queue bounds of the kinds of blocking work; 0 keeps the built-in default.
struct BlockingConfig {
  int64_t HashThreads = 0;
  int64_t HashQueue = 0;
  int64_t MailThreads = 0;
  int64_t MailQueue = 0;
  int64_t GoogleThreads = 0;
  int64_t GoogleQueue = 0;
  int64_t ConnectThreads = 0;
  int64_t ConnectQueue = 0;
};

// How log lines are written: "text" (the classic lines) or "json" (one object a line).
struct LogConfig {
  std::string Format;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  AuthConfig Auth;
  OAuthConfig OAuth;
  AppConfig App;
  EmailConfig Email;
  ::brevalo::config::I18n I18n;  // qualified: the member shares the type's name
  PdfPrinter Pdf;
  SecurityConfig Security;
  BlockingConfig Blocking;
  LogConfig Log;
};

// The process-wide configuration; built by Init on first use and read-only afterwards.
const Config& Get();
// Builds the configuration (reads .env from the working directory, then the environment);
// called once at process start. Problems are logged, never fatal.
void Init();

// Builds a fresh Config from .env in the working directory and the process environment
// (the environment wins); used by Init and by tests. It also sets the log lines' format
// (LOG_FORMAT) before it writes its first line.
Config Load();

}  // namespace brevalo::config
