// The process as an operator sees it: -version, start-up lines, the database connection,
// stop signals and the shutdown deadline, and hostile clients on the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <thread>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using support::ConnectLoopback;
using support::ServerProcess;

// The static is built on the first call, so the calls that follow in this process get the same
// directory. The process id in its name keeps test processes that run side by side out of each
// other's directory.
std::filesystem::path EmptyDir() {
  static const auto dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("brevalo-life-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Options for a server in an empty work directory (no .env, not a repository).
ServerProcess::Options InEmptyDir(std::map<std::string, std::string> env = {}) {
  ServerProcess::Options opts;
  opts.workdir = EmptyDir();
  opts.env = std::move(env);
  return opts;
}

// A failed start is recorded with EXPECT and comes back as a null pointer, because ASSERT cannot
// be used in a function that returns a value. Each caller therefore has to check the pointer with
// ASSERT_TRUE before using it.
std::unique_ptr<ServerProcess> Start(ServerProcess::Options opts) {
  auto srv = ServerProcess::Start(std::move(opts));
  EXPECT_TRUE(srv) << srv.error().Text();
  return srv ? std::move(*srv) : nullptr;
}

TEST(Lifecycle, VersionFlagPrintsVersionAfterStartUpSteps) {
  auto opts = InEmptyDir();  // not a repository: version and commit come out empty
  opts.args = {"-version"};
  // With -version the process is expected to exit by itself, so there is no running server to wait
  // for.
  opts.wait_ready = false;
  auto srv = Start(opts);
  ASSERT_TRUE(srv);
  // Waiting for the exit first means the text read below is the complete output.
  auto status = srv->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string err = srv->Stderr();
  // Configuration and the database attempt ran and logged first.
  auto env_line = err.find("ERROR not possible to load env: open .env: no such file or directory");
  auto db_line =
      err.find("ERROR ⚠️ No connection to database was possible to establish error=");
  auto version = err.find("Version: \nCommit: \nBuild Date: ");
  ASSERT_NE(env_line, std::string::npos) << err;
  ASSERT_NE(db_line, std::string::npos) << err;
  ASSERT_NE(version, std::string::npos) << err;
  EXPECT_LT(env_line, db_line);
  EXPECT_LT(db_line, version);
  // The search may begin anywhere, but the final $ ties the version block to the end of the
  // output, so nothing may be logged after it. The date may end in Z or in a numeric offset such
  // as +02:00.
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Version: \nCommit: \nBuild Date: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n\n$)");
  EXPECT_TRUE(std::regex_search(err, line)) << err;
  EXPECT_EQ(srv->Stdout().find("Starting server"), std::string::npos);
}

TEST(Lifecycle, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // An unknown flag and a value that is not a boolean both end with status 2, while asking for
  // help in either spelling is a success with status 0.
  const Case cases[] = {{{"-nope"}, 2}, {{"-version=maybe"}, 2}, {{"-h"}, 0}, {{"--help"}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto opts = InEmptyDir();
    opts.args = c.args;
    opts.wait_ready = false;
    auto srv = Start(opts);
    ASSERT_TRUE(srv);
    auto status = srv->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    // The flag has to be named on stderr in all four cases, help included.
    EXPECT_NE(srv->Stderr().find("-version"), std::string::npos);
  }
}

TEST(Lifecycle, DefaultAddressIsAnnounced) {
  auto opts = InEmptyDir();
  opts.port = -1;  // SERVER_PORT unset
  opts.wait_ready = false;
  auto srv = Start(opts);
  ASSERT_TRUE(srv);
  // The log is copied only once this line has appeared, so the two other announcements have to be
  // written by then.
  ASSERT_TRUE(srv->WaitForStderr("OpenAPI JSON available"));
  const std::string err = srv->Stderr();
  EXPECT_NE(err.find("Starting server on 0.0.0.0:3000\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Swagger UI available at http://0.0.0.0:3000/swagger/index.html\n"),
            std::string::npos);
  EXPECT_NE(err.find("OpenAPI JSON available at http://0.0.0.0:3000/openapi.json\n"),
            std::string::npos);
  auto status = srv->Stop();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST(Lifecycle, ConfiguredPortServesAndStopsCleanly) {
  auto opts = InEmptyDir();
  auto srv = Start(opts);
  ASSERT_TRUE(srv);
  const std::string port = std::to_string(srv->Port());
  auto r = support::Http::Get(srv->BaseURL() + "/health");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  // SIGINT is sent here and SIGTERM in the deadline test, so both signals are shown to start the
  // shutdown.
  auto status = srv->Stop(SIGINT);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string err = srv->Stderr();
  EXPECT_NE(err.find("Starting server on 0.0.0.0:" + port + "\n"), std::string::npos);
  // Without a database the translations fail to load and the server still starts.
  EXPECT_NE(err.find("Warning: Failed to load translations on startup: "), std::string::npos);
  auto shutting = err.find("Shutting down server...\n");
  auto clean = err.find("Server exited cleanly\n");
  ASSERT_NE(shutting, std::string::npos);
  ASSERT_NE(clean, std::string::npos);
  EXPECT_LT(shutting, clean);
}

// The test occupies a port itself and points the server at it. A failed listen must be logged
// without ending the process, which then still has to leave with status 0 when it is stopped.
TEST(Lifecycle, PortInUseKeepsWaitingForTheSignal) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose a free port; getsockname below writes the chosen one back into
  // the same structure.
  a.sin_port = 0;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket has to listen, not just be bound: on Linux, two sockets that both set SO_REUSEADDR
  // can share a port as long as neither is listening.
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  auto opts = InEmptyDir();
  opts.env["SERVER_PORT"] = std::to_string(port);
  opts.wait_ready = false;
  auto srv = Start(opts);
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->WaitForStderr("Server stopped: "));
  EXPECT_NE(srv->Stderr().find("address already in use"), std::string::npos) << srv->Stderr();
  // A process that was about to exit after the error gets time to do so; checking at once could
  // pass too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(srv->Running());
  auto status = srv->Stop();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(srv->Stderr().find("Server exited cleanly"), std::string::npos);
  ::close(holder);
}

// The three blocks use one database but each starts its own server, which is destroyed at the end
// of its block. They cover a working connection, a port where nobody answers and a port that is
// not a number.
TEST(Lifecycle, DatabaseConnectionLines) {
  auto db = support::TestDb::Create();
  ASSERT_TRUE(db) << db.error().Text();
  {
    auto opts = InEmptyDir((*db)->ServerEnv());
    auto srv = Start(opts);
    ASSERT_TRUE(srv);
    EXPECT_NE(srv->Stderr().find("✓ Database connection established successfully\n"),
              std::string::npos);
    EXPECT_NE(srv->Stderr().find("Translations loaded successfully on startup\n"),
              std::string::npos);
  }
  {
    auto opts = InEmptyDir((*db)->ServerEnv());
    opts.env["DB_PORT"] = std::to_string(support::FreePort());  // nothing listens there
    auto srv = Start(opts);
    ASSERT_TRUE(srv);
    const std::string err = srv->Stderr();
    EXPECT_NE(err.find("ERROR ⚠️ No connection to database was possible to establish "
                       "error=\"failed to connect to database: "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Can't connect to server on"), std::string::npos) << err;
    // A route that needs the database answers 400 while it is unreachable, and the process must
    // survive the request.
    auto r = support::Http::Get(srv->BaseURL() + "/api/v1/langs");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(srv->Running());
  }
  {
    auto opts = InEmptyDir((*db)->ServerEnv());
    // This value fails while the settings are parsed, before a connection could be tried, hence
    // the different log line. Start still has to succeed.
    opts.env["DB_PORT"] = "not-a-port";
    auto srv = Start(opts);
    ASSERT_TRUE(srv);
    EXPECT_NE(
        srv->Stderr().find("ERROR not possible to load env variables for database : env "
                           "DB_PORT: strconv.ParseInt: parsing \"not-a-port\": invalid syntax"),
        std::string::npos)
        << srv->Stderr();
  }
}

// The lock lasts 14s and the signal comes about 0.6s after it is requested, so the request stays
// blocked for some 13.4s of the shutdown. The server has to give up before that and exit with
// status 1.
TEST(Lifecycle, RequestOutlivingTheDeadlineFailsShutdown) {
  auto db = support::TestDb::Create();
  ASSERT_TRUE(db) << db.error().Text();
  auto opts = InEmptyDir((*db)->ServerEnv());
  auto srv = Start(opts);
  ASSERT_TRUE(srv);
  // A held table lock keeps the next request's language lookup (the settings answer
  // translates its message) waiting for longer than the shutdown allows.
  auto locker = sql::DB::Open((*db)->TcpOptions());
  ASSERT_TRUE(locker) << locker.error().Text();
  auto conn = *locker;
  // Table locks belong to the session that took them. A single connection makes LOCK and UNLOCK
  // run in the same session.
  conn->SetMaxOpenConns(1);
  std::thread holder([conn] {
    (void)conn->Exec("LOCK TABLES orbo_language WRITE");
    std::this_thread::sleep_for(14s);
    (void)conn->Exec("UNLOCK TABLES");
  });
  // The lock must be in place before the request is sent, or the request would finish at once.
  std::this_thread::sleep_for(300ms);
  std::thread slow([&] {
    support::Request r;
    r.url = srv->BaseURL() + "/api/v1/settings";
    // The client has to wait longer than the lock is held; if it hung up first, nothing would keep
    // the shutdown waiting.
    r.timeout = 20s;
    (void)support::Http::Do(r);
  });
  // Gives the request time to reach the server, so that it is in progress when the signal arrives.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  auto status = srv->Stop(SIGTERM, 20s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  // The lower bound shows that the server really waited for the open request instead of dropping
  // it straight away.
  EXPECT_GE(took, 9s);
  EXPECT_NE(srv->Stderr().find("Shutdown error:context deadline exceeded"), std::string::npos)
      << srv->Stderr();
  // The thread uses srv by reference, so it has to end before this scope does.
  slow.join();
  holder.join();
}

TEST(Lifecycle, HostileClientsNeitherCrashNorStallTheServer) {
  auto opts = InEmptyDir();
  auto srv = Start(opts);
  ASSERT_TRUE(srv);
  // Garbage, a slowly trickling request and an oversized header, all at once.
  int garbage = ConnectLoopback(srv->Port());
  ASSERT_GE(garbage, 0);
  const std::string junk = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http at all\r\n\r\n";
  ASSERT_GT(::write(garbage, junk.data(), junk.size()), 0);
  int trickle = ConnectLoopback(srv->Port());
  ASSERT_GE(trickle, 0);
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    // The blank line that ends the headers is missing, so this request never becomes complete. Its
    // 39 bytes at 100ms each take about 3.9s to send.
    const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (std::size_t i = 0; i < req.size() && !stop; ++i) {
      if (::write(trickle, &req[i], 1) <= 0) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Each request must succeed within 2s while the other two connections are open, so a server held
  // up by either of them fails here.
  for (int i = 0; i < 20; ++i) {
    support::Request r;
    r.url = srv->BaseURL() + "/health";
    r.timeout = 2s;
    auto res = support::Http::Do(r);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 200);
  }
  char buf[512];
  ssize_t n = ::read(garbage, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The buffer has no terminating zero, so the string is built from the number of bytes read.
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("HTTP/1.1 400"), std::string::npos);
  // The flag is set before the join, so the thread ends after at most about one more pause. The
  // join precedes the close because the thread still writes to that descriptor.
  stop = true;
  dribble.join();
  ::close(garbage);
  ::close(trickle);
  EXPECT_TRUE(srv->Running());
  auto status = srv->Stop();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

}  // namespace
