#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "lib/fiber/fiber.hpp"
#include "lib/sql/sql.hpp"
#include "lib/text/strconv.hpp"

namespace sql {

const errors::Error ErrRecordNotFound = errors::Error::New("record not found");

namespace {

using Clock = std::chrono::steady_clock;

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

struct Prepared {
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt;
  std::shared_ptr<const std::vector<Column>> columns;  // empty when it yields no rows
  unsigned param_count = 0;
};

struct Conn {
  // Declared first so that it is destroyed last: statements must close before their handle.
  std::unique_ptr<MYSQL, MysqlCloser> mysql;
  std::unordered_map<std::string, Prepared> stmts;
  Clock::time_point created;
  bool broken = false;
};

errors::Error DriverError(unsigned number, const char* state, const char* message) {
  char head[48];
  std::snprintf(head, sizeof head, "Error %u (%s): ", number, state ? state : "HY000");
  return errors::Error::Coded(number, head + std::string(message ? message : ""));
}

// Parks the calling fiber (or sleeps the calling thread) for d.
void Pause(std::chrono::milliseconds d) {
  fiber::Loop* loop = fiber::CurrentLoop();
  if (loop) {
    // An event descriptor nobody signals: the wait ends by its time-out, and the fiber's
    // thread serves others meanwhile.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) {
      loop->WaitFd(fd, fiber::kRead, static_cast<int>(d.count()));
      ::close(fd);
      return;
    }
  }
  std::this_thread::sleep_for(d);
}

// Errors after which the connection cannot be trusted any more: every client-side error
// (lost connection, out of sync, ...) and the server's "connection killed" family.
bool IsConnectionError(unsigned number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || number == ER_CONNECTION_KILLED ||
         number == ER_SERVER_SHUTDOWN || number == 4031 /* ER_CLIENT_INTERACTION_TIMEOUT */;
}

Kind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) ? Kind::Uint : Kind::Int;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Kind::Double;
    case MYSQL_TYPE_BIT:
      return Kind::Bit;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP2:
      return Kind::DateTime;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return Kind::Date;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
      return Kind::Text;
    default:
      return Kind::Other;
  }
}

std::shared_ptr<const std::vector<Column>> ColumnsOf(MYSQL_STMT* stmt) {
  std::unique_ptr<MYSQL_RES, ResultCloser> meta(mysql_stmt_result_metadata(stmt));
  if (!meta) return nullptr;
  auto cols = std::make_shared<std::vector<Column>>();
  const unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  cols->reserve(n);
  for (unsigned i = 0; i < n; ++i) cols->push_back(Column{fields[i].name, KindOf(fields[i])});
  return cols;
}

