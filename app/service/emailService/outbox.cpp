// The mail outbox and its sender: see outbox.hpp.
#include "app/service/emailService/outbox.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"
#include "lib/mail/smtp.hpp"
#include "lib/metrics/metrics.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::service::emailService {

namespace {

// These numbers are stored in the state column, and the SQL below also writes and compares them as
// literals, so changing one means changing the statements and the rows already there. A failed
// attempt leaves a row at 0 until it is given up on.
enum State : int64_t { kWaiting = 0, kSent = 1, kGivenUp = 2 };

// Sent and given-up rows are kept this long for whoever needs to look, then deleted.
constexpr int64_t kKeepDoneSeconds = 7 * 24 * 3600;
constexpr int kPurgeBatch = 1000;
constexpr std::size_t kMaxErrorText = 1000;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::string_view kInsert =
    "INSERT INTO orbo_mail_outbox (sender, recipient, message, state, attempts, created_at, "
    "next_attempt_at, request_id) VALUES (?, ?, ?, 0, 0, ?, ?, ?)";
constexpr std::size_t kMaxRequestId = 200;

template <class Executor>
errors::Status Insert(Executor& exec, std::string_view from, std::string_view to,
                      std::string_view message) {
  // One reading serves both times: next_attempt_at equal to created_at makes the row due at once,
  // and created_at is what the retry period is later measured from.
  const int64_t now = UnixNow();
  // The request that wrote the mail, so that a failed delivery's line names it.
  sql::Value request_id;
  if (const auto* r = logging::CurrentRequest(); r != nullptr && !r->request_id.empty())
    request_id = r->request_id.substr(0, kMaxRequestId);
  auto res = exec.Exec(kInsert, {from, to, message, now, now, request_id});
  if (!res) return errors::Fail(errors::Wrap("failed to queue email", res.error()));
  return errors::Ok();
}

// What /metrics shows of the outbox, as the last look of this process's sender found it.
struct Gauges {
  std::atomic<int64_t> waiting{0};   // rows waiting for delivery (any instance's)
  std::atomic<int64_t> given_up{0};  // rows given up on and not yet deleted
  std::atomic<uint64_t> sent{0};     // deliveries by this process
  std::atomic<uint64_t> failed{0};   // failed attempts by this process
};

Gauges& Outbox() {
  static Gauges g;
  return g;
}

void RegisterMetrics() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& m = metrics::Default();
    m.Register("brevalo_mail_outbox_waiting", "Mails in the outbox waiting for the relay",
               [] { return static_cast<double>(Outbox().waiting.load()); });
    m.Register("brevalo_mail_outbox_given_up",
               "Mails given up on after retrying for EMAIL_RETRY_FOR, kept for a week",
               [] { return static_cast<double>(Outbox().given_up.load()); });
    m.Register(
        "brevalo_mail_sent_total", "Mails this process delivered to the relay",
        [] { return static_cast<double>(Outbox().sent.load()); }, {}, "counter");
    m.Register(
        "brevalo_mail_send_failures_total", "Delivery attempts of this process that failed",
        [] { return static_cast<double>(Outbox().failed.load()); }, {}, "counter");
  });
}

// The wake-up of this process's sender.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Remembers a wake-up that arrives while the sender is busy delivering; a bare
  // notify would be lost then.
  bool pending = false;
};

Wake& Waker() {
  static Wake w;
  return w;
}

