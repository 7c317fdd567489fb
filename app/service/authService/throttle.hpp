#pragma once
// Counts of sign-in attempts per account and per client address in fixed windows, kept in the
// table orbo_auth_throttle so that every server process on one database shares them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/config/config.hpp"
#include "lib/errors/errors.hpp"

namespace sql {
class DB;
}

namespace brevalo::service::authService {

// What a count is kept for; each has its own limit in SecurityConfig.
enum class ThrottleKind { LoginAccount, LoginClient, ForgotPassword, Register };

// One counted attempt.
struct ThrottleMark {
  int64_t window = 0;  // the window it was counted in
  bool counted = false;
  // The time until the window passes, when this attempt went over the limit.
  std::optional<std::chrono::seconds> retry_after;
};

class Throttle {
 public:
  // Switched off: counts nothing, never refuses.
  Throttle() = default;
  Throttle(std::shared_ptr<sql::DB> db, const config::SecurityConfig& cfg);

  bool Enabled() const { return db_ != nullptr && window_ > 0; }

  // Counts one attempt for key; the mark says when that makes the count pass the kind's limit.
  // A kind whose limit is not positive, a switched-off throttle or a database failure count
  // nothing and refuse nothing.
  ThrottleMark Count(ThrottleKind kind, std::string_view key) const;
  // Takes one counted attempt back (one that turned out not to be a failure).
  void Uncount(ThrottleKind kind, std::string_view key, const ThrottleMark& mark) const;
  // Forgets every count of key.
  void Clear(ThrottleKind kind, std::string_view key) const;
  // Clear(clear_kind, clear_key) and Uncount(uncount_kind, uncount_key, mark) in one statement:
  // a successful sign-in's release. A cleared count stays as a row of 0 until its window ends.
  void ClearAndUncount(ThrottleKind clear_kind, std::string_view clear_key,
                       ThrottleKind uncount_kind, std::string_view uncount_key,
                       const ThrottleMark& mark) const;

 private:
  int64_t Limit(ThrottleKind kind) const;
  void Purge(int64_t now) const;

  std::shared_ptr<sql::DB> db_;
  int64_t window_ = 0;  // seconds
  int64_t account_ = 0, client_ = 0, forgot_ = 0, register_ = 0;
  // Unix time of the last purge; shared by the copies of one throttle (each service holds one).
  std::shared_ptr<std::atomic<int64_t>> last_purge_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace brevalo::service::authService