// One line on standard output, written with a single call so that threads do not interleave.
void Report(const errors::Error& err, Clock::duration took, std::string_view sql) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char head[64];
  std::strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S ", &tm);
  char dur[48];
  std::snprintf(dur, sizeof dur, " [%.3fms] ",
                std::chrono::duration<double, std::milli>(took).count());
  std::string line = head;
  text::AppendEscapedControls(line, err.Text());  // may quote a value, e.g. a duplicate key
  line += dur;
  // Keep the report on one line whatever the statement's layout.
  bool space = false;
  for (char ch : sql) {
    if (ch == '\n' || ch == '\r' || ch == '\t' || ch == ' ') {
      space = true;
      continue;
    }
    if (space && line.back() != ' ') line += ' ';
    space = false;
    line += ch;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The server closes an idle connection (KILL, wait_timeout, restart) by sending an error
// packet or EOF; nothing else can arrive unasked, so readable means dead.
bool LooksDead(MYSQL* m) {
  const int fd = static_cast<int>(mysql_get_socket(m));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

errors::Result<std::unique_ptr<Conn>> Connect(const Options& o) {
  std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
  if (!m) return errors::Fail(errors::Error::New("mysql_init: out of memory"));
  const bool tcp = o.unix_socket.empty();
  if (tcp && o.port == 0) {
    // The driver would quietly take port 0 as its default port 3306; a DSN naming port 0
    // names no server.
    return errors::Fail(errors::Error::Coded(
        CR_CONN_HOST_ERROR, "Error 2003 (HY000): Can't connect to server on '" + o.host +
                                ":0': port 0 is not a valid TCP port"));
  }
  unsigned connect_timeout = static_cast<unsigned>(o.connect_timeout.count());
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  if (o.read_timeout.count() > 0) {
    unsigned t = static_cast<unsigned>(o.read_timeout.count());
    mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &t);
  }
  if (o.write_timeout.count() > 0) {
    unsigned t = static_cast<unsigned>(o.write_timeout.count());
    mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &t);
  }
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME,
                 o.charset.empty() ? "utf8mb4" : o.charset.c_str());
  my_bool reconnect = 0;  // a silent reconnect would lose the prepared statements
  mysql_optionsv(m.get(), MYSQL_OPT_RECONNECT, &reconnect);
  // Lets fibers talk to the server without blocking their thread (see Talk); plain threads
  // keep using the blocking calls on the same connection.
  mysql_optionsv(m.get(), MYSQL_OPT_NONBLOCK, nullptr);
  // "localhost" would otherwise mean the Unix socket to this driver.
  unsigned protocol = tcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m.get(), tcp ? o.host.c_str() : nullptr, o.user.c_str(),
                          o.password.c_str(), o.database.empty() ? nullptr : o.database.c_str(),
                          tcp ? o.port : 0, tcp ? nullptr : o.unix_socket.c_str(), 0)) {
    return errors::Fail(
        DriverError(mysql_errno(m.get()), mysql_sqlstate(m.get()), mysql_error(m.get())));
  }
  auto c = std::make_unique<Conn>();
  c->mysql = std::move(m);
  c->created = Clock::now();
  return c;
}

// One driver call that talks to the server. In a fiber it goes through the driver's
// non-blocking form and parks the fiber while the socket is not ready, so that the fiber's
// thread serves others meanwhile; elsewhere it is the ordinary blocking call.
template <class Start, class Cont, class Sync>
int Talk(MYSQL* m, Start start, Cont cont, Sync sync) {
  fiber::Loop* loop = fiber::CurrentLoop();
  if (!loop) return sync();
  int ret = 0;
  int status = start(&ret);
  while (status != 0) {
    int events = 0;
    if (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) events |= fiber::kRead;
    if (status & MYSQL_WAIT_WRITE) events |= fiber::kWrite;
    const int timeout =
        (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(m)) : -1;
    const int got = loop->WaitFd(static_cast<int>(mysql_get_socket(m)), events, timeout);
    int ready = 0;
    if (got & fiber::kRead) ready |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT);
    if (got & fiber::kWrite) ready |= MYSQL_WAIT_WRITE;
    if (got & fiber::kTimeout) ready |= MYSQL_WAIT_TIMEOUT;
    status = cont(&ret, ready);
  }
  return ret;
}

int StmtPrepare(MYSQL* m, MYSQL_STMT* s, std::string_view sql) {
  return Talk(
      m, [&](int* r) { return mysql_stmt_prepare_start(r, s, sql.data(), sql.size()); },
      [&](int* r, int ready) { return mysql_stmt_prepare_cont(r, s, ready); },
      [&] { return mysql_stmt_prepare(s, sql.data(), sql.size()); });
}
int StmtExecute(MYSQL* m, MYSQL_STMT* s) {
  return Talk(
      m, [&](int* r) { return mysql_stmt_execute_start(r, s); },
      [&](int* r, int ready) { return mysql_stmt_execute_cont(r, s, ready); },
      [&] { return mysql_stmt_execute(s); });
}
int StmtStoreResult(MYSQL* m, MYSQL_STMT* s) {
  return Talk(
      m, [&](int* r) { return mysql_stmt_store_result_start(r, s); },
      [&](int* r, int ready) { return mysql_stmt_store_result_cont(r, s, ready); },
      [&] { return mysql_stmt_store_result(s); });
}
int StmtNextResult(MYSQL* m, MYSQL_STMT* s) {
  return Talk(
      m, [&](int* r) { return mysql_stmt_next_result_start(r, s); },
      [&](int* r, int ready) { return mysql_stmt_next_result_cont(r, s, ready); },
      [&] { return mysql_stmt_next_result(s); });
}

