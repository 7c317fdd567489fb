// AuthService and the customer records against the run's real MariaDB, without HTTP: the
// table migration, record defaults, and the rotation races that HTTP timing cannot pin.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/db/migrate.hpp"
#include "app/model/customer.hpp"
#include "app/service/authService/auth.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/support/portal.hpp"
#include "tests/support/support.hpp"

namespace {

namespace re = brevalo::utils::responseErrors;

// Runs db/migrations/ as start-up does, forgetting first what ran before: every statement
// runs again, as on a database that an older server set up itself.
errors::Status MigrateAfresh(sql::DB& db) {
  (void)db.Exec("DELETE FROM orbo_schema_migrations");
  // The result of the DELETE is dropped on purpose, so a missing orbo_schema_migrations table
  // doesn't stop the run; the status returned is that of the migrations alone.
  return brevalo::db::ApplyMigrations(db, support::RepoRoot() / "db" / "migrations");
}

// Gives each test a database of its own with the migrations applied, and a configuration from
// which Service() builds the service. Tests reach the tables directly through db_ to set up states
// that the service's own calls would not produce.
class AuthStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = support::TestDb::Create();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use db_
    // without checking it.
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_TRUE(MigrateAfresh(db_->Sql()));
    auth_.JWTSecret = "store-secret";
    auth_.JWTExpiration = 900;
    auth_.RefreshExpiration = 3600;
  }
  // Builds a new service on the shared database at every call. Tests that need several calls on
  // one object keep the result in a variable.
  authService::AuthService Service() {
    return authService::AuthService(db_->SqlPtr(), cfg_, emailService::EmailService(email_));
  }
  // Stores a customer whose address is already confirmed, since rotation refuses unverified ones.
  // The returned copy carries the ID that the insert filled in.
  model::Customer Verified(const std::string& email) {
    model::Customer c;
    c.Email = email;
    c.EmailVerified = true;
    // ASSERT can't be used in a function that returns a value, so a failed insert is recorded here
    // and the test goes on.
    EXPECT_TRUE(model::CreateCustomer(db_->Sql(), c));
    return c;
  }
  // Counts the whole table, which works because a test creates tokens for one customer. A failed
  // query gives -1, which no expected count can equal.
  int64_t TokenRows() {
    auto n = db_->Sql().First("SELECT COUNT(*) AS n FROM orbo_refresh_tokens");
    return n ? n->Int("n") : -1;
  }

  std::unique_ptr<support::TestDb> db_;
  config::Config cfg_;
  // auth_ and email_ are references into cfg_, so the values written in SetUp land in cfg_ itself.
  // cfg_ has to stay declared before them.
  config::AuthConfig& auth_ = cfg_.Auth;
  config::EmailConfig& email_ = cfg_.Email;
};

TEST_F(AuthStore, MigrationCreatesTableAndRestoresMissingColumns) {
  ASSERT_TRUE(db_->Sql().Exec("DROP TABLE orbo_refresh_tokens"));
  // A table with three of its columns stands in for one made by an older server; the migration has
  // to add the rest without recreating it.
  ASSERT_TRUE(db_->Sql().Exec(
      "CREATE TABLE orbo_refresh_tokens (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, "
      "customer_id BIGINT UNSIGNED NOT NULL, token_hash VARCHAR(64) NOT NULL)"));
  ASSERT_TRUE(MigrateAfresh(db_->Sql()));
  // Ordered by position, so the comparison below also fixes where the restored columns are placed.
  auto cols = db_->Sql().Query(
      "SELECT COLUMN_NAME AS c FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = 'orbo_refresh_tokens' ORDER BY ORDINAL_POSITION");
  ASSERT_TRUE(cols);
  std::vector<std::string> names;
  for (const auto& r : *cols) names.push_back(r.Text("c"));
  EXPECT_EQ(names, (std::vector<std::string>{"id", "customer_id", "token_hash", "expires_at",
                                             "created_at", "session_id"}));
  // A fresh table has both indexes, the hash one unique.
  ASSERT_TRUE(db_->Sql().Exec("DROP TABLE orbo_refresh_tokens"));
  // With the table dropped, this run takes the creating path, while the one above took the path
  // that adds columns.
  ASSERT_TRUE(MigrateAfresh(db_->Sql()));
  ASSERT_TRUE(MigrateAfresh(db_->Sql()));  // idempotent
  // STATISTICS has one row for each indexed column. Sorted by name, they are customer_id,
  // session_id and token_hash, which is what the indexes 0, 1 and 2 below rely on.
  auto idx = db_->Sql().Query(
      "SELECT COLUMN_NAME AS c, NON_UNIQUE AS nu FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'orbo_refresh_tokens' "
      "AND INDEX_NAME <> 'PRIMARY' ORDER BY COLUMN_NAME");
  ASSERT_TRUE(idx);
  ASSERT_EQ(idx->size(), 3u);
  EXPECT_EQ((*idx)[0].Text("c"), "customer_id");
  EXPECT_EQ((*idx)[0].Int("nu"), 1);
  EXPECT_EQ((*idx)[1].Text("c"), "session_id");
  EXPECT_EQ((*idx)[1].Int("nu"), 1);
  EXPECT_EQ((*idx)[2].Text("c"), "token_hash");
  // NON_UNIQUE is 0 for a unique index, so the database itself refuses a second row with the same
  // token hash.
  EXPECT_EQ((*idx)[2].Int("nu"), 0);
}

