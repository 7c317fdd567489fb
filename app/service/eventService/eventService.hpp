#pragma once
// Security events: a row per thing that happened to an account (a sign-in, a failed one, a
// password change, a session ended, ...) with its time, client address and user agent, kept
// for the retention period, counted by type on the operations port's /metrics
// (brevalo_security_events_total{type}).
//
//   EventService events(db, retention);
//   events.Record(customer_id, eventService::kSignIn, client);      // on its own
//   events.Record(tx, customer_id, eventService::kPasswordChanged, client);  // inside tx
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/eventService/client.hpp"
#include "lib/errors/errors.hpp"

namespace sql {
class DB;
class Session;
}  // namespace sql

namespace brevalo::service::eventService {

using Time = std::chrono::system_clock::time_point;

// The event types, as stored and answered.
inline constexpr std::string_view kAccountCreated = "account_created";
inline constexpr std::string_view kEmailVerified = "email_verified";
inline constexpr std::string_view kSignIn = "sign_in";
inline constexpr std::string_view kSignInFailed = "sign_in_failed";
inline constexpr std::string_view kSignInThrottled = "sign_in_throttled";
inline constexpr std::string_view kTokenReuseRefused = "token_reuse_refused";
inline constexpr std::string_view kPasswordChanged = "password_changed";
inline constexpr std::string_view kPasswordReset = "password_reset";
inline constexpr std::string_view kEmailChangeRequested = "email_change_requested";
inline constexpr std::string_view kEmailChanged = "email_changed";
inline constexpr std::string_view kSessionEnded = "session_ended";
inline constexpr std::string_view kOtherSessionsEnded = "other_sessions_ended";
inline constexpr std::string_view kVerificationResent = "verification_resent";
// The second factor and passkeys.
inline constexpr std::string_view kMfaTotpEnabled = "mfa_totp_enabled";
inline constexpr std::string_view kMfaTotpDisabled = "mfa_totp_disabled";
inline constexpr std::string_view kMfaRecoveryCodesRegenerated = "mfa_recovery_codes_regenerated";
inline constexpr std::string_view kMfaRecoveryCodeUsed = "mfa_recovery_code_used";
inline constexpr std::string_view kPasskeyAdded = "passkey_added";
inline constexpr std::string_view kPasskeyRenamed = "passkey_renamed";
inline constexpr std::string_view kPasskeyRemoved = "passkey_removed";
inline constexpr std::string_view kPasskeyCounterRegression = "passkey_counter_regression";

// True for one of the types above.
bool IsEventType(std::string_view type);

struct Event {
  std::string Type;
  Time At{};
  std::string IP;
  std::string UserAgent;
};

// The bounds of a listing: GET /me/events?limit=N takes 1..kMaxLimit, kDefaultLimit without N.
inline constexpr int kDefaultLimit = 50;
inline constexpr int kMaxLimit = 100;

class EventService {
 public:
  // Without a database every call fails (Record: quietly). retention <= 0 keeps events for
  // ever.
  EventService() = default;
  EventService(std::shared_ptr<sql::DB> db, std::chrono::nanoseconds retention);

  // Writes one event of a known type (another type is refused), now; every minute or so one
  // call also deletes a bounded batch of events past the retention. The tx form writes inside
  // that transaction, so the event commits or rolls back with what it records.
  errors::Status Record(uint64_t customer_id, std::string_view type, const Client& client) const;
  errors::Status Record(sql::Session& tx, uint64_t customer_id, std::string_view type,
                        const Client& client) const;
  // The customer's newest events, at most limit (clamped to 1..kMaxLimit), newest first.
  errors::Result<std::vector<Event>> List(uint64_t customer_id, int limit) const;
  // The customer's newest events up to limit (any positive number), newest first: an export.
  errors::Result<std::vector<Event>> ListForExport(uint64_t customer_id, int limit) const;
  // Deletes one batch of events older than the retention; the number deleted.
  errors::Result<uint64_t> PurgeOnce() const;

 private:
  void MaybePurge() const;

  struct State;
  std::shared_ptr<sql::DB> db_;
  std::chrono::nanoseconds retention_{0};
  std::shared_ptr<State> state_;  // shared by copies: one purge clock per service
};

}  // namespace brevalo::service::eventService