struct Outcome {
  std::vector<Row> rows;
  ExecResult exec;
};

// Storage for one bound parameter; must outlive mysql_stmt_execute.
struct ParamBuf {
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  signed char b = 0;
  MYSQL_TIME t{};
  unsigned long len = 0;
};

void BindParam(const Value& v, ParamBuf& buf, MYSQL_BIND& bind) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          bind.buffer_type = MYSQL_TYPE_NULL;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          buf.i = x;
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &buf.i;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          buf.u = x;
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &buf.u;
          bind.is_unsigned = 1;
        } else if constexpr (std::is_same_v<T, double>) {
          buf.d = x;
          bind.buffer_type = MYSQL_TYPE_DOUBLE;
          bind.buffer = &buf.d;
        } else if constexpr (std::is_same_v<T, bool>) {
          buf.b = x ? 1 : 0;
          bind.buffer_type = MYSQL_TYPE_TINY;
          bind.buffer = &buf.b;
        } else if constexpr (std::is_same_v<T, std::string>) {
          buf.len = x.size();
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = const_cast<char*>(x.data());
          bind.buffer_length = x.size();
          bind.length = &buf.len;
        } else {
          const LocalDateTime lt = ToLocal(x);
          buf.t.year = static_cast<unsigned>(lt.year);
          buf.t.month = static_cast<unsigned>(lt.month);
          buf.t.day = static_cast<unsigned>(lt.day);
          buf.t.hour = static_cast<unsigned>(lt.hour);
          buf.t.minute = static_cast<unsigned>(lt.minute);
          buf.t.second = static_cast<unsigned>(lt.second);
          buf.t.second_part = static_cast<unsigned long>(lt.microsecond);
          buf.t.time_type = MYSQL_TIMESTAMP_DATETIME;
          bind.buffer_type = MYSQL_TYPE_DATETIME;
          bind.buffer = &buf.t;
        }
      },
      v.Get());
}

enum class Retry { No, Safe };

constexpr size_t kMaxCachedStatements = 256;
constexpr std::size_t kMaxRowsOfCachedStatement = 1000;

class Runner {
 public:
  Runner(Conn& c, std::string_view sql) : c_(c), sql_(sql) {}

  // *retry is set when the statement certainly did not run and may be tried again.
  errors::Result<Outcome> Run(const Args& args, Retry* retry) {
    *retry = Retry::No;
    reached_ = false;
    auto prepared = Prepare(retry);
    if (!prepared) return errors::Fail(prepared.error());
    Prepared& p = **prepared;
    MYSQL_STMT* stmt = p.stmt.get();
    if (args.size() != p.param_count) {
      return errors::Fail(errors::Error::New("sql: expected " + std::to_string(p.param_count) +
                                             " arguments, got " + std::to_string(args.size())));
    }
    std::vector<ParamBuf> bufs(args.size());
    std::vector<MYSQL_BIND> binds(args.size());
    for (size_t i = 0; i < args.size(); ++i) BindParam(args[i], bufs[i], binds[i]);
    if (!args.empty() && mysql_stmt_bind_param(stmt, binds.data())) return StmtFail(stmt);
    // From here on the statement may run on the server even when its answer is lost.
    reached_ = true;
    if (StmtExecute(c_.mysql.get(), stmt)) {
      if (mysql_stmt_errno(stmt) == ER_NEED_REPREPARE) {
        // The table changed under the cached statement; nothing ran, so prepare afresh.
        auto err = StmtFail(stmt);
        c_.stmts.erase(std::string(sql_));
        *retry = Retry::Safe;
        return err;
      }
      return StmtFail(stmt);
    }
    Outcome out;
    if (mysql_stmt_field_count(stmt) > 0) {
      if (!p.columns || p.columns->size() != mysql_stmt_field_count(stmt))
        p.columns = ColumnsOf(stmt);
      auto rows = Fetch(stmt, p.columns);
      if (!rows) return errors::Fail(rows.error());
      out.rows = std::move(*rows);
    }
    out.exec.affected_rows = mysql_stmt_affected_rows(stmt);
    out.exec.last_insert_id = mysql_stmt_insert_id(stmt);
    // Drain any further result sets (stored procedures) to keep the connection in step.
    while (mysql_stmt_more_results(stmt) && StmtNextResult(c_.mysql.get(), stmt) == 0)
      mysql_stmt_free_result(stmt);
    // The driver keeps the memory of a stored result with its statement; a statement that
    // read a large result (a whole table) is closed rather than cached with it.
    if (out.rows.size() > kMaxRowsOfCachedStatement) c_.stmts.erase(std::string(sql_));
    return out;
  }

