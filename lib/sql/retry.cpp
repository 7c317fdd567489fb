// Which failed statements may run again, and the pause between tries.
#include "lib/sql/retry.hpp"

#include <errmsg.h>
#include <mysqld_error.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "lib/fiber/fiber.hpp"
#include "lib/sql/conn.hpp"
#include "lib/sql/sql.hpp"
#include "lib/text/ascii.hpp"

namespace sql {

namespace internal {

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

}  // namespace internal

namespace {

bool IsWordChar(char ch) { return text::IsAsciiAlnum(ch) || ch == '_'; }

}  // namespace

RetryCause RetryCauseOf(unsigned number, bool reads_only, bool reached_server, bool pooled) {
  // The server may have closed an idle connection at any time (KILL, wait_timeout, a restart)
  // without anyone noticing; one fresh connection is tried at once, without a pause.
  if (pooled && internal::IsConnectionError(number) && (reads_only || !reached_server))
    return RetryCause::kReplace;
  switch (number) {
    case ER_UNKNOWN_COM_ERROR:  // 1047: a cluster node not ready refuses before running anything
    // 1180: a node that lost the primary component at commit rolled the statement back.
    case ER_ERROR_DURING_COMMIT:
      return RetryCause::kConnection;
    case CR_CONNECTION_ERROR:   // 2002
    case CR_CONN_HOST_ERROR:    // 2003
    case CR_SERVER_GONE_ERROR:  // 2006
    case CR_SERVER_LOST:        // 2013
    case ER_SERVER_SHUTDOWN:    // 1053: the node is stopping
      // A write whose answer was lost may have committed: only the caller can tell.
      return (reads_only || !reached_server) ? RetryCause::kConnection : RetryCause::kNone;
    case ER_LOCK_DEADLOCK:  // 1213: the whole autocommit statement was rolled back
      return RetryCause::kConflict;
    default:
      return RetryCause::kNone;
  }
}

bool Unavailable(const errors::Error& err) {
  const unsigned number = ErrorNumber(err);
  return internal::IsConnectionError(number) || number == ER_UNKNOWN_COM_ERROR ||
         number == ER_ERROR_DURING_COMMIT;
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
    if (text::EqualsIgnoreCase(word, w)) return true;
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