class Sender {
 public:
  Sender(std::shared_ptr<sql::DB> db, const config::EmailConfig& cfg,
         std::chrono::milliseconds poll)
      : db_(std::move(db)), cfg_(cfg), poll_(poll) {
    smtp_.host = cfg.SMTPHost;
    smtp_.port = static_cast<int>(cfg.SMTPPort);
    smtp_.user = cfg.SMTPUser;
    smtp_.password = cfg.SMTPPassword;
    // Has to come before lease_, which is computed from the timeout: 20 seconds give a lease of 10
    // * 20 + 30 = 230 seconds. Zero or less keeps the default of SmtpSettings.
    if (cfg.TimeoutSeconds > 0) smtp_.timeout = std::chrono::seconds(cfg.TimeoutSeconds);
    // A claim outlives the longest exchange: every step of it may take the whole timeout.
    lease_ = 10 * std::chrono::duration_cast<std::chrono::seconds>(smtp_.timeout).count() + 30;
    backoff_ = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(cfg.RetryBackoff).count());
    retry_for_ = std::chrono::duration_cast<std::chrono::seconds>(cfg.RetryFor).count();
    thread_ = std::thread([this] { Loop(); });
  }
  ~Sender() {
    // stop_ is set before the wake-up so that the woken thread sees it; join then waits for a
    // message being sent to finish.
    stop_ = true;
    WakeMailSender();
    thread_.join();
  }

 private:
  // Delivers until nothing is due or an attempt fails, then refreshes the gauges, purges at most
  // once a minute (the first pass does, as last_purge starts at 0) and sleeps.
  void Loop() {
    int64_t last_purge = 0;
    while (!stop_) {
      while (!stop_ && DeliverOne()) {
      }
      Count();
      if (const int64_t now = UnixNow(); now - last_purge >= 60) {
        last_purge = now;
        Purge(now);
      }
      Wake& w = Waker();
      std::unique_lock lock(w.mu);
      // The predicate is checked before sleeping, so a wake-up that came during delivery starts
      // the next pass at once. Otherwise the wait ends after poll_, which is how rows written by
      // other instances and retries that have come due are found.
      w.cv.wait_for(lock, poll_, [&] { return w.pending || stop_; });
      w.pending = false;
    }
  }

  // Claims the oldest due row and delivers it; false when none was due (or the database
  // failed: the next look tries again).
  bool DeliverOne() {
    // A fresh id for each claim: the UPDATE does not say which row it took, so the SELECT finds it
    // by this id. The later updates test it too, so a sender whose lease ran out cannot overwrite
    // the row once another has claimed it.
    auto claim = crypto::RandomHex(16);
    if (!claim) return false;
    const int64_t now = UnixNow();
    auto claimed = db_->Exec(
        "UPDATE orbo_mail_outbox SET claim = ?, claimed_until = ? "
        "WHERE state = 0 AND next_attempt_at <= ? AND (claimed_until IS NULL OR claimed_until < ?) "
        "ORDER BY id LIMIT 1",
        {*claim, now + lease_, now, now});
    if (!claimed || claimed->affected_rows == 0) return false;
    auto row = db_->First(
        "SELECT id, sender, recipient, message, attempts, created_at, request_id "
        "FROM orbo_mail_outbox "
        "WHERE claim = ? AND state = 0",
        {*claim});
    if (!row) return false;
    const uint64_t id = row->Uint("id");
    const std::array<std::string, 1> to{row->Text("recipient")};
    auto sent = mail::SendMail(smtp_, row->Text("sender"), to, row->Text("message"));
    const int64_t done = UnixNow();
    if (sent) {
      ++Outbox().sent;
      (void)db_->Exec(
          "UPDATE orbo_mail_outbox SET state = 1, attempts = attempts + 1, done_at = ?, "
          "claim = NULL, claimed_until = NULL, last_error = NULL WHERE id = ? AND claim = ?",
          {done, id, *claim});
      return true;
    }
    ++Outbox().failed;
    // attempts in the row does not count this one yet. With a backoff of 60 seconds and attempts =
    // 2, failed is 3 and the next attempt comes 240 seconds after done.
    const auto failed = static_cast<unsigned>(row->Uint("attempts") + 1);
    const int64_t next = done + RetryDelay(std::chrono::seconds(backoff_), failed).count();
    // Judged by when the next attempt would fall, not by the time now: with retry_for_ 3600, a
    // failure 3500 seconds after created_at and a delay of 240 give 3740, so the row is given up
    // already.
    const bool give_up = next - row->Int("created_at") > retry_for_;
    const auto err = errors::Wrap("failed to send email", sent.error());
    {
      // Under the id of the request that wrote the mail: its answer went long ago.
      const std::string request_id = row->Text("request_id");
      logging::RequestScope scope({request_id, ""});
      logging::PrintlnError("ERROR", give_up ? "Mail error, given up: " : "Mail error: ", err);
    }
    std::string text = sent.error().Text();
    if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
    (void)db_->Exec(
        "UPDATE orbo_mail_outbox SET state = ?, attempts = attempts + 1, next_attempt_at = ?, "
        "done_at = ?, claim = NULL, claimed_until = NULL, last_error = ? "
        "WHERE id = ? AND claim = ?",
        {static_cast<int64_t>(give_up ? kGivenUp : kWaiting), next,
         give_up ? sql::Value(done) : sql::Value(), text, id, *claim});
    // The relay is failing: the rest waits for the next look rather than failing in a row.
    return false;
  }

  // A state without rows is missing from the result, hence the zeros to start from. When the query
  // fails the gauges keep their last values.
  void Count() {
    auto rows = db_->Query(
        "SELECT state, COUNT(*) AS n FROM orbo_mail_outbox WHERE state IN (0, 2) GROUP BY state");
    if (!rows) return;
    int64_t waiting = 0, given_up = 0;
    for (const auto& r : *rows) (r.Int("state") == kWaiting ? waiting : given_up) = r.Int("n");
    Outbox().waiting = waiting;
    Outbox().given_up = given_up;
  }

  void Purge(int64_t now) {
    // 2500 old rows go in deletes of 1000, 1000 and 500, and the short one ends the loop. An error
    // ends it too; the next purge picks up what is left.
    for (;;) {
      auto res = db_->Exec(
          "DELETE FROM orbo_mail_outbox WHERE state IN (1, 2) AND done_at < ? "
          "LIMIT " +
              std::to_string(kPurgeBatch),
          {now - kKeepDoneSeconds});
      if (!res || res->affected_rows < static_cast<uint64_t>(kPurgeBatch)) return;
    }
  }

  std::shared_ptr<sql::DB> db_;
  [[maybe_unused]] const config::EmailConfig& cfg_;
  std::chrono::milliseconds poll_;
  mail::SmtpSettings smtp_;
  int64_t lease_ = 0, backoff_ = 1, retry_for_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace

