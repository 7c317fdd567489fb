#pragma once
// A small MySQL/MariaDB data layer over MariaDB Connector/C: a connection pool, prepared
// statements cached per connection, and rows read by column name. Every value travels as a
// bound parameter; no caller text is ever spliced into SQL.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/errors/errors.hpp"

namespace sql {

using Time = std::chrono::system_clock::time_point;

// The error of First when the query yields no row (text "record not found").
extern const errors::Error ErrRecordNotFound;

// One bound parameter. Default-constructed (or from nullptr / an empty optional) it is NULL.
class Value {
 public:
  using Storage = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, Time>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T>) Value(T v) : v_(static_cast<int64_t>(v)) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Time v) : v_(v) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  const Storage& Get() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Storage v_;
};

using Args = std::vector<Value>;

// How a column's bytes are to be read; derived from the server's field type.
enum class Kind { kText, kInt, kUint, kDouble, kBit, kDateTime, kDate, kOther };

struct Column {
  std::string name;
  Kind kind = Kind::kText;
  bool repeated = false;  // an earlier column has the same name (set by MarkRepeatedNames)
};

// Sets `repeated` on every column whose name, in any letter case, an earlier one has.
void MarkRepeatedNames(std::vector<Column>& columns);

// A DATETIME, TIMESTAMP or DATE as the driver hands it over, with the column's count of
// fraction digits: its text form and its time are made only when a reader asks.
struct FetchedTime {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint8_t decimals = 0;  // fraction digits of the text form, 0-6
  bool date_only = false;
  uint32_t microsecond = 0;
};

// One value of a row: NULL, its text (BIT: raw bytes), an integer, or a date and time.
using Cell = std::variant<std::monostate, std::string, int64_t, uint64_t, FetchedTime>;
static_assert(sizeof(Cell) <= sizeof(std::optional<std::string>),
              "a cell costs what a text cell did");

// One result row. Every reader answers as if the column had arrived as its text form (BIT as
// raw bytes), whatever form the driver handed it over in; the getters convert and tolerate
// NULL and absent columns, returning the zero value. Column names
// match without regard to letter case, as MySQL's do.
class Row {
 public:
  Row() = default;
  // `columns` as MarkRepeatedNames leaves them (a statement's are): a lookup trusts the marks
  // to let the first column of a repeated name win.
  Row(std::shared_ptr<const std::vector<Column>> columns,
      std::vector<std::optional<std::string>> cells);
  // A row of cells as a statement fetched them.
  static Row Fetched(std::shared_ptr<const std::vector<Column>> columns, std::vector<Cell> cells);

