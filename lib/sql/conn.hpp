#pragma once
// One connection to the server (the driver's handle and its cached prepared statements), how it
// is opened, and the driver calls that talk to the server over it. Internal to lib/sql.
#include <mysql.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/sql/sql.hpp"

namespace sql::internal {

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
  // Where Fetch has the driver put each row's values: made at the first fetch, kept with the
  // statement so that a statement run again allocates none of it.
  struct ResultBuffers {
    std::vector<char> scratch;
    std::vector<MYSQL_BIND> binds;
    std::vector<unsigned long> lens;
    std::vector<my_bool> nulls, errs;
    std::vector<int64_t> ints;
    std::vector<MYSQL_TIME> times;
  } result;
  // The form each column is fetched in, from the driver's field (which it decodes rows by):
  // integers and times in their binary form, everything else as text.
  struct FetchAs {
    enum Form : uint8_t { kText, kInt, kUint, kDateTime, kDate } form = kText;
    uint8_t decimals = 0;  // fraction digits of a DATETIME's text form
    bool operator==(const FetchAs&) const = default;
  };
  std::vector<FetchAs> fetch;
};

struct Conn {
  // Declared first so that it is destroyed last: statements must close before their handle.
  std::unique_ptr<MYSQL, MysqlCloser> mysql;
  // Found by the statement's text as the caller passes it, without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> stmts;
  // The loop whose reactor keeps the socket registered between statements (see Talk), and its
  // watch, which must go before the socket closes: declared after the handle.
  fiber::Loop* loop = nullptr;
  std::unique_ptr<fiber::Watch> watch;
  Clock::time_point created;
  Clock::time_point idle_since;  // when it last went back to the pool's idle connections
  ServerTraits server;           // learnt at connect
  bool broken = false;
  bool pooled = false;  // it has been idle in the pool, where the server may have closed it
};

// The error of a failed driver call: "Error N (STATE): message", with N as its code.
errors::Error DriverError(unsigned number, const char* state, const char* message);

// Errors after which the connection cannot be trusted any more.
bool IsConnectionError(unsigned number);

// True when the server has closed this idle connection (it is readable).
bool LooksDead(MYSQL* m);

// Opens and sets up one connection; blocks (call it where blocking is allowed).
errors::Result<std::unique_ptr<Conn>> Connect(const Options& o);

// The driver's statement calls. In a fiber they park it while the socket is not ready, on
// the reactor of the fiber's loop, where the socket then stays registered until the connection
// closes or moves to another loop; elsewhere they block. Each returns the driver's result (0 on
// success).
int StmtPrepare(Conn& c, MYSQL_STMT* s, std::string_view sql);
int StmtExecute(Conn& c, MYSQL_STMT* s);
int StmtStoreResult(Conn& c, MYSQL_STMT* s);
int StmtNextResult(Conn& c, MYSQL_STMT* s);
// A statement without parameters or result rows in the text protocol (transaction control,
// which not every server accepts as a prepared statement).
int RealQuery(Conn& c, std::string_view sql);

}  // namespace sql::internal
