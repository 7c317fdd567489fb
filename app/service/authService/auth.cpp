// Construction of AuthService, access tokens (over the codec of jwt.cpp) and refresh tokens.
#include "app/service/authService/auth.hpp"

#include <algorithm>
#include <chrono>

#include "app/db/db.hpp"
#include "app/model/refresh_token.hpp"
#include "app/service/authService/jwt.hpp"
#include "app/service/authService/throttle.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::service::authService {

namespace re = utils::responseErrors;
using errors::Fail;
using Clock = std::chrono::system_clock;

namespace {

// "DELETE FROM orbo_refresh_tokens WHERE <column> = ?".
std::string DeleteTokensWhere(std::string_view column) {
  // The column name is pasted into the SQL text, so it must be a literal from this code; the value
  // to match is bound through the placeholder.
  return std::string("DELETE FROM ") + model::RefreshToken::TableName() + " WHERE " +
         std::string(column) + " = ?";
}

// Built on first use and shared afterwards. Being separate from ErrInvalidToken, it lets callers
// tell a configuration problem from a bad token.
const errors::Error& ErrNoSecret() {
  static const errors::Error err = errors::Error::New("AUTH_JWT_SECRET is not configured");
  return err;
}

// ER_LOCK_DEADLOCK, "Deadlock found when trying to get lock; try restarting transaction".
constexpr unsigned kDeadlock = 1213;

// The answer of every flow that signs a customer in, from the tokens issued for c.
TokenPair MakePair(std::string access, std::string refresh, const model::Customer& c,
                   int64_t expires_in) {
  TokenPair pair;
  pair.Response.AccessToken = std::move(access);
  pair.Response.TokenType = "Bearer";
  pair.Response.ExpiresIn = expires_in;
  // Taken from the same customer record as the claims of the access token, so the answer body and
  // the token describe the same state.
  pair.Response.User = c.ToSession();
  pair.RefreshToken = std::move(refresh);
  return pair;
}

// The cast drops the fraction: 1700000000.9 becomes 1700000000.
int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

AuthService::AuthService(std::shared_ptr<sql::DB> db, const config::Config& cfg,
                         service::emailService::EmailService email)
    : db_(std::move(db)),
      config_(&cfg),
      email_(std::move(email)),
      events_(db_, cfg.Auth.EventsRetention),
      sessions_(db_, events_) {}

AuthService NewAuthService(std::shared_ptr<sql::DB> db, const config::Config& cfg) {
  if (cfg.Auth.JWTSecret.empty()) {
    logging::Error("AUTH_JWT_SECRET is empty: access tokens can be neither issued nor accepted");
  }
  auto email = service::emailService::NewEmailService(cfg.Email, db);
  return AuthService(std::move(db), cfg, std::move(email));
}

// The pointer is borrowed: it stays valid as long as the service, or another owner, holds the
// shared database. Callers fetch it at the start of an operation and do not keep it.
errors::Result<sql::DB*> AuthService::Database() const {
  if (!db_) return Fail(db::ErrNoDatabase());
  return db_.get();
}

// The hash carries no salt, so the same token always gives the same text and a stored row can be
// found by equality. The table holds this hash, not the raw token.
std::string HashToken(std::string_view raw_token) { return crypto::Sha256Hex(raw_token); }

// A test of form alone, which says nothing about whether such a token exists. Explicit character
// ranges keep the result independent of the locale.
bool IsIssuedToken(std::string_view token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

errors::Result<std::string> AuthService::GenerateAccessToken(const model::Customer& c) const {
  // An empty key would make every token forgeable by anyone.
  if (config_->Auth.JWTSecret.empty()) return Fail(ErrNoSecret());
  const auto now = Clock::now();
  JWTClaims claims;
  claims.UserID = c.ID;
  claims.Email = c.Email;
  claims.Username = c.Email;
  claims.Role = c.Role;
  claims.FirstName = c.FirstName;
  claims.LastName = c.LastName;
  claims.ExpiresAt = static_cast<double>(UnixSeconds(now) + config_->Auth.JWTExpiration);
  claims.IssuedAt = static_cast<double>(UnixSeconds(now));
  return SignJWT(claims, config_->Auth.JWTSecret);
}

errors::Result<JWTClaims> AuthService::ValidateToken(std::string_view token) const {
  if (config_->Auth.JWTSecret.empty()) return Fail(ErrNoSecret());
  return VerifyJWT(token, config_->Auth.JWTSecret,
                   std::chrono::duration<double>(Clock::now().time_since_epoch()).count());
}

errors::Result<std::string> AuthService::CreateRefreshToken(uint64_t customer_id,
                                                            std::string_view session_id) const {
  auto raw = crypto::RandomHex(32);
  if (!raw) return Fail(raw.error());
  auto handle = Database();
  if (!handle) return Fail(errors::Wrap("failed to store refresh token", handle.error()));
  const auto now = Clock::now();
  static const std::string insert =
      std::string("INSERT INTO ") + model::RefreshToken::TableName() +
      " (customer_id, token_hash, expires_at, created_at, session_id) VALUES (?, ?, ?, ?, ?)";
  const sql::Value session = session_id.empty() ? sql::Value() : sql::Value(session_id);
  auto res = (*handle)->Exec(
      insert, {customer_id, HashToken(*raw),
               now + std::chrono::seconds(config_->Auth.RefreshExpiration), now, session});
  if (!res) return Fail(errors::Wrap("failed to store refresh token", res.error()));
  return *raw;
}

errors::Result<TokenPair> AuthService::IssueTokenPair(const model::Customer& c,
                                                      std::string_view session_id) const {
  auto access = GenerateAccessToken(c);
  if (!access) return Fail(errors::Wrap("failed to generate access token", access.error()));
  auto refresh = CreateRefreshToken(c.ID, session_id);
  if (!refresh) return Fail(errors::Wrap("failed to create refresh token", refresh.error()));
  return MakePair(std::move(*access), std::move(*refresh), c, config_->Auth.JWTExpiration);
}

errors::Result<TokenPair> AuthService::IssueSignIn(uint64_t id, const Client& client) const {
  auto pair = StartSession(
      id,
      [](const model::Customer& now) -> errors::Status {
        if (!now.IsActive) return Fail(re::ErrUserInactive);
        if (!now.EmailVerified) return Fail(re::ErrEmailNotVerified);
        return errors::Ok();
      },
      re::ErrUserNotFound, true, client);
  if (pair) (void)events_.Record(id, eventService::kSignIn, client);
  return pair;
}

errors::Result<TokenPair> AuthService::IssueForCurrentRow(
    uint64_t id, const std::function<errors::Status(const model::Customer&)>& check,
    const errors::Error& gone, bool stamp_login, std::string_view session_id) const {
  auto handle = Database();
  if (!handle) return Fail(errors::Wrap("database error", handle.error()));
  auto refresh = CreateRefreshToken(id, session_id);
  if (!refresh) return Fail(errors::Wrap("failed to create refresh token", refresh.error()));
  // Read after this flow's own write, and after any reset, deactivation or end of the session
  // committed meanwhile, whichever database node answers.
  auto current = FindCustomer(model::CustomerBy::kID, id, gone, model::Freshness::kLatest);
  errors::Status accepted = current ? check(*current) : Fail(current.error());
  if (accepted && !session_id.empty()) {
    auto alive = sessions_.Exists(session_id);
    if (!alive)
      accepted = Fail(alive.error());
    else if (!*alive)
      accepted = Fail(re::ErrInvalidToken);
  }
  if (!accepted) {
    RevokeRefreshToken(*refresh);
    return Fail(accepted.error());
  }
  if (stamp_login) {
    current->LastLoginAt = Clock::now();
    // Failing to stamp the sign-in never fails it.
    (void)model::UpdateCustomer(**handle, id, {{"last_login_at", *current->LastLoginAt}});
  }
  auto access = GenerateAccessToken(*current);
  if (!access) {
    RevokeRefreshToken(*refresh);
    return Fail(errors::Wrap("failed to generate access token", access.error()));
  }
  return MakePair(std::move(*access), std::move(*refresh), *current, config_->Auth.JWTExpiration);
}

errors::Result<TokenPair> AuthService::StartSession(
    uint64_t id, const std::function<errors::Status(const model::Customer&)>& check,
    const errors::Error& gone, bool stamp_login, const Client& client) const {
  auto session = sessions_.Start(id, client);
  if (!session) return Fail(session.error());
  auto pair = IssueForCurrentRow(id, check, gone, stamp_login, *session);
  if (!pair) (void)sessions_.End(id, *session);
  return pair;
}

errors::Result<TokenPair> AuthService::RefreshToken(std::string_view raw_token,
                                                    const Client& client) const {
  auto handle = Database();
  if (!handle) return Fail(errors::Wrap("database error", handle.error()));
  sql::DB& d = **handle;
  static const std::string q = "SELECT " + model::RefreshTokenColumns() + " FROM " +
                               model::RefreshToken::TableName() +
                               " WHERE token_hash = ? ORDER BY id LIMIT 1";
  const std::string hash = HashToken(raw_token);
  auto row = d.First(q, {hash});
  if (!row) {
    if (errors::Is(row.error(), sql::ErrRecordNotFound)) return Fail(re::ErrInvalidToken);
    return Fail(errors::Wrap("database error", row.error()));
  }
  const model::RefreshToken stored = model::RefreshToken::FromRow(*row);
  const std::string& session_id = stored.SessionID;
  // The index compares under the column's collation; only the very same hash counts.
  if (stored.TokenHash != hash) return Fail(re::ErrInvalidToken);
  if (stored.ExpiresAt < Clock::now()) {
    (void)d.Exec(DeleteTokensWhere("id"), {stored.ID});
    return Fail(re::ErrTokenExpired);
  }
  auto customer = model::FindCustomer(d, model::CustomerBy::kID, stored.CustomerID);
  if (!customer) return Fail(re::ErrUserNotFound);
  if (!customer->IsActive) return Fail(re::ErrUserInactive);
  if (!customer->EmailVerified) return Fail(re::ErrEmailNotVerified);
  // The delete is the claim on the token: of concurrent rotations of one token only the one
  // whose delete removed the row goes on.
  auto claimed = d.Exec(DeleteTokensWhere("id"), {stored.ID});
  if (!claimed) {
    // Two nodes of a Galera cluster deleting the same row: the one that loses certification
    // gets a deadlock (1213). The other one claimed the token, so this rotation lost.
    if (sql::ErrorNumber(claimed.error()) == kDeadlock) return Fail(re::ErrInvalidToken);
    return Fail(errors::Wrap("database error", claimed.error()));
  }
  if (claimed->affected_rows != 1) {
    // The token was valid a moment ago and another use took it first: a second use of one
    // refresh token, which the account's activity shows.
    (void)events_.Record(stored.CustomerID, eventService::kTokenReuseRefused, client);
    return Fail(re::ErrInvalidToken);
  }
  // The account as the presented token was read: a change of password or address (each ends
  // every session), an end of the session or a deletion committed meanwhile refuses the pair.
  const std::string read_hash = customer->Password;
  const std::string read_email = customer->Email;
  auto check = [&](const model::Customer& now) -> errors::Status {
    if (!now.IsActive) return Fail(re::ErrUserInactive);
    if (!now.EmailVerified) return Fail(re::ErrEmailNotVerified);
    if (now.Password != read_hash || now.Email != read_email) return Fail(re::ErrInvalidToken);
    return errors::Ok();
  };
  // A token from before sessions existed joins a session of its own from now on.
  if (session_id.empty())
    return StartSession(stored.CustomerID, check, re::ErrUserNotFound, false, client);
  auto pair = IssueForCurrentRow(stored.CustomerID, check, re::ErrUserNotFound, false, session_id);
  if (pair) sessions_.Touch(session_id);
  return pair;
}

void AuthService::RevokeRefreshToken(std::string_view raw_token) const {
  if (raw_token.empty()) return;
  auto handle = Database();
  if (!handle) return;
  // The session of the token ends with it; the rest of its chain (none, normally) goes too.
  const std::string session_id = sessions_.OfRefreshToken(raw_token);
  (void)(*handle)->Exec(DeleteTokensWhere("token_hash"), {HashToken(raw_token)});
  if (!session_id.empty()) {
    auto owner =
        (*handle)->First("SELECT customer_id FROM orbo_sessions WHERE id = ?", {session_id});
    if (owner) (void)sessions_.End(owner->Uint("customer_id"), session_id);
  }
}

void AuthService::RevokeAllRefreshTokens(uint64_t customer_id) const {
  (void)sessions_.EndAll(customer_id);
}

errors::Result<model::Customer> AuthService::FindCustomer(model::CustomerBy by,
                                                          const sql::Value& value,
                                                          const errors::Error& not_found,
                                                          model::Freshness freshness) const {
  auto handle = Database();
  if (!handle) return Fail(errors::Wrap("database error", handle.error()));
  auto c = model::FindCustomer(**handle, by, value, freshness);
  if (!c) {
    // The caller picks the error for a missing row, so each flow can answer in its own terms;
    // other failures keep their cause inside the wrapped error.
    if (errors::Is(c.error(), sql::ErrRecordNotFound)) return Fail(not_found);
    return Fail(errors::Wrap("database error", c.error()));
  }
  return c;
}

errors::Result<model::Customer> AuthService::GetUserByID(uint64_t id) const {
  return FindCustomer(model::CustomerBy::kID, id, re::ErrUserNotFound);
}

}  // namespace brevalo::service::authService