  bool Has(std::string_view name) const;
  bool IsNull(std::string_view name) const;  // true for an absent column too
  std::string Text(std::string_view name) const;
  std::optional<std::string> OptText(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  uint64_t Uint(std::string_view name) const;
  double Double(std::string_view name) const;
  // TINYINT(1), BIT(1) or any number: non-zero is true.
  bool Bool(std::string_view name) const;
  // DATETIME / TIMESTAMP / DATE, with or without fraction, read as local time. NULL and
  // the zero date give nothing.
  std::optional<Time> OptTime(std::string_view name) const;
  Time TimeOr(std::string_view name, Time fallback = {}) const;

  const std::vector<Column>& Columns() const;
  size_t Size() const { return cells_.size(); }

 private:
  const Cell* Find(std::string_view name, Kind* kind) const;

  std::shared_ptr<const std::vector<Column>> columns_;
  std::vector<Cell> cells_;
  // Where the next lookup looks first. A Row is read by one thread at a time.
  mutable size_t next_ = 0;
};

struct ExecResult {
  uint64_t affected_rows = 0;
  uint64_t last_insert_id = 0;
};

struct Options {
  std::string host = "localhost";
  unsigned port = 3306;
  std::string unix_socket;  // when set, connect over this socket instead of TCP
  std::string user;
  std::string password;
  std::string database;
  std::string charset = "utf8mb4";
  int max_open = 0;  // 0: unlimited
  int max_idle = 2;  // <= 0: no idle connection is kept
  // How long an idle connection beyond max_idle stays before it is closed (see the pool).
  std::chrono::milliseconds idle_grace{1000};
  std::chrono::nanoseconds conn_max_lifetime{0};  // <= 0: connections live forever
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds read_timeout{0};   // 0: the driver's default
  std::chrono::seconds write_timeout{0};  // 0: the driver's default
  // A statement that meets a lost or refused connection, or a cluster node not ready, is tried
  // again on a fresh connection within this time when repeating it is safe (it only reads, or
  // it never reached the server); 0 turns that off. Pauses start at retry_backoff and double.
  // Once a statement has spent the whole budget, later ones are tried once each until one
  // succeeds again: a database that is down costs a request one budget, not one per statement.
  std::chrono::milliseconds retry_budget{5000};
  std::chrono::milliseconds retry_backoff{50};
  // How many times an autocommit statement rolled back by a write conflict (1213, what a
  // Galera cluster reports when another node's write won certification) is run again.
  int deadlock_retries = 3;
};

// Go-style DSN: "user:pass@tcp(host:port)/name?charset=utf8mb4&parseTime=True&loc=Local".
// The password is everything between the first ':' and the last '@' before "tcp(" (or
// "unix("), taken as it is (no unescaping). Known parameters: charset, timeout,
// readTimeout, writeTimeout (durations such as 5s or 500ms); others are accepted and ignored.
errors::Result<Options> ParseDSN(std::string_view dsn);

// Local broken-down time of a DATETIME, in the server process's time zone.
struct LocalDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int microsecond = 0;
};
LocalDateTime ToLocal(Time t);
Time FromLocal(const LocalDateTime& lt);
// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" → local time; the zero date and malformed text give nothing.
std::optional<Time> ParseDateTime(std::string_view s);
// The same for fields already apart: the zero date and fields out of range give nothing.
std::optional<Time> CheckedFromLocal(const LocalDateTime& lt);
// "YYYY-MM-DD HH:MM:SS.ffffff" in local time.
std::string FormatDateTime(Time t);

struct PoolStats {
  int open = 0;
  int idle = 0;
  int in_use = 0;
  int max_open_seen = 0;  // highest number of connections open at the same time
  uint64_t wait_count = 0;
  uint64_t closed_broken = 0;
  std::chrono::nanoseconds wait_duration{0};  // total time callers waited for a connection
  uint64_t retries = 0;           // statements run again after a lost connection or node
  uint64_t deadlock_retries = 0;  // statements run again after a write conflict
};

// What a connection learns about its server at connect, for the statements whose syntax only
// one kind of server takes.
struct ServerTraits {
  bool mariadb = false;  // its version names MariaDB
  bool wsrep = false;    // MariaDB with wsrep_on: a node of a Galera cluster
};
// Whether a server's version text (as the handshake gives it) is MariaDB's:
// "10.11.6-MariaDB-0+deb12u1", "5.5.5-10.4.32-MariaDB-log"; MySQL's ("8.0.36") is not.
bool IsMariaDBVersion(std::string_view version);
// The text a read that must see the cluster's earlier writes runs on a connection to `server`:
// "SET STATEMENT wsrep_sync_wait=1 FOR <sql>" (MariaDB's syntax) on a wsrep node, else sql
// itself, which every other server (MySQL, MariaDB outside a cluster) reads the same.
std::string SyncedStatement(std::string_view sql, ServerTraits server);

// Why a failed statement may be run again (see Options). kReplace: it met a connection that
// had died while idle in the pool, and runs again at once on a fresh one (once per statement).
enum class RetryCause { kNone, kConnection, kConflict, kReplace };
// What a failure with server or client error `number` allows: `reads_only` for a statement
// that changes nothing, `reached_server` when it may have run there, `pooled` when it ran on
// a connection taken idle from the pool (not yet replaced for this statement).
RetryCause RetryCauseOf(unsigned number, bool reads_only, bool reached_server, bool pooled = false);
// True for a statement that only reads: SELECT, SHOW, DESCRIBE, EXPLAIN or a WITH query
// without a locking clause, after leading blanks, comments and parentheses.
bool ReadsOnly(std::string_view sql);

