/*
 * Fills the process-wide configuration from environment variables, with .env supplying those the
 * environment lacks. Each settings group has a table whose rows tie a variable name and optional
 * default text to a struct member; LoadEnv walks a table and SetValue parses each text according
 * to the member's type. Load reads .env first, then settles the log format, then loads the other
 * groups one by one, so a bad value ends only its own group. Init runs Load once and Get hands out
 * the shared result.
 */
#include "app/config/config.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "app/config/dotenv.hpp"
#include "lib/log/log.hpp"
#include "lib/text/ascii.hpp"
#include "lib/text/format.hpp"
#include "lib/text/strconv.hpp"

namespace brevalo::config {
namespace {

// One row of a group's binding table. `tag` is the field's annotation: the variable name, then
// optionally a comma and the default text; an empty name stands for the field's own name.
template <class G>
struct Binding {
  std::string_view tag;
  // Doubles as the variable name when the tag has none: ",disable" on SSLMode reads a variable
  // spelled exactly SSLMode.
  std::string_view field;
  // The pointer's type selects the parser in SetValue, so a new kind of member needs an
  // alternative here and a branch there.
  std::variant<std::string G::*, int64_t G::*, bool G::*, std::chrono::nanoseconds G::*,
               std::vector<std::string> G::*>
      member;
};

// Rows without a comma have no default: with DB_PORT unset, Port stays 0. The last four rows name
// no variable and are read under their field names.
const Binding<DatabaseConfig> kDatabase[] = {
    {"DB_HOST,localhost", "Host", &DatabaseConfig::Host},
    {"DB_PORT", "Port", &DatabaseConfig::Port},
    {"DB_USER", "User", &DatabaseConfig::User},
    {"DB_PASSWORD", "Password", &DatabaseConfig::Password},
    {"DB_NAME", "Name", &DatabaseConfig::Name},
    {",disable", "SSLMode", &DatabaseConfig::SSLMode},
    {",10", "MaxIdleConns", &DatabaseConfig::MaxIdleConns},
    {",100", "MaxOpenConns", &DatabaseConfig::MaxOpenConns},
    {",1h", "ConnMaxLifetime", &DatabaseConfig::ConnMaxLifetime},
};

// Sizes are in bytes: 268435456 is 256 MiB and 33554432 is 32 MiB. Durations carry a unit, as in
// 5s.
const Binding<ServerConfig> kServer[] = {
    {"SERVER_PORT,3000", "Port", &ServerConfig::Port},
    {"SERVER_HOST,0.0.0.0", "Host", &ServerConfig::Host},
    {"SERVER_MAX_CONNECTIONS,0", "MaxConnections", &ServerConfig::MaxConnections},
    {"SERVER_MAX_BODY_MEMORY,268435456", "MaxBodyMemory", &ServerConfig::MaxBodyMemory},
    {"SERVER_MAX_CLIENT_CONNECTIONS,256", "MaxClientConnections",
     &ServerConfig::MaxClientConnections},
    {"SERVER_MAX_PROXY_CONNECTIONS,0", "MaxProxyConnections", &ServerConfig::MaxProxyConnections},
    {"SERVER_MAX_CLIENT_BODY_MEMORY,33554432", "MaxClientBodyMemory",
     &ServerConfig::MaxClientBodyMemory},
    {"SERVER_HEAD_TIMEOUT,5s", "HeadTimeout", &ServerConfig::HeadTimeout},
    {"SERVER_ADMIN_PORT,0", "AdminPort", &ServerConfig::AdminPort},
    {"SERVER_ADMIN_HOST,127.0.0.1", "AdminHost", &ServerConfig::AdminHost},
    {"SERVER_DRAIN_DELAY,0s", "DrainDelay", &ServerConfig::DrainDelay},
};

// The expirations have no default and stay 0 when unset. 2160h is 90 days.
const Binding<AuthConfig> kAuth[] = {
    {"AUTH_JWT_SECRET", "JWTSecret", &AuthConfig::JWTSecret},
    {"AUTH_JWT_EXPIRATION", "JWTExpiration", &AuthConfig::JWTExpiration},
    {"AUTH_REFRESH_EXPIRATION", "RefreshExpiration", &AuthConfig::RefreshExpiration},
    {"AUTH_MFA_KEY", "MFAKey", &AuthConfig::MFAKey},
    {"AUTH_EVENTS_RETENTION,2160h", "EventsRetention", &AuthConfig::EventsRetention},
};

// Scopes has neither a variable name nor a default: it is read from a variable called Scopes and
// otherwise stays empty.
const Binding<GoogleOAuthConfig> kGoogle[] = {
    {"OAUTH_GOOGLE_CLIENT_ID", "ClientID", &GoogleOAuthConfig::ClientID},
    {"OAUTH_GOOGLE_CLIENT_SECRET", "ClientSecret", &GoogleOAuthConfig::ClientSecret},
    {"OAUTH_GOOGLE_REDIRECT_URL", "RedirectURL", &GoogleOAuthConfig::RedirectURL},
    {"", "Scopes", &GoogleOAuthConfig::Scopes},
    {"OAUTH_GOOGLE_AUTH_URL,https://accounts.google.com/o/oauth2/auth", "AuthURL",
     &GoogleOAuthConfig::AuthURL},
    {"OAUTH_GOOGLE_TOKEN_URL,https://oauth2.googleapis.com/token", "TokenURL",
     &GoogleOAuthConfig::TokenURL},
    {"OAUTH_GOOGLE_USERINFO_URL,https://www.googleapis.com/oauth2/v2/userinfo", "UserInfoURL",
     &GoogleOAuthConfig::UserInfoURL},
    {"OAUTH_GOOGLE_TIMEOUT,10", "TimeoutSeconds", &GoogleOAuthConfig::TimeoutSeconds},
};

const Binding<AppConfig> kApp[] = {
    {"APP_NAME,Brevalo", "Name", &AppConfig::Name},
    {"APP_VERSION,1.0.0", "Version", &AppConfig::Version},
    {"APP_ENVIRONMENT,development", "Environment", &AppConfig::Environment},
    {"APP_BASE_URL,http://localhost:5173", "BaseURL", &AppConfig::BaseURL},
};

// EMAIL_TIMEOUT is a plain integer, while the two retry settings are durations parsed with their
// unit.
const Binding<EmailConfig> kEmail[] = {
    {"EMAIL_SMTP_HOST,localhost", "SMTPHost", &EmailConfig::SMTPHost},
    {"EMAIL_SMTP_PORT,587", "SMTPPort", &EmailConfig::SMTPPort},
    {"EMAIL_SMTP_USER", "SMTPUser", &EmailConfig::SMTPUser},
    {"EMAIL_SMTP_PASSWORD", "SMTPPassword", &EmailConfig::SMTPPassword},
    {"EMAIL_FROM,noreply@localhost", "FromEmail", &EmailConfig::FromEmail},
    {"EMAIL_FROM_NAME,Brevalo", "FromName", &EmailConfig::FromName},
    {"EMAIL_ADMIN,admin@localhost", "AdminEmail", &EmailConfig::AdminEmail},
    {"EMAIL_ENABLED,false", "Enabled", &EmailConfig::Enabled},
    {"EMAIL_TIMEOUT,30", "TimeoutSeconds", &EmailConfig::TimeoutSeconds},
    {"EMAIL_RETRY_BACKOFF,30s", "RetryBackoff", &EmailConfig::RetryBackoff},
    {"EMAIL_RETRY_FOR,24h", "RetryFor", &EmailConfig::RetryFor},
};

// Only the first comma separates name from default, so the Langs default is the whole of "en,pl"
// and gives two entries.
const Binding<I18n> kI18n[] = {
    {"I18N_LANGS,en,pl", "Langs", &I18n::Langs},
    {"I18N_RELOAD_CHECK,5", "ReloadCheckSeconds", &I18n::ReloadCheckSeconds},
};

// A string row cannot fail to parse, which is why Load passes an empty message for this group.
const Binding<PdfPrinter> kPdf[] = {
    {"PDF_SERVER_URL,http://localhost:8000", "ServerUrl", &PdfPrinter::ServerUrl},
};

// The switch comes last: a malformed value before it leaves the throttle off (and logged)
// rather than running with zero limits.
const Binding<SecurityConfig> kSecurity[] = {
    {"AUTH_TRUSTED_PROXIES", "TrustedProxies", &SecurityConfig::TrustedProxies},
    {"AUTH_ALLOWED_ORIGINS", "AllowedOrigins", &SecurityConfig::AllowedOrigins},
    {"AUTH_THROTTLE_WINDOW,15m", "ThrottleWindow", &SecurityConfig::ThrottleWindow},
    {"AUTH_THROTTLE_ACCOUNT_FAILURES,10", "ThrottleAccountFailures",
     &SecurityConfig::ThrottleAccountFailures},
    {"AUTH_THROTTLE_CLIENT_FAILURES,200", "ThrottleClientFailures",
     &SecurityConfig::ThrottleClientFailures},
    {"AUTH_THROTTLE_DEVICE_FAILURES,5", "ThrottleDeviceFailures",
     &SecurityConfig::ThrottleDeviceFailures},
    {"AUTH_THROTTLE_FORGOT_PASSWORD,30", "ThrottleForgotPassword",
     &SecurityConfig::ThrottleForgotPassword},
    {"AUTH_THROTTLE_REGISTER,30", "ThrottleRegister", &SecurityConfig::ThrottleRegister},
    {"AUTH_THROTTLE_TOKENS,30", "ThrottleTokenLookups", &SecurityConfig::ThrottleTokenLookups},
    {"AUTH_THROTTLE_ENABLED,true", "ThrottleEnabled", &SecurityConfig::ThrottleEnabled},
};

// A malformed value leaves the rows after it at 0, which equals their defaults here.
const Binding<BlockingConfig> kBlocking[] = {
    {"BLOCKING_HASH_THREADS,0", "HashThreads", &BlockingConfig::HashThreads},
    {"BLOCKING_HASH_QUEUE,0", "HashQueue", &BlockingConfig::HashQueue},
    {"BLOCKING_MAIL_THREADS,0", "MailThreads", &BlockingConfig::MailThreads},
    {"BLOCKING_MAIL_QUEUE,0", "MailQueue", &BlockingConfig::MailQueue},
    {"BLOCKING_GOOGLE_THREADS,0", "GoogleThreads", &BlockingConfig::GoogleThreads},
    {"BLOCKING_GOOGLE_QUEUE,0", "GoogleQueue", &BlockingConfig::GoogleQueue},
    {"BLOCKING_CONNECT_THREADS,0", "ConnectThreads", &BlockingConfig::ConnectThreads},
    {"BLOCKING_CONNECT_QUEUE,0", "ConnectQueue", &BlockingConfig::ConnectQueue},
};

const Binding<LogConfig> kLog[] = {
    {"LOG_FORMAT,text", "Format", &LogConfig::Format},
};

struct EnvTag {
  std::string_view name;
  std::optional<std::string_view> def;
};

// Splits at the first comma. "NAME" yields no default, whereas "NAME," would yield an empty one,
// and LoadStruct treats the two differently.
EnvTag ParseEnvTag(std::string_view tag) {
  const std::size_t comma = tag.find(',');
  if (comma == std::string_view::npos) return {tag, std::nullopt};
  return {tag.substr(0, comma), tag.substr(comma + 1)};
}

// Puts the variable's name in front of a parse error, so that the log line tells which setting was
// wrong.
errors::Error EnvError(std::string_view name, const errors::Error& cause) {
  return errors::Wrap("env " + std::string(name), cause);
}

// Parses the text by the member's type and stores it. A scalar is assigned only after its parse
// succeeds, so on failure the field keeps its earlier value. Strings and list entries are copied,
// so nothing refers to the caller's text afterwards.
template <class G>
errors::Status SetValue(G& group, const Binding<G>& b, std::string_view value,
                        std::string_view name) {
  return std::visit(
      [&](auto member) -> errors::Status {
        using T = std::remove_reference_t<decltype(group.*member)>;
        T& field = group.*member;
        // Decided at compile time for each member type; whatever is not a string, bool, integer or
        // duration falls through to the list branch.
        if constexpr (std::is_same_v<T, std::string>) {
          field.assign(value);
        } else if constexpr (std::is_same_v<T, bool>) {
          auto v = text::ParseBool(value);
          if (!v) return errors::Fail(EnvError(name, v.error()));
          field = *v;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          auto v = text::ParseInt(value);
          if (!v) return errors::Fail(EnvError(name, v.error()));
          field = *v;
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          auto v = text::ParseDuration(value);
          if (!v) return errors::Fail(EnvError(name, v.error()));
          field = *v;
        } else {
          field.clear();
          std::size_t start = 0;
          // The bound is inclusive so that the last piece is handled too: there comma becomes
          // value.size(), start moves one past it and the loop ends. An empty value makes one pass
          // and leaves the list empty.
          while (start <= value.size()) {
            std::size_t comma = value.find(',', start);
            if (comma == std::string_view::npos) comma = value.size();
            const std::string_view piece =
                text::Trim(value.substr(start, comma - start), text::kWhitespace);
            // Empty pieces are dropped after trimming: "a, ,b" gives a and b.
            if (!piece.empty()) field.emplace_back(piece);
            start = comma + 1;
          }
        }
        return errors::Ok();
      },
      b.member);
}

// Binds every field of a group in table order; the first failure ends the group, leaving the
// remaining fields (defaults included) at their zero values.
template <class G>
errors::Status LoadStruct(G& group, std::span<const Binding<G>> table) {
  for (const auto& b : table) {
    const EnvTag tag = ParseEnvTag(b.tag);
    // Copied into a string because getenv needs a terminated name, which a view into the tag does
    // not provide.
    const std::string name(tag.name.empty() ? b.field : tag.name);
    const char* env = std::getenv(name.c_str());
    std::string_view value;
    // A variable that is set but empty still counts as set and hides the default; a string field
    // then becomes empty.
    if (env != nullptr) {
      value = env;
    } else if (tag.def) {
      value = *tag.def;
    } else {
      // With neither a variable nor a default, the field keeps the zero value from its
      // declaration.
      continue;
    }
    if (auto st = SetValue(group, b, value, name); !st) return st;
  }
  return errors::Ok();
}

// Deduces the table's length from the array and logs a failure behind the given message. An empty
// message drops the error, so it suits only groups whose rows cannot fail.
template <class G, std::size_t N>
void LoadEnv(G& group, const Binding<G> (&table)[N], std::string_view message) {
  if (auto st = LoadStruct(group, std::span<const Binding<G>>(table)); !st && !message.empty()) {
    logging::Error(std::string(message) + st.error().Text());
  }
}

std::once_flag init_once;
// Empty until Init has run. It is not replaced afterwards, so references from Get stay valid.
std::optional<Config> cfg;

}  // namespace

// For user app, password pw, host localhost, port 3306 and name shop this gives
// app:pw@tcp(localhost:3306)/shop followed by the fixed parameters. SSLMode takes no part in it.
std::string DatabaseConfig::GetDSN() const {
  return text::Format("%s:%s@tcp(%s:%d)/%s?charset=utf8mb4&parseTime=True&loc=Local",
                      {User, Password, Host, Port, Name});
}

Config Load() {
  Config c;
  // Must precede the first LoadEnv, since the values reach the tables through getenv. A failure is
  // kept and logged only once the log format is set.
  const auto dotenv = LoadDotEnv(".env");
  // Every line from here on, the first included, in the format asked for.
  LoadEnv(c.Log, kLog, "");
  const auto format = logging::ParseFormat(c.Log.Format);
  // An unknown format falls back to text, so the complaint about it below is itself written as
  // text.
  logging::SetFormat(format.value_or(logging::Format::kText));
  if (!dotenv) {
    logging::Error("not possible to load env: " + dotenv.error().Text());
  }
  if (!format) {
    logging::Error("not possible to load env variables for log : env LOG_FORMAT: " +
                   text::Quote(c.Log.Format) + " is neither text nor json");
  }
  LoadEnv(c.Database, kDatabase, "not possible to load env variables for database : ");
  LoadEnv(c.Server, kServer, "not possible to load env variables for server : ");
  LoadEnv(c.Auth, kAuth, "not possible to load env variables for auth : ");
  LoadEnv(c.OAuth.Google, kGoogle, "not possible to load env variables for outh google : ");
  LoadEnv(c.App, kApp, "not possible to load env variables for app : ");
  LoadEnv(c.Email, kEmail, "not possible to load env variables for email : ");
  LoadEnv(c.I18n, kI18n, "not possible to load env variables for i18n : ");
  LoadEnv(c.Pdf, kPdf, "");
  LoadEnv(c.Security, kSecurity, "not possible to load env variables for security : ");
  LoadEnv(c.Blocking, kBlocking, "not possible to load env variables for blocking work : ");
  return c;
}

void Init() {
  // Threads that arrive while the first call is still loading wait for it, so none sees a
  // half-built configuration.
  std::call_once(init_once, [] { cfg = Load(); });
}

const Config& Get() {
  // Makes Get usable without an earlier Init, and guarantees that cfg holds a value before it is
  // dereferenced.
  Init();
  return *cfg;
}

}  // namespace brevalo::config
