// sql::DB: the statements callers run, each on a connection of the pool, again where a
// failure allows it.
#include <atomic>
#include <mutex>

#include "lib/sql/pool.hpp"
#include "lib/sql/report.hpp"
#include "lib/sql/retry.hpp"
#include "lib/sql/session.hpp"
#include "lib/sql/sql.hpp"
#include "lib/sql/statement.hpp"

namespace sql {

const errors::Error ErrRecordNotFound = errors::Error::New("record not found");

using internal::Clock;
using internal::Conn;
using internal::Outcome;
using internal::Report;
using internal::Retry;
using internal::Runner;

struct DB::Impl {
  internal::Pool pool;
  ServerTraits server;  // of the connection Open made
  // Set when a statement spent its whole retry budget on an unreachable database, cleared by
  // the next statement that succeeds. Meanwhile statements are tried once: a request of
  // several statements would otherwise wait a whole budget for each of them.
  std::atomic<bool> unreachable{false};

  // Runs one statement, again where that is safe: once after a cached statement went stale;
  // at once on a fresh connection, once, after an idle connection from the pool turned out to
  // be dead; on a fresh connection after a lost or refused one (or a node not ready), pausing
  // between tries, while the retry budget lasts; and up to deadlock_retries times after a write
  // conflict rolled the statement back. reads_only: the statement changes nothing. synced: a
  // read that must wait for the cluster's earlier writes, where the connection's server is a
  // cluster node (SyncedStatement).
  errors::Result<Outcome> Do(std::string_view sql, const Args& args, bool reads_only,
                             bool synced = false) {
    const auto t0 = Clock::now();
    const auto deadline =
        t0 + (unreachable.load() ? std::chrono::milliseconds(0) : pool.opts.retry_budget);
    auto pause = pool.opts.retry_backoff;
    int conflicts = 0;
    bool reprepared = false;
    bool replaced = false;
    std::string ran_text;  // the synced form, made when a connection needs it
    std::string_view ran = sql;
    for (;;) {
      // A read found on a dead connection runs again, so only a write pays for a check.
      auto c = pool.Acquire(/*probe=*/!reads_only);
      std::optional<errors::Error> failed;
      bool reached = false;
      bool pooled = false;
      if (!c) {
        failed = c.error();
      } else {
        Retry retry = Retry::kNo;
        pooled = (*c)->pooled && !replaced;
        ran = sql;
        if (synced && (*c)->server.wsrep) {
          if (ran_text.empty()) ran_text = SyncedStatement(sql, (*c)->server);
          ran = ran_text;
        }
        Runner runner(**c, ran);
        auto r = runner.Run(args, &retry);
        pool.Release(std::move(*c));
        if (r) {
          unreachable.store(false);
          return r;
        }
        if (retry == Retry::kSafe && !reprepared) {
          reprepared = true;
          continue;
        }
        failed = r.error();
        reached = runner.Reached();
      }
      const RetryCause cause = RetryCauseOf(ErrorNumber(*failed), reads_only, reached, pooled);
      if (cause == RetryCause::kReplace) {
        replaced = true;
        std::lock_guard lk(pool.mu);
        ++pool.retries;
        continue;
      }
      if (cause == RetryCause::kConnection && Clock::now() + pause < deadline) {
        internal::Pause(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(400));
        std::lock_guard lk(pool.mu);
        ++pool.retries;
        continue;
      }
      if (cause == RetryCause::kConflict && conflicts < pool.opts.deadlock_retries) {
        ++conflicts;
        // A short, growing pause lets the write that won finish replicating.
        internal::Pause(std::chrono::milliseconds(2 * conflicts));
        std::lock_guard lk(pool.mu);
        ++pool.deadlock_retries;
        continue;
      }
      if (cause == RetryCause::kConnection) unreachable.store(true);
      Report(*failed, Clock::now() - t0, ran);
      return errors::Fail(*failed);
    }
  }
};

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() = default;

errors::Result<std::shared_ptr<DB>> DB::Open(Options options) {
  static std::once_flag library_once;
  // The client library must be set up once before threads use it.
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  auto impl = std::make_unique<Impl>();
  impl->pool.max_open = options.max_open;
  impl->pool.max_idle = options.max_idle;
  if (impl->pool.max_open > 0 && impl->pool.max_idle > impl->pool.max_open)
    impl->pool.max_idle = impl->pool.max_open;
  impl->pool.lifetime = options.conn_max_lifetime;
  impl->pool.idle_grace = options.idle_grace;
  impl->pool.opts = std::move(options);
  const auto t0 = Clock::now();
  auto c = impl->pool.Acquire(/*probe=*/false);
  if (!c) {
    Report(errors::Wrap("failed to open database", c.error()), Clock::now() - t0, "");
    return errors::Fail(c.error());
  }
  impl->server = (*c)->server;
  impl->pool.Release(std::move(*c));
  return std::shared_ptr<DB>(new DB(std::move(impl)));
}

namespace {

errors::Result<Row> FirstRow(errors::Result<Outcome> r, Clock::time_point t0,
                             std::string_view sql) {
  if (!r) return errors::Fail(r.error());
  if (r->rows.empty()) {
    Report(ErrRecordNotFound, Clock::now() - t0, sql);
    return errors::Fail(ErrRecordNotFound);
  }
  return std::move(r->rows.front());
}

}  // namespace

bool IsMariaDBVersion(std::string_view version) {
  // MariaDB names itself in its version; before 11.0 it sent "5.5.5-" ahead of it, for old
  // MySQL clients. MySQL's versions never hold the name.
  return version.find("MariaDB") != std::string_view::npos ||
         version.find("-maria-") != std::string_view::npos;
}

std::string SyncedStatement(std::string_view sql, ServerTraits server) {
  // Bit 1 of wsrep_sync_wait: reads wait. SET STATEMENT ... FOR is MariaDB's syntax alone.
  constexpr std::string_view kSyncedPrefix = "SET STATEMENT wsrep_sync_wait=1 FOR ";
  if (!server.mariadb || !server.wsrep) return std::string(sql);
  std::string out;
  out.reserve(kSyncedPrefix.size() + sql.size());
  out.append(kSyncedPrefix);
  out.append(sql);
  return out;
}

errors::Result<std::vector<Row>> DB::Query(std::string_view sql, const Args& args) {
  auto r = impl_->Do(sql, args, ReadsOnly(sql));
  if (!r) return errors::Fail(r.error());
  return std::move(r->rows);
}

errors::Result<Row> DB::First(std::string_view sql, const Args& args) {
  const auto t0 = Clock::now();
  return FirstRow(impl_->Do(sql, args, ReadsOnly(sql)), t0, sql);
}

errors::Result<ExecResult> DB::Exec(std::string_view sql, const Args& args) {
  auto r = impl_->Do(sql, args, ReadsOnly(sql));
  if (!r) return errors::Fail(r.error());
  return r->exec;
}

errors::Result<std::vector<Row>> DB::QuerySynced(std::string_view sql, const Args& args) {
  auto r = impl_->Do(sql, args, ReadsOnly(sql), /*synced=*/true);
  if (!r) return errors::Fail(r.error());
  return std::move(r->rows);
}

errors::Result<Row> DB::FirstSynced(std::string_view sql, const Args& args) {
  const auto t0 = Clock::now();
  return FirstRow(impl_->Do(sql, args, ReadsOnly(sql), /*synced=*/true), t0, sql);
}

ServerTraits DB::Server() const { return impl_->server; }

errors::Status DB::Ping() {
  auto c =
      impl_->pool.Acquire(/*probe=*/true);  // asks about the server, not a dead idle connection
  if (!c) return errors::Fail(c.error());
  Retry retry = Retry::kNo;
  auto r = Runner(**c, "SELECT 1").Run({}, &retry);
  impl_->pool.Release(std::move(*c));
  if (!r) return errors::Fail(r.error());
  return errors::Ok();
}

errors::Result<Session> DB::OpenSession() {
  // A session usually writes, and nothing in it is repeated: check an idle connection first.
  auto c = impl_->pool.Acquire(/*probe=*/true);
  if (!c) {
    Report(c.error(), Clock::duration{}, "");
    return errors::Fail(c.error());
  }
  auto state = std::make_unique<Session::State>();
  state->pool = &impl_->pool;
  state->conn = std::move(*c);
  return Session(std::move(state));
}

errors::Result<Session> DB::Begin() {
  auto s = OpenSession();
  if (!s) return s;
  if (auto b = s->Begin(); !b) return errors::Fail(b.error());
  return s;
}

void DB::SetMaxOpenConns(int n) {
  {
    std::lock_guard lk(impl_->pool.mu);
    impl_->pool.max_open = n;
    if (n > 0 && impl_->pool.max_idle > n) impl_->pool.max_idle = n;
  }
  impl_->pool.Trim();
}

void DB::SetMaxIdleConns(int n) {
  {
    std::lock_guard lk(impl_->pool.mu);
    impl_->pool.max_idle = n;
    if (impl_->pool.max_open > 0 && n > impl_->pool.max_open)
      impl_->pool.max_idle = impl_->pool.max_open;
  }
  impl_->pool.Trim();
}

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lk(impl_->pool.mu);
  impl_->pool.lifetime = d;
}

PoolStats DB::Stats() const {
  std::lock_guard lk(impl_->pool.mu);
  PoolStats s;
  s.open = impl_->pool.open;
  s.idle = impl_->pool.idle;
  s.in_use = s.open - s.idle;
  s.max_open_seen = impl_->pool.max_open_seen;
  s.wait_count = impl_->pool.wait_count;
  s.closed_broken = impl_->pool.closed_broken;
  s.wait_duration = std::chrono::duration_cast<std::chrono::nanoseconds>(impl_->pool.wait_duration);
  s.retries = impl_->pool.retries;
  s.deadlock_retries = impl_->pool.deadlock_retries;
  return s;
}

}  // namespace sql