  // False while the statement certainly never ran on the server (it failed before execution).
  bool Reached() const { return reached_; }

 private:
  errors::Result<Prepared*> Prepare(Retry* retry) {
    const std::string key(sql_);
    if (auto it = c_.stmts.find(key); it != c_.stmts.end()) return &it->second;
    // Callers that build SQL text on the fly would otherwise grow the cache without end and
    // run into the server's limit on prepared statements.
    if (c_.stmts.size() >= kMaxCachedStatements) c_.stmts.clear();
    Prepared p;
    p.stmt.reset(mysql_stmt_init(c_.mysql.get()));
    if (!p.stmt) {
      c_.broken = true;
      return errors::Fail(DriverError(mysql_errno(c_.mysql.get()), mysql_sqlstate(c_.mysql.get()),
                                      mysql_error(c_.mysql.get())));
    }
    if (StmtPrepare(c_.mysql.get(), p.stmt.get(), sql_)) {
      auto err = StmtFail(p.stmt.get());
      // Preparing runs nothing, so a connection lost here may be retried elsewhere.
      if (c_.broken) *retry = Retry::Safe;
      return errors::Fail(err.error());
    }
    p.param_count = mysql_stmt_param_count(p.stmt.get());
    p.columns = ColumnsOf(p.stmt.get());
    return &c_.stmts.emplace(key, std::move(p)).first->second;
  }

  std::unexpected<errors::Error> StmtFail(MYSQL_STMT* stmt) {
    const unsigned no = mysql_stmt_errno(stmt);
    if (IsConnectionError(no)) c_.broken = true;
    auto err = DriverError(no, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
    mysql_stmt_free_result(stmt);
    return errors::Fail(err);
  }

  errors::Result<std::vector<Row>> Fetch(MYSQL_STMT* stmt,
                                         const std::shared_ptr<const std::vector<Column>>& cols) {
    if (StmtStoreResult(c_.mysql.get(), stmt)) return StmtFail(stmt);
    // Every column is fetched as text (the driver converts numbers and dates); short values
    // land in a scratch buffer, longer ones are fetched again at their full length.
    constexpr unsigned long kScratch = 64;
    const size_t n = cols ? cols->size() : 0;
    std::vector<char> scratch(n * kScratch);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n), errs(n);
    for (size_t i = 0; i < n; ++i) {
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = scratch.data() + i * kScratch;
      binds[i].buffer_length = kScratch;
      binds[i].length = &lens[i];
      binds[i].is_null = &nulls[i];
      binds[i].error = &errs[i];
    }
    if (n > 0 && mysql_stmt_bind_result(stmt, binds.data())) return StmtFail(stmt);
    std::vector<Row> rows;
    rows.reserve(mysql_stmt_num_rows(stmt));
    for (;;) {
      const int r = mysql_stmt_fetch(stmt);
      if (r == MYSQL_NO_DATA) break;
      if (r == 1) return StmtFail(stmt);
      std::vector<std::optional<std::string>> cells(n);
      for (size_t i = 0; i < n; ++i) {
        if (nulls[i]) continue;
        if (lens[i] <= kScratch) {
          cells[i].emplace(scratch.data() + i * kScratch, lens[i]);
          continue;
        }
        std::string full(lens[i], '\0');
        unsigned long got = 0;
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = full.data();
        b.buffer_length = full.size();
        b.length = &got;
        if (mysql_stmt_fetch_column(stmt, &b, static_cast<unsigned>(i), 0)) return StmtFail(stmt);
        full.resize(std::min<unsigned long>(got, full.size()));
        cells[i] = std::move(full);
      }
      rows.emplace_back(cols, std::move(cells));
    }
    mysql_stmt_free_result(stmt);
    return rows;
  }

