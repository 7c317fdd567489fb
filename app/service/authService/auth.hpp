#pragma once
// AuthService: access and refresh tokens, the e-mail/password account flows, and (in
// google_oauth.cpp) Google sign-in.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.hpp"
#include "app/model/customer.hpp"
#include "app/model/password_rule.hpp"
#include "app/service/emailService/email.hpp"
#include "app/service/eventService/eventService.hpp"
#include "app/service/sessionService/sessionService.hpp"
#include "app/view/auth.hpp"
#include "app/view/google_user_info.hpp"
#include "lib/errors/errors.hpp"

namespace sql {
class DB;
}

namespace brevalo::service::authService {

// The password rule: the one constant that the settings endpoint publishes, too.
inline constexpr std::string_view kPasswordRegex = model::kPasswordRegex;

// bcrypt cost of every stored password hash.
inline constexpr int kPasswordHashCost = 10;

// The payload of an access token. Only exp and iat of the registered claims are written.
struct JWTClaims {
  uint64_t UserID = 0;
  std::string Email;
  std::string Username;
  model::CustomerRole Role;  // JSON "customer_role"
  std::string FirstName;
  std::string LastName;
  // Registered claims, absent unless present in the token. Times are whole or fractional
  // seconds since the Unix epoch.
  std::optional<std::string> Issuer;
  std::optional<std::string> Subject;
  std::vector<std::string> Audience;
  std::optional<double> ExpiresAt;
  std::optional<double> NotBefore;
  std::optional<double> IssuedAt;
  std::optional<std::string> ID;

  const std::vector<std::string>& GetAudience() const { return Audience; }
  std::optional<double> GetExpirationTime() const { return ExpiresAt; }
  std::optional<double> GetIssuedAt() const { return IssuedAt; }
  std::optional<std::string> GetIssuer() const { return Issuer; }
  std::optional<double> GetNotBefore() const { return NotBefore; }
  std::optional<std::string> GetSubject() const { return Subject; }
};

// The claims JSON of a token: user_id, email, username, customer_role, first_name,
// last_name, then the registered claims that are set (exp, iat, ...).
std::string ClaimsJSON(const JWTClaims& claims);

// A sign-in whose first factor was right, for an account with a second factor: no tokens yet,
// only the opaque step token that /mfa/verify takes and the methods the account has.
struct SecondFactorStep {
  std::string Token;
  std::vector<std::string> Methods;  // of "totp", "webauthn", "recovery_code", in that order
  std::string Lang;                  // the account's language, for the front end's step page
};

// What every sign-in path ends with: the answer body and the raw refresh token for the cookie,
// or, for an account with a second factor, the step that must come first (then nothing else
// is set).
struct TokenPair {
  view::AuthResponse Response;
  std::string RefreshToken;
  std::optional<SecondFactorStep> SecondFactor;
};

// Asked by a password or Google sign-in once the first factor is right: nothing for an
// account without a second factor, else the step to answer with.
using SecondFactorGate =
    std::function<errors::Result<std::optional<SecondFactorStep>>(const model::Customer&)>;

// Google's user-info answer (see google_oauth.cpp).
using GoogleUserInfo = view::GoogleUserInfo;

// Where a request comes from: what a session and a security event record.
using Client = sessionService::Client;

class AuthService {
 public:
  // cfg outlives the service (start-up's configuration, or a test's); its Auth group signs
  // and checks the tokens, App.BaseURL goes into the e-mail links, OAuth.Google drives Google
  // sign-in.
  // Sessions and events over db; the events kept for cfg.Auth.EventsRetention.
  AuthService(std::shared_ptr<sql::DB> db, const config::Config& cfg,
              service::emailService::EmailService email);

  // The sessions every sign-in starts and the events the flows record.
  const eventService::EventService& Events() const { return events_; }
  const sessionService::SessionService& Sessions() const { return sessions_; }

  // ---- tokens ----
  errors::Result<std::string> GenerateAccessToken(const model::Customer& c) const;
  // session_id: the session whose chain the token joins ("" for none: stored as NULL).
  errors::Result<std::string> CreateRefreshToken(uint64_t customer_id,
                                                 std::string_view session_id = "") const;
  // The decoded claims, or ErrInvalidToken / ErrTokenExpired. With an empty JWT secret no
  // token is accepted (an internal error).
  errors::Result<JWTClaims> ValidateToken(std::string_view token) const;
  // Consumes the presented refresh token and issues a new pair in the same session (a token
  // from before sessions starts one for client). The new token is kept only if, once it is
  // stored, the session still exists and the account still has the address and password hash
  // it had when the presented token was read: ending the session, changing either, or deleting
  // the account at the same moment never leaves a working token behind.
  errors::Result<TokenPair> RefreshToken(std::string_view raw_token,
                                         const Client& client = {}) const;
  // Deletes the token and ends the session its chain belongs to (sign-out).
  void RevokeRefreshToken(std::string_view raw_token) const;
  // Ends every session of the customer and deletes all its refresh tokens.
  void RevokeAllRefreshTokens(uint64_t customer_id) const;
  errors::Result<model::Customer> GetUserByID(uint64_t id) const;
  // Access token plus a stored refresh token for a loaded customer, in session_id's chain.
  errors::Result<TokenPair> IssueTokenPair(const model::Customer& c,
                                           std::string_view session_id = "") const;
  // A new session for client and its first token pair, issued as the customer's row stands
  // once the token is stored, if check accepts that row (a missing row gives `gone`); otherwise
  // both are undone. With stamp_login last_login_at is written too.
  errors::Result<TokenPair> StartSession(
      uint64_t id, const std::function<errors::Status(const model::Customer&)>& check,
      const errors::Error& gone, bool stamp_login, const Client& client) const;
  // The pair a sign-in ends with once every factor was checked: for customer id as its row
  // stands now (active and verified), last_login_at stamped, in a new session for client, as
  // Login issues it.
  errors::Result<TokenPair> IssueSignIn(uint64_t id, const Client& client = {}) const;
  // The second-factor gate of Login and Google sign-in; without one every sign-in ends with
  // its pair.
  void SetSecondFactorGate(SecondFactorGate gate) { second_factor_ = std::move(gate); }

