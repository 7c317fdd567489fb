// Several instances on a Galera cluster behind HAProxy, as scripts/cluster starts them: load
// through the balancer while instances restart or die and while the database writer dies, and
// two instances racing to rotate one refresh token. Figures go to the test output.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/integration/customers.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Http;

// Every port of the cluster is an offset from this one. With the default 25400, database nodes 1
// to 3 are at 25410, 25420 and 25430, the balancer at 25600 and instance 2 at 25602.
int Base() {
  const char* b = std::getenv("BREVALO_CLUSTER_PORT");
  return b ? std::atoi(b) : 25400;
}
std::string Url(int port, std::string_view path = "") {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}
std::string Balancer(std::string_view path = "") { return Url(Base() + 200, path); }
// Goes straight to instance i, counted from 1, past the balancer, for tests that must know which
// instance answers.
std::string Instance(int i, std::string_view path = "") { return Url(Base() + 200 + i, path); }
int NodePort(int n) { return Base() + 10 * n; }
std::filesystem::path Dir() { return BREVALO_TEST_CLUSTER_DIR; }

// A file that cannot be opened reads as "". Trailing line ends are cut because the results are
// used whole, as passwords and secrets.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct Output {
  int status = -1;
  std::string text;
};
// Runs the command through the shell and blocks until its output ends. status is the wait status
// from pclose, not the exit code: 0 still means success, but an exit with 1 shows as 256. It stays
// -1 when the command could not be started.
Output Run(const std::string& command) {
  Output o;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
  o.status = ::pclose(p);
  return o;
}
// The verb goes into the shell command unquoted, so it must be a plain word such as "up" or
// "restart".
Output Cluster(std::string_view verb) {
  return Run("BREVALO_CLUSTER_DIR='" + Dir().string() + "' BREVALO_SERVER_BIN='" +
             BREVALO_CLUSTER_SERVER_BIN + "' bash '" + BREVALO_CLUSTER_SCRIPT + "' " +
             std::string(verb));
}
// Gives 0 for a missing or empty pid file. Callers must check for a positive value before kill,
// because kill with pid 0 signals the test's own process group.
pid_t PidIn(const std::filesystem::path& file) { return std::atoi(ReadFile(file).c_str()); }

// One wrk run through count.lua, started in the background.
struct WrkResult {
  long requests = 0, ok = 0, client_errors = 0, server_errors = 0;
  long connect = 0, read = 0, write = 0, timeout = 0;
  double p99_ms = 0;
  std::string raw;
  // Client errors are left out on purpose: the refresh POSTs are meant to be answered 401. Without
  // a summary from wrk the sum is -1, so a check for 0 fails then too.
  long Failed() const { return server_errors + connect + read + write + timeout; }
  std::string Text() const {
    return std::to_string(Failed()) + " failed of " + std::to_string(requests) + " (5xx " +
           std::to_string(server_errors) + ", connect " + std::to_string(connect) + ", read " +
           std::to_string(read) + ", write " + std::to_string(write) + ", timeout " +
           std::to_string(timeout) + "), p99 " + std::to_string(p99_ms) + " ms";
  }
};
// body and header are placed between single quotes in a shell command, so neither may contain one;
// the double quotes of JSON are fine. The future comes from std::async, so destroying it waits for
// wrk to end: a test that returns early at a failed ASSERT still sits out its load.
std::future<WrkResult> Wrk(const std::string& url, int seconds, const std::string& method = "GET",
                           const std::string& body = "", const std::string& header = "",
                           int connections = 16) {
  std::string cmd = "WRK_METHOD=" + method;
  if (!body.empty()) cmd += " WRK_BODY='" + body + "'";
  if (!header.empty()) cmd += " WRK_HEADER='" + header + "'";
  cmd += " wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
         "s --timeout 5s -s '" + BREVALO_WRK_SCRIPT + "' '" + url + "'";
  // cmd is captured by copy because the task runs on after this function has returned.
  return std::async(std::launch::async, [cmd] {
    WrkResult r;
    r.raw = Run(cmd).text;
    std::smatch m;
    // Compiled once and shared by runs in parallel: the initialisation of a local static is
    // thread-safe, and the searches only read it.
    static const std::regex re(
        "RESULT requests=(\\d+) ok=(\\d+) client_errors=(\\d+) server_errors=(\\d+) "
        "connect=(\\d+) read=(\\d+) write=(\\d+) timeout=(\\d+) p99_ms=([0-9.]+)");
    if (std::regex_search(r.raw, m, re)) {
      r.requests = std::stol(m[1]);
      r.ok = std::stol(m[2]);
      r.client_errors = std::stol(m[3]);
      r.server_errors = std::stol(m[4]);
      r.connect = std::stol(m[5]);
      r.read = std::stol(m[6]);
      r.write = std::stol(m[7]);
      r.timeout = std::stol(m[8]);
      r.p99_ms = std::stod(m[9]);
    } else {
      r.server_errors = -1;  // no summary: wrk itself failed
    }
    return r;
  });
}

