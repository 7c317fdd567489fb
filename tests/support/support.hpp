#pragma once
// Helpers for integration tests: the run's private MariaDB (started by the CTest fixture),
// a fresh database per suite, the server binary as a child process, and a plain HTTP client.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/sql/sql.hpp"

namespace support {

using namespace std::chrono_literals;

// Paths fixed at configure time.
std::filesystem::path RepoRoot();
std::filesystem::path BuildDir();
std::filesystem::path ServerBinary();  // build/brevalo, or $BREVALO_TEST_SERVER when set
// A working directory for servers under test: the repository's assets, app/ and db/ linked in, but
// not its .env, which scripts/run writes at the repository root for the development server.
std::filesystem::path ServerWorkdir();
// An empty directory <build>/test-output/<name>-<pid>-<n>, new on every call, for one test's or
// helper's files. Nothing removes it unless the caller does, so a failed run can be looked at.
std::filesystem::path FreshDir(std::string_view name);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// A socket connected to 127.0.0.1:port (the caller closes it), or -1 when nothing accepts.
int ConnectLoopback(int port);
// The same from a given local address ("127.0.0.2": any of 127.0.0.0/8 is this machine's own),
// so that one test can be several clients; "" lets the system choose.
int ConnectLoopbackFrom(const std::string& source, int port);
// Sends raw bytes from source (as ConnectLoopbackFrom) and reads until the server closes the
// connection or nothing comes for `timeout`; "" when nothing accepted the connection.
std::string RawExchange(const std::string& source, int port, const std::string& request,
                        std::chrono::milliseconds timeout = 10s);
// Sends bytes as they are to 127.0.0.1:port and returns what comes back until the server
// closes the connection (10 s at most); "" when nothing accepts.
std::string RawExchange(int port, std::string_view bytes);

// The run's MariaDB, as the fixture wrote it to <build>/test-mariadb/env.
struct MariaDb {
  int port = 0;
  std::string socket;
  std::string admin;     // administrator over the socket
  std::string user;      // TCP account on 127.0.0.1 with all privileges
  std::string password;  // of user
};
errors::Result<MariaDb> Fixture();

// A fresh database with a unique name, schema loaded (and seed unless asked not to), dropped
// when the object goes away.
class TestDb {
 public:
  static errors::Result<std::unique_ptr<TestDb>> Create(bool seed = true);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  const std::string& Name() const { return name_; }
  const MariaDb& Server() const { return server_; }
  // Administrator connection to this database, for fixtures and checks.
  sql::DB& Sql() { return *db_; }
  std::shared_ptr<sql::DB> SqlPtr() { return db_; }
  // DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME for a server that uses this database.
  std::map<std::string, std::string> ServerEnv() const;
  // Options for a new pool of the TCP account on this database.
  sql::Options TcpOptions() const;

 private:
  TestDb() = default;
  // Runs a file of SQL statements in this database through the mariadb client.
  errors::Status LoadFile(const std::filesystem::path& file);

  MariaDb server_;
  std::string name_;
  std::shared_ptr<sql::DB> db_;
};

// The server binary (or any program) as a child process with captured output.
class ServerProcess {
 public:
  struct Options {
    std::filesystem::path binary = ServerBinary();
    std::vector<std::string> args;
    std::filesystem::path workdir = ServerWorkdir();
    // The whole environment apart from PATH, HOME and TZ (passed on when set): nothing else of
    // the test's environment leaks into the child.
    std::map<std::string, std::string> env;
    // 0: a free port is chosen and passed as SERVER_PORT (unless env sets SERVER_PORT);
    // negative: SERVER_PORT stays unset.
    int port = 0;
    // Wait until the port accepts connections; off for runs that end at once (-version).
    bool wait_ready = true;
    std::chrono::milliseconds ready_timeout = 15s;
  };

  static errors::Result<std::unique_ptr<ServerProcess>> Start(Options options);
  ~ServerProcess();  // kills a child that is still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int Port() const { return port_; }
  std::string BaseURL() const;  // "http://127.0.0.1:<port>"
  bool Running();

  // Sends the signal and waits for the end: the exit status, or 128 + the signal that ended it.
  errors::Result<int> Stop(int signal_number = 15 /* SIGTERM */,
                           std::chrono::milliseconds timeout = 15s);
  // Waits for the child to end on its own.
  errors::Result<int> Wait(std::chrono::milliseconds timeout = 15s);
  void Kill();

  std::string Stdout() const;
  std::string Stderr() const;
  // Polls until the server's port accepts a connection (true), the process ends or timeout
  // passes (false).
  bool WaitForPort(std::chrono::milliseconds timeout = 15s);
  // Polls the captured output until it contains needle.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout = 5s) const;
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout = 5s) const;

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int port_ = 0;
  std::filesystem::path out_dir_;
};

// A plain HTTP client: no redirects followed, no cookie engine, every header kept.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout = 15s;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats kept
  std::string body;

  // First value of a header (name without regard to case), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> Headers(std::string_view name) const;
};

// One Set-Cookie header of a response, split up.
struct Cookie {
  std::string name, value;
  std::string line;                          // the header value as sent
  std::map<std::string, std::string> attrs;  // lower-case attribute names
};
std::vector<Cookie> SetCookies(const Response& response);  // in header order
const Cookie* FindCookie(const std::vector<Cookie>& cookies, std::string_view name);
// The value the response sets for a cookie, or "" when it sets none.
std::string CookieOf(const Response& response, std::string_view name);

class Http {
 public:
  static errors::Result<Response> Do(const Request& request);
  static errors::Result<Response> Get(
      const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {});
  static errors::Result<Response> Post(
      const std::string& url, std::string body, std::string content_type = "application/json",
      std::vector<std::pair<std::string, std::string>> headers = {});
};

}  // namespace support
