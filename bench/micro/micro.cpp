// Micro-benchmarks of the request path's pure parts: route dispatch on the real route table,
// the translations JSON and its answer cache, text lookups, static path clean-up, the static
// file cache, the lazy language resolution, token verification, a customer read from its
// row, a timestamp written, the batched access log and the sharded request counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/config/config.hpp"
#include "app/delivery/middleware/language.hpp"
#include "app/delivery/web/init.hpp"
#include "app/model/customer.hpp"
#include "app/model/i18n.hpp"
#include "app/service/authService/auth.hpp"
#include "app/service/langsService/langsService.hpp"
#include "app/service/langsService/translationsCache.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/batched.hpp"
#include "lib/metrics/metrics.hpp"
#include "lib/sql/sql.hpp"
#include "lib/web/web.hpp"

// The portal packages this file uses, by their short names.
namespace authService = brevalo::service::authService;
namespace config = brevalo::config;
namespace i18n = brevalo::utils::i18n;
namespace langsService = brevalo::service::langsService;
namespace middleware = brevalo::delivery::middleware;
namespace model = brevalo::model;
namespace server = brevalo::delivery::web;

namespace {

// 2 languages x 20 components x 500 keys in scope "Frontend", plus a few "Backend" texts.
std::vector<model::Translation> TranslationRows() {
  std::vector<model::Translation> rows;
  for (uint64_t lang = 1; lang <= 2; ++lang) {
    for (uint64_t c = 0; c < 20; ++c) {
      for (int k = 0; k < 500; ++k) {
        model::Translation t;
        t.LangID = lang;
        t.ScopeID = 2;
        t.ComponentID = 100 + c;
        t.Key = "label_" + std::to_string(10000 + k).substr(1);
        t.Data = "Text " + std::to_string(k) + " of page " + std::to_string(c) + " & more <b>";
        t.Language.ID = lang;
        t.Scope.ID = 2;
        t.Scope.Name = "Frontend";
        t.Component.ID = 100 + c;
        t.Component.Name = "page" + std::to_string(100 + c).substr(1);
        rows.push_back(std::move(t));
      }
    }
    for (const char* key : {"message_ok", "message_nok", "langs_loaded"}) {
      model::Translation t;
      t.LangID = lang;
      t.ScopeID = 1;
      t.ComponentID = 1;
      t.Key = key;
      t.Data = std::string("text of ") + key;
      t.Language.ID = lang;
      t.Scope.ID = 1;
      t.Scope.Name = "Backend";
      t.Component.ID = 1;
      t.Component.Name = "be";
      rows.push_back(std::move(t));
    }
  }
  return rows;
}

void LoadStore() {
  static bool loaded = [] {
    (void)i18n::TransStore().LoadTranslations(TranslationRows());
    return true;
  }();
  (void)loaded;
}

server::Server& App() {
  static std::unique_ptr<server::Server> s = [] {
    auto srv = server::New(
        server::NewDeps(config::Get(), nullptr, i18n::TransStore(), langsService::LangSrv()));
    (void)srv->Setup();
    return srv;
  }();
  return *s;
}

void BM_RoutePreflight(benchmark::State& state) {
  auto& app = App().App();
  for (auto _ : state) benchmark::DoNotOptimize(app.Test("OPTIONS", "/api/v1/langs"));
}
BENCHMARK(BM_RoutePreflight);

void BM_RouteHealth(benchmark::State& state) {
  auto& app = App().App();
  for (auto _ : state) benchmark::DoNotOptimize(app.Test("GET", "/health"));
}
BENCHMARK(BM_RouteHealth);

void BM_RouteFallbackPage(benchmark::State& state) {
  auto& app = App().App();
  for (auto _ : state) benchmark::DoNotOptimize(app.Test("GET", "/orders/42"));
}
BENCHMARK(BM_RouteFallbackPage);

void BM_RouteTranslations(benchmark::State& state) {
  LoadStore();
  auto& app = App().App();
  for (auto _ : state) benchmark::DoNotOptimize(app.Test("GET", "/api/v1/translations?lang_id=1"));
}
BENCHMARK(BM_RouteTranslations);

void BM_WriteJSONTranslations(benchmark::State& state) {
  LoadStore();
  auto tree = i18n::TransStore().GetTranslations(1, "", {});
  std::string out;
  for (auto _ : state) {
    out.clear();
    i18n::WriteJSON(out, *tree.tree);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteJSONTranslations);

// The items of a translations answer as the endpoint built them for every request: the tree
// looked up and rendered into parts.
void BM_TranslationsAnswerBuilt(benchmark::State& state) {
  LoadStore();
  const std::vector<std::string> components;
  for (auto _ : state) {
    auto got = i18n::TransStore().GetTranslations(1, state.range(0) ? "Frontend" : "", components);
    langsService::TranslationsJSON parts;
    i18n::AppendJSONChunks(parts, *got.tree);
    benchmark::DoNotOptimize(parts.data());
  }
}
BENCHMARK(BM_TranslationsAnswerBuilt)->Arg(0)->Arg(1);

// The same items found in the answer cache (a hit: the key built, one lookup under the lock).
void BM_TranslationsAnswerCached(benchmark::State& state) {
  LoadStore();
  langsService::TranslationsCache cache;
  const std::vector<std::string> components;
  const char* scope = state.range(0) ? "Frontend" : "";
  (void)cache.Get(i18n::TransStore(), 1, scope, components);
  for (auto _ : state)
    benchmark::DoNotOptimize(cache.Get(i18n::TransStore(), 1, scope, components));
}
BENCHMARK(BM_TranslationsAnswerCached)->Arg(0)->Arg(1);
BENCHMARK(BM_TranslationsAnswerCached)->Arg(0)->Threads(8);

void BM_T3(benchmark::State& state) {
  LoadStore();
  for (auto _ : state) benchmark::DoNotOptimize(i18n::T3(2, "message_ok"));
}
BENCHMARK(BM_T3);

void BM_T3Missing(benchmark::State& state) {
  LoadStore();
  for (auto _ : state) benchmark::DoNotOptimize(i18n::T3(2, "error.no_such_key"));
}
BENCHMARK(BM_T3Missing);

void BM_CleanStaticPath(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(web::CleanStaticPath("assets/js/app.3f2a9c.js"));
    benchmark::DoNotOptimize(web::CleanStaticPath("a/./b/../%252e%252e/c%2Fd//e.css"));
  }
}
BENCHMARK(BM_CleanStaticPath);

// A directory with the bench's two files: 2 KB (held in memory) and 100 KB (mapped).
const std::filesystem::path& StaticDir() {
  static const std::filesystem::path dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("brevalo_micro_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::ofstream(d / "small.js") << std::string(2048, 's');
    std::ofstream(d / "large.js") << std::string(102400, 'l');
    std::atexit([] { std::filesystem::remove_all(StaticDir()); });
    return d;
  }();
  return dir;
}

// The file cache through a Static handler (HEAD: the lookup and the headers, without App::Test
// copying the body out). range(0): 0 small, 1 large, 2 missing (passes to the next layer).
// With interval 0 every request checks the file against the disk again, as an uncached
// server would at least have to.
void StaticBench(benchmark::State& state, std::chrono::seconds interval) {
  web::StaticOptions opts;
  opts.max_age_seconds = 2592000;
  opts.open_file_cache = interval;
  web::App app;
  app.Get("/*", web::Static(StaticDir(), opts));
  app.Get("/*", [](web::Ctx& c) { return c.Send("next"); });
  const char* target = state.range(0) == 0   ? "/small.js"
                       : state.range(0) == 1 ? "/large.js"
                                             : "/missing.js";
  for (auto _ : state) benchmark::DoNotOptimize(app.Test("HEAD", target));
}
void BM_StaticCacheHit(benchmark::State& state) { StaticBench(state, std::chrono::seconds(10)); }
BENCHMARK(BM_StaticCacheHit)->Arg(0)->Arg(1)->Arg(2);
void BM_StaticRevalidateEveryRequest(benchmark::State& state) {
  StaticBench(state, std::chrono::seconds(0));
}
BENCHMARK(BM_StaticRevalidateEveryRequest)->Arg(0)->Arg(1);

// The language middleware with every source present (query, cookie, header). range(0): 0 the
// handler never reads the language (nothing is looked up), 1 it reads "langID" (all four
// lookups run; without a database each fails at once, so this is the resolution's own cost).
void BM_LanguageLazy(benchmark::State& state) {
  web::App app;
  app.Use(middleware::LanguageMiddleware(langsService::LangSrv()));
  const bool read = state.range(0) == 1;
  app.Get("/x", [read](web::Ctx& c) {
    if (read) benchmark::DoNotOptimize(c.Local("langID"));
    return c.Send("x");
  });
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Cookie", "session=abc; lang_id=7"}, {"Accept-Language", "pl-PL,pl;q=0.9,en;q=0.8"}};
  for (auto _ : state) benchmark::DoNotOptimize(app.Test("GET", "/x?lang_id=5", headers));
}
BENCHMARK(BM_LanguageLazy)->Arg(0)->Arg(1);

void BM_ValidateToken(benchmark::State& state) {
  static const authService::AuthService& auth = App().deps->auth;
  model::Customer c;
  c.ID = 42;
  c.Email = "bench@bench.test";
  c.Role = "user";
  auto token = auth.GenerateAccessToken(c);
  if (!token) {
    state.SkipWithError("no token: AUTH_JWT_SECRET unusable");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(auth.ValidateToken(*token));
}
BENCHMARK(BM_ValidateToken)->Threads(1)->Threads(8);

// A customer read from its row as the token check's lookup returns it: 21 columns, looked up
// by name in the order they were selected.
void BM_CustomerFromRow(benchmark::State& state) {
  using K = sql::Kind;
  auto cols = std::make_shared<std::vector<sql::Column>>(
      std::vector<sql::Column>{{"id", K::Uint},
                               {"email", K::Text},
                               {"password", K::Text},
                               {"first_name", K::Text},
                               {"last_name", K::Text},
                               {"role", K::Text},
                               {"provider", K::Text},
                               {"provider_id", K::Text},
                               {"avatar_url", K::Text},
                               {"is_active", K::Int},
                               {"email_verified", K::Int},
                               {"email_verification_token", K::Text},
                               {"email_verification_expires", K::DateTime},
                               {"password_reset_token", K::Text},
                               {"password_reset_expires", K::DateTime},
                               {"last_password_reset_request", K::DateTime},
                               {"last_login_at", K::DateTime},
                               {"lang", K::Text},
                               {"created_at", K::DateTime},
                               {"updated_at", K::DateTime},
                               {"deleted_at", K::DateTime}});
  sql::MarkRepeatedNames(*cols);
  const sql::Row row(cols, {"42",
                            "bench1@bench.test",
                            "$2a$10$abcdefghijklmnopqrstuv",
                            "Ada",
                            "Lovelace",
                            "user",
                            "local",
                            std::nullopt,
                            std::nullopt,
                            "1",
                            "1",
                            std::nullopt,
                            std::nullopt,
                            std::nullopt,
                            std::nullopt,
                            std::nullopt,
                            "2026-12-01 10:00:00",
                            "en",
                            "2026-01-01 09:00:00",
                            "2026-12-01 10:00:00",
                            std::nullopt});
  for (auto _ : state) benchmark::DoNotOptimize(model::Customer::FromRow(row));
}
BENCHMARK(BM_CustomerFromRow);

// A timestamp as every answer writes it (RFC 3339 in the local zone, with its fraction).
void BM_FormatTime(benchmark::State& state) {
  const auto t = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(json::FormatTime(t));
}
BENCHMARK(BM_FormatTime);

// One access-log line into the batched writer (to /dev/null), from one thread and from eight
// at once: threads must not queue for each other.
void BM_AccessLineBatched(benchmark::State& state) {
  static logging::BatchedLines* out = [] {
    return new logging::BatchedLines(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  }();
  const std::string line(120, 'x');
  for (auto _ : state) out->Write(line + "\n");
}
BENCHMARK(BM_AccessLineBatched)->Threads(1)->Threads(8);

// The per-request counter update, from eight threads at once (sharded families).
void BM_RequestCounter(benchmark::State& state) {
  static metrics::Counter& c =
      metrics::Default().NewCounter("micro_requests_total", "Micro.", {"route", "method", "code"});
  for (auto _ : state) c.Add({"/api/v1/langs", "GET", "200"});
}
BENCHMARK(BM_RequestCounter)->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  // A configuration without a database; the access log of dispatched requests is discarded.
  ::setenv("AUTH_JWT_SECRET", "micro-benchmark-secret-0123456789abcdef", 0);
  ::setenv("AUTH_JWT_EXPIRATION", "900", 0);
  ::setenv("AUTH_REFRESH_EXPIRATION", "3600", 0);
  config::Init();
  // The report goes to the original standard output; the descriptor itself is pointed at
  // /dev/null for the access-log lines.
  const int saved = ::dup(STDOUT_FILENO);
  std::ofstream report("/proc/self/fd/" + std::to_string(saved));
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter console;
  console.SetOutputStream(&report);
  console.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  return 0;
}