// Records a test failure and returns null when the node cannot be opened. EXPECT is used because
// ASSERT cannot return from a function with a result, so callers assert on the pointer themselves.
std::shared_ptr<sql::DB> NodeDb(int n) {
  sql::Options o;
  o.host = "127.0.0.1";
  o.port = static_cast<unsigned>(NodePort(n));
  o.user = "brevalo";
  o.password = ReadFile(Dir() / "db-password");
  o.database = "brevalo";
  o.max_open = 4;
  auto db = sql::DB::Open(o);
  EXPECT_TRUE(db) << "node " << n << ": " << db.error().Text();
  return db ? *db : nullptr;
}

class ClusterTest : public ::testing::Test {
 protected:
  // Every test starts from a whole cluster, whatever the one before left behind.
  // Every load of these tests comes from one client address, far past the per-client limits
  // of the sign-in throttle, which are not what these tests look at.
  void SetUp() override {
    std::filesystem::create_directories(Dir());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the script runs below.
    std::ofstream(Dir() / "server.env") << "AUTH_THROTTLE_REGISTER=1000000\n"
                                        << "AUTH_THROTTLE_CLIENT_FAILURES=1000000\n";
    auto up = Cluster("up");
    // A fatal failure here skips the test body, while TearDown still runs.
    ASSERT_EQ(up.status, 0) << up.text;
  }
  // Brings back whatever the test killed, so that the cluster is left whole after the last test as
  // well.
  void TearDown() override {
    auto up = Cluster("up");
    EXPECT_EQ(up.status, 0) << up.text;
  }
  static std::string RefreshBody() {
    // 64 characters is the length RaceRotations expects of a real token.
    return "{\"refresh_token\":\"" + std::string(64, 'f') + "\"}";
  }
};

// GET /api/v1/langs reads the database on every request; the refresh POST with an unknown
// token reads it too and is answered 401: a write-free POST for counting lost POSTs.
constexpr std::string_view kRead = "/api/v1/langs";
constexpr std::string_view kPost = "/api/v1/public/auth/refresh";

TEST_F(ClusterTest, RollingRestartLosesNoRequest) {
  // The load lasts 14 s and the restart begins about 1 s in, which leaves some 13 s for the
  // restart to happen under load.
  auto gets = Wrk(Balancer(kRead), 14);
  auto posts = Wrk(Balancer(kPost), 14, "POST", RefreshBody(), "", 8);
  std::this_thread::sleep_for(1s);
  const auto t0 = Clock::now();
  auto restart = Cluster("restart");
  const auto took = std::chrono::duration<double>(Clock::now() - t0).count();
  ASSERT_EQ(restart.status, 0) << restart.text;
  auto g = gets.get();
  auto p = posts.get();
  std::printf("rolling restart of 3 instances in %.1f s: GET %s; POST %s\n", took, g.Text().c_str(),
              p.Text().c_str());
  // Guards the zero below: no failures would mean little if hardly any requests had been made.
  EXPECT_GT(g.requests, 1000) << g.raw;
  EXPECT_EQ(g.Failed(), 0) << g.raw;
  EXPECT_EQ(p.Failed(), 0) << p.raw;
  EXPECT_EQ(p.ok, 0);  // every POST got its 401: answered, not lost
}

