// The portal's entry point.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/config/config.hpp"
#include "app/db/db.hpp"
#include "app/db/migrate.hpp"
#include "app/delivery/web/init.hpp"
#include "app/service/langsService/langsService.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/utils/version/version.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/log/log.hpp"
#include "lib/text/strconv.hpp"

namespace brevalo::cmd {

namespace {

constexpr const char* kUsage =
    "Usage of brevalo:\n"
    "  -version\n"
    "    \tShow version information\n";

// The one option, -version (also --version, -version=true|false). Returns the exit status for
// a malformed command line or a help request, or -1 to go on.
int ParseFlags(int argc, char** argv, bool& version) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      std::fputs(kUsage, stderr);
      return 0;
    }
    if (name != "version") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n%s",
                   static_cast<int>(name.size()), name.data(), kUsage);
      return 2;
    }
    if (!has_value) {
      version = true;
      continue;
    }
    auto parsed = text::ParseBool(value);
    if (!parsed) {
      std::fprintf(stderr, "invalid boolean value \"%.*s\" for -version: parse error\n%s",
                   static_cast<int>(value.size()), value.data(), kUsage);
      return 2;
    }
    version = *parsed;
  }
  return -1;
}

// A count from the configuration: negative means the default (0), huge ones are capped.
std::size_t Count(int64_t v) {
  return static_cast<std::size_t>(std::clamp<int64_t>(v, 0, 1 << 20));
}

// Before anything can hand work to a blocking thread.
void ConfigureBlockingWork(const config::BlockingConfig& b) {
  auto threads = [](int64_t v) { return static_cast<unsigned>(Count(v)); };
  fiber::Configure(fiber::Kind::kHash, threads(b.HashThreads), Count(b.HashQueue));
  fiber::Configure(fiber::Kind::kMail, threads(b.MailThreads), Count(b.MailQueue));
  fiber::Configure(fiber::Kind::kHttp, threads(b.GoogleThreads), Count(b.GoogleQueue));
  fiber::Configure(fiber::Kind::kConnect, threads(b.ConnectThreads), Count(b.ConnectQueue));
}

}  // namespace

// Start-up: what runs before the server listens, in its fixed order, then the server itself.
int Main(int argc, char** argv) {
  // glibc gives busy threads allocation arenas of their own, up to eight per core; with that
  // many, freed memory piled up per arena and the process grew by several percent over a
  // million requests. One arena per core (at least four) keeps the I/O threads, one per core,
  // from taking turns for an arena's lock on every request (with four for fifteen I/O
  // threads, half the futex calls under small requests were those waits), and keeps the
  // growth flat (measured: +0.8 % from 100,000 to 1,000,000 requests, 10,000 idle
  // connections in 88 MB). MALLOC_ARENA_MAX in the environment still decides when it is set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(4u, fiber::Cores())));
  // Stop signals are taken by Run with sigwait; block them before any thread exists so that
  // every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Process initialisation: configuration, database, translation store, language service.
  // Each is made once, here; NewDeps builds the services over them. (The translation lookups
  // T_ and T3, the e-mail templates and LangSrv still reach the process-wide ones.)
  config::Init();
  const config::Config& cfg = config::Get();
  ConfigureBlockingWork(cfg.Blocking);
  std::shared_ptr<sql::DB> database = db::Init(cfg.Database);
  utils::i18n::TranslationsStore& store = utils::i18n::TransStore();
  service::langsService::LangService& langs = service::langsService::InitLangSrv(database, store);

  bool show_version = false;
  if (int status = ParseFlags(argc, argv, show_version); status >= 0) return status;
  if (show_version) {
    // The version text ends with a line feed of its own; the line logger's closes the output
    // with an empty line after it.
    logging::PrintlnVerbatim(utils::version::String() + "\n");
    return 0;
  }

  // Before anything reads the tables. A database that a newer server has migrated is not this
  // one's to serve, and neither is one whose migrations failed.
  // Without the directory (a server started outside its installation) nothing is known to
  // check against: the schema stays as it is, with an error line.
  if (database && !std::filesystem::is_directory(db::kMigrationsDir)) {
    logging::Error("⚠️ No database migrations found: the schema is left as it is",
                   {{"dir", std::string(db::kMigrationsDir)}});
  } else if (database) {
    if (auto st = db::ApplyMigrations(*database); !st)
      logging::FatalError("Failed to migrate database: ", st.error());
  }

  auto srv = delivery::web::New(delivery::web::NewDeps(cfg, database, store, langs));
  if (auto st = srv->Setup(); !st) logging::FatalError("Failed to setup server: ", st.error());

  // Other instances on the same database may change the texts: follow them.
  const auto watcher = langs.WatchTranslations(
      std::chrono::seconds(std::max<int64_t>(0, cfg.I18n.ReloadCheckSeconds)));

  if (auto st = langs.LoadTranslations(); !st) {
    logging::PrintlnError("WARN", "Warning: Failed to load translations on startup: ", st.error());
  } else {
    logging::Println("Translations loaded successfully on startup");
  }

  if (auto st = srv->Run(); !st) logging::FatalError("Failed to start server: ", st.error());
  return 0;
}

}  // namespace brevalo::cmd

int main(int argc, char** argv) { return brevalo::cmd::Main(argc, argv); }