  Conn& c_;
  std::string_view sql_;
  bool reached_ = false;
};

bool IsWordChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_';
}

bool IEqualsWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

struct DB::Impl {
  Options opts;
  mutable std::mutex mu;
  // Callers waiting for a connection, first come first served. Events rather than a condition
  // variable: a waiting fiber must park, not block the thread that other fibers run on.
  std::deque<fiber::Event*> waiters;
  std::vector<std::unique_ptr<Conn>> idle;  // the back is the most recently used
  int open = 0;
  int max_open = 0;
  int max_idle = 0;
  std::chrono::nanoseconds lifetime{0};
  int max_open_seen = 0;
  uint64_t wait_count = 0;
  uint64_t closed_broken = 0;
  Clock::duration wait_duration{0};
  uint64_t retries = 0;
  uint64_t deadlock_retries = 0;

  // Wakes the longest waiting caller.
  void WakeOneLocked() {
    if (waiters.empty()) return;
    fiber::Event* w = waiters.front();
    waiters.pop_front();
    w->Set();
  }
  void WakeAllLocked() {
    while (!waiters.empty()) WakeOneLocked();
  }

  bool Expired(const Conn& c) const {
    return lifetime.count() > 0 && Clock::now() - c.created >= lifetime;
  }

  // Takes an idle connection, opens a new one, or waits for one to come back.
  errors::Result<std::unique_ptr<Conn>> Acquire() {
    std::unique_lock lk(mu);
    for (;;) {
      while (!idle.empty()) {
        std::unique_ptr<Conn> c = std::move(idle.back());
        idle.pop_back();
        const bool expired = Expired(*c);
        lk.unlock();
        const bool dead = !expired && LooksDead(c->mysql.get());
        if (!expired && !dead) return c;
        c.reset();  // closing talks to the server: outside the lock
        lk.lock();
        --open;
        if (dead) ++closed_broken;
        WakeOneLocked();
      }
      if (max_open <= 0 || open < max_open) {
        ++open;
        max_open_seen = std::max(max_open_seen, open);
        lk.unlock();
        // Connecting waits for the network and the server's handshake.
        auto c = fiber::RunFlat(fiber::Kind::kConnect, [this] { return Connect(opts); });
        if (!c) {
          lk.lock();
          --open;
          WakeOneLocked();
        }
        return c;
      }
      ++wait_count;
      fiber::Event ready;
      waiters.push_back(&ready);
      lk.unlock();
      const auto waited_from = Clock::now();
      ready.Wait();
      lk.lock();
      wait_duration += Clock::now() - waited_from;
    }
  }

  void Release(std::unique_ptr<Conn> c) {
    std::unique_ptr<Conn> to_close;
    std::vector<std::unique_ptr<Conn>> extra;
    {
      std::lock_guard lk(mu);
      // A caller waiting for a connection gets this one, whatever the idle limit: closing it
      // would only make that caller open a new one.
      const bool wanted = !waiters.empty();
      const bool keep = !c->broken && !Expired(*c) &&
                        (wanted || static_cast<int>(idle.size()) < max_idle) &&
                        (max_open <= 0 || open <= max_open);
      if (keep) {
        idle.push_back(std::move(c));
      } else {
        --open;
        if (c->broken) ++closed_broken;
        to_close = std::move(c);
      }
      // Connections handed on beyond the idle limit go once nobody waits any more.
      if (!wanted) extra = TrimIdleLocked();
      WakeOneLocked();
    }
  }

