// The migration runner: reading db/migrations/, the database-wide lock, applying and recording.
#include "app/db/migrate.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::db {

namespace {

// The primary key on version allows one row per migration, and Migrate takes the presence of a row
// as "already applied".
constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS orbo_schema_migrations ("
    "version BIGINT UNSIGNED NOT NULL PRIMARY KEY, "
    "name VARCHAR(255) NOT NULL, "
    "applied_at DATETIME(3) NOT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// The lease of a Galera cluster: one row, held by whoever wrote its holder until it expires.
constexpr std::string_view kCreateLeaseTable =
    "CREATE TABLE IF NOT EXISTS orbo_schema_lock ("
    "id TINYINT UNSIGNED NOT NULL PRIMARY KEY, "
    "holder CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NULL, "
    "expires_at BIGINT NOT NULL"
    ") ENGINE=InnoDB";

// GET_LOCK names are server-wide: the database's name keeps databases of one server apart.
constexpr std::string_view kLockName = "LEFT(CONCAT('brevalo.schema.', DATABASE()), 64)";
// Bounds both ways of waiting: it is GET_LOCK's timeout argument and the deadline of TakeLease's
// polling loop.
constexpr int kLockWaitSeconds = 120;
// Long enough for any migration; a holder that died keeps the others waiting this long.
constexpr int kLeaseSeconds = 300;

// MySQL server error numbers: AlreadyThere accepts the first four, and 1235 is what sends
// SchemaLock::Take to the lease row.
constexpr unsigned kErTableExists = 1050, kErDupField = 1060, kErDupKey = 1061, kErCantDrop = 1091,
                   kErNotSupportedYet = 1235;

bool AlreadyThere(const errors::Error& err) {
  const unsigned n = sql::ErrorNumber(err);
  return n == kErTableExists || n == kErDupField || n == kErDupKey || n == kErCantDrop;
}

// Holds the migration lock of one session; released when it goes away.
class SchemaLock {
 public:
  // Tries GET_LOCK first and falls back to the lease row only when the server reports that
  // function as unsupported; another error is returned as it is. The lock keeps a pointer to s, so
  // the session has to outlive it.
  static errors::Result<SchemaLock> Take(sql::Session& s) {
    auto got = s.First(std::string("SELECT GET_LOCK(") + std::string(kLockName) + ", ?) AS got",
                       {kLockWaitSeconds});
    if (got) {
      // GET_LOCK gives 1 when the lock was obtained, 0 after the timeout and NULL on an error; the
      // last two both end in this message.
      if (got->IsNull("got") || got->Int("got") != 1)
        return errors::Fail(errors::Error::New("timed out waiting for the schema lock"));
      return SchemaLock(s, "");
    }
    if (sql::ErrorNumber(got.error()) != kErNotSupportedYet) return errors::Fail(got.error());
    return TakeLease(s);
  }

  // Clearing the source's pointer leaves one owner: otherwise the moved-from object's destructor
  // would release the lock while the new object still relies on it.
  SchemaLock(SchemaLock&& o) noexcept
      : s_(std::exchange(o.s_, nullptr)), lease_(std::move(o.lease_)) {}
  ~SchemaLock() {
    if (!s_) return;
    // The lease is cleared only where holder still equals this object's own value, so one that
    // expired and was claimed by another instance stays with that instance. Errors are dropped,
    // since a destructor cannot return them.
    if (lease_.empty()) {
      (void)s_->Exec(std::string("DO RELEASE_LOCK(") + std::string(kLockName) + ")");
    } else {
      (void)s_->Exec("UPDATE orbo_schema_lock SET holder = NULL WHERE id = 1 AND holder = ?",
                     {lease_});
    }
  }

 private:
  SchemaLock(sql::Session& s, std::string lease) : s_(&s), lease_(std::move(lease)) {}

  // A cluster replicates the row, and certification lets one of two concurrent claims win.
  static errors::Result<SchemaLock> TakeLease(sql::Session& s) {
    if (auto r = s.Exec(kCreateLeaseTable); !r) return errors::Fail(r.error());
    // Makes sure row 1 exists for the UPDATE below to claim; IGNORE leaves an existing row, with
    // its current holder, untouched.
    if (auto r = s.Exec("INSERT IGNORE INTO orbo_schema_lock (id, holder, expires_at) "
                        "VALUES (1, NULL, 0)");
        !r)
      return errors::Fail(r.error());
    auto me = crypto::RandomHex(16);
    if (!me) return errors::Fail(me.error());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
    for (;;) {
      // Test and claim are one statement, so no other claim can slip in between them. The time is
      // the database's, not this process's: a claim at 1000 sets expires_at to 1300, and another
      // instance can take the row over from 1301.
      auto r = s.Exec(
          "UPDATE orbo_schema_lock SET holder = ?, expires_at = UNIX_TIMESTAMP() + ? "
          "WHERE id = 1 AND (holder IS NULL OR expires_at < UNIX_TIMESTAMP())",
          {*me, kLeaseSeconds});
      if (r && r->affected_rows == 1) return SchemaLock(s, *me);
      // A claim that lost certification to another node's (1213) waits like one that found
      // the row held.
      if (!r && sql::ErrorNumber(r.error()) != 1213) return errors::Fail(r.error());
      // Checked after an attempt, so the claim is tried at least once; steady_clock keeps changes
      // of the wall clock from moving the deadline.
      if (std::chrono::steady_clock::now() > give_up)
        return errors::Fail(errors::Error::New("timed out waiting for the schema lock"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  sql::Session* s_;
  std::string lease_;  // empty: the lock is GET_LOCK's
};

// A statement that a cluster node rolled back for a conflicting replicated one (1213): another
// instance's CREATE TABLE IF NOT EXISTS, run outside the lock and applied in total order,
// aborts what it touches even when it changes nothing. Nothing of the statement stayed: it
// runs again, a few times.
errors::Result<sql::ExecResult> ExecAgainOnConflict(sql::Session& s, std::string_view statement,
                                                    const sql::Args& args = {}) {
  // Up to five attempts, with sleeps of 20, 40, 60 and 80 ms between them, 200 ms in all. The
  // fifth result is returned whatever it is, and an error other than 1213 is returned at once.
  for (int attempt = 1;; ++attempt) {
    auto r = s.Exec(statement, args);
    if (r || attempt == 5 || sql::ErrorNumber(r.error()) != 1213) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

const errors::Error& ErrSchemaTooNew() {
  static const errors::Error err =
      errors::Error::New("the database schema is newer than this server");
  return err;
}

std::optional<std::pair<uint64_t, std::string>> ParseMigrationFileName(std::string_view file) {
  constexpr std::string_view kExt = ".sql";
  if (file.size() <= kExt.size() || !file.ends_with(kExt)) return std::nullopt;
  file.remove_suffix(kExt.size());
  const auto sep = file.find('_');
  // At most 18 digits keep the version below 10^18, so the multiplication below cannot overflow
  // uint64_t. In "0003_sessions" the separator is at index 4 and the version becomes 3.
  if (sep == 0 || sep == std::string_view::npos || sep > 18) return std::nullopt;
  uint64_t version = 0;
  for (char c : file.substr(0, sep)) {
    if (c < '0' || c > '9') return std::nullopt;
    version = version * 10 + static_cast<uint64_t>(c - '0');
  }
  const std::string_view name = file.substr(sep + 1);
  // Version 0 is refused because Migrate uses 0 to mean that no version is known or recorded.
  if (name.empty() || version == 0) return std::nullopt;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::pair{version, std::string(name)};
}

errors::Result<std::vector<std::string>> SplitStatements(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::string_view trimmed = Trim(line);
    // Such lines are dropped in the middle of a statement too; the statement goes on with the next
    // line.
    if (trimmed.empty() || trimmed.starts_with("--")) continue;
    if (!current.empty()) current += '\n';
    current += trimmed;
    if (trimmed.ends_with(';')) {
      // Removes the closing ';'. A line holding just ";" leaves nothing behind and adds no
      // statement.
      current.pop_back();
      if (!Trim(current).empty()) out.emplace_back(Trim(current));
      current.clear();
    }
  }
  if (!Trim(current).empty())
    return errors::Fail(errors::Error::New("statement without a closing ';' at the end"));
  return out;
}

errors::Result<std::vector<Migration>> LoadMigrations(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec)
    return errors::Fail(errors::Error::New("cannot read " + dir.string() + ": " + ec.message()));
  std::vector<Migration> out;
  for (const auto& entry : it) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".sql")) continue;
    auto parsed = ParseMigrationFileName(file);
    if (!parsed)
      return errors::Fail(errors::Error::New(file + ": a migration is named <number>_<name>.sql"));
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Catches a file that could not be opened. An empty file passes: copying no characters sets
    // the fail bit of text, not of in, and the result is a migration without statements.
    if (!in) return errors::Fail(errors::Error::New("cannot read " + entry.path().string()));
    auto statements = SplitStatements(text.str());
    if (!statements) return errors::Fail(errors::Wrap(file, statements.error()));
    out.push_back({parsed->first, parsed->second, std::move(*statements)});
  }
  // A directory_iterator gives its entries in no fixed order. Migrate needs them ascending, both
  // to apply them in turn and to read the newest version from known.back().
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // After sorting, equal versions are neighbours: "3_a.sql" and "0003_b.sql" both parse to 3 and
  // are refused here.
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].version == out[i - 1].version)
      return errors::Fail(
          errors::Error::New("two migrations have version " + std::to_string(out[i].version)));
  }
  return out;
}