class DB;

// A run of statements on one connection of the pool, for work that must share a connection:
// a transaction, or a named lock (GET_LOCK) held across statements. No statement in it is run
// again after a failure (a session's state would not survive a fresh connection); the caller
// decides, and a write conflict (1213) reported by Commit means the whole transaction lost.
// Destroyed with a transaction open it rolls back; a connection whose state is unknown
// (a failed rollback, a lost connection) is closed rather than pooled.
class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  ~Session();

  errors::Result<std::vector<Row>> Query(std::string_view sql, const Args& args = {});
  // The first row of the result; no row: ErrRecordNotFound.
  errors::Result<Row> First(std::string_view sql, const Args& args = {});
  errors::Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  // START TRANSACTION / COMMIT / ROLLBACK. Commit and Rollback end the transaction whatever
  // their outcome.
  errors::Status Begin();
  errors::Status Commit();
  errors::Status Rollback();
  bool InTransaction() const { return in_tx_; }

  struct State;

 private:
  friend class DB;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  bool in_tx_ = false;
};

// A thread-safe pool of connections. Connections open on demand up to max_open; callers wait
// when all are busy. Idle connections are kept per fiber loop (per I/O thread), so that a
// connection's socket stays registered with that thread's reactor; the limits hold for the
// whole pool. An idle connection is not checked before a read: one that the server closed
// while idle is found broken when used, dropped, and the read runs again at once on a fresh
// connection. Before a write, which cannot always be repeated safely, the idle connection is
// checked first. A connection that broke is dropped and later replaced by a fresh one. A failed
// statement is reported on standard output as one line with the time, the error, the duration and
// the SQL text, never the values.
class DB {
 public:
  // Connects once to check the settings.
  static errors::Result<std::shared_ptr<DB>> Open(Options options);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  errors::Result<std::vector<Row>> Query(std::string_view sql, const Args& args = {});
  // The first row of the result (add ORDER BY / LIMIT 1 in the SQL); no row: ErrRecordNotFound.
  errors::Result<Row> First(std::string_view sql, const Args& args = {});
  errors::Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  // Query and First for a read that must see every write committed before it anywhere in a
  // Galera cluster (the caller's own write on another node included): the read waits until
  // its node has applied them (wsrep_sync_wait). On a server outside a cluster (MySQL, or
  // MariaDB with wsrep off, as each connection learns at connect), the plain read.
  errors::Result<std::vector<Row>> QuerySynced(std::string_view sql, const Args& args = {});
  errors::Result<Row> FirstSynced(std::string_view sql, const Args& args = {});
  // A connection of the pool for statements that must share it (see Session); it counts as
  // in use until the Session goes away.
  errors::Result<Session> OpenSession();
  // OpenSession, then Begin.
  errors::Result<Session> Begin();
  // One round trip on a fresh or idle connection with no retry: is the server there?
  errors::Status Ping();
  // What the first connection (the one Open made) learnt about the server.
  ServerTraits Server() const;

  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  PoolStats Stats() const;

  struct Impl;

 private:
  explicit DB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The server's error number of a failed statement (1062 for a duplicate key), 0 when the error
// did not come from the database. Read from the error's value (errors::Error::Code) of the
// innermost cause; an error written elsewhere as "Error N (...)" text is read from its text.
unsigned ErrorNumber(const errors::Error& err);
// True when err says the database could not be reached or could not take the statement (a
// lost or refused connection, a node not ready or cut off from its cluster): the statement's
// outcome is unknown or it did not run, and the same request may succeed a moment later.
bool Unavailable(const errors::Error& err);

}  // namespace sql
