#pragma once
// Counts of sign-in attempts per account and per client address in fixed windows, kept in the
// table orbo_auth_throttle so that every server process on one database shares them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/config.hpp"
#include "lib/errors/errors.hpp"

namespace sql {
class DB;
}

namespace brevalo::service::authService {

// What a count is kept for; each has its own limit in SecurityConfig.
// kLoginDevice: failed sign-ins of a browser with the account's device cookie, per device.
// kResendVerification shares the forgot-password limit: both send mail to an address typed in.
// kTokenLookup: verification and reset tokens tried, per client address.
enum class ThrottleKind {
  kLoginAccount,
  kLoginClient,
  kLoginDevice,
  kForgotPassword,
  kRegister,
  kResendVerification,
  kTokenLookup
};

// One counted attempt.
struct ThrottleMark {
  int64_t window = 0;  // the window it was counted in
  bool counted = false;
  uint64_t hits = 0;  // the count, this attempt included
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
  // Takes one counted attempt back (one that turned out not to be a failure); a count that
  // falls to nothing loses its row.
  void Uncount(ThrottleKind kind, std::string_view key, const ThrottleMark& mark) const;
  // Forgets every count of key (deletes its rows).
  void Clear(ThrottleKind kind, std::string_view key) const;
  // The orbo_auth_throttle.bucket of kind's counts of key (for a delete inside a transaction).
  static std::string BucketOf(ThrottleKind kind, std::string_view key);
  // Clear(clear_kind, clear_key) and Uncount(uncount_kind, uncount_key, mark): a successful
  // sign-in's release, in one statement when the mark was its window's first attempt.
  void ClearAndUncount(ThrottleKind clear_kind, std::string_view clear_key,
                       ThrottleKind uncount_kind, std::string_view uncount_key,
                       const ThrottleMark& mark) const;
  // Deletes the rows of every window that has ended, a bounded batch at a time until none is
  // left; returns how many went.
  uint64_t Purge() const;
  // A thread that purges every `period` until the handle goes; nothing when switched off.
  std::shared_ptr<void> PurgeEvery(std::chrono::milliseconds period) const;
  // The purge period for this window: half of it, between 1 s and 60 s.
  std::chrono::milliseconds PurgePeriod() const;

 private:
  int64_t Limit(ThrottleKind kind) const;

  std::shared_ptr<sql::DB> db_;
  int64_t window_ = 0;  // seconds
  int64_t account_ = 0, client_ = 0, device_ = 0, forgot_ = 0, register_ = 0, tokens_ = 0;
};

}  // namespace brevalo::service::authService
