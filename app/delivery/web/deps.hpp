#pragma once
// What start-up builds once and hands to every package that installs middleware or registers
// routes: each registrar is Init…(::web::Group&, const Deps&) or …Routes(::web::Group&,
// const Deps&), and each middleware is given the service it uses.
#include <memory>

#include "app/config/config.hpp"
#include "app/service/authService/auth.hpp"
#include "app/service/authService/throttle.hpp"
#include "app/service/langsService/langsService.hpp"
#include "app/service/mfaService/mfaService.hpp"
#include "app/service/productDescriptionService/productDescriptionService.hpp"
#include "app/utils/i18n/i18n.hpp"

namespace sql {
class DB;
}

namespace brevalo::delivery::web {

struct Deps {
  const config::Config& config;
  std::shared_ptr<sql::DB> db;  // nullptr when the database was unreachable at start
  utils::i18n::TranslationsStore& store;
  service::langsService::LangService& langs;
  // Built once for the whole server; each guard and handler keeps a copy (the copies are small
  // handles over the same database, configuration and store).
  service::authService::AuthService auth;
  service::authService::Throttle throttle;
  service::productDescriptionService::ProductDescriptionService product_description;
  // The second factor; its auth service issues pairs, deps' auth asks it at each sign-in.
  service::mfaService::MfaService mfa;
  // Deletes the throttle's ended windows on a timer while held; null without a database.
  std::shared_ptr<void> throttle_purge;
  // Delivers the mail outbox while held; null without a database or with mail off.
  std::shared_ptr<void> mail_sender;
};

// The services over what start-up made (the schema's migrations have run by then). Logs an
// error when the JWT secret is empty.
Deps NewDeps(const config::Config& cfg, const std::shared_ptr<sql::DB>& db,
             utils::i18n::TranslationsStore& store, service::langsService::LangService& langs);

}  // namespace brevalo::delivery::web