TEST_F(ClusterTest, KilledInstanceLosesNoIdempotentRequest) {
  auto gets = Wrk(Balancer(kRead), 10);
  auto posts = Wrk(Balancer(kPost), 10, "POST", RefreshBody(), "", 8);
  // Timeline of the 10 s load: about 3 s with all instances, 3 s with s2 dead, and the rest while
  // s2 is started and rejoins.
  std::this_thread::sleep_for(3s);
  const pid_t pid = PidIn(Dir() / "srv/s2/server.pid");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::this_thread::sleep_for(3s);
  auto up = Cluster("up");  // starts s2 again
  ASSERT_EQ(up.status, 0) << up.text;
  auto g = gets.get();
  auto p = posts.get();
  std::printf("instance s2 SIGKILLed under load and restarted: GET %s; POST %s\n", g.Text().c_str(),
              p.Text().c_str());
  EXPECT_GT(g.requests, 1000) << g.raw;
  EXPECT_EQ(g.Failed(), 0) << g.raw;
  // A POST in flight on the killed instance is not repeated by the balancer: counted only.
  EXPECT_GE(p.server_errors, 0) << p.raw;
}

TEST_F(ClusterTest, KilledWriterNodeLosesNoReadNorCommittedRegistration) {
  const std::string run = std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                                         std::chrono::milliseconds(1));
  std::atomic<bool> stop{false};
  // Guards committed, write_failures and successes while the writers run. The main thread reads
  // them without it, but only after joining all the writers.
  std::mutex mu;
  std::vector<std::string> committed;
  long write_failures = 0;
  std::vector<Clock::time_point> successes;
  auto writer = [&](int t) {
    for (int k = 0; !stop.load(); ++k) {
      const std::string email =
          "w" + run + "-" + std::to_string(t) + "-" + std::to_string(k) + "@example.com";
      const std::string body = "{\"email\":\"" + email +
                               "\",\"password\":\"G00dPassword\",\"confirm_password\":"
                               "\"G00dPassword\",\"first_name\":\"A\",\"last_name\":\"B\"}";
      // Sent before the lock is taken, so that the four writers really register in parallel.
      auto r = Http::Post(Balancer("/api/v1/public/auth/register"), body);
      std::lock_guard lk(mu);
      if (r && r->status == 201) {
        committed.push_back(email);
        // The time is taken under the lock, so successes is in time order, which the gap
        // calculation relies on.
        successes.push_back(Clock::now());
      } else {
        // Counted and printed but not checked: without a 201 the client was promised nothing, even
        // if the row was stored.
        ++write_failures;
      }
    }
  };
  auto gets = Wrk(Balancer(kRead), 12);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) writers.emplace_back(writer, t);
  std::this_thread::sleep_for(3s);
  const pid_t pid = PidIn(Dir() / "db/n1/mysqld.pid");
  ASSERT_GT(pid, 0);
  // Taken before the signal, so the measured gap includes the whole outage.
  const auto killed_at = Clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::this_thread::sleep_for(7s);
  // Each writer finishes the request it is in before it sees this, so join may take as long as one
  // request.
  stop = true;
  for (auto& w : writers) w.join();
  auto g = gets.get();

  // The longest time without a completed registration from the kill on.
  double gap = 0;
  {
    // With the kill at 10.0 s and successes at 9.8, 12.5 and 12.7 s, the first is skipped and the
    // gaps are 2.5 and 0.2, so gap ends as 2.5.
    Clock::time_point prev = killed_at;
    for (auto t : successes) {
      if (t < killed_at) continue;
      gap = std::max(gap, std::chrono::duration<double>(t - prev).count());
      prev = t;
    }
    // prev has not moved, so nothing was registered after the kill; the huge value makes the limit
    // below fail instead of reporting a gap of 0.
    if (prev == killed_at) gap = 1e9;
  }
  std::printf(
      "writer node n1 SIGKILLed under load: GET %s; registrations %zu committed, %ld failed; "
      "longest time without a registration after the kill %.2f s\n",
      g.Text().c_str(), committed.size(), write_failures, gap);
  EXPECT_GT(g.requests, 1000) << g.raw;
  EXPECT_EQ(g.Failed(), 0) << g.raw;
  EXPECT_LT(gap, 5.0);

  // Every registration that was answered 201 is on every surviving node.
  for (int n : {2, 3}) {
    auto db = NodeDb(n);
    ASSERT_TRUE(db);
    auto rows =
        db->QuerySynced("SELECT email FROM orbo_customers WHERE email LIKE ?", {"w" + run + "-%"});
    ASSERT_TRUE(rows) << rows.error().Text();
    std::set<std::string> have;
    for (const auto& r : *rows) have.insert(r.Text("email"));
    size_t lost = 0;
    // Only one direction is checked: an address in the table that no writer recorded is not an
    // error, since its 201 may have been lost on the way.
    for (const auto& e : committed) lost += have.count(e) == 0;
    EXPECT_EQ(lost, 0u) << "node n" << n;
  }
}

