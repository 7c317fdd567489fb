#include "app/delivery/web/init.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "app/delivery/middleware/auth.hpp"
#include "app/delivery/middleware/cors.hpp"
#include "app/delivery/middleware/language.hpp"
#include "app/delivery/middleware/request_id.hpp"
#include "app/delivery/middleware/security.hpp"
#include "app/delivery/web/api/lang.hpp"
#include "app/delivery/web/api/public/auth.hpp"
#include "app/delivery/web/api/restricted/product_description.hpp"
#include "app/delivery/web/api/settings.hpp"
#include "app/delivery/web/general/general.hpp"
#include "app/service/emailService/outbox.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/log/log.hpp"
#include "lib/notify/notify.hpp"
#include "lib/text/format.hpp"
#include "lib/text/strconv.hpp"

namespace brevalo::delivery::web {

namespace {

// "HH:MM:SS", refreshed every 500 ms by one background thread and read by every request.
// Eight characters fit one atomic word, so readers never see a torn text.
std::atomic<uint64_t> g_clock{0};

uint64_t PackClock() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  uint64_t v = 0;
  std::memcpy(&v, buf, 8);
  return v;
}

void StartClock() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_clock.store(PackClock());
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        g_clock.store(PackClock());
      }
    }).detach();
  });
}

std::string_view StatusColor(int status) {
  if (status >= 200 && status < 300) return "\x1b[92m";
  if (status >= 300 && status < 400) return "\x1b[94m";
  if (status >= 400 && status < 500) return "\x1b[93m";
  return "\x1b[91m";
}

std::string_view MethodColor(std::string_view m) {
  if (m == "GET") return "\x1b[96m";
  if (m == "POST") return "\x1b[92m";
  if (m == "PUT") return "\x1b[93m";
  if (m == "DELETE") return "\x1b[91m";
  if (m == "PATCH") return "\x1b[97m";
  if (m == "HEAD") return "\x1b[95m";
  if (m == "OPTIONS") return "\x1b[94m";
  return "\x1b[0m";
}

void PadLeft(std::string& out, std::string_view s, std::size_t width) {
  if (s.size() < width) out.append(width - s.size(), ' ');
  out.append(s);
}

void PadRight(std::string& out, std::string_view s, std::size_t width) {
  out.append(s);
  if (s.size() < width) out.append(width - s.size(), ' ');
}

}  // namespace

std::string FormatAccessLine(std::string_view clock, int status, std::chrono::nanoseconds elapsed,
                             std::string_view ip, std::string_view method, std::string_view path,
                             std::size_t path_width, const errors::Error* err) {
  std::string line;
  line.reserve(128 + path.size());
  line.append(clock);
  line.append(" |");
  line.append(StatusColor(status));
  line.push_back(' ');
  PadLeft(line, std::to_string(status), 3);
  line.append(" \x1b[0m| ");
  PadLeft(line, text::DurationString(elapsed), 13);
  line.append(" | ");
  PadLeft(line, ip, 15);
  line.append(" |");
  line.append(MethodColor(method));
  line.push_back(' ');
  PadRight(line, method, 7);
  line.append(" \x1b[0m| ");
  // The path and the error may carry anything a client sent.
  const std::size_t path_at = line.size();
  text::AppendEscapedControls(line, path);
  const std::size_t written = line.size() - path_at;
  if (written < path_width) line.append(path_width - written, ' ');
  line.push_back(' ');
  if (err != nullptr) {
    line.append("\x1b[91m | ");
    text::AppendEscapedControls(line, err->Text());
    line.append("\x1b[0m");
  }
  line.push_back('\n');
  return line;
}

std::string FormatAccessJSON(const AccessRecord& r) {
  logging::JSONLine line("INFO", "request", nullptr);
  if (!r.request_id.empty()) line.Str("request_id", r.request_id);
  if (!r.trace_id.empty()) line.Str("trace_id", r.trace_id);
  line.Str("method", r.method)
      .Str("path", r.path)
      .Str("route", r.route)
      .Int("status", r.status)
      .Millis("duration_ms", r.elapsed)
      .Uint("bytes_in", r.bytes_in)
      .Uint("bytes_out", r.bytes_out)
      .Str("client", r.client);
  if (r.err != nullptr) line.Err(*r.err);
  return line.Done();
}

errors::Status CustomErrorHandler(::web::Ctx& ctx, const errors::Error& err) {
  // Load shedding is a catalogue answer wherever it surfaces: 503, Retry-After, translated.
  if (errors::Is(err, utils::responseErrors::ErrServerBusy))
    return utils::responseErrors::SendError(ctx, err);
  // Only an unwrapped framework error keeps its status; the text goes out untranslated.
  const int status = err.HttpStatus().value_or(500);
  return utils::responseErrors::SendErrorText(ctx, status, err.Text(),
                                              utils::responseErrors::FrameworkErrorKey(status));
}

