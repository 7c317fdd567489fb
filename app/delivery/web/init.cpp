// The composition root of the public application: NewDeps builds the services once, New the
// server over them, Setup installs the middleware and every package's routes.
#include "app/delivery/web/init.hpp"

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
#include "lib/log/log.hpp"
#include "lib/notify/notify.hpp"

namespace brevalo::delivery::web {

Deps NewDeps(const config::Config& cfg, const std::shared_ptr<sql::DB>& db,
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
  // the end-of-request hook, and CORS answers every OPTIONS request itself: those run on the
  // I/O thread directly, without a fiber of their own.
  settings.inline_methods = {"OPTIONS"};
  // /health reads no language, body, cookie or database: it runs there too. Measured with
  // callgrind: the hand-over to a fiber and back cost it 3,400 of its 34,300 instructions a
  // request, and one epoll_wait of its 8 system calls.
  settings.inline_paths = {"/health"};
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

}  // namespace brevalo::delivery::web
