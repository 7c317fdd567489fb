#include "app/service/authService/throttle.hpp"

#include <string>

#include "lib/crypto/crypto.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::service::authService {

namespace {

// Rows of windows that ended are deleted now and then, a bounded batch at a time.
constexpr int64_t kPurgeEverySeconds = 60;
constexpr int kPurgeBatch = 1000;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view KindName(ThrottleKind kind) {
  switch (kind) {
    case ThrottleKind::LoginAccount:
      return "login-account";
    case ThrottleKind::LoginClient:
      return "login-client";
    case ThrottleKind::ForgotPassword:
      return "forgot-password";
    case ThrottleKind::Register:
      return "register";
  }
  return "other";
}

// The row key: a hash, so that addresses (and whatever was typed as one) are not stored.
std::string Bucket(ThrottleKind kind, std::string_view key) {
  std::string text(KindName(kind));
  text += '\n';
  text += key;
  return crypto::Sha256Hex(text);
}

}  // namespace

Throttle::Throttle(std::shared_ptr<sql::DB> db, const config::SecurityConfig& cfg)
    : window_(std::chrono::duration_cast<std::chrono::seconds>(cfg.ThrottleWindow).count()),
      account_(cfg.ThrottleAccountFailures),
      client_(cfg.ThrottleClientFailures),
      forgot_(cfg.ThrottleForgotPassword),
      register_(cfg.ThrottleRegister) {
  if (cfg.ThrottleEnabled) db_ = std::move(db);
}

int64_t Throttle::Limit(ThrottleKind kind) const {
  switch (kind) {
    case ThrottleKind::LoginAccount:
      return account_;
    case ThrottleKind::LoginClient:
      return client_;
    case ThrottleKind::ForgotPassword:
      return forgot_;
    case ThrottleKind::Register:
      return register_;
  }
  return 0;
}

ThrottleMark Throttle::Count(ThrottleKind kind, std::string_view key) const {
  ThrottleMark mark;
  const int64_t max = Limit(kind);
  if (!Enabled() || max <= 0) return mark;
  const int64_t now = UnixNow();
  Purge(now);
  mark.window = now / window_;
  const int64_t ends = (mark.window + 1) * window_;
  // One statement counts and reads back the new count, so that concurrent attempts (from any
  // server process) each see their own number. LAST_INSERT_ID(expr) hands the updated count
  // to the client; a fresh row leaves it 0, which is the first attempt.
  auto res = db_->Exec(
      "INSERT INTO orbo_auth_throttle (bucket, window_id, hits, expires_at) VALUES (?, ?, 1, ?) "
      "ON DUPLICATE KEY UPDATE hits = LAST_INSERT_ID(hits + 1)",
      {Bucket(kind, key), mark.window, ends});
  if (!res) return mark;
  mark.counted = true;
  const uint64_t hits = res->last_insert_id == 0 ? 1 : res->last_insert_id;
  if (hits > static_cast<uint64_t>(max)) mark.retry_after = std::chrono::seconds(ends - now);
  return mark;
}

void Throttle::Uncount(ThrottleKind kind, std::string_view key, const ThrottleMark& mark) const {
  if (!Enabled() || !mark.counted) return;
  (void)db_->Exec(
      "UPDATE orbo_auth_throttle SET hits = hits - 1 "
      "WHERE bucket = ? AND window_id = ? AND hits > 0",
      {Bucket(kind, key), mark.window});
}

void Throttle::Clear(ThrottleKind kind, std::string_view key) const {
  if (!Enabled()) return;
  (void)db_->Exec("DELETE FROM orbo_auth_throttle WHERE bucket = ?", {Bucket(kind, key)});
}

void Throttle::ClearAndUncount(ThrottleKind clear_kind, std::string_view clear_key,
                               ThrottleKind uncount_kind, std::string_view uncount_key,
                               const ThrottleMark& mark) const {
  if (!Enabled()) return;
  if (!mark.counted) return Clear(clear_kind, clear_key);
  // One round trip and one commit instead of two. Both sets of rows are reached through the
  // primary key in its order, so two releases that share the client's row lock in one order.
  const std::string cleared = Bucket(clear_kind, clear_key);
  (void)db_->Exec(
      "UPDATE orbo_auth_throttle SET hits = IF(bucket = ?, 0, hits - 1) "
      "WHERE bucket = ? OR (bucket = ? AND window_id = ? AND hits > 0)",
      {cleared, cleared, Bucket(uncount_kind, uncount_key), mark.window});
}

void Throttle::Purge(int64_t now) const {
  int64_t last = last_purge_->load(std::memory_order_relaxed);
  if (now - last < kPurgeEverySeconds) return;
  // One request of the throttle's users runs the purge; the others go on.
  if (!last_purge_->compare_exchange_strong(last, now)) return;
  (void)db_->Exec(
      "DELETE FROM orbo_auth_throttle WHERE expires_at <= ? LIMIT " + std::to_string(kPurgeBatch),
      {now});
}

}  // namespace brevalo::service::authService