::web::ErrorHandler AnsweringErrors(const config::Config& cfg) {
  const bool production = cfg.App.Environment == "production";
  return [production](::web::Ctx& ctx, const errors::Error& err) {
    // A request refused before routing, or one that got no fiber, never met the middleware
    // that sets these; for the others this sets them again, unchanged.
    delivery::middleware::SetProtectionHeaders(ctx, production);
    delivery::middleware::SetCORSHeaders(ctx);
    return CustomErrorHandler(ctx, err);
  };
}

namespace {

// Set by the recovery layer on a request it cut short: answered at once for want of a fiber,
// or an exception turned into an error. Such a request gets no access-log line and no request
// metrics; when an error reached the framework it counts as rejected.
constexpr std::string_view kCutShortKey = "recoveryCutShort";

bool CutShort(const ::web::Ctx& ctx) { return ctx.Local(kCutShortKey) != nullptr; }

}  // namespace

::web::Handler RecoveryMiddleware() {
  return [](::web::Ctx& ctx) -> errors::Status {
    // No fiber could be had for this request: answer at once, without blocking this thread.
    if (fiber::Refused()) {
      ctx.SetLocal(kCutShortKey, true);
      return errors::Fail(utils::responseErrors::ErrServerBusy);  // the error handler answers
    }
    // Blocking work that failed under a handler written for plain values arrives as
    // fiber::Failure: answered and logged like any returned error.
    try {
      return ctx.Next();
    } catch (const fiber::Failure& f) {
      return errors::Fail(f.Error());
    } catch (const std::exception& e) {
      ctx.SetLocal(kCutShortKey, true);
      return errors::Fail(errors::Error::New(e.what()));
    } catch (...) {
      ctx.SetLocal(kCutShortKey, true);
      return errors::Fail(errors::Error::New("unknown error"));
    }
  };
}

std::shared_ptr<const ::web::App*> InstallRequestHooks(::web::Settings& settings,
                                                       logging::BatchedLines& access_log) {
  StartClock();
  auto app = std::make_shared<const ::web::App*>(nullptr);
  auto width = std::make_shared<std::atomic<std::size_t>>(0);
  settings.on_request_end = [app, width, log = &access_log](::web::Ctx& ctx,
                                                            const errors::Error* err) {
    if (CutShort(ctx)) {
      if (err != nullptr) delivery::ops::CountRejected(err->HttpStatus().value_or(500));
      return;
    }
    // Runs after the error handler: the status is the final one.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - ctx.Started());
    delivery::ops::ObserveRequest(ctx.Route(), ctx.Method(), ctx.StatusCode(), elapsed);
    if (logging::CurrentFormat() == logging::Format::kJSON) {
      log->Write(FormatAccessJSON({.status = ctx.StatusCode(),
                                   .elapsed = elapsed,
                                   .client = ctx.IP(),
                                   .method = ctx.Method(),
                                   .path = ctx.Path(),
                                   .route = ctx.Route(),
                                   .bytes_in = ctx.Body().size(),
                                   .bytes_out = ctx.ResponseBodySize(),
                                   .request_id = delivery::middleware::RequestIDOf(ctx),
                                   .trace_id = delivery::middleware::TraceIDOf(ctx),
                                   .err = err}));
      return;
    }
    std::size_t w = width->load(std::memory_order_relaxed);
    if (w == 0) {
      w = 15;
      if (*app != nullptr)
        for (const auto& p : (*app)->RoutePaths()) w = std::max(w, p.size());
      width->store(w, std::memory_order_relaxed);
    }
    const uint64_t packed = g_clock.load(std::memory_order_relaxed);
    char clock[8];
    std::memcpy(clock, &packed, 8);
    const std::string line = FormatAccessLine(std::string_view(clock, 8), ctx.StatusCode(), elapsed,
                                              ctx.IP(), ctx.Method(), ctx.Path(), w, err);
    log->Write(line);
  };
  // Requests refused before the chain (malformed, too large) count as rejected by the status
  // of their refusal.
  settings.on_refused = [](::web::Ctx&, const errors::Error& err) {
    delivery::ops::CountRejected(err.HttpStatus().value_or(500));
  };
  return app;
}

Deps NewDeps(const config::Config& cfg, std::shared_ptr<sql::DB> db,
             utils::i18n::TranslationsStore& store, service::langsService::LangService& langs) {
  auto auth = service::authService::NewAuthService(db, cfg);
  service::authService::Throttle throttle(db, cfg.Security);
  service::mfaService::MfaService mfa(db, cfg, auth, throttle);
  auto purge = throttle.PurgeEvery(throttle.PurgePeriod());
  mfa.CheckKeyAtStart();
  // Every sign-in that passed its first factor asks the second-factor service before tokens.
  auth.SetSecondFactorGate([mfa](const model::Customer& c) { return mfa.BeginSecondFactor(c); });
  return Deps{cfg,
              db,
              store,
              langs,
              std::move(auth),
              std::move(throttle),
              service::productDescriptionService::New(db),
              std::move(mfa),
              std::move(purge),
              service::emailService::StartMailSender(db, cfg.Email)};
}