errors::Status EnqueueMail(sql::Session& tx, std::string_view from, std::string_view to,
                           std::string_view message) {
  return Insert(tx, from, to, message);
}

errors::Status EnqueueMail(sql::DB& db, std::string_view from, std::string_view to,
                           std::string_view message) {
  auto done = Insert(db, from, to, message);
  if (done) WakeMailSender();
  return done;
}

void WakeMailSender() {
  Wake& w = Waker();
  {
    // Set under the lock, so the change cannot fall between the sender's check of the predicate
    // and its going to sleep.
    std::lock_guard lock(w.mu);
    w.pending = true;
  }
  w.cv.notify_all();
}

std::shared_ptr<void> StartMailSender(std::shared_ptr<sql::DB> db, const config::EmailConfig& cfg,
                                      std::chrono::milliseconds poll) {
  if (!db || !cfg.Enabled) return nullptr;
  RegisterMetrics();
  // The shared_ptr<void> still destroys a Sender, so dropping the last copy of the handle stops
  // and joins the thread.
  return std::make_shared<Sender>(std::move(db), cfg, poll);
}

std::chrono::seconds RetryDelay(std::chrono::seconds backoff, unsigned failed) {
  constexpr std::chrono::seconds kMost = std::chrono::hours(1);
  // With a backoff of 60 seconds, 1 failure gives 60, 2 give 120, and 7 would give 3840 but are
  // cut to 3600. The loop stops once d reaches an hour, so a large count cannot overflow it. A
  // backoff of two hours is never doubled and stays two hours.
  std::chrono::seconds d = std::max(backoff, std::chrono::seconds(1));
  for (unsigned i = 1; i < failed && d < kMost; ++i) d *= 2;
  return std::min(d, std::max(kMost, backoff));
}

}  // namespace brevalo::service::emailService
