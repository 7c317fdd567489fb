// Which failed statements the pool runs again, and the error number kept as a value.
#include <gtest/gtest.h>

#include "lib/sql/sql.hpp"

namespace {

TEST(ReadsOnly, TellsReadsFromWrites) {
  struct Case {
    const char* sql;
    bool reads;
  };
  const Case cases[] = {
      {"SELECT 1", true},
      {"  select id FROM t", true},
      {"\n\t(SELECT 1) UNION (SELECT 2)", true},
      {"/* lookup */ SELECT 1", true},
      {"-- note\nSHOW TABLES", true},
      {"# note\nDESC t", true},
      {"WITH x AS (SELECT 1) SELECT * FROM x", true},
      {"EXPLAIN SELECT 1", true},
      {"INSERT INTO t VALUES (1)", false},
      {"UPDATE t SET a = 1", false},
      {"DELETE FROM t WHERE a = ?", false},
      {"REPLACE INTO t VALUES (1)", false},
      {"SELECTED", false},  // a word that only starts like one
      {"/* unterminated SELECT 1", false},
      {"", false},
      {"SET STATEMENT max_statement_time=1 FOR SELECT 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(sql::ReadsOnly(c.sql), c.reads);
  }
}

TEST(RetryCauseOf, RepeatsOnlyWhatIsSafeToRepeat) {
  using sql::RetryCause;
  struct Case {
    unsigned number;
    bool reads_only;
    bool reached;
    RetryCause want;
    bool pooled = false;  // on a connection taken idle from the pool
  };
  const Case cases[] = {
      // Lost or refused connections: a read, or anything that never reached the server.
      {2013, true, true, RetryCause::kConnection},
      {2013, false, false, RetryCause::kConnection},
      {2013, false, true, RetryCause::kNone},  // a write that may have committed
      {2006, false, true, RetryCause::kNone},
      {2006, true, true, RetryCause::kConnection},
      {2003, false, false, RetryCause::kConnection},
      {2002, false, false, RetryCause::kConnection},
      {1053, true, true, RetryCause::kConnection},
      // A node not ready refuses before running anything, writes included.
      {1047, false, true, RetryCause::kConnection},
      // A node cut off from the primary component rolled the statement back at commit.
      {1180, false, true, RetryCause::kConnection},
      // A write conflict rolled the autocommit statement back.
      {1213, false, true, RetryCause::kConflict},
      // Everything else is the caller's.
      {1062, false, true, RetryCause::kNone},
      {1064, true, true, RetryCause::kNone},
      {1205, false, true, RetryCause::kNone},
      {0, true, false, RetryCause::kNone},
      // A connection that died idle in the pool: a read, or what never reached the server, runs
      // again at once on a fresh one; the server's "killed" error counts as well.
      {2013, true, true, RetryCause::kReplace, true},
      {2006, false, false, RetryCause::kReplace, true},
      {1927, true, true, RetryCause::kReplace, true},
      {1927, true, true, RetryCause::kNone},               // killed while it ran on a fresh one
      {2013, false, true, RetryCause::kNone, true},        // a write that may have committed
      {1047, false, true, RetryCause::kConnection, true},  // a node not ready: not the connection
      {1213, true, true, RetryCause::kConflict, true},
      {1062, false, true, RetryCause::kNone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.number << " reads=" << c.reads_only
                                    << " reached=" << c.reached << " pooled=" << c.pooled);
    EXPECT_EQ(sql::RetryCauseOf(c.number, c.reads_only, c.reached, c.pooled), c.want);
  }
}

TEST(ErrorNumber, ReadsTheCodedValueNotTheText) {
  const auto coded = errors::Error::Coded(1213, "Error 9999 (40001): text that lies");
  EXPECT_EQ(sql::ErrorNumber(errors::Wrap("outer", errors::Wrap("inner", coded))), 1213u);
}

TEST(Unavailable, TellsAnUnreachableDatabaseFromAStatementsOwnError) {
  struct Case {
    unsigned number;
    bool unavailable;
  };
  const Case cases[] = {
      {2002, true}, {2003, true}, {2006, true},  {2013, true},  {1053, true},  {1927, true},
      {1047, true}, {1180, true}, {1062, false}, {1213, false}, {1064, false}, {0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const auto err = errors::Wrap("database error", errors::Error::Coded(c.number, "text"));
    EXPECT_EQ(sql::Unavailable(err), c.unavailable);
  }
  EXPECT_FALSE(sql::Unavailable(errors::Error::New("record not found")));
}

}  // namespace