  // Drops idle connections beyond the idle limit; called with the lock held, closes outside.
  std::vector<std::unique_ptr<Conn>> TrimIdleLocked() {
    std::vector<std::unique_ptr<Conn>> extra;
    while (static_cast<int>(idle.size()) > std::max(max_idle, 0)) {
      extra.push_back(std::move(idle.front()));
      idle.erase(idle.begin());
      --open;
    }
    WakeAllLocked();
    return extra;
  }

  // Runs one statement, again where that is safe: once after a cached statement went stale;
  // on a fresh connection after a lost or refused one (or a node not ready), pausing between
  // tries, while the retry budget lasts; and up to deadlock_retries times after a write
  // conflict rolled the statement back. reads_only: the statement changes nothing.
  errors::Result<Outcome> Do(std::string_view sql, const Args& args, bool reads_only) {
    const auto t0 = Clock::now();
    const auto deadline = t0 + opts.retry_budget;
    auto pause = opts.retry_backoff;
    int conflicts = 0;
    bool reprepared = false;
    for (;;) {
      auto c = Acquire();
      std::optional<errors::Error> failed;
      bool reached = false;
      if (!c) {
        failed = c.error();
      } else {
        Retry retry = Retry::No;
        Runner runner(**c, sql);
        auto r = runner.Run(args, &retry);
        Release(std::move(*c));
        if (r) return r;
        if (retry == Retry::Safe && !reprepared) {
          reprepared = true;
          continue;
        }
        failed = r.error();
        reached = runner.Reached();
      }
      const RetryCause cause = RetryCauseOf(ErrorNumber(*failed), reads_only, reached);
      if (cause == RetryCause::Connection && Clock::now() + pause < deadline) {
        Pause(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(400));
        std::lock_guard lk(mu);
        ++retries;
        continue;
      }
      if (cause == RetryCause::Conflict && conflicts < opts.deadlock_retries) {
        ++conflicts;
        // A short, growing pause lets the write that won finish replicating.
        Pause(std::chrono::milliseconds(2 * conflicts));
        std::lock_guard lk(mu);
        ++deadlock_retries;
        continue;
      }
      Report(*failed, Clock::now() - t0, sql);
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
  impl->max_open = options.max_open;
  impl->max_idle = options.max_idle;
  if (impl->max_open > 0 && impl->max_idle > impl->max_open) impl->max_idle = impl->max_open;
  impl->lifetime = options.conn_max_lifetime;
  impl->opts = std::move(options);
  const auto t0 = Clock::now();
  auto c = impl->Acquire();
  if (!c) {
    Report(errors::Wrap("failed to open database", c.error()), Clock::now() - t0, "");
    return errors::Fail(c.error());
  }
  impl->Release(std::move(*c));
  return std::shared_ptr<DB>(new DB(std::move(impl)));
}

namespace {

// The prefix that makes one statement wait for the cluster's earlier writes (bit 1 of
// wsrep_sync_wait: reads). Outside a cluster the variable exists and does nothing.
constexpr std::string_view kSyncedPrefix = "SET STATEMENT wsrep_sync_wait=1 FOR ";

errors::Result<Row> FirstRow(errors::Result<Outcome> r, Clock::time_point t0,
                             std::string_view sql) {
  if (!r) return errors::Fail(r.error());
  if (r->rows.empty()) {
    Report(ErrRecordNotFound, Clock::now() - t0, sql);
    return errors::Fail(ErrRecordNotFound);
  }
  return std::move(r->rows.front());
}

std::string Synced(std::string_view sql) {
  std::string out;
  out.reserve(kSyncedPrefix.size() + sql.size());
  out.append(kSyncedPrefix);
  out.append(sql);
  return out;
}

}  // namespace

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
  const std::string synced = Synced(sql);
  auto r = impl_->Do(synced, args, ReadsOnly(sql));
  if (!r) return errors::Fail(r.error());
  return std::move(r->rows);
}

errors::Result<Row> DB::FirstSynced(std::string_view sql, const Args& args) {
  const auto t0 = Clock::now();
  const std::string synced = Synced(sql);
  return FirstRow(impl_->Do(synced, args, ReadsOnly(sql)), t0, synced);
}

errors::Status DB::Ping() {
  auto c = impl_->Acquire();
  if (!c) return errors::Fail(c.error());
  Retry retry = Retry::No;
  auto r = Runner(**c, "SELECT 1").Run({}, &retry);
  impl_->Release(std::move(*c));
  if (!r) return errors::Fail(r.error());
  return errors::Ok();
}

void DB::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Conn>> extra;
  std::lock_guard lk(impl_->mu);
  impl_->max_open = n;
  if (n > 0 && impl_->max_idle > n) impl_->max_idle = n;
  extra = impl_->TrimIdleLocked();
}

