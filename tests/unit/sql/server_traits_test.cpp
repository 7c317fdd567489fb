// Which server a connection talks to, and the synced read's text on each.
#include <gtest/gtest.h>

#include "lib/sql/sql.hpp"

namespace {

// The name can stand anywhere in the text: in "5.5.5-10.4.32-MariaDB-log" two version numbers come
// before it. Suffixes such as -log appear on both kinds of server and decide nothing, and an empty
// version counts as not MariaDB.
TEST(IsMariaDBVersion, OnlyMariaDBsVersionTextsNameIt) {
  struct Case {
    const char* version;
    bool mariadb;
  };
  const Case cases[] = {
      {"10.11.6-MariaDB-0+deb12u1", true},
      {"5.5.5-10.4.32-MariaDB-log", true},  // the prefix older MariaDB sent
      {"11.4.2-MariaDB", true},
      {"10.6.18-MariaDB-ubu2004-log", true},
      {"8.0.36", false},
      {"8.4.0-commercial", false},
      {"8.0.36-0ubuntu0.22.04.1", false},
      {"5.7.44-log", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(sql::IsMariaDBVersion(c.version), c.mariadb);
  }
}

TEST(SyncedStatement, OnlyAClusterNodeOfMariaDBGetsTheSyncWaitPrefix) {
  constexpr std::string_view kRead = "SELECT id FROM t WHERE k = ?";
  // SET STATEMENT ... FOR sets the variable for this one statement only, so the session keeps its
  // own value.
  EXPECT_EQ(sql::SyncedStatement(kRead, {.mariadb = true, .wsrep = true}),
            "SET STATEMENT wsrep_sync_wait=1 FOR SELECT id FROM t WHERE k = ?");
  EXPECT_EQ(sql::SyncedStatement(kRead, {.mariadb = true, .wsrep = false}), kRead);
  EXPECT_EQ(sql::SyncedStatement(kRead, {.mariadb = false, .wsrep = false}), kRead);  // MySQL
  // Being a cluster node is not enough: the prefix is MariaDB syntax, which another server could
  // not parse.
  EXPECT_EQ(sql::SyncedStatement(kRead, {.mariadb = false, .wsrep = true}), kRead);
}

}  // namespace
