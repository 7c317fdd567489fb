// The schema's migrations as several instances see them: three servers started at once on a
// fresh database apply each migration exactly once, and a database that a newer server has
// migrated makes the server refuse to start.
#include "app/db/migrate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tests/support/support.hpp"

namespace {

using support::ServerProcess;

std::vector<brevalo::db::Migration> Known() {
  auto known = brevalo::db::LoadMigrations(support::RepoRoot() / "db" / "migrations");
  EXPECT_TRUE(known) << known.error().Text();
  return known ? *known : std::vector<brevalo::db::Migration>{};
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(Migrations, ThreeServersStartingAtOnceApplyEachOnce) {
  auto db = support::TestDb::Create();
  ASSERT_TRUE(db) << db.error().Text();
  const auto known = Known();
  ASSERT_FALSE(known.empty());

  // Started without waiting for each other: their start-ups overlap.
  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (int i = 0; i < 3; ++i) {
    ServerProcess::Options opts;
    opts.env = (*db)->ServerEnv();
    opts.wait_ready = false;
    auto srv = ServerProcess::Start(opts);
    ASSERT_TRUE(srv) << srv.error().Text();
    servers.push_back(std::move(*srv));
  }
  // "Starting server" comes just before the port listens: wait for the port itself.
  for (auto& srv : servers) {
    ASSERT_TRUE(srv->WaitForStderr("Starting server", std::chrono::seconds(30)))
        << srv->Stdout() << srv->Stderr();
    ASSERT_TRUE(srv->WaitForPort(std::chrono::seconds(15)))
        << "port " << srv->Port() << " never accepted";
  }

  std::string all;
  for (auto& srv : servers) all += srv->Stdout() + srv->Stderr();
  for (const auto& m : known) {
    SCOPED_TRACE(m.name);
    const std::string line =
        "✓ Database migration " + std::to_string(m.version) + "_" + m.name + " applied";
    EXPECT_EQ(Count(all, line), 1u) << all;
  }
  auto rows = (*db)->Sql().Query(
      "SELECT version, name, applied_at FROM orbo_schema_migrations ORDER BY version");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), known.size());
  for (std::size_t i = 0; i < known.size(); ++i) {
    EXPECT_EQ((*rows)[i].Uint("version"), known[i].version);
    EXPECT_EQ((*rows)[i].Text("name"), known[i].name);
    EXPECT_TRUE((*rows)[i].OptTime("applied_at"));
  }
  // What they made works: a refresh with an unknown token reads the refresh-token table.
  for (auto& srv : servers) {
    auto r = support::Http::Post(srv->BaseURL() + "/api/v1/public/auth/refresh",
                                 R"({"refresh_token":"x"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << r->body;
  }
  // A later start finds nothing to do.
  ServerProcess::Options opts;
  opts.env = (*db)->ServerEnv();
  auto again = ServerProcess::Start(opts);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->Stderr().find("Database migration"), std::string::npos);
}

TEST(Migrations, ANewerRecordedVersionRefusesTheStart) {
  auto db = support::TestDb::Create();
  ASSERT_TRUE(db) << db.error().Text();
  const auto known = Known();
  ASSERT_FALSE(known.empty());
  const uint64_t newest = known.back().version;
  ASSERT_TRUE((*db)->Sql().Exec(
      "CREATE TABLE orbo_schema_migrations (version BIGINT UNSIGNED NOT NULL PRIMARY KEY, "
      "name VARCHAR(255) NOT NULL, applied_at DATETIME(3) NOT NULL)"));
  ASSERT_TRUE((*db)->Sql().Exec(
      "INSERT INTO orbo_schema_migrations VALUES (?, 'from_a_newer_server', NOW(3))",
      {newest + 1}));

  ServerProcess::Options opts;
  opts.env = (*db)->ServerEnv();
  opts.wait_ready = false;
  auto srv = ServerProcess::Start(opts);
  ASSERT_TRUE(srv) << srv.error().Text();
  auto status = (*srv)->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  const std::string err = (*srv)->Stderr() + (*srv)->Stdout();
  EXPECT_NE(
      err.find("Failed to migrate database: database schema version " + std::to_string(newest + 1) +
               " is newer than the newest this server knows (" + std::to_string(newest) + ")"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("Starting server"), std::string::npos);
  // Nothing of its own was applied.
  auto n = (*db)->Sql().First("SELECT COUNT(*) AS n FROM orbo_schema_migrations");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Int("n"), 1);
}

}  // namespace
