// Several instances on a Galera cluster behind HAProxy, as scripts/cluster starts them: load
// through the balancer while instances restart, die or freeze, while database nodes die, the
// database is cut off for a moment and the writer is partitioned away, and two instances
// racing to rotate one refresh token. Figures go to the test output (lines "FIGURE").
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/integration/customers.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Http;
using support::Request;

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
Output Shell(const std::string& command) {
  Output o;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
  o.status = ::pclose(p);
  return o;
}
Output Cluster(std::string_view verb) {
  return Shell("BREVALO_CLUSTER_CGROUPS=1 BREVALO_CLUSTER_DIR='" + Dir().string() +
               "' BREVALO_SERVER_BIN='" + BREVALO_CLUSTER_SERVER_BIN + "' bash '" +
               BREVALO_CLUSTER_SCRIPT + "' " + std::string(verb));
}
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
// pid: where to put wrk's PID (SIGINT ends it early, with its summary).
std::future<WrkResult> Wrk(const std::string& url, int seconds, const std::string& method = "GET",
                           const std::string& body = "", const std::string& header = "",
                           int connections = 16, std::atomic<pid_t>* pid = nullptr) {
  std::string cmd = "echo PID $$; exec env WRK_METHOD=" + method;
  if (!body.empty()) cmd += " WRK_BODY='" + body + "'";
  if (!header.empty()) cmd += " WRK_HEADER='" + header + "'";
  cmd += " wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
         "s --timeout 5s -s '" + BREVALO_WRK_SCRIPT + "' '" + url + "'";
  return std::async(std::launch::async, [cmd, pid] {
    WrkResult r;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p) {
      char buf[4096];
      if (std::fgets(buf, sizeof buf, p) && pid) *pid = std::atoi(buf + 4);
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.raw.append(buf, n);
      ::pclose(p);
    }
    std::smatch m;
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

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A statement run as root over a node's socket (mariadb client), first column of each row;
// empty when the node does not answer.
std::vector<std::string> NodeSql(int n, const std::string& statement) {
  auto o = Shell("timeout 5 mariadb --defaults-file='" +
                 (Dir() / "db" / ("n" + std::to_string(n)) / "my.cnf").string() +
                 "' --connect-timeout=2 -N -B -e \"" + statement + "\"");
  std::vector<std::string> lines;
  if (o.status != 0) return lines;
  std::istringstream in(o.text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
std::string NodeStatus(int n, const std::string& variable) {
  auto v = NodeSql(n,
                   "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                   "VARIABLE_NAME = '" +
                       variable + "'");
  return v.empty() ? "" : v.front();
}
bool AgentPasses(int n) {
  Request r;
  r.url = Url(NodePort(n) + 9, "/");
  r.timeout = 3s;
  auto a = Http::Do(r);
  return a && a->status == 200;
}
bool InstanceReady(int i) {
  Request r;
  r.url = Url(Base() + 210 + i, "/ready");
  r.timeout = 2s;
  auto a = Http::Do(r);
  return a && a->status == 200;
}
// Polls every 50 ms until done() holds or `limit` passes; whether it held.
template <class Done>
bool WaitUntil(Done done, Clock::duration limit = 60s) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    if (done()) return true;
  }
  return done();
}
// How many instances the HTTP balancer sees up.
int InstancesUp() {
  auto stat = Shell(
      "echo 'show stat' | socat -t 2 stdio unix-connect:" + (Dir() / "haproxy-http.sock").string() +
      " | awk -F, '$1==\"servers\" && $18==\"UP\"' | wc -l");
  return std::atoi(stat.text.c_str());
}
// Every node synced in a primary view of three, every instance ready.
bool FullService() {
  for (int n : {1, 2, 3}) {
    if (!AgentPasses(n) || NodeStatus(n, "WSREP_CLUSTER_SIZE") != "3") return false;
  }
  for (int i : {1, 2, 3}) {
    if (!InstanceReady(i)) return false;
  }
  return true;
}

// The load of the fault tests, all through the HTTP balancer: wrk on GET /api/v1/langs, four
// clients registering one account after another, and a probe that sends one GET at a time.
// Stop() ends it and gives the figures.
class Load {
 public:
  struct Figures {
    WrkResult gets;
    long probes = 0, probe_failures = 0;
    double probe_longest = 0;             // the longest single probe request, seconds
    std::vector<std::string> committed;   // answered 201
    std::map<long, long> write_failures;  // by status, 0: no answer
    long write_503_without_retry_after = 0;
    double write_gap = 0;  // the longest time without a registration answered 201, seconds
    long WriteFailures() const {
      long n = 0;
      for (auto [s, k] : write_failures) n += k;
      return n;
    }
    std::string Text() const {
      std::string f;
      for (auto [s, k] : write_failures) f += " " + std::to_string(s) + "x" + std::to_string(k);
      char buf[512];
      std::snprintf(buf, sizeof buf,
                    "GET %s; probe %ld failed of %ld, longest %.2f s; registrations %zu "
                    "committed, %ld failed (%s), longest without one %.2f s",
                    gets.Text().c_str(), probe_failures, probes, probe_longest, committed.size(),
                    WriteFailures(), f.empty() ? "none" : f.c_str() + 1, write_gap);
      return buf;
    }
  };

  explicit Load(std::string tag) : tag_(std::move(tag)), t0_(Clock::now()) {
    wrk_ = Wrk(Balancer(kReadPath), kLongest, "GET", "", "", 16, &wrk_pid_);
    for (int t = 0; t < 4; ++t) threads_.emplace_back([this, t] { Write(t); });
    threads_.emplace_back([this] { Probe(); });
  }
  ~Load() {
    if (!stopped_) Stop();
  }
  // The prefix of this load's account names (rows of this run on a node: LIKE Prefix() + '%').
  std::string Prefix() const { return tag_ + "-"; }

  Figures Stop() {
    stopped_ = true;
    stop_ = true;
    for (auto& t : threads_) t.join();
    // wrk prints its summary (and count.lua's RESULT line) when interrupted.
    for (int i = 0; i < 200 && wrk_pid_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    if (wrk_pid_.load() > 0) ::kill(wrk_pid_.load(), SIGINT);
    std::lock_guard lk(mu_);
    f_.gets = wrk_.get();
    Clock::time_point prev = t0_;
    for (auto t : successes_) {
      f_.write_gap = std::max(f_.write_gap, Seconds(t - prev));
      prev = t;
    }
    f_.write_gap = std::max(f_.write_gap, Seconds(Clock::now() - prev));
    return f_;
  }

  static constexpr std::string_view kReadPath = "/api/v1/langs";

 private:
  static constexpr int kLongest = 600;  // wrk's -d: the load ends by Stop()

  void Write(int t) {
    for (int k = 0; !stop_.load(); ++k) {
      const std::string email =
          Prefix() + std::to_string(t) + "-" + std::to_string(k) + "@example.com";
      const std::string body = "{\"email\":\"" + email +
                               "\",\"password\":\"G00dPassword\",\"confirm_password\":"
                               "\"G00dPassword\",\"first_name\":\"A\",\"last_name\":\"B\"}";
      Request req;
      req.method = "POST";
      req.url = Balancer("/api/v1/public/auth/register");
      req.headers = {{"Content-Type", "application/json"}};
      req.body = body;
      req.timeout = 20s;
      auto r = Http::Do(req);
      std::lock_guard lk(mu_);
      if (r && r->status == 201) {
        f_.committed.push_back(email);
        successes_.push_back(Clock::now());
      } else {
        ++f_.write_failures[r ? r->status : 0];
        if (r && r->status == 503 && r->Header("Retry-After").empty())
          ++f_.write_503_without_retry_after;
        // A client told to come back later waits a little (not the whole Retry-After, so
        // that the test sees when writes work again).
        if (r && r->status == 503 && !r->Header("Retry-After").empty())
          std::this_thread::sleep_for(200ms);
      }
    }
  }
  void Probe() {
    while (!stop_.load()) {
      Request req;
      req.url = Balancer(kReadPath);
      req.timeout = 30s;
      const auto t = Clock::now();
      auto r = Http::Do(req);
      const double took = Seconds(Clock::now() - t);
      std::lock_guard lk(mu_);
      ++f_.probes;
      f_.probe_longest = std::max(f_.probe_longest, took);
      if (!r || r->status >= 500) ++f_.probe_failures;
    }
  }

  std::string tag_;
  Clock::time_point t0_;
  std::atomic<pid_t> wrk_pid_{0};
  std::future<WrkResult> wrk_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  bool stopped_ = false;
  std::mutex mu_;
  Figures f_;
  std::vector<Clock::time_point> successes_;
};

std::string RunTag(std::string_view what) {
  return std::string(what) + std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                                            std::chrono::milliseconds(1));
}

// Every node that runs holds the same customers (count and checksum, read after the
// cluster's earlier writes), and every registration answered 201 is on each. Returns the
// figures as text, "n1 count/checksum ...".
std::string CheckRows(const Load& load, const Load::Figures& f, std::initializer_list<int> nodes) {
  std::string text, first;
  std::set<std::string> committed(f.committed.begin(), f.committed.end());
  for (int n : nodes) {
    SCOPED_TRACE("node n" + std::to_string(n));
    auto sums = NodeSql(n,
                        "SET SESSION wsrep_sync_wait=1; SELECT CONCAT(COUNT(*), '/', "
                        "IFNULL(BIT_XOR(CRC32(email)), 0)) FROM brevalo.orbo_customers");
    EXPECT_EQ(sums.size(), 1u);
    const std::string sum = sums.empty() ? "?" : sums.front();
    text += " n" + std::to_string(n) + " " + sum;
    if (first.empty()) first = sum;
    EXPECT_EQ(sum, first) << "nodes differ";
    auto mine = NodeSql(n,
                        "SET SESSION wsrep_sync_wait=1; SELECT email FROM "
                        "brevalo.orbo_customers WHERE email LIKE '" +
                            load.Prefix() + "%'");
    std::set<std::string> have(mine.begin(), mine.end());
    size_t lost = 0;
    for (const auto& e : committed) lost += have.count(e) == 0;
    EXPECT_EQ(lost, 0u) << "registrations answered 201 but missing";
    // A registration whose answer was lost may have committed; nothing else may be there.
    EXPECT_LE(have.size(), committed.size() + static_cast<size_t>(f.WriteFailures()));
  }
  return text.empty() ? text : text.substr(1);
}

// The figures line of one fault.
void Figure(std::string_view fault, const Load::Figures& f, double full_service,
            const std::string& rows) {
  std::printf("FIGURE %.*s: %s; full service %.1f s after the fault; rows %s\n",
              static_cast<int>(fault.size()), fault.data(), f.Text().c_str(), full_service,
              rows.c_str());
  std::fflush(stdout);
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

// The writer node dies under load (its clients see lost connections, then 1180 and 1047 from
// nodes re-forming the view): reads all succeed, no write that was answered 201 is lost, and
// no write gets a 500 (one whose outcome is unknown is a 503 with Retry-After). Then the
// writer comes back: once the balancer takes it again, every instance writes to it alone.
TEST_F(ClusterTest, KilledWriterNodeLosesNoWriteAndFailsBackToOneWriter) {
  Load load(RunTag("w"));
  std::this_thread::sleep_for(3s);
  const pid_t pid = PidIn(Dir() / "db/n1/mysqld.pid");
  ASSERT_GT(pid, 0);
  const auto killed_at = Clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The survivors evict n1 and the balancer moves the writes to n2.
  ASSERT_TRUE(WaitUntil([] { return NodeStatus(2, "WSREP_CLUSTER_SIZE") == "2"; }));
  std::this_thread::sleep_for(2s);
  auto up = Cluster("up");  // n1 rejoins by IST; up waits until the balancer takes it again
  ASSERT_EQ(up.status, 0) << up.text;
  ASSERT_TRUE(WaitUntil(FullService));
  const double full = Seconds(Clock::now() - killed_at);
  std::this_thread::sleep_for(2s);  // writes go on after the failback
  // Where the instances' connections are now: the balancer cut those left on the backups.
  std::map<int, long> connections;
  for (int n : {1, 2, 3}) {
    auto c = NodeSql(n,
                     "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = "
                     "'brevalo'");
    connections[n] = c.empty() ? -1 : std::atol(c.front().c_str());
  }
  auto f = load.Stop();
  const std::string rows = CheckRows(load, f, {1, 2, 3});
  Figure("writer n1 SIGKILLed, back by scripts/cluster up", f, full, rows);
  std::printf("FIGURE failback: instance connections n1 %ld, n2 %ld, n3 %ld\n", connections[1],
              connections[2], connections[3]);
  EXPECT_GT(f.gets.requests, 1000) << f.gets.raw;
  EXPECT_EQ(f.gets.Failed(), 0) << f.gets.raw;
  EXPECT_EQ(f.probe_failures, 0);
  EXPECT_EQ(f.write_failures.count(500), 0u) << f.Text();
  EXPECT_EQ(f.write_503_without_retry_after, 0);
  EXPECT_LT(f.write_gap, 8.0) << f.Text();
  EXPECT_GT(connections[1], 0);
  EXPECT_EQ(connections[2], 0);
  EXPECT_EQ(connections[3], 0);
}

// Two nodes die at once; the survivor is left without a primary component (every request
// fails meanwhile). `scripts/cluster up` makes the survivor primary where it runs, keeps the
// cluster's history and brings the other two back by IST; no committed write is lost.
TEST_F(ClusterTest, TwoKilledNodesComeBackWithTheirHistory) {
  const std::string history = NodeStatus(3, "WSREP_CLUSTER_STATE_UUID");
  ASSERT_FALSE(history.empty());
  const pid_t survivor = PidIn(Dir() / "db/n3/mysqld.pid");
  Load load(RunTag("k"));
  std::this_thread::sleep_for(2s);
  const auto killed_at = Clock::now();
  for (int n : {1, 2}) {
    const pid_t pid = PidIn(Dir() / "db" / ("n" + std::to_string(n)) / "mysqld.pid");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  }
  ASSERT_TRUE(WaitUntil([] { return NodeStatus(3, "WSREP_CLUSTER_STATUS") == "non-Primary"; }));
  const auto t_up = Clock::now();
  auto up = Cluster("up");
  const double up_took = Seconds(Clock::now() - t_up);
  ASSERT_EQ(up.status, 0) << up.text;
  ASSERT_TRUE(WaitUntil(FullService));
  const double full = Seconds(Clock::now() - killed_at);
  std::this_thread::sleep_for(1s);
  auto f = load.Stop();
  const std::string rows = CheckRows(load, f, {1, 2, 3});
  Figure("n1 and n2 SIGKILLed, then scripts/cluster up", f, full, rows);
  std::printf("FIGURE two killed: scripts/cluster up took %.1f s\n", up_took);
  EXPECT_NE(up.text.find("n3 (running"), std::string::npos) << up.text;
  EXPECT_EQ(PidIn(Dir() / "db/n3/mysqld.pid"), survivor);  // the survivor was not restarted
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE("n" + std::to_string(n));
    EXPECT_EQ(NodeStatus(n, "WSREP_CLUSTER_STATE_UUID"), history);
  }
  // Both came back by IST, not by a full copy.
  for (int n : {1, 2}) {
    const std::string log = ReadFile(Dir() / "db" / ("n" + std::to_string(n)) / "error.log");
    const auto at = log.rfind("State transfer required");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(log.find("Prepared IST receiver", at), std::string::npos) << "n" << n;
  }
  // One mariadbd per data directory, each the one its pid file names.
  auto ps =
      Shell("pgrep -f -- '^mariadbd --defaults-file=" + (Dir() / "db").string() + "/n' | wc -l");
  EXPECT_EQ(std::atoi(ps.text.c_str()), 3) << ps.text;
  auto status = Cluster("status");
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.text.find("stopped"), std::string::npos) << status.text;
  EXPECT_EQ(f.write_failures.count(500), 0u) << f.Text();
}

// The database is out of reach for one second (the balancer in front of it cuts every session
// and refuses new ones), shorter than the instances' retry budget: no instance leaves the HTTP
// balancer and no read fails.
TEST_F(ClusterTest, ADatabaseBlipEmptiesNoBalancer) {
  Load load(RunTag("b"));
  std::this_thread::sleep_for(2s);
  auto db_lb = [](const std::string& command) {
    return Shell("echo '" + command +
                 "' | socat -t 2 stdio unix-connect:" + (Dir() / "haproxy-db.sock").string());
  };
  std::atomic<bool> watching{true};
  std::atomic<int> fewest_up{3};
  std::thread watcher([&] {
    while (watching.load()) {
      fewest_up = std::min(fewest_up.load(), InstancesUp());
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto cut_at = Clock::now();
  for (int n : {1, 2, 3}) db_lb("disable server galera/n" + std::to_string(n));
  for (int n : {1, 2, 3}) db_lb("shutdown sessions server galera/n" + std::to_string(n));
  std::this_thread::sleep_for(1s);
  for (int n : {1, 2, 3}) db_lb("enable server galera/n" + std::to_string(n));
  ASSERT_TRUE(WaitUntil(FullService));
  const double full = Seconds(Clock::now() - cut_at);
  std::this_thread::sleep_for(3s);  // past the retry budget: still every instance in
  watching = false;
  watcher.join();
  auto f = load.Stop();
  const std::string rows = CheckRows(load, f, {1, 2, 3});
  Figure("database cut off for 1 s", f, full, rows);
  std::printf("FIGURE blip: fewest instances up at the HTTP balancer %d of 3\n", fewest_up.load());
  EXPECT_EQ(fewest_up.load(), 3);
  EXPECT_EQ(f.gets.Failed(), 0) << f.gets.raw;
  EXPECT_EQ(f.probe_failures, 0);
  EXPECT_EQ(f.write_failures.count(500), 0u) << f.Text();
  EXPECT_EQ(f.write_503_without_retry_after, 0);
}

// An instance freezes (SIGSTOP) for 10 s: requests already sent there are answered by another
// instance once the response timeout passes (GET), or promptly with a 504 (a POST, never
// repeated); none waits for the whole freeze.
TEST_F(ClusterTest, AFrozenInstanceHoldsNoRequestForItsFreeze) {
  Load load(RunTag("f"));
  std::this_thread::sleep_for(2s);
  const pid_t pid = PidIn(Dir() / "srv/s2/server.pid");
  ASSERT_GT(pid, 0);
  const auto frozen_at = Clock::now();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(10s);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(WaitUntil(FullService));
  ASSERT_TRUE(WaitUntil([] { return InstancesUp() == 3; }));
  const double full = Seconds(Clock::now() - frozen_at);
  std::this_thread::sleep_for(1s);
  auto f = load.Stop();
  const std::string rows = CheckRows(load, f, {1, 2, 3});
  Figure("instance s2 SIGSTOPped for 10 s", f, full, rows);
  EXPECT_EQ(f.gets.Failed(), 0) << f.gets.raw;
  EXPECT_EQ(f.probe_failures, 0);
  EXPECT_LT(f.probe_longest, 7.0);  // the 4-s response timeout, then another instance
  // Registrations in flight on s2 got a 504 after the response timeout, nothing worse.
  for (auto [status, n] : f.write_failures) EXPECT_EQ(status, 504) << f.Text();
}

// The writer node freezes (SIGSTOP) until the others have evicted it and 3 s more, then
// wakes still believing itself Synced in its old primary view. The database balancer takes it
// back only after it has rejoined (a newer view than the one it froze in), so no request reads
// its stale state; no read fails and no committed write is lost.
TEST_F(ClusterTest, AWokenWriterIsTakenBackOnlyAfterItRejoined) {
  const std::string conf_before = NodeStatus(1, "WSREP_CLUSTER_CONF_ID");
  ASSERT_FALSE(conf_before.empty());
  const pid_t pid = PidIn(Dir() / "db/n1/mysqld.pid");
  ASSERT_GT(pid, 0);
  auto n1_at_balancer = [] {
    auto stat = Shell(
        "echo 'show stat' | socat -t 2 stdio unix-connect:" + (Dir() / "haproxy-db.sock").string() +
        " | awk -F, '$1==\"galera\" && $2==\"n1\" {print $18}'");
    return stat.text.substr(0, stat.text.find('\n'));
  };
  Load load(RunTag("z"));
  std::this_thread::sleep_for(2s);
  const auto frozen_at = Clock::now();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(WaitUntil([] { return NodeStatus(2, "WSREP_CLUSTER_SIZE") == "2"; }));
  ASSERT_TRUE(WaitUntil([&] { return n1_at_balancer() != "UP"; }));
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  const double frozen = Seconds(Clock::now() - frozen_at);
  // The first moment the balancer has n1 up again, n1 is in a view newer than its old one.
  ASSERT_TRUE(WaitUntil([&] { return n1_at_balancer() == "UP"; }));
  const std::string conf_when_up = NodeStatus(1, "WSREP_CLUSTER_CONF_ID");
  ASSERT_TRUE(WaitUntil(FullService));
  const double full = Seconds(Clock::now() - frozen_at);
  std::this_thread::sleep_for(1s);
  auto f = load.Stop();
  const std::string rows = CheckRows(load, f, {1, 2, 3});
  Figure("writer n1 SIGSTOPped until evicted, then 3 s more", f, full, rows);
  std::printf(
      "FIGURE woken writer: frozen %.1f s; view %s before the freeze, %s when the "
      "balancer took it back\n",
      frozen, conf_before.c_str(), conf_when_up.c_str());
  EXPECT_GT(std::atol(conf_when_up.c_str()), std::atol(conf_before.c_str()));
  EXPECT_EQ(f.gets.Failed(), 0) << f.gets.raw;
  EXPECT_EQ(f.probe_failures, 0);
  EXPECT_EQ(f.write_failures.count(500), 0u) << f.Text();
}

// The writer node is cut off from the other two (its group communication dropped both ways by
// nftables), then the partition heals; five times. The majority keeps a primary component,
// the writes move to it, and no heal ever leaves the cluster without one.
TEST_F(ClusterTest, APartitionedWriterHealsFiveTimes) {
  // n1's cgroup, which scripts/cluster made (BREVALO_CLUSTER_CGROUPS=1), relative to where
  // nftables looks for cgroups.
  auto mount = Shell("awk '$3 == \"cgroup2\" { print $2; exit }' /proc/mounts");
  std::string mnt = mount.text;
  while (!mnt.empty() && mnt.back() == '\n') mnt.pop_back();
  const std::string group = "brevalo-cluster-" + std::to_string(Base()) + "/n1";
  if (Shell("command -v nft").status != 0 || !mnt.starts_with("/sys/fs/cgroup") ||
      !std::filesystem::exists(mnt + "/" + group)) {
    GTEST_SKIP() << "needs nft (scripts/deps) and a cgroup2 file system for the nodes";
  }
  ASSERT_NE(ReadFile(mnt + "/" + group + "/cgroup.procs")
                .find(std::to_string(PidIn(Dir() / "db/n1/mysqld.pid"))),
            std::string::npos);
  const std::string path = (mnt + "/" + group).substr(std::string("/sys/fs/cgroup/").size());
  const int level = static_cast<int>(std::count(path.begin(), path.end(), '/')) -
                    (mnt == "/sys/fs/cgroup" ? 0 : 1) + 1;
  const std::string table = "brevalo_test_partition_" + std::to_string(Base());
  const std::string g1 = std::to_string(NodePort(1) + 1), g2 = std::to_string(NodePort(2) + 1),
                    g3 = std::to_string(NodePort(3) + 1);
  const std::string others = "{ " + g2 + ", " + g3 + " }";
  const std::string n1_socket =
      "socket cgroupv2 level " + std::to_string(level) + " \\\"" + path + "\\\"";
  // Out: what the others send to n1's listener, n1's own connections to theirs, and n1's
  // listener's answers. In: the others' answers on n1's own connections.
  const std::string rules = "add table inet " + table + "\n" + "add chain inet " + table +
                            " out { type filter hook output priority 0; }\n" + "add chain inet " +
                            table + " in { type filter hook input priority 0; }\n" +
                            "add rule inet " + table + " out tcp dport " + g1 + " drop\n" +
                            "add rule inet " + table + " out tcp sport " + g1 + " drop\n" +
                            "add rule inet " + table + " out " + n1_socket + " tcp dport " +
                            others + " drop\n" + "add rule inet " + table + " in " + n1_socket +
                            " tcp sport " + others + " drop\n";
  auto nft = [&](const std::string& script) {
    return Shell("printf '%s' \"" + script + "\" | nft -f -");
  };
  nft("delete table inet " + table + "\n");  // a run that stopped half-way
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } heal_at_exit{[&] { nft("delete table inet " + table + "\n"); }};

  Load load(RunTag("p"));
  std::atomic<bool> watching{true};
  std::atomic<bool> healing{false};
  // How often (and for how long at most) a look at all three nodes found none in a primary
  // component while a partition healed.
  std::atomic<int> primaryless_during_heal{0};
  std::atomic<double> longest_primaryless{0};
  std::thread watcher([&] {
    std::optional<Clock::time_point> since;
    while (watching.load()) {
      bool any = false;
      for (int n : {1, 2, 3}) any = any || NodeStatus(n, "WSREP_CLUSTER_STATUS") == "Primary";
      if (any || !healing.load()) {
        since.reset();
      } else {
        ++primaryless_during_heal;
        if (!since) since = Clock::now();
        longest_primaryless = std::max(longest_primaryless.load(), Seconds(Clock::now() - *since));
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<double> evicted, healed;
  const auto t0 = Clock::now();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    auto cut = nft(rules);
    ASSERT_EQ(cut.status, 0) << cut.text << rules;
    const auto cut_at = Clock::now();
    ASSERT_TRUE(WaitUntil([] {
      return NodeStatus(2, "WSREP_CLUSTER_SIZE") == "2" &&
             NodeStatus(2, "WSREP_CLUSTER_STATUS") == "Primary" &&
             NodeStatus(1, "WSREP_CLUSTER_STATUS") == "non-Primary";
    }));
    evicted.push_back(Seconds(Clock::now() - cut_at));
    std::this_thread::sleep_for(1s);
    healing = true;
    auto heal = nft("delete table inet " + table + "\n");
    ASSERT_EQ(heal.status, 0) << heal.text;
    const auto heal_at = Clock::now();
    ASSERT_TRUE(WaitUntil([] {
      for (int n : {1, 2, 3}) {
        if (!AgentPasses(n) || NodeStatus(n, "WSREP_CLUSTER_SIZE") != "3") return false;
      }
      return true;
    }));
    healed.push_back(Seconds(Clock::now() - heal_at));
    healing = false;
  }
  ASSERT_TRUE(WaitUntil(FullService));
  const double full = Seconds(Clock::now() - t0);
  watching = false;
  watcher.join();
  auto f = load.Stop();
  const std::string rows = CheckRows(load, f, {1, 2, 3});
  auto list = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += (s.empty() ? "" : " ") + std::to_string(x).substr(0, 4);
    return s;
  };
  Figure("writer n1 partitioned and healed 5 times", f, full, rows);
  std::printf(
      "FIGURE partition: n1 out after %s s; back and synced after %s s; looks without a "
      "primary component while healing %d (longest %.2f s)\n",
      list(evicted).c_str(), list(healed).c_str(), primaryless_during_heal.load(),
      longest_primaryless.load());
  EXPECT_EQ(primaryless_during_heal.load(), 0);
  EXPECT_EQ(f.gets.Failed(), 0) << f.gets.raw;
  EXPECT_EQ(f.probe_failures, 0);
  EXPECT_EQ(f.write_failures.count(500), 0u) << f.Text();
  EXPECT_EQ(f.write_503_without_retry_after, 0);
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
  const std::string text =
      "Reloaded " + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  ASSERT_TRUE(
      db->Exec("UPDATE orbo_translations SET data = ? WHERE lang_id = 1 AND "
               "`key` = 'message_ok'",
               {text}));
  auto reload = Http::Get(Balancer("/api/v1/translations/reload"));
  ASSERT_TRUE(reload && reload->status == 200) << (reload ? reload->body : reload.error().Text());
  const auto t0 = Clock::now();
  const std::string path = "/api/v1/translations?lang_id=1&scope=Backend&components=be";
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("instance s" + std::to_string(i));
    bool seen = false;
    // Five seconds between checks (the default), a whole-second update time, and a load.
    while (!seen && Clock::now() - t0 < 15s) {
      auto r = Http::Get(Instance(i, path));
      seen = r && r->body.find(text) != std::string::npos;
      if (!seen) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(seen);
  }
  std::printf("reload through the balancer seen by all 3 instances after %.1f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
}

}  // namespace