// Two instances (the first pair at once) rotate the same refresh token 100 times: every time
// exactly one gets a new pair and the other the answer for a used token.
void RaceRotations(const std::string& url_a, const std::string& url_b, const std::string& login,
                   const std::string& email) {
  // Signs in for a fresh refresh token; gives "" when the request itself failed, which the length
  // check below catches for the first token.
  auto signin = [&] {
    auto r = Http::Post(login, "{\"email\":\"" + email + "\",\"password\":\"G00dPassword\"}");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Text());
    return r ? support::CookieOf(*r, "refresh_token") : std::string();
  };
  std::string token = signin();
  ASSERT_EQ(token.size(), 64u);
  int one_winner = 0;
  std::map<long, int> loser_statuses;
  for (int round = 0; round < 100; ++round) {
    // Holds both threads until each is ready, so that the two POSTs start as close together as
    // possible. A latch works once, hence a new one each round.
    std::latch go(2);
    support::Response ra, rb;
    // Both threads read token by reference without a lock; that holds because it changes only
    // after both are joined. Each writes to a response of its own.
    auto post = [&](const std::string& url, support::Response& out) {
      go.arrive_and_wait();
      auto r = Http::Post(url, "", "application/json", {{"Cookie", "refresh_token=" + token}});
      if (r) out = *r;
    };
    std::thread a(post, url_a, std::ref(ra));
    std::thread b(post, url_b, std::ref(rb));
    a.join();
    b.join();
    // The comparisons count as 0 or 1, so the sum is 0, 1 or 2; both 0 and 2 fail the round.
    const int winners = (ra.status == 200) + (rb.status == 200);
    if (winners == 1) {
      ++one_winner;
      const auto& win = ra.status == 200 ? ra : rb;
      ++loser_statuses[(ra.status == 200 ? rb : ra).status];
      // The next round races for the token just won, so the rounds form one chain of rotations and
      // also prove that the winner's token works.
      token = support::CookieOf(win, "refresh_token");
    } else {
      ADD_FAILURE() << "round " << round << ": " << winners << " winners (" << ra.status << ", "
                    << rb.status << ")";
      // Without a single winner there is no telling which token is still good, so the next round
      // starts from a new sign-in.
      token = signin();
    }
  }
  std::string losers;
  // Builds text such as " 401x100": the status, then how many losers got it.
  for (auto [s, n] : loser_statuses) losers += " " + std::to_string(s) + "x" + std::to_string(n);
  std::printf("refresh races %s vs %s: %d of 100 with one winner; losers:%s\n", url_a.c_str(),
              url_b.c_str(), one_winner, losers.c_str());
  EXPECT_EQ(one_winner, 100);
}