std::unique_ptr<Server> New(Deps deps) {
  auto s = std::make_unique<Server>();
  s->deps = std::make_unique<Deps>(std::move(deps));
  const config::Config& cfg = s->deps->config;
  ::web::Settings settings;
  settings.error_handler = AnsweringErrors(cfg);
  auto logged_app = InstallRequestHooks(settings, logging::StandardOutput());
  // Recovery, the security headers and CORS come first in the chain and never block, nor does
  // the end-of-request hook, and CORS answers every OPTIONS request itself: those can run on
  // the I/O thread, without the hand-over to the worker pool that blocking handlers need.
  settings.inline_methods = {"OPTIONS"};
  settings.fibers = true;
  // Under systemd (Type=notify) the start counts as done once the public port listens.
  settings.on_listening = [] { notify::Ready(); };
  if (cfg.Server.MaxConnections > 0)
    settings.max_connections = static_cast<std::size_t>(cfg.Server.MaxConnections);
  // Descriptors kept for the database pool, files, mail and outgoing calls.
  settings.reserved_descriptors =
      128 + static_cast<std::size_t>(std::max<int64_t>(0, cfg.Database.MaxOpenConns));
  if (cfg.Server.MaxBodyMemory > 0)
    settings.body_memory_limit = static_cast<std::size_t>(cfg.Server.MaxBodyMemory);
  settings.client_body_memory =
      static_cast<std::size_t>(std::max<int64_t>(0, cfg.Server.MaxClientBodyMemory));
  settings.max_client_connections =
      static_cast<std::size_t>(std::max<int64_t>(0, cfg.Server.MaxClientConnections));
  settings.max_proxy_connections =
      static_cast<std::size_t>(std::max<int64_t>(0, cfg.Server.MaxProxyConnections));
  // A balancer's address carries all its clients' connections.
  settings.proxy_peers = cfg.Security.TrustedProxies;
  if (cfg.Server.HeadTimeout.count() > 0)
    settings.head_timeout =
        std::max(std::chrono::seconds(1),
                 std::chrono::duration_cast<std::chrono::seconds>(cfg.Server.HeadTimeout));
  s->app = std::make_unique<::web::App>(std::move(settings));
  *logged_app = s->app.get();
  s->cfg = &cfg;
  s->ops =
      std::make_unique<delivery::ops::OpsServer>(*s->cfg, *s->app, s->deps->db, s->deps->store);
  return s;
}

errors::Status Server::Setup() {
  auto& a = *app;
  const Deps& d = *deps;
  a.Use(RecoveryMiddleware());
  a.Use(delivery::middleware::RequestIDMiddleware());
  a.Use(delivery::middleware::SecurityHeadersMiddleware(*cfg));
  a.Use(delivery::middleware::CORSMiddleware());
  a.Use(delivery::middleware::LanguageMiddleware(d.langs));

  ::web::Group root = a.MakeGroup("");
  delivery::web::general::InitHealth(root, d);
  delivery::web::general::Favicon(root, d);
  delivery::web::general::InitSwagger(root, d);

  api.emplace(a.MakeGroup("/api/v1"));
  public_.emplace(api->MakeGroup("/public"));
  restricted.emplace(api->MakeGroup("/restricted"));
  restricted->Use(delivery::middleware::AuthMiddleware(d.auth));

  delivery::web::api::InitLanguage(*api, d);
  delivery::web::api::InitSettings(*api, d);

  ::web::Group auth = public_->MakeGroup("/auth");
  delivery::web::api::public_::AuthHandlerRoutes(auth, d);

  ::web::Group product = restricted->MakeGroup("/product-description");
  delivery::web::api::restricted::ProductDescriptionHandlerRoutes(product, d);

  delivery::web::general::InitBo(root, d);
  return errors::Ok();
}

errors::Status Server::Run() {
  const std::string host = cfg->Server.Host;
  const int64_t port = cfg->Server.Port;  // Listen refuses a port out of range
  const std::string addr = host + ":" + std::to_string(port);
  logging::Println("Starting server on " + addr);
  logging::Println("Swagger UI available at http://" + addr + "/swagger/index.html");
  logging::Println("OpenAPI JSON available at http://" + addr + "/openapi.json");

  if (auto st = ops->Start(); !st) return st;

  std::thread listener([this, host, port] {
    auto served = app->Listen(host, port);
    if (!served) {
      logging::PrintlnError("ERROR", "Server stopped: ", served.error());
      notify::Status("Server stopped: " + served.error().Text());
    }
  });

  // SIGINT and SIGTERM are blocked in every thread (main blocks them before any thread
  // starts), so the first one is taken here and later ones stay pending, without effect.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);

  logging::Println("Shutting down server...");
  notify::Stopping();
  // /ready answers 503 from here on; with a drain delay the instance goes on serving for that
  // long, so that a balancer checking /ready stops sending before the listener closes.
  delivery::ops::BeginShutdown();
  if (cfg->Server.DrainDelay.count() > 0) std::this_thread::sleep_for(cfg->Server.DrainDelay);
  auto down = app->Shutdown(std::chrono::seconds(10));
  ops->Stop();
  logging::StandardOutput().Flush();
  if (!down) {
    logging::FatalError("Shutdown error:", down.error());
  }
  listener.join();
  logging::Println("Server exited cleanly");
  return errors::Ok();
}

}  // namespace brevalo::delivery::web
