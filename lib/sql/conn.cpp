// Opening a connection and talking to the server over it, blocking or, in a fiber, parked on
// the fiber's loop.
#include "lib/sql/conn.hpp"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <cstdio>

#include "lib/fiber/fiber.hpp"
#include "lib/text/ascii.hpp"

namespace sql::internal {

errors::Error DriverError(unsigned number, const char* state, const char* message) {
  char head[48];
  std::snprintf(head, sizeof head, "Error %u (%s): ", number, state ? state : "HY000");
  return errors::Error::Coded(number, head + std::string(message ? message : ""));
}

// Errors after which the connection cannot be trusted any more: every client-side error
// (lost connection, out of sync, ...) and the server's "connection killed" family.
bool IsConnectionError(unsigned number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || number == ER_CONNECTION_KILLED ||
         number == ER_SERVER_SHUTDOWN || number == 4031 /* ER_CLIENT_INTERACTION_TIMEOUT */;
}

// The server closes an idle connection (KILL, wait_timeout, restart) by sending an error
// packet or EOF; nothing else can arrive unasked, so readable means dead.
bool LooksDead(MYSQL* m) {
  const int fd = static_cast<int>(mysql_get_socket(m));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

namespace {

// Asks a fresh connection's server what it is. Only MariaDB is asked about wsrep_on: MySQL
// has no such variable and would answer the question with an error.
errors::Result<ServerTraits> LearnServer(MYSQL* m) {
  ServerTraits t;
  const char* version = mysql_get_server_info(m);
  t.mariadb = version != nullptr && IsMariaDBVersion(version);
  if (!t.mariadb) return t;
  constexpr std::string_view kAsk = "SELECT @@wsrep_on";
  if (mysql_real_query(m, kAsk.data(), kAsk.size()) != 0)
    return errors::Fail(DriverError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
  std::unique_ptr<MYSQL_RES, ResultCloser> res(mysql_store_result(m));
  if (!res) return errors::Fail(DriverError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
  if (MYSQL_ROW row = mysql_fetch_row(res.get()); row != nullptr && row[0] != nullptr)
    t.wsrep = std::string_view(row[0]) == "1" || text::EqualsIgnoreCase(row[0], "ON");
  return t;
}

}  // namespace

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
  auto server = LearnServer(c->mysql.get());
  if (!server) return errors::Fail(server.error());
  c->server = *server;
  return c;
}

namespace {

// The watch of c's socket on loop: made on first use there, made afresh when the connection
// comes from another loop (its registration there goes first) or that loop is gone.
fiber::Watch& WatchOn(Conn& c, fiber::Loop& loop) {
  if (c.loop != &loop || !c.watch || !c.watch->Valid()) {
    c.watch.reset();
    c.watch = loop.WatchFd(static_cast<int>(mysql_get_socket(c.mysql.get())));
    c.loop = &loop;
  }
  return *c.watch;
}

// One driver call that talks to the server. In a fiber it goes through the driver's
// non-blocking form and parks the fiber while the socket is not ready, so that the fiber's
// thread serves others meanwhile; elsewhere it is the ordinary blocking call.
template <class Start, class Cont, class Sync>
int Talk(Conn& c, Start start, Cont cont, Sync sync) {
  fiber::Loop* loop = fiber::CurrentLoop();
  if (!loop) return sync();
  MYSQL* m = c.mysql.get();
  int ret = 0;
  int status = start(&ret);
  while (status != 0) {
    int events = 0;
    if (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) events |= fiber::kRead;
    if (status & MYSQL_WAIT_WRITE) events |= fiber::kWrite;
    const int timeout =
        (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(m)) : -1;
    const int got = WatchOn(c, *loop).Wait(events, timeout);
    int ready = 0;
    if (got & fiber::kRead) ready |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT);
    if (got & fiber::kWrite) ready |= MYSQL_WAIT_WRITE;
    if (got & fiber::kTimeout) ready |= MYSQL_WAIT_TIMEOUT;
    status = cont(&ret, ready);
  }
  return ret;
}

}  // namespace

int StmtPrepare(Conn& c, MYSQL_STMT* s, std::string_view sql) {
  return Talk(
      c, [&](int* r) { return mysql_stmt_prepare_start(r, s, sql.data(), sql.size()); },
      [&](int* r, int ready) { return mysql_stmt_prepare_cont(r, s, ready); },
      [&] { return mysql_stmt_prepare(s, sql.data(), sql.size()); });
}
int StmtExecute(Conn& c, MYSQL_STMT* s) {
  return Talk(
      c, [&](int* r) { return mysql_stmt_execute_start(r, s); },
      [&](int* r, int ready) { return mysql_stmt_execute_cont(r, s, ready); },
      [&] { return mysql_stmt_execute(s); });
}
int StmtStoreResult(Conn& c, MYSQL_STMT* s) {
  return Talk(
      c, [&](int* r) { return mysql_stmt_store_result_start(r, s); },
      [&](int* r, int ready) { return mysql_stmt_store_result_cont(r, s, ready); },
      [&] { return mysql_stmt_store_result(s); });
}
int StmtNextResult(Conn& c, MYSQL_STMT* s) {
  return Talk(
      c, [&](int* r) { return mysql_stmt_next_result_start(r, s); },
      [&](int* r, int ready) { return mysql_stmt_next_result_cont(r, s, ready); },
      [&] { return mysql_stmt_next_result(s); });
}

int RealQuery(Conn& c, std::string_view sql) {
  MYSQL* m = c.mysql.get();
  return Talk(
      c, [&](int* r) { return mysql_real_query_start(r, m, sql.data(), sql.size()); },
      [&](int* r, int ready) { return mysql_real_query_cont(r, m, ready); },
      [&] { return mysql_real_query(m, sql.data(), sql.size()); });
}

}  // namespace sql::internal