class RotationRace : public ClusterTest {
 protected:
  void SetUp() override {
    // Must come first: node 1 has to be up before it can be opened and given a customer.
    ClusterTest::SetUp();
    db_ = NodeDb(1);
    ASSERT_TRUE(db_);
    // Process id and clock together keep the address unique, so repeated runs against the same
    // database do not collide.
    email_ = "race" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) +
             "@example.com";
    auto id = customers::InsertCustomer(*db_, {.email = email_, .password = "G00dPassword"});
    ASSERT_TRUE(id) << id.error().Text();
  }
  std::shared_ptr<sql::DB> db_;
  std::string email_;
};

TEST_F(RotationRace, TwoInstancesBehindOneWriterKeepOneWinner) {
  // The races go to the instances directly, since the balancer could send both requests to the
  // same one. Only the sign-in passes through it.
  RaceRotations(Instance(1, kPost), Instance(2, kPost), Balancer("/api/v1/public/auth/login"),
                email_);
}

TEST_F(RotationRace, TwoInstancesOnDifferentNodesKeepOneWinner) {
  // As around a failover: each instance talks to a node of its own.
  std::vector<std::unique_ptr<support::ServerProcess>> servers;
  // Both servers get the same database name and JWT secret and differ only in DB_PORT: node 1 for
  // the first, node 2 for the second.
  for (int n : {1, 2}) {
    support::ServerProcess::Options opts;
    opts.binary = BREVALO_CLUSTER_SERVER_BIN;
    opts.env = {{"DB_HOST", "127.0.0.1"},
                {"DB_PORT", std::to_string(NodePort(n))},
                {"DB_USER", "brevalo"},
                {"DB_PASSWORD", ReadFile(Dir() / "db-password")},
                {"DB_NAME", "brevalo"},
                {"SERVER_HOST", "127.0.0.1"},
                {"AUTH_JWT_SECRET", ReadFile(Dir() / "jwt-secret")},
                {"AUTH_JWT_EXPIRATION", "900"},
                {"AUTH_REFRESH_EXPIRATION", "604800"},
                {"EMAIL_ENABLED", "false"}};
    auto srv = support::ServerProcess::Start(opts);
    ASSERT_TRUE(srv) << srv.error().Text();
    servers.push_back(std::move(*srv));
  }
  RaceRotations(servers[0]->BaseURL() + std::string(kPost),
                servers[1]->BaseURL() + std::string(kPost),
                servers[0]->BaseURL() + "/api/v1/public/auth/login", email_);
}

// A text changed on one database node and reloaded through the balancer (which reaches one
// instance) is served by every instance within the interval of their fingerprint checks.
TEST_F(ClusterTest, TranslationsReloadReachesEveryInstance) {
  auto db = NodeDb(1);
  ASSERT_TRUE(db);
  // The clock value makes the text new in every run, so a text left by an earlier run cannot pass
  // for this one.
  const std::string text =
      "Reloaded " + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  ASSERT_TRUE(db->Exec("UPDATE orbo_translations SET data = ? WHERE lang_id = 1 AND "
                       "`key` = 'message_ok'",
                       {text}));
  auto reload = Http::Get(Balancer("/api/v1/translations/reload"));
  ASSERT_TRUE(reload && reload->status == 200) << (reload ? reload->body : reload.error().Text());
  // One clock for all three instances: the 15 s limit is shared, not per instance. If s1 takes 6
  // s, s2 has 9 s left.
  const auto t0 = Clock::now();
  const std::string path = "/api/v1/translations?lang_id=1&scope=Backend&components=be";
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("instance s" + std::to_string(i));
    bool seen = false;
    // Five seconds between checks (the default), a whole-second update time, and a load.
    while (!seen && Clock::now() - t0 < 15s) {
      auto r = Http::Get(Instance(i, path));
      // A failed request counts as not seen yet and is tried again after the pause.
      seen = r && r->body.find(text) != std::string::npos;
      if (!seen) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(seen);
  }
  std::printf("reload through the balancer seen by all 3 instances after %.1f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
}

}  // namespace
