// EventService: the orbo_security_events rows, their purge and their counter.
#include "app/service/eventService/eventService.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "lib/metrics/metrics.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::service::eventService {

using errors::Fail;
using Clock = std::chrono::system_clock;

namespace {

// IsEventType accepts exactly these. The size has to follow the list: more names than 21 do not
// compile, and fewer would leave an empty entry, making the empty text a valid type.
constexpr std::array<std::string_view, 21> kTypes = {
    kAccountCreated, kEmailVerified, kSignIn, kSignInFailed, kSignInThrottled, kTokenReuseRefused,
    kPasswordChanged, kPasswordReset, kEmailChangeRequested, kEmailChanged, kSessionEnded,
    kOtherSessionsEnded, kVerificationResent,
    // the second factor and passkeys
    kMfaTotpEnabled, kMfaTotpDisabled, kMfaRecoveryCodesRegenerated, kMfaRecoveryCodeUsed,
    kPasskeyAdded, kPasskeyRenamed, kPasskeyRemoved, kPasskeyCounterRegression};

// Expired events are deleted now and then, a bounded batch at a time, like the throttle's rows.
constexpr int64_t kPurgeEverySeconds = 60;
constexpr int kPurgeBatch = 1000;

constexpr std::string_view kInsert =
    "INSERT INTO orbo_security_events (customer_id, type, at, ip, user_agent) "
    "VALUES (?, ?, ?, ?, ?)";

// The reference is static, so the counter is created once and reused. Its type label only takes
// values that passed IsEventType, which keeps the number of series bounded.
metrics::Counter& Recorded() {
  static metrics::Counter& counter = metrics::Default().NewCounter(
      "brevalo_security_events_total", "Security events recorded, by type", {"type"});
  return counter;
}

// The order is that of the columns in kInsert. Both Record overloads build their row here, so
// neither can store an unbounded ip or user_agent.
sql::Args Values(uint64_t customer_id, std::string_view type, const Client& client) {
  return {customer_id, type, Clock::now(), BoundText(client.ip, kAddressLimit),
          BoundText(client.user_agent, kUserAgentLimit)};
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// Held through a shared_ptr, so copies of a service share one purge clock, and the const Record
// can still advance it.
struct EventService::State {
  std::atomic<int64_t> last_purge{0};
};

bool IsEventType(std::string_view type) {
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

EventService::EventService(std::shared_ptr<sql::DB> db, std::chrono::nanoseconds retention)
    : db_(std::move(db)), retention_(retention), state_(std::make_shared<State>()) {
  // The family shows on /metrics from the start, before the first event.
  (void)Recorded();
}

errors::Status EventService::Record(uint64_t customer_id, std::string_view type,
                                    const Client& client) const {
  if (!IsEventType(type)) return Fail(errors::Error::New("unknown event type"));
  if (!db_) return Fail(errors::Error::New("no database connection"));
  auto r = db_->Exec(kInsert, Values(customer_id, type, client));
  if (!r) return Fail(errors::Wrap("failed to record event", r.error()));
  Recorded().Add({type});
  // Its outcome is ignored: the event is already stored, and a failed purge must not turn that
  // into an error.
  MaybePurge();
  return errors::Ok();
}

errors::Status EventService::Record(sql::Session& tx, uint64_t customer_id, std::string_view type,
                                    const Client& client) const {
  if (!IsEventType(type)) return Fail(errors::Error::New("unknown event type"));
  // Uses tx alone, so it works without db_ and never starts a purge.
  auto r = tx.Exec(kInsert, Values(customer_id, type, client));
  if (!r) return Fail(errors::Wrap("failed to record event", r.error()));
  // Counted when written: a transaction that rolls back afterwards still counts its event,
  // which only ever overstates attempts, never hides one.
  Recorded().Add({type});
  return errors::Ok();
}

errors::Result<std::vector<Event>> EventService::List(uint64_t customer_id, int limit) const {
  // A limit of 0 or less becomes 1, and one above kMaxLimit becomes kMaxLimit.
  return ListForExport(customer_id, std::clamp(limit, 1, kMaxLimit));
}

errors::Result<std::vector<Event>> EventService::ListForExport(uint64_t customer_id,
                                                               int limit) const {
  if (!db_)
    return Fail(errors::Wrap("database error", errors::Error::New("no database connection")));
  // Only the lower bound applies here, so an export may ask for more than kMaxLimit. id decides
  // the order of events with the same time.
  auto rows = db_->Query(
      "SELECT type, at, ip, user_agent FROM orbo_security_events WHERE customer_id = ? "
      "ORDER BY at DESC, id DESC LIMIT " +
          std::to_string(std::max(limit, 1)),
      {customer_id});
  if (!rows) return Fail(errors::Wrap("database error", rows.error()));
  std::vector<Event> out;
  out.reserve(rows->size());
  for (const auto& r : *rows)
    out.push_back({r.Text("type"), r.TimeOr("at"), r.Text("ip"), r.Text("user_agent")});
  return out;
}

errors::Result<uint64_t> EventService::PurgeOnce() const {
  // A retention of zero or less means events are kept for good.
  if (!db_ || retention_.count() <= 0) return 0;
  const auto cutoff = Clock::now() - std::chrono::duration_cast<Clock::duration>(retention_);
  auto r = db_->Exec(
      "DELETE FROM orbo_security_events WHERE at < ? LIMIT " + std::to_string(kPurgeBatch),
      {cutoff});
  if (!r) return Fail(r.error());
  return r->affected_rows;
}

// The time is moved on before the delete, so a failed purge also waits the full 60 seconds. Of two
// callers that read the same last, the exchange succeeds for one; the other finds the value
// changed and returns.
void EventService::MaybePurge() const {
  if (!state_) return;
  const int64_t now = UnixNow();
  int64_t last = state_->last_purge.load(std::memory_order_relaxed);
  // last_purge starts at 0, so the first event recorded outside a transaction purges at once.
  if (now - last < kPurgeEverySeconds) return;
  // One caller per service runs the purge; the others go on.
  if (!state_->last_purge.compare_exchange_strong(last, now)) return;
  (void)PurgeOnce();
}

}  // namespace brevalo::service::eventService