// Sets nothing but the address before the insert, so the values read back below are the defaults.
TEST_F(AuthStore, InsertWritesDefaultsAndSaveWritesEverything) {
  model::Customer c;
  c.Email = "d@example.com";
  ASSERT_TRUE(model::CreateCustomer(db_->Sql(), c));
  auto back = model::FindCustomer(db_->Sql(), model::CustomerBy::kID, c.ID);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsActive);
  EXPECT_FALSE(back->EmailVerified);
  EXPECT_EQ(back->Lang, "en");
  EXPECT_EQ(back->Role, "user");
  EXPECT_EQ(back->Provider, "local");

  back->LastName = "Changed";
  // A false value must be written as such and not be taken for a field left unset.
  back->IsActive = false;
  const auto before = back->UpdatedAt;
  // Lets the clock move on, so that the new updated_at can be strictly later than the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(model::SaveCustomer(db_->Sql(), *back));
  auto saved = model::FindCustomer(db_->Sql(), model::CustomerBy::kEmail, "d@example.com");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->LastName, "Changed");
  EXPECT_FALSE(saved->IsActive);
  EXPECT_GT(saved->UpdatedAt, before);
}

TEST_F(AuthStore, AColumnLimitedSaveWritesItsColumnsAndRefreshesUpdatedAt) {
  auto c = Verified("u@example.com");
  // Changes the row behind the back of c, which still holds the old last name. Writing the whole
  // record would lose 'Kept', and the date in 2001 makes a refreshed updated_at easy to tell.
  ASSERT_TRUE(db_->Sql().Exec(
      "UPDATE orbo_customers SET updated_at = '2001-01-01', last_name = 'Kept' WHERE id = ?",
      {c.ID}));
  auto changed = model::UpdateCustomer(db_->Sql(), c.ID, {{"avatar_url", "https://a.test/p"}});
  ASSERT_TRUE(changed) << changed.error().Text();
  // The result is the number of rows changed.
  EXPECT_EQ(*changed, 1u);
  auto back = model::FindCustomer(db_->Sql(), model::CustomerBy::kID, c.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AvatarURL, "https://a.test/p");
  EXPECT_EQ(back->LastName, "Kept");
  // An hour of tolerance is ample for clock differences and still far from 2001.
  EXPECT_GT(back->UpdatedAt, std::chrono::system_clock::now() - std::chrono::hours(1));
  // A condition that no longer holds writes nothing, updated_at included.
  ASSERT_TRUE(
      db_->Sql().Exec("UPDATE orbo_customers SET updated_at = '2001-01-01' WHERE id = ?", {c.ID}));
  // The extra condition is checked in addition to the ID. The last name is 'Kept' and not 'X', so
  // no row matches and the count is 0.
  changed = model::UpdateCustomer(db_->Sql(), c.ID, {{"avatar_url", ""}}, "last_name = ?", {"X"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0u);
  back = model::FindCustomer(db_->Sql(), model::CustomerBy::kID, c.ID);
  ASSERT_TRUE(back);
  // Still the date from 2001, so the refused update did not touch the timestamp.
  EXPECT_LT(back->UpdatedAt, std::chrono::system_clock::now() - std::chrono::hours(24));
}

TEST_F(AuthStore, DeletedCustomersAreNeverFound) {
  auto a = Verified("gone@example.com");
  // The row remains in the table with deleted_at set; both lookups and the service have to pass
  // over it.
  ASSERT_TRUE(db_->Sql().Exec("UPDATE orbo_customers SET deleted_at = NOW() WHERE id = ?", {a.ID}));
  EXPECT_FALSE(model::FindCustomer(db_->Sql(), model::CustomerBy::kID, a.ID));
  EXPECT_FALSE(model::FindCustomer(db_->Sql(), model::CustomerBy::kEmail, "gone@example.com"));
  auto user = Service().GetUserByID(a.ID);
  ASSERT_FALSE(user);
  // To callers of the service a deleted customer looks the same as one that never existed.
  EXPECT_EQ(user.error(), re::ErrUserNotFound);
}

TEST_F(AuthStore, StoredHashIsSha256OfTheRawTokenText) {
  auto c = Verified("h@example.com");
  auto raw = Service().CreateRefreshToken(c.ID);
  ASSERT_TRUE(raw);
  auto row =
      db_->Sql().First("SELECT token_hash FROM orbo_refresh_tokens WHERE customer_id = ?", {c.ID});
  ASSERT_TRUE(row);
  // The hash is taken over the characters handed to the client, not over bytes decoded from them.
  // The table can therefore be searched by hashing a presented token as it arrives.
  EXPECT_EQ(row->Text("token_hash"), crypto::Sha256Hex(*raw));
}

TEST_F(AuthStore, ExpiredRotationDeletesTheRow) {
  auto c = Verified("e@example.com");
  auto svc = Service();
  auto raw = svc.CreateRefreshToken(c.ID);
  ASSERT_TRUE(raw);
  // Has no WHERE clause because the token just created is the only row; it is now one second past
  // its end.
  ASSERT_TRUE(
      db_->Sql().Exec("UPDATE orbo_refresh_tokens SET expires_at = NOW() - INTERVAL 1 "
                      "SECOND"));
  auto first = svc.RefreshToken(*raw);
  ASSERT_FALSE(first);
  // The first attempt finds the row and reports that it has expired.
  EXPECT_EQ(first.error(), re::ErrTokenExpired);
  auto second = svc.RefreshToken(*raw);
  ASSERT_FALSE(second);
  // The second attempt gets a different error, which shows that the first one removed the row
  // although it failed.
  EXPECT_EQ(second.error(), re::ErrInvalidToken);
}

// Works through the refusals one at a time with the same raw token, then shows that the token
// still rotates once the account is in order.
TEST_F(AuthStore, InactiveCustomerKeepsTheTokenForLater) {
  auto c = Verified("i@example.com");
  auto svc = Service();
  auto raw = svc.CreateRefreshToken(c.ID);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(db_->Sql().Exec("UPDATE orbo_customers SET is_active = 0 WHERE id = ?", {c.ID}));
  auto refused = svc.RefreshToken(*raw);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), re::ErrUserInactive);
  // Makes the account active again and unverified instead, so that the second refusal has a single
  // possible cause.
  ASSERT_TRUE(db_->Sql().Exec("UPDATE orbo_customers SET is_active = 1, email_verified = 0"));
  auto unverified = svc.RefreshToken(*raw);
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error(), re::ErrEmailNotVerified);
  ASSERT_TRUE(db_->Sql().Exec("UPDATE orbo_customers SET email_verified = 1"));
  auto ok = svc.RefreshToken(*raw);
  // Success after two refusals proves that neither of them used up the token.
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Response.User.UserID, c.ID);
  EXPECT_EQ(TokenRows(), 1);  // the old row gone, the new one stored
}

