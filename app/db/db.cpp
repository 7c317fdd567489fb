/*
 * Opens the MySQL connection pool and keeps one shared handle to it for the process. Init fills
 * the handle without a lock, so it belongs in start-up, before other threads call DB.
 */
#include "app/db/db.hpp"

#include "lib/log/log.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::db {

namespace {
std::shared_ptr<sql::DB>& Handle() {
  static std::shared_ptr<sql::DB> handle;
  return handle;
}
}  // namespace

// Null until Init has succeeded, so callers must check it.
std::shared_ptr<sql::DB> DB() { return Handle(); }

const errors::Error& ErrNoDatabase() {
  static const errors::Error err = errors::Error::New("no database connection");
  return err;
}

errors::Result<std::shared_ptr<sql::DB>> NewMySQLDB(const config::DatabaseConfig& cfg) {
  auto options = sql::ParseDSN(cfg.GetDSN());
  if (!options) return errors::Fail(errors::Wrap("failed to connect to database", options.error()));
  // The pool limits are not part of the DSN and have to be set before Open receives the options.
  options->max_open = static_cast<int>(cfg.MaxOpenConns);
  options->max_idle = static_cast<int>(cfg.MaxIdleConns);
  options->conn_max_lifetime = cfg.ConnMaxLifetime;
  auto opened = sql::DB::Open(*options);
  if (!opened) {
    // The data layer has already reported the failed open on standard output.
    return errors::Fail(errors::Wrap("failed to connect to database", opened.error()));
  }
  logging::Println("✓ Database connection established successfully");
  return *opened;
}

std::shared_ptr<sql::DB> Init(const config::DatabaseConfig& cfg) {
  if (Handle()) return Handle();
  auto opened = NewMySQLDB(cfg);
  if (!opened) {
    logging::Error("⚠️ No connection to database was possible to establish", opened.error());
    // The handle stays empty, so a later Init tries again.
    return nullptr;
  }
  Handle() = *opened;
  return Handle();
}

}  // namespace brevalo::db
