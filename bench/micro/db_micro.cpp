// The database path alone: the two statements of GET /api/v1/langs (the active languages, the
// default language) run through sql::DB from fibers on one loop thread, as the server's I/O
// threads run them, against the same two statements run blocking on one thread with plain
// libmariadb, as mariadb-slap runs them (text protocol). Each reports the process's CPU time
// (user + system) per statement. It needs a database with the portal's schema and seed:
// BREVALO_MICRO_DSN="user:pass@tcp(127.0.0.1:port)/name" (see bench/README.md).
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/model/i18n.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/fiber/reactor.hpp"
#include "lib/sql/sql.hpp"

namespace model = brevalo::model;

namespace {

// Statements run by every benchmark in this process, for instruction counts per statement
// (callgrind's total, less that of a run with no benchmark, divided by this).
long g_statements = 0;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

const char* Dsn() { return std::getenv("BREVALO_MICRO_DSN"); }

// The statements as the langs handler builds them, with their one argument each.
const std::string& ActiveSql() {
  static const std::string q = "SELECT " + model::LanguageColumns() + " FROM " +
                               model::Language::TableName() +
                               " WHERE active = ? AND deleted_at IS NULL";
  return q;
}
const std::string& DefaultSql() {
  static const std::string q = "SELECT " + model::LanguageColumns() + " FROM " +
                               model::Language::TableName() +
                               " WHERE is_default = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
  return q;
}

// A fiber loop on an io_context that the benchmark's thread runs, as one I/O thread.
class BenchLoop final : public fiber::Loop {
 public:
  void Post(std::move_only_function<void()> fn) override { boost::asio::post(io, std::move(fn)); }
  int WaitFd(int fd, int events, int timeout_ms) override {
    return reactor.WaitFd(fd, events, timeout_ms);
  }
  std::unique_ptr<fiber::Watch> WatchFd(int fd) override { return reactor.WatchFd(fd); }

  boost::asio::io_context io;
  fiber::Reactor reactor{io};
};

// The database of BREVALO_MICRO_DSN, or nothing with the benchmark skipped and told why.
std::optional<sql::Options> OptionsOrSkip(benchmark::State& state) {
  if (!Dsn()) {
    state.SkipWithError("set BREVALO_MICRO_DSN to a database with the portal's schema");
    return std::nullopt;
  }
  auto opts = sql::ParseDSN(Dsn());
  if (!opts) {
    state.SkipWithError(opts.error().Text().c_str());
    return std::nullopt;
  }
  return *opts;
}

// state.range(0) fibers, each running both statements once per iteration, over a pool of
// as many connections.
void BM_PoolFromFibers(benchmark::State& state) {
  auto opts = OptionsOrSkip(state);
  if (!opts) return;
  const int fibers = static_cast<int>(state.range(0));
  opts->max_open = fibers;
  opts->max_idle = fibers;
  auto db = sql::DB::Open(*opts);
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return;
  }
  BenchLoop loop;
  long statements = 0;
  bool failed = false;
  auto round = [&] {
    for (int f = 0; f < fibers; ++f) {
      fiber::Start(
          loop,
          [&] {
            auto rows = (*db)->Query(ActiveSql(), {true});
            auto first = (*db)->First(DefaultSql(), {true});
            if (!rows || rows->empty() || !first) failed = true;
            statements += 2;
          },
          [] {});
    }
    loop.io.run();
    loop.io.restart();
  };
  round();  // connections opened and statements prepared outside the measurement
  statements = 0;
  const double cpu0 = CpuSeconds();
  for (auto _ : state) round();
  const double cpu = CpuSeconds() - cpu0;
  g_statements += statements;
  if (failed) state.SkipWithError("a statement failed or found no language");
  state.counters["cpu_us_per_stmt"] = statements ? cpu * 1e6 / statements : 0;
  state.counters["stmts"] = static_cast<double>(statements);
}
BENCHMARK(BM_PoolFromFibers)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();

// The same two statements, one after the other on one blocking connection.
void BM_BlockingLibmariadb(benchmark::State& state) {
  auto opts = OptionsOrSkip(state);
  if (!opts) return;
  std::unique_ptr<MYSQL, void (*)(MYSQL*)> m(mysql_init(nullptr), mysql_close);
  if (!mysql_real_connect(m.get(), opts->host.c_str(), opts->user.c_str(), opts->password.c_str(),
                          opts->database.c_str(), opts->port,
                          opts->unix_socket.empty() ? nullptr : opts->unix_socket.c_str(), 0)) {
    state.SkipWithError(mysql_error(m.get()));
    return;
  }
  mysql_set_character_set(m.get(), "utf8mb4");
  auto spliced = [](std::string q) { return q.replace(q.find('?'), 1, "1"); };
  const std::string qs[2] = {spliced(ActiveSql()), spliced(DefaultSql())};
  long statements = 0;
  bool failed = false;
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    for (const std::string& q : qs) {
      if (mysql_real_query(m.get(), q.data(), q.size())) {
        failed = true;
        continue;
      }
      MYSQL_RES* res = mysql_store_result(m.get());
      if (!res) {
        failed = true;
        continue;
      }
      while (MYSQL_ROW row = mysql_fetch_row(res)) benchmark::DoNotOptimize(row);
      mysql_free_result(res);
      ++statements;
    }
  }
  const double cpu = CpuSeconds() - cpu0;
  g_statements += statements;
  if (failed) state.SkipWithError(mysql_error(m.get()));
  state.counters["cpu_us_per_stmt"] = statements ? cpu * 1e6 / statements : 0;
  state.counters["stmts"] = static_cast<double>(statements);
}
BENCHMARK(BM_BlockingLibmariadb)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fprintf(stderr, "statements run in all: %ld\n", g_statements);
  return 0;
}
