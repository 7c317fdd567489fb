#pragma once
// The process-wide database handle.
#include <memory>

#include "app/config/config.hpp"
#include "lib/errors/errors.hpp"

namespace sql {
class DB;
}

namespace brevalo::db {

// The handle start-up opened, or nullptr when the database was unreachable then (or before
// Init). It never changes afterwards; start-up hands it to everything that needs it, and
// callers that get nullptr answer with their database error.
std::shared_ptr<sql::DB> DB();

// Opens the handle once (logging success or failure) and returns it, nullptr when the database
// was unreachable; called during process start.
std::shared_ptr<sql::DB> Init(const config::DatabaseConfig& cfg);

// Opens a handle with the pool limits of cfg.
errors::Result<std::shared_ptr<sql::DB>> NewMySQLDB(const config::DatabaseConfig& cfg);

// The error every operation returns when the process runs without a database.
const errors::Error& ErrNoDatabase();

}  // namespace brevalo::db
