#include "app/service/authService/throttle.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "lib/crypto/crypto.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::service::authService {

namespace {

// Rows of windows that ended are deleted on a timer, a bounded batch per statement so that no
// statement holds many row locks for long.
constexpr int kPurgeBatch = 1000;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view KindName(ThrottleKind kind) {
  switch (kind) {
    case ThrottleKind::kLoginAccount:
      return "login-account";
    case ThrottleKind::kLoginClient:
      return "login-client";
    case ThrottleKind::kLoginDevice:
      return "login-device";
    case ThrottleKind::kForgotPassword:
      return "forgot-password";
    case ThrottleKind::kRegister:
      return "register";
    case ThrottleKind::kResendVerification:
      return "resend-verification";
    case ThrottleKind::kTokenLookup:
      return "token-lookup";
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
      device_(cfg.ThrottleDeviceFailures),
      forgot_(cfg.ThrottleForgotPassword),
      register_(cfg.ThrottleRegister),
      tokens_(cfg.ThrottleTokenLookups) {
  if (cfg.ThrottleEnabled) db_ = std::move(db);
}

std::string Throttle::BucketOf(ThrottleKind kind, std::string_view key) {
  return Bucket(kind, key);
}

int64_t Throttle::Limit(ThrottleKind kind) const {
  switch (kind) {
    case ThrottleKind::kLoginAccount:
      return account_;
    case ThrottleKind::kLoginClient:
      return client_;
    case ThrottleKind::kLoginDevice:
      return device_;
    case ThrottleKind::kForgotPassword:
      return forgot_;
    case ThrottleKind::kRegister:
      return register_;
    case ThrottleKind::kResendVerification:
      return forgot_;
    case ThrottleKind::kTokenLookup:
      return tokens_;
  }
  return 0;
}

ThrottleMark Throttle::Count(ThrottleKind kind, std::string_view key) const {
  ThrottleMark mark;
  const int64_t max = Limit(kind);
  if (!Enabled() || max <= 0) return mark;
  const int64_t now = UnixNow();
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
  mark.hits = hits;
  if (hits > static_cast<uint64_t>(max)) mark.retry_after = std::chrono::seconds(ends - now);
  return mark;
}

void Throttle::Uncount(ThrottleKind kind, std::string_view key, const ThrottleMark& mark) const {
  if (!Enabled() || !mark.counted) return;
  const std::string bucket = Bucket(kind, key);
  // A count of one goes with its row; a larger one goes down. Tried again when a concurrent
  // attempt moved the count between the two statements.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto gone =
        db_->Exec("DELETE FROM orbo_auth_throttle WHERE bucket = ? AND window_id = ? AND hits <= 1",
                  {bucket, mark.window});
    if (!gone) return;
    if (gone->affected_rows > 0) return;
    auto down = db_->Exec(
        "UPDATE orbo_auth_throttle SET hits = hits - 1 "
        "WHERE bucket = ? AND window_id = ? AND hits > 1",
        {bucket, mark.window});
    if (!down || down->affected_rows > 0) return;
    // Neither: the row is gone (purged, cleared) or fell to one meanwhile.
    auto left = db_->First("SELECT hits FROM orbo_auth_throttle WHERE bucket = ? AND window_id = ?",
                           {bucket, mark.window});
    if (!left) return;
  }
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
  if (mark.hits != 1) {
    Clear(clear_kind, clear_key);
    return Uncount(uncount_kind, uncount_key, mark);
  }
  // A client's first attempt in its window (a user signing in): one round trip and one commit
  // deletes both rows. Both are reached through the primary key in its order, so two releases
  // that share the client's row lock in one order. Should another attempt of the client have
  // come meanwhile, its row stays as it is: one count too many, never one too few.
  const std::string cleared = Bucket(clear_kind, clear_key);
  (void)db_->Exec(
      "DELETE FROM orbo_auth_throttle "
      "WHERE bucket = ? OR (bucket = ? AND window_id = ? AND hits <= 1)",
      {cleared, Bucket(uncount_kind, uncount_key), mark.window});
}

uint64_t Throttle::Purge() const {
  if (!Enabled()) return 0;
  uint64_t total = 0;
  for (;;) {
    auto res = db_->Exec(
        "DELETE FROM orbo_auth_throttle WHERE expires_at <= ? LIMIT " + std::to_string(kPurgeBatch),
        {UnixNow()});
    if (!res) return total;
    total += res->affected_rows;
    if (res->affected_rows < static_cast<uint64_t>(kPurgeBatch)) return total;
  }
}

std::chrono::milliseconds Throttle::PurgePeriod() const {
  return std::clamp(std::chrono::milliseconds(window_ * 1000 / 2), std::chrono::milliseconds(1000),
                    std::chrono::milliseconds(60000));
}

namespace {

// Purges on its own thread until destroyed.
class Purger {
 public:
  Purger(Throttle throttle, std::chrono::milliseconds period)
      : throttle_(std::move(throttle)), period_(period), thread_([this] { Loop(); }) {}
  ~Purger() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, period_, [this] { return stop_; })) {
      lock.unlock();
      (void)throttle_.Purge();
      lock.lock();
    }
  }

  Throttle throttle_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace

std::shared_ptr<void> Throttle::PurgeEvery(std::chrono::milliseconds period) const {
  if (!Enabled()) return nullptr;
  return std::make_shared<Purger>(*this, period);
}

}  // namespace brevalo::service::authService
