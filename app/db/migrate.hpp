#pragma once
// Versioned schema changes: the files of db/migrations/ (`<number>_<name>.sql`), applied in
// the order of their numbers, each once, recorded with the time it ran in
// orbo_schema_migrations. Instances that start at once take turns under a database-wide lock
// (GET_LOCK; on a Galera cluster, which refuses GET_LOCK, a lease row claimed by a
// conditional update), so each migration runs exactly once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"

namespace sql {
class DB;
}

namespace brevalo::db {

// Where start-up looks for the migrations, relative to the working directory.
inline constexpr std::string_view kMigrationsDir = "db/migrations";

struct Migration {
  uint64_t version = 0;
  std::string name;                     // the file name without number and ".sql"
  std::vector<std::string> statements;  // in file order
};

// "0003_sessions.sql" → {3, "sessions"}; nothing for a name of another form (a number of
// digits, '_', then letters, digits, '_' or '-', then ".sql").
std::optional<std::pair<uint64_t, std::string>> ParseMigrationFileName(std::string_view file);

// The statements of a migration file: a statement ends with the ';' that ends a line; lines
// whose first non-blank characters are "--" are comments; blank statements are dropped.
// Text after the last ';' is an error (a statement cut short).
errors::Result<std::vector<std::string>> SplitStatements(std::string_view text);

// Every migration of dir, ordered by version. A missing or unreadable directory, a file of
// another name form ending in ".sql", two files of one version or a malformed file: an error.
errors::Result<std::vector<Migration>> LoadMigrations(const std::filesystem::path& dir);

// The error of Migrate when the database records a version newer than the newest known.
const errors::Error& ErrSchemaTooNew();

// Applies those of `known` that the database has not recorded, in order, under the lock. A
// statement that fails because what it adds exists already (table 1050, column 1060, key
// 1061, or a drop of what is gone, 1091) counts as done: that lets the first migrations take
// over tables an older server created itself, and lets a migration cut short run again.
// Returns the versions it applied.
errors::Result<std::vector<uint64_t>> Migrate(sql::DB& db, const std::vector<Migration>& known);

// LoadMigrations(dir), then Migrate: what start-up runs.
errors::Status ApplyMigrations(sql::DB& db, const std::filesystem::path& dir = kMigrationsDir);

}  // namespace brevalo::db