  // ---- account flows ----
  // Each records its security events (sign_in, sign_in_failed, account_created,
  // email_verified, password_reset) with client; the sign-ins start a session.
  errors::Result<TokenPair> Login(const model::LoginRequest& req, const Client& client = {}) const;
  errors::Status Register(const model::RegisterRequest& req, const Client& client = {}) const;
  errors::Result<TokenPair> CompleteRegistration(const model::CompleteRegistrationRequest& req,
                                                 const Client& client = {}) const;
  errors::Status RequestPasswordReset(std::string_view address) const;
  errors::Status ResetPassword(std::string_view token, std::string_view password,
                               const Client& client = {}) const;
  // A sign-in refused by the throttle: the event for the account of that address, if any.
  void RecordThrottledSignIn(std::string_view email, const Client& client) const;
  errors::Result<std::string> GenerateVerificationToken() const;

  // ---- Google sign-in (google_oauth.cpp) ----
  errors::Result<std::string> GenerateOAuthState() const;
  std::string GetGoogleAuthURL(std::string_view state) const;
  errors::Result<TokenPair> HandleGoogleCallback(std::string_view code,
                                                 const Client& client = {}) const;
  errors::Result<model::Customer> FindOrCreateGoogleUser(const GoogleUserInfo& info) const;

 private:
  // The database, or db::ErrNoDatabase when the process runs without one.
  errors::Result<sql::DB*> Database() const;
  // The customer found by `by`; not_found when there is none, any other failure (no database
  // included) wrapped as "database error".
  errors::Result<model::Customer> FindCustomer(
      model::CustomerBy by, const sql::Value& value, const errors::Error& not_found,
      model::Freshness freshness = model::Freshness::kAny) const;
  // The token pair for customer `id` in session_id's chain, as its row stands once the refresh
  // token is stored, if check accepts that row (a missing row gives `gone`) and the session
  // still exists; otherwise the stored token is revoked again. A change that revokes every
  // refresh token of the customer (a password reset) or ends the session thus either happens
  // after the read, and revokes this one too, or is seen by the checks. With stamp_login only
  // last_login_at is written.
  errors::Result<TokenPair> IssueForCurrentRow(
      uint64_t id, const std::function<errors::Status(const model::Customer&)>& check,
      const errors::Error& gone, bool stamp_login, std::string_view session_id) const;

  std::shared_ptr<sql::DB> db_;
  const config::Config* config_;
  service::emailService::EmailService email_;
  SecondFactorGate second_factor_;
  eventService::EventService events_;  // before sessions_, which records through it
  sessionService::SessionService sessions_;
};

// A service over db and cfg with a mail service over cfg.Email. Logs an error when the JWT
// secret is empty.
AuthService NewAuthService(std::shared_ptr<sql::DB> db, const config::Config& cfg);

// Lowercase hex SHA-256 of the token's text.
std::string HashToken(std::string_view raw_token);

// Success exactly when the password matches kPasswordRegex (Unicode-aware: \d is any decimal
// digit, characters are code points). Invalid UTF-8 never matches.
errors::Status ValidatePassword(std::string_view password);

// True for a token of the form the server issues (verification and reset tokens): exactly 64
// lower-case hexadecimal characters.
bool IsIssuedToken(std::string_view token);

// bcrypt ($2a$, cost 10). Passwords longer than 72 bytes or holding a NUL byte are refused,
// never truncated. The hashing runs on the hashing threads: when it did not run, the error is
// fiber's, unwrapped (see fiber::DidNotRun).
errors::Result<std::string> HashPassword(std::string_view password);
// True when password matches a $2a$/$2b$/$2y$ hash; false for any other hash or a failed
// hashing; fiber's error, unwrapped, when the hashing did not run (see fiber::DidNotRun).
errors::Result<bool> CompareHashAndPassword(std::string_view hash, std::string_view password);
// True when hash has the form of a bcrypt hash that CompareHashAndPassword can check.
bool IsPasswordHash(std::string_view hash);
// One comparison against a fixed hash of the same cost, its result dropped: a sign-in that
// fails without a stored hash to compare takes as long as one with a wrong password.
// An error only when the comparison did not run, as CompareHashAndPassword's.
errors::Status SpendPasswordComparison(std::string_view password);

}  // namespace brevalo::service::authService