TEST_F(AuthStore, ConcurrentRotationsOfOneTokenYieldOnePair) {
  auto c = Verified("race@example.com");
  // One service object is shared by all the threads, so its own concurrent use is tested along
  // with the database's.
  auto svc = Service();
  auto raw = svc.CreateRefreshToken(c.ID);
  ASSERT_TRUE(raw);
  constexpr int kThreads = 32;
  std::atomic<int> ready{0}, wins{0}, invalid{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // A start gate: no thread goes on before all 32 have arrived, which makes the rotations
      // collide.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      auto got = svc.RefreshToken(*raw);
      // An error other than ErrInvalidToken, such as a database failure, is counted in neither
      // total, so the sum falls short of 32 and the test fails.
      if (got)
        wins.fetch_add(1);
      else if (got.error() == re::ErrInvalidToken)
        invalid.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(invalid.load(), kThreads - 1);
  // The old row was exchanged for one new row, and the losing threads left nothing behind.
  EXPECT_EQ(TokenRows(), 1);
}

}  // namespace

namespace {

// Events past the retention go in bounded batches; newer ones and other accounts' stay.
TEST_F(AuthStore, EventsPastTheRetentionArePurgedInBatches) {
  namespace events = brevalo::service::eventService;
  // The second argument is the retention: older events may be purged, here those of more than 24
  // hours. A retention of zero switches purging off, as the last check of the test shows with the
  // fresh event still stored.
  const events::EventService service(db_->SqlPtr(), std::chrono::hours(24));
  // This event is new and has to survive both purges.
  ASSERT_TRUE(service.Record(7, events::kSignIn, {"127.0.0.1", "Agent"}));
  // Joining lists of 3, 10 and 40 numbers without a condition yields 3 * 10 * 40 = 1,200 rows in
  // one statement. They are two days old, twice the retention.
  ASSERT_TRUE(db_->Sql().Exec(
      "INSERT INTO orbo_security_events (customer_id, type, at, ip, user_agent) "
      "SELECT 7, 'sign_in_failed', NOW(3) - INTERVAL 2 DAY, '', '' FROM "
      "(SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3) a, "
      "(SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5 "
      "UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9 UNION ALL "
      "SELECT 10) b, (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION "
      "ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9 "
      "UNION ALL SELECT 10 UNION ALL SELECT 11 UNION ALL SELECT 12 UNION ALL SELECT 13 UNION "
      "ALL SELECT 14 UNION ALL SELECT 15 UNION ALL SELECT 16 UNION ALL SELECT 17 UNION ALL "
      "SELECT 18 UNION ALL SELECT 19 UNION ALL SELECT 20 UNION ALL SELECT 21 UNION ALL SELECT "
      "22 UNION ALL SELECT 23 UNION ALL SELECT 24 UNION ALL SELECT 25 UNION ALL SELECT 26 UNION "
      "ALL SELECT 27 UNION ALL SELECT 28 UNION ALL SELECT 29 UNION ALL SELECT 30 UNION ALL "
      "SELECT 31 UNION ALL SELECT 32 UNION ALL SELECT 33 UNION ALL SELECT 34 UNION ALL SELECT "
      "35 UNION ALL SELECT 36 UNION ALL SELECT 37 UNION ALL SELECT 38 UNION ALL SELECT 39 UNION "
      "ALL SELECT 40) c"));  // 1,200 old events
  auto first = service.PurgeOnce();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, 1000u);  // one bounded batch
  auto second = service.PurgeOnce();
  ASSERT_TRUE(second);
  // The remainder, 1,200 - 1,000. A count of 201 would mean that the fresh event had gone too.
  EXPECT_EQ(*second, 200u);
  auto left = service.List(7, 100);
  ASSERT_TRUE(left);
  // The limit of 100 is well above one, so leftover old events would show up in this count.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Type, "sign_in");
  EXPECT_EQ((*left)[0].UserAgent, "Agent");
  // Without a retention nothing is purged.
  EXPECT_EQ(*events::EventService(db_->SqlPtr(), std::chrono::seconds(0)).PurgeOnce(), 0u);
}

}  // namespace
