#pragma once
// MfaService: the second factor of an account (authenticator-app codes, recovery codes,
// passkeys), the second step of a sign-in, and sign-in with a passkey alone. Built once at
// start-up over the database, the configuration, the auth service (which issues the token
// pairs) and the sign-in throttle (wrong answers count as failed sign-ins).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.hpp"
#include "app/model/customer.hpp"
#include "app/service/authService/auth.hpp"
#include "app/service/authService/throttle.hpp"
#include "app/service/emailService/email.hpp"
#include "app/service/eventService/eventService.hpp"
#include "app/service/mfaService/webauthn.hpp"
#include "lib/errors/errors.hpp"

namespace sql {
class DB;
}

namespace brevalo::service::mfaService {

// Where a request comes from, for the security events and the session a sign-in starts.
using Client = eventService::Client;

// A sign-in step token lives this long and dies after this many wrong answers.
inline constexpr auto kStepLifetime = std::chrono::minutes(5);
inline constexpr int kStepMaxFailures = 5;
// A passkey ceremony's challenge lives this long.
inline constexpr auto kChallengeLifetime = std::chrono::minutes(5);
// An account without a password confirms a change with an access token this recent.
inline constexpr auto kRecentSignIn = std::chrono::minutes(10);

struct TotpSetup {
  std::string Secret;      // base32
  std::string OtpauthURI;  // otpauth://totp/…
  std::string QrSVG;
};

struct MfaStatus {
  bool Totp = false;
  int64_t RecoveryCodesLeft = 0;
  int64_t Passkeys = 0;
};

struct Passkey {
  std::string ID;  // opaque public id, 32 lower-case hex
  std::string Name;
  std::chrono::system_clock::time_point CreatedAt;
  std::optional<std::chrono::system_clock::time_point> LastUsedAt;
};

// Proof that the caller is the account holder before a change: the current password, or for
// an account without one the time its access token was issued.
struct Reauth {
  std::string CurrentPassword;
  std::optional<double> TokenIssuedAt;  // seconds since the epoch
};

// The answer of /mfa/verify: one of a code (totp, recovery_code) or a passkey assertion.
struct VerifyRequest {
  std::string MfaToken;
  std::string Method;
  std::string Code;
  std::string CredentialJSON;  // the PublicKeyCredential JSON, for "webauthn"
};

class MfaService {
 public:
  MfaService(std::shared_ptr<sql::DB> db, const config::Config& cfg, authService::AuthService auth,
             authService::Throttle throttle);

  // Logs an error line for a key setting that is not 64 hex characters, and for stored
  // secrets that do not open under the key (a changed key): those accounts' codes fail.
  void CheckKeyAtStart() const;

  // ---- sign-in ----
  // The gate of AuthService: a new step token when the account has a second factor.
  errors::Result<std::optional<authService::SecondFactorStep>> BeginSecondFactor(
      const model::Customer& c) const;
  // Answers a step: a right answer issues the token pair. A throttled account gives
  // ErrTooManyRequests with retry_after set.
  errors::Result<authService::TokenPair> Verify(
      const VerifyRequest& req, const Client& client,
      std::optional<std::chrono::seconds>& retry_after) const;

  // ---- authenticator app ----
  errors::Result<TotpSetup> SetupTotp(uint64_t user_id, const Reauth& reauth) const;
  // The ten recovery codes, shown once.
  errors::Result<std::vector<std::string>> ConfirmTotp(uint64_t user_id, std::string_view code,
                                                       const Client& client) const;
  errors::Status DisableTotp(uint64_t user_id, const Reauth& reauth, std::string_view code,
                             const Client& client) const;
  errors::Result<MfaStatus> Status(uint64_t user_id) const;
  // New codes for a current TOTP code or a passkey assertion (credential_json); the old die.
  errors::Result<std::vector<std::string>> RegenerateRecoveryCodes(uint64_t user_id,
                                                                   std::string_view code,
                                                                   std::string_view credential_json,
                                                                   const Client& client) const;

  // ---- passkeys ----
  // {"publicKey": PublicKeyCredentialCreationOptionsJSON}
  errors::Result<std::string> RegistrationOptions(uint64_t user_id) const;
  errors::Result<Passkey> RegisterPasskey(uint64_t user_id, std::string_view credential_json,
                                          std::string_view name, const Client& client) const;
  // {"publicKey": PublicKeyCredentialRequestOptionsJSON}, an empty allow list.
  errors::Result<std::string> LoginOptions() const;
  // Sign-in with a passkey and user verification: both factors at once.
  errors::Result<authService::TokenPair> PasskeyLogin(std::string_view credential_json,
                                                      const Client& client) const;
  errors::Result<std::vector<Passkey>> ListPasskeys(uint64_t user_id) const;
  errors::Result<Passkey> RenamePasskey(uint64_t user_id, std::string_view id,
                                        std::string_view name, const Client& client) const;
  errors::Status DeletePasskey(uint64_t user_id, std::string_view id, const Client& client) const;

 private:
  errors::Result<sql::DB*> Database() const;
  errors::Status CheckReauth(const model::Customer& c, const Reauth& reauth) const;
  // The TOTP code checked against the account's enabled secret and claimed (its step
  // recorded, so that it never works again). Wrong or replayed: ErrInvalidMfaCode.
  errors::Status ClaimTotp(uint64_t user_id, std::string_view code) const;
  errors::Status ClaimRecoveryCode(uint64_t user_id, std::string_view code,
                                   const Client& client) const;
  // A passkey assertion for a login challenge, checked and its counter advanced; with
  // user_id only that account's credentials count. Returns the credential's account.
  errors::Result<uint64_t> ClaimAssertion(std::string_view credential_json,
                                          std::optional<uint64_t> user_id, bool require_uv,
                                          const Client& client) const;
  errors::Result<std::vector<std::string>> StoreNewRecoveryCodes(uint64_t user_id,
                                                                 const Client& client) const;
  errors::Result<std::string> NewChallenge(std::string_view purpose,
                                           std::optional<uint64_t> user_id) const;
  errors::Status ConsumeChallenge(std::string_view challenge, std::string_view purpose,
                                  std::optional<uint64_t> user_id) const;
  errors::Result<std::string> UserHandle(
      uint64_t user_id) const;  // Mails the account's own address what changed (an event type),
                                // when and from where: into
  // the outbox through tx (the caller wakes the sender after its commit), or on its own. A
  // failure is logged and changes nothing.
  void Notice(uint64_t user_id, std::string_view change, const Client& client,
              sql::Session* tx = nullptr) const;

  std::shared_ptr<sql::DB> db_;
  const config::Config* config_;
  authService::AuthService auth_;
  authService::Throttle throttle_;
  eventService::EventService events_;
  emailService::EmailService email_;
  std::optional<std::string> key_;  // the parsed AUTH_MFA_KEY
  RelyingParty rp_;
};

// The relying party of a base URL: its host as the id, its origin plus the allowed origins.
RelyingParty RelyingPartyFor(std::string_view base_url,
                             const std::vector<std::string>& allowed_origins);

}  // namespace brevalo::service::mfaService
