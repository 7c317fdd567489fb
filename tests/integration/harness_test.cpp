/*
 * Checks the test support code itself: creating a database, reaching it over a second connection,
 * dropping it, and running the server process against it. Each test makes its own TestDb and
 * asserts that creation succeeded before using the handle. The database lives as long as that
 * handle, so scope decides when it is dropped. The server test passes the database on through the
 * environment and then starts, queries and stops the process in that order.
 */
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

TEST(Harness, FreshDatabaseHoldsSchemaAndSeed) {
  auto db = support::TestDb::Create();
  ASSERT_TRUE(db) << db.error().Text();
  auto langs =
      (*db)->Sql().First("SELECT COUNT(*) AS n FROM orbo_language WHERE deleted_at IS NULL");
  ASSERT_TRUE(langs) << langs.error().Text();
  EXPECT_EQ(langs->Int("n"), 2);

  // The server's TCP account reaches the same database.
  auto tcp = sql::DB::Open((*db)->TcpOptions());
  ASSERT_TRUE(tcp) << tcp.error().Text();
  // Read through the second connection, so the seed must be visible outside the session that Sql()
  // uses.
  auto pl = (*tcp)->First(
      "SELECT data FROM orbo_translations t JOIN orbo_components c ON c.id = t.component_id "
      "WHERE t.lang_id = ? AND c.name = ? AND t.`key` = ?",
      {2, "error", "err_user_not_found"});
  ASSERT_TRUE(pl) << pl.error().Text();
  EXPECT_EQ(pl->Text("data"), "Nie znaleziono użytkownika");
}

TEST(Harness, DatabasesAreIsolatedAndDropped) {
  std::string name;
  {
    auto a = support::TestDb::Create(/*seed=*/false);
    auto b = support::TestDb::Create(/*seed=*/false);
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)->Name(), (*b)->Name());
    // The row goes into one database only; a count of 0 in the other shows that they share no
    // tables.
    ASSERT_TRUE((*a)->Sql().Exec("INSERT INTO orbo_scopes (name) VALUES (?)", {"only-in-a"}));
    auto in_b = (*b)->Sql().First("SELECT COUNT(*) AS n FROM orbo_scopes");
    ASSERT_TRUE(in_b);
    EXPECT_EQ(in_b->Int("n"), 0);
    name = (*a)->Name();
  }
  // Both databases went out of scope at the brace above, so a third one is needed to ask the
  // server whether the saved name still exists.
  auto probe = support::TestDb::Create(false);
  ASSERT_TRUE(probe);
  auto left = (*probe)->Sql().First(
      "SELECT COUNT(*) AS n FROM information_schema.schemata WHERE schema_name = ?", {name});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Int("n"), 0);
}

}  // namespace

namespace {

TEST(Harness, ServerProcessStartsServesAndStops) {
  auto db = support::TestDb::Create();
  ASSERT_TRUE(db) << db.error().Text();
  support::ServerProcess::Options o;
  o.env = (*db)->ServerEnv();
  auto server = support::ServerProcess::Start(o);
  ASSERT_TRUE(server) << server.error().Text();
  auto health = support::Http::Get((*server)->BaseURL() + "/health");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(health->HasHeader("content-type"));
  auto status = (*server)->Stop();
  ASSERT_TRUE(status) << status.error().Text();
  // The value inside the result is the exit status, separate from whether stopping worked at all;
  // stderr is printed when it is not 0.
  EXPECT_EQ(*status, 0) << (*server)->Stderr();
  EXPECT_FALSE((*server)->Running());
}

}  // namespace