errors::Result<std::vector<uint64_t>> Migrate(sql::DB& db, const std::vector<Migration>& known) {
  auto session = db.OpenSession();
  if (!session) return errors::Fail(session.error());
  // Creating it first, outside the lock, is safe: IF NOT EXISTS makes the later ones no-ops.
  if (auto r = session->Exec(kCreateMigrationsTable); !r) return errors::Fail(r.error());
  // Declared after session and so destroyed before it: on every return path the lock's destructor
  // still has a live session to release through.
  auto lock = SchemaLock::Take(*session);
  if (!lock) return errors::Fail(lock.error());

  // Read only once the lock is held, so an instance that had to wait sees what the previous holder
  // recorded and skips it.
  auto recorded = session->Query("SELECT version FROM orbo_schema_migrations");
  if (!recorded) return errors::Fail(recorded.error());
  std::vector<uint64_t> done;
  for (const auto& row : *recorded) done.push_back(row.Uint("version"));
  const uint64_t newest_known = known.empty() ? 0 : known.back().version;
  const uint64_t newest_done = done.empty() ? 0 : *std::max_element(done.begin(), done.end());
  if (newest_done > newest_known) {
    return errors::Fail(errors::Wrap("database schema version " + std::to_string(newest_done) +
                                         " is newer than the newest this server knows (" +
                                         std::to_string(newest_known) + ")",
                                     ErrSchemaTooNew()));
  }

  std::vector<uint64_t> applied;
  for (const Migration& m : known) {
    // Looks for the version itself instead of comparing with the newest: with 1 and 3 recorded, a
    // known 2 is still applied.
    if (std::find(done.begin(), done.end(), m.version) != done.end()) continue;
    for (const std::string& statement : m.statements) {
      auto r = ExecAgainOnConflict(*session, statement);
      if (!r && !AlreadyThere(r.error()))
        return errors::Fail(errors::Wrap(
            "migration " + std::to_string(m.version) + "_" + m.name + " failed", r.error()));
    }
    // Recorded only after all its statements went through, so a migration that stopped halfway has
    // no row and starts again from its first statement on the next run.
    auto r = ExecAgainOnConflict(
        *session,
        "INSERT INTO orbo_schema_migrations (version, name, applied_at) VALUES (?, ?, NOW(3))",
        {m.version, m.name});
    if (!r) return errors::Fail(r.error());
    logging::Println("✓ Database migration " + std::to_string(m.version) + "_" + m.name +
                     " applied");
    applied.push_back(m.version);
  }
  return applied;
}

// The files are read and checked in full first, so a malformed one ends the run before a session
// is opened.
errors::Status ApplyMigrations(sql::DB& db, const std::filesystem::path& dir) {
  auto known = LoadMigrations(dir);
  if (!known) return errors::Fail(known.error());
  auto applied = Migrate(db, *known);
  if (!applied) return errors::Fail(applied.error());
  return errors::Ok();
}

}  // namespace brevalo::db