void DB::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> extra;
  std::lock_guard lk(impl_->mu);
  impl_->max_idle = n;
  if (impl_->max_open > 0 && n > impl_->max_open) impl_->max_idle = impl_->max_open;
  extra = impl_->TrimIdleLocked();
}

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->lifetime = d;
}

PoolStats DB::Stats() const {
  std::lock_guard lk(impl_->mu);
  PoolStats s;
  s.open = impl_->open;
  s.idle = static_cast<int>(impl_->idle.size());
  s.in_use = s.open - s.idle;
  s.max_open_seen = impl_->max_open_seen;
  s.wait_count = impl_->wait_count;
  s.closed_broken = impl_->closed_broken;
  s.wait_duration = std::chrono::duration_cast<std::chrono::nanoseconds>(impl_->wait_duration);
  s.retries = impl_->retries;
  s.deadlock_retries = impl_->deadlock_retries;
  return s;
}

RetryCause RetryCauseOf(unsigned number, bool reads_only, bool reached_server) {
  switch (number) {
    case ER_UNKNOWN_COM_ERROR:  // 1047: a cluster node not ready refuses before running anything
      return RetryCause::Connection;
    case CR_CONNECTION_ERROR:   // 2002
    case CR_CONN_HOST_ERROR:    // 2003
    case CR_SERVER_GONE_ERROR:  // 2006
    case CR_SERVER_LOST:        // 2013
    case ER_SERVER_SHUTDOWN:    // 1053: the node is stopping
      // A write whose answer was lost may have committed: only the caller can tell.
      return (reads_only || !reached_server) ? RetryCause::Connection : RetryCause::None;
    case ER_LOCK_DEADLOCK:  // 1213: the whole autocommit statement was rolled back
      return RetryCause::Conflict;
    default:
      return RetryCause::None;
  }
}

bool ReadsOnly(std::string_view sql) {
  size_t i = 0;
  for (;;) {
    while (i < sql.size() &&
           (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r' || sql[i] == '(')) {
      ++i;
    }
    if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
      continue;
    }
    if (sql.substr(i, 3) == "-- " || sql.substr(i, 1) == "#") {
      const size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) return false;
      i = end + 1;
      continue;
    }
    break;
  }
  size_t j = i;
  while (j < sql.size() && IsWordChar(sql[j])) ++j;
  const std::string_view word = sql.substr(i, j - i);
  for (std::string_view w : {"SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN", "WITH"}) {
    if (IEqualsWord(word, w)) return true;
  }
  return false;
}

unsigned ErrorNumber(const errors::Error& err) {
  errors::Error root = err;
  while (auto cause = root.Cause()) root = *cause;
  if (auto code = root.Code()) return *code;
  unsigned n = 0;
  if (std::sscanf(root.Text().c_str(), "Error %u (", &n) != 1) return 0;
  return n;
}

}  // namespace sql
