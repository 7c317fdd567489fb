// lib/sql against the run's MariaDB: binding, column reading, failure reports and the pool.
#include "lib/sql/sql.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "lib/fiber/fiber.hpp"
#include "lib/web/web.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono;

class Sql : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = support::TestDb::Create(/*seed=*/false);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }
  static void TearDownTestSuite() { db_.reset(); }

  // A pool of the server's TCP account, as the portal opens it.
  static std::shared_ptr<sql::DB> Pool(int max_open = 0) {
    sql::Options o = db_->TcpOptions();
    o.max_open = max_open;
    auto db = sql::DB::Open(o);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *db : nullptr;
  }

  static std::unique_ptr<support::TestDb> db_;
};
std::unique_ptr<support::TestDb> Sql::db_;

TEST_F(Sql, ValuesAreBoundNotSpliced) {
  auto db = Pool();
  ASSERT_TRUE(db);
  const std::string nasty = "O'Brien\"); DROP TABLE orbo_scopes; -- \\ 😀 zażółć";
  auto ins = db->Exec("INSERT INTO orbo_scopes (name) VALUES (?)", {nasty});
  ASSERT_TRUE(ins) << ins.error().Text();
  EXPECT_EQ(ins->affected_rows, 1u);
  EXPECT_GT(ins->last_insert_id, 0u);

  auto row = db->First("SELECT id, name FROM orbo_scopes WHERE name = ?", {nasty});
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Text("name"), nasty);
  EXPECT_EQ(row->Uint("id"), ins->last_insert_id);

  auto wrong = db->Query("SELECT id FROM orbo_scopes WHERE id = ? AND name = ?", {1});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "sql: expected 2 arguments, got 1");
}

TEST_F(Sql, ReadsNullsBooleansNumbersAndTimes) {
  auto db = Pool();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(
      "CREATE TABLE kinds (id INT PRIMARY KEY, label VARCHAR(20) NULL, big BIGINT UNSIGNED NULL,"
      " flag_bit BIT(1) NULL, flag_tiny TINYINT(1) NULL, at0 DATETIME NULL, at3 DATETIME(3) NULL,"
      " at6 DATETIME(6) NULL, body TEXT NULL)"));
  const sql::Time t = sys_days{2024y / July / 15} + 8h + 30min + 5s + 123456us;
  const std::string long_text(5000, 'x');
  ASSERT_TRUE(db->Exec("INSERT INTO kinds VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {1, nullptr, UINT64_MAX, true, true, t, t, t, long_text}));
  ASSERT_TRUE(db->Exec("INSERT INTO kinds VALUES (2, 'two', 0, b'0', 0, NULL, NULL, NULL, NULL)"));
  ASSERT_TRUE(
      db->Exec("INSERT INTO kinds (id, at0, at6) VALUES (3, '2024-01-15 10:30:00', '2024-01-15 "
               "10:30:00.5')"));

  auto rows = db->Query("SELECT * FROM kinds ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  const sql::Row& one = (*rows)[0];
  EXPECT_EQ(one.Text("label"), "");
  EXPECT_FALSE(one.OptText("label"));
  EXPECT_EQ(one.Uint("big"), UINT64_MAX);
  EXPECT_TRUE(one.Bool("flag_bit"));
  EXPECT_TRUE(one.Bool("flag_tiny"));
  EXPECT_EQ(one.Text("body"), long_text);
  // Written and read back in local time; MariaDB drops the digits a column cannot hold.
  EXPECT_EQ(one.OptTime("at6"), t);
  EXPECT_EQ(one.OptTime("at3"), floor<milliseconds>(t));
  EXPECT_EQ(one.OptTime("at0"), floor<seconds>(t));

  const sql::Row& two = (*rows)[1];
  EXPECT_EQ(two.Text("label"), "two");
  EXPECT_FALSE(two.Bool("flag_bit"));
  EXPECT_FALSE(two.Bool("flag_tiny"));
  EXPECT_FALSE(two.OptTime("at0"));
  EXPECT_TRUE(two.IsNull("at6"));

  // Text that the server stored itself is read as local time, too.
  const sql::Row& three = (*rows)[2];
  EXPECT_EQ(three.OptTime("at0"), sql::FromLocal({2024, 1, 15, 10, 30, 0, 0}));
  EXPECT_EQ(three.OptTime("at6"), sql::FromLocal({2024, 1, 15, 10, 30, 0, 500000}));
  auto text = db->First("SELECT CAST(at6 AS CHAR) AS s FROM kinds WHERE id = 1");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text("s"), sql::FormatDateTime(t));
}

// Every reader's answer for every column kind, as the driver's text form of each value gives
// it: integers, dates and times may travel in the driver's native form, but no reader may
// tell. Zero dates and YEAR 0 need a lenient sql_mode, so the rows are written under one.
TEST_F(Sql, EveryReaderGivesTheSameAnswerForEveryColumnKind) {
  auto db = Pool(1);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(
      "CREATE TABLE every_kind (id INT PRIMARY KEY, t8 TINYINT NULL, t1 TINYINT(1) NULL,"
      " u8 TINYINT UNSIGNED NULL, s16 SMALLINT NULL, m24 MEDIUMINT NULL, i32 INT NULL,"
      " u32 INT UNSIGNED NULL, i64 BIGINT NULL, u64 BIGINT UNSIGNED NULL,"
      " zf INT(5) UNSIGNED ZEROFILL NULL, yr YEAR NULL, b1 BIT(1) NULL, b12 BIT(12) NULL,"
      " dec2 DECIMAL(10,2) NULL, dbl DOUBLE NULL, dt DATETIME NULL, dt3 DATETIME(3) NULL,"
      " dt6 DATETIME(6) NULL, ts TIMESTAMP(2) NULL DEFAULT NULL, da DATE NULL, tm TIME NULL,"
      " vc VARCHAR(30) NULL, en ENUM('a','b') NULL)"));
  ASSERT_TRUE(db->Exec("SET SESSION sql_mode = ''"));
  ASSERT_TRUE(db->Exec("INSERT INTO every_kind (id) VALUES (1)"));
  ASSERT_TRUE(db->Exec(
      "INSERT INTO every_kind VALUES (2, 42, 1, 200, 1234, -8388608, 7, 7, 1234567890123,"
      " 9007199254740993, 42, 2024, b'1', b'101010101010', 12.50, 0.1, '2024-07-15 08:30:05',"
      " '2024-07-15 08:30:05.123', '2024-07-15 08:30:05.123456', '2024-07-15 08:30:05.12',"
      " '2024-07-15', '12:34:56', 'hello', 'b')"));
  ASSERT_TRUE(
      db->Exec("INSERT INTO every_kind VALUES (3, -128, -1, 0, -32768, 8388607, -2147483648, 0,"
               " -9223372036854775808, 0, 0, 1901, b'0', b'0', -12.5, -1.5, '1000-01-01 00:00:00',"
               " '9999-12-31 23:59:59.999', '1969-12-31 23:59:59.999999', NULL, '1000-01-01',"
               " '-01:00:00', '', 'a')"));
  ASSERT_TRUE(
      db->Exec("INSERT INTO every_kind VALUES (4, 127, 0, 255, 32767, 0, 2147483647, 4294967295,"
               " 9223372036854775807, 18446744073709551615, 99999, 0, b'1', b'111111111111',"
               " 99999999.99, 1e15, '0000-00-00 00:00:00', '0000-00-00 00:00:00',"
               " '0000-00-00 00:00:00', '0000-00-00 00:00:00', '0000-00-00', '00:00:00',"
               " '9007199254740993', '')"));
  ASSERT_TRUE(
      db->Exec("INSERT INTO every_kind (id, t1, i64, dt, dt6, da, vc) VALUES (5, 5, -1,"
               " '2024-02-00 10:00:00', '2024-01-15 00:00:00.5', '2024-00-10', ' 12abc')"));
  ASSERT_TRUE(db->Exec("SET SESSION sql_mode = DEFAULT"));

  using L = sql::LocalDateTime;
  using O = std::optional<std::string>;
  struct Want {
    const char* column;
    O text;
    int64_t i;
    uint64_t u;
    double d;
    bool b;
    std::optional<L> time;
  };
  const O null;
  const std::vector<std::pair<int, std::vector<Want>>> table = {
      {1,
       {{"t8", null, 0, 0, 0, false, {}},
        {"u64", null, 0, 0, 0, false, {}},
        {"zf", null, 0, 0, 0, false, {}},
        {"yr", null, 0, 0, 0, false, {}},
        {"b12", null, 0, 0, 0, false, {}},
        {"dt6", null, 0, 0, 0, false, {}},
        {"ts", null, 0, 0, 0, false, {}},
        {"da", null, 0, 0, 0, false, {}},
        {"vc", null, 0, 0, 0, false, {}}}},
      {2,
       {{"t8", "42", 42, 42, 42, true, {}},
        {"t1", "1", 1, 1, 1, true, {}},
        {"u8", "200", 200, 200, 200, true, {}},
        {"s16", "1234", 1234, 1234, 1234, true, {}},
        {"m24", "-8388608", -8388608, 0, -8388608, true, {}},
        {"i32", "7", 7, 7, 7, true, {}},
        {"u32", "7", 7, 7, 7, true, {}},
        {"i64", "1234567890123", 1234567890123, 1234567890123, 1234567890123.0, true, {}},
        {"u64",
         "9007199254740993",
         9007199254740993,
         9007199254740993u,
         9007199254740992.0,
         true,
         {}},
        {"zf", "00042", 42, 42, 42, true, {}},
        {"yr", "2024", 2024, 2024, 2024, true, {}},
        {"b1", std::string("\x01", 1), 1, 1, 1, true, {}},
        {"b12", std::string("\x0a\xaa", 2), 2730, 2730, 2730, true, {}},
        {"dec2", "12.50", 12, 12, 12.5, true, {}},
        {"dbl", "0.1", 0, 0, 0.1, true, {}},
        {"dt", "2024-07-15 08:30:05", 2024, 2024, 2024, true, L{2024, 7, 15, 8, 30, 5, 0}},
        {"dt3", "2024-07-15 08:30:05.123", 2024, 2024, 2024, true,
         L{2024, 7, 15, 8, 30, 5, 123000}},
        {"dt6", "2024-07-15 08:30:05.123456", 2024, 2024, 2024, true,
         L{2024, 7, 15, 8, 30, 5, 123456}},
        {"ts", "2024-07-15 08:30:05.12", 2024, 2024, 2024, true, L{2024, 7, 15, 8, 30, 5, 120000}},
        {"da", "2024-07-15", 2024, 2024, 2024, true, L{2024, 7, 15, 0, 0, 0, 0}},
        {"tm", "12:34:56", 12, 12, 12, true, {}},
        {"vc", "hello", 0, 0, 0, false, {}},
        {"en", "b", 0, 0, 0, false, {}}}},
      {3,
       {{"t8", "-128", -128, 0, -128, true, {}},
        {"t1", "-1", -1, 0, -1, true, {}},
        {"u8", "0", 0, 0, 0, false, {}},
        {"s16", "-32768", -32768, 0, -32768, true, {}},
        {"m24", "8388607", 8388607, 8388607, 8388607, true, {}},
        {"i32", "-2147483648", -2147483648LL, 0, -2147483648.0, true, {}},
        {"i64", "-9223372036854775808", INT64_MIN, 0, -9223372036854775808.0, true, {}},
        {"zf", "00000", 0, 0, 0, false, {}},
        {"yr", "1901", 1901, 1901, 1901, true, {}},
        {"b1", std::string("\0", 1), 0, 0, 0, false, {}},
        {"b12", std::string("\0\0", 2), 0, 0, 0, false, {}},
        {"dec2", "-12.50", -12, 0, -12.5, true, {}},
        {"dbl", "-1.5", -1, 0, -1.5, true, {}},
        {"dt", "1000-01-01 00:00:00", 1000, 1000, 1000, true, L{1000, 1, 1, 0, 0, 0, 0}},
        {"dt3", "9999-12-31 23:59:59.999", 9999, 9999, 9999, true,
         L{9999, 12, 31, 23, 59, 59, 999000}},
        {"dt6", "1969-12-31 23:59:59.999999", 1969, 1969, 1969, true,
         L{1969, 12, 31, 23, 59, 59, 999999}},
        {"ts", null, 0, 0, 0, false, {}},
        {"da", "1000-01-01", 1000, 1000, 1000, true, L{1000, 1, 1, 0, 0, 0, 0}},
        {"tm", "-01:00:00", -1, 0, -1, true, {}},
        {"vc", "", 0, 0, 0, false, {}},
        {"en", "a", 0, 0, 0, false, {}}}},
      {4,
       {{"t8", "127", 127, 127, 127, true, {}},
        {"t1", "0", 0, 0, 0, false, {}},
        {"u8", "255", 255, 255, 255, true, {}},
        {"s16", "32767", 32767, 32767, 32767, true, {}},
        {"m24", "0", 0, 0, 0, false, {}},
        {"i32", "2147483647", 2147483647, 2147483647, 2147483647, true, {}},
        {"u32", "4294967295", 4294967295LL, 4294967295u, 4294967295.0, true, {}},
        {"i64",
         "9223372036854775807",
         INT64_MAX,
         9223372036854775807u,
         9223372036854775807.0,
         true,
         {}},
        {"u64", "18446744073709551615", INT64_MAX, UINT64_MAX, 18446744073709551615.0, true, {}},
        {"zf", "99999", 99999, 99999, 99999, true, {}},
        {"yr", "0000", 0, 0, 0, false, {}},
        {"b12", std::string("\x0f\xff", 2), 4095, 4095, 4095, true, {}},
        {"dec2", "99999999.99", 99999999, 99999999, 99999999.99, true, {}},
        {"dbl", "1e15", 1000000000000000, 1000000000000000, 1e15, true, {}},
        {"dt", "0000-00-00 00:00:00", 0, 0, 0, false, {}},
        {"dt3", "0000-00-00 00:00:00.000", 0, 0, 0, false, {}},
        {"dt6", "0000-00-00 00:00:00.000000", 0, 0, 0, false, {}},
        {"ts", "0000-00-00 00:00:00.00", 0, 0, 0, false, {}},
        {"da", "0000-00-00", 0, 0, 0, false, {}},
        {"tm", "00:00:00", 0, 0, 0, false, {}},
        {"vc",
         "9007199254740993",
         9007199254740993,
         9007199254740993u,
         9007199254740992.0,
         true,
         {}},
        {"en", "", 0, 0, 0, false, {}}}},
      {5,
       {{"t1", "5", 5, 5, 5, true, {}},
        {"i64", "-1", -1, 0, -1, true, {}},
        {"dt", "2024-02-00 10:00:00", 2024, 2024, 2024, true, {}},
        {"dt6", "2024-01-15 00:00:00.500000", 2024, 2024, 2024, true,
         L{2024, 1, 15, 0, 0, 0, 500000}},
        {"da", "2024-00-10", 2024, 2024, 2024, true, {}},
        {"vc", " 12abc", 12, 12, 12, true, {}}}},
  };
  auto rows = db->Query("SELECT * FROM every_kind ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), table.size());
  for (size_t r = 0; r < table.size(); ++r) {
    const sql::Row& row = (*rows)[r];
    ASSERT_EQ(row.Int("id"), table[r].first);
    for (const Want& w : table[r].second) {
      SCOPED_TRACE(std::string("row ") + std::to_string(table[r].first) + ", " + w.column);
      EXPECT_TRUE(row.Has(w.column));
      EXPECT_EQ(row.IsNull(w.column), !w.text);
      EXPECT_EQ(row.OptText(w.column), w.text);
      EXPECT_EQ(row.Text(w.column), w.text.value_or(""));
      EXPECT_EQ(row.Int(w.column), w.i);
      EXPECT_EQ(row.Uint(w.column), w.u);
      EXPECT_EQ(row.Double(w.column), w.d);
      EXPECT_EQ(row.Bool(w.column), w.b);
      std::optional<sql::Time> want_time;
      if (w.time) want_time = sql::FromLocal(*w.time);
      EXPECT_EQ(row.OptTime(w.column), want_time);
      const sql::Time fallback = sys_days{2000y / January / 1};
      EXPECT_EQ(row.TimeOr(w.column, fallback), want_time.value_or(fallback));
    }
  }

  // Values the server computes, with no table column behind them.
  auto computed = db->First(
      "SELECT 1 + 1 AS two, -5 AS minus, CAST(18446744073709551615 AS UNSIGNED) AS umax,"
      " CAST('2024-01-02 03:04:05.678901' AS DATETIME(3)) AS cast3,"
      " CAST('2024-01-02 03:04:05.678901' AS DATETIME(6)) AS cast6,"
      " CAST('2024-01-02' AS DATE) AS day, NULL AS nothing");
  ASSERT_TRUE(computed) << computed.error().Text();
  EXPECT_EQ(computed->Text("two"), "2");
  EXPECT_EQ(computed->Int("two"), 2);
  EXPECT_EQ(computed->Text("minus"), "-5");
  EXPECT_EQ(computed->Uint("minus"), 0u);
  EXPECT_EQ(computed->Text("umax"), "18446744073709551615");
  EXPECT_EQ(computed->Uint("umax"), UINT64_MAX);
  EXPECT_EQ(computed->Int("umax"), INT64_MAX);
  EXPECT_EQ(computed->Text("cast3"), "2024-01-02 03:04:05.678");
  EXPECT_EQ(computed->OptTime("cast3"), sql::FromLocal({2024, 1, 2, 3, 4, 5, 678000}));
  EXPECT_EQ(computed->Text("cast6"), "2024-01-02 03:04:05.678901");
  EXPECT_EQ(computed->OptTime("cast6"), sql::FromLocal({2024, 1, 2, 3, 4, 5, 678901}));
  EXPECT_EQ(computed->Text("day"), "2024-01-02");
  EXPECT_TRUE(computed->IsNull("nothing"));
  EXPECT_FALSE(computed->OptText("nothing"));
}

// A cached statement whose columns change type under it (the table altered between two runs)
// is read in the new form: an integer column that became text or a time is never decoded as
// the integer it was.
TEST_F(Sql, ACachedStatementFollowsItsColumnsChangingType) {
  auto db = Pool(1);  // one connection, so the second run finds the statement cached
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE shifting (id INT PRIMARY KEY, v INT NULL)"));
  ASSERT_TRUE(db->Exec("INSERT INTO shifting VALUES (1, -42)"));
  const std::string q = "SELECT v FROM shifting WHERE id = ?";
  auto before = db->First(q, {1});
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(before->Text("v"), "-42");
  EXPECT_EQ(before->Int("v"), -42);

  ASSERT_TRUE(db->Exec("ALTER TABLE shifting MODIFY v VARCHAR(30) NULL"));
  ASSERT_TRUE(db->Exec("UPDATE shifting SET v = '7 apples' WHERE id = 1"));
  auto text = db->First(q, {1});
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->Text("v"), "7 apples");
  EXPECT_EQ(text->Int("v"), 7);

  ASSERT_TRUE(db->Exec("UPDATE shifting SET v = NULL"));
  ASSERT_TRUE(db->Exec("ALTER TABLE shifting MODIFY v DATETIME(2) NULL"));
  ASSERT_TRUE(db->Exec("UPDATE shifting SET v = '2024-07-15 08:30:05.25' WHERE id = 1"));
  auto time = db->First(q, {1});
  ASSERT_TRUE(time) << time.error().Text();
  EXPECT_EQ(time->Text("v"), "2024-07-15 08:30:05.25");
  EXPECT_EQ(time->OptTime("v"), sql::FromLocal({2024, 7, 15, 8, 30, 5, 250000}));

  ASSERT_TRUE(db->Exec("UPDATE shifting SET v = NULL"));
  ASSERT_TRUE(db->Exec("ALTER TABLE shifting MODIFY v BIGINT UNSIGNED NULL"));
  ASSERT_TRUE(db->Exec("UPDATE shifting SET v = 18446744073709551615 WHERE id = 1"));
  auto big = db->First(q, {1});
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->Text("v"), "18446744073709551615");
  EXPECT_EQ(big->Uint("v"), UINT64_MAX);
}

TEST_F(Sql, FailuresAreReportedWithPlaceholdersNotValues) {
  auto db = Pool();
  ASSERT_TRUE(db);
  const std::string secret = "4f9c0c1e5d6b7a8c9d0e1f2a3b4c5d6e";
  ::testing::internal::CaptureStdout();
  auto none = db->First("SELECT id FROM orbo_scopes\n  WHERE name = ? LIMIT 1", {secret});
  auto bad = db->Query("SELEC name FROM orbo_scopes WHERE name = ?", {secret});
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error() == sql::ErrRecordNotFound);
  EXPECT_EQ(none.error().Text(), "record not found");
  ASSERT_FALSE(bad);
  EXPECT_EQ(sql::ErrorNumber(bad.error()), 1064u);  // syntax error, from the server

  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  const size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string first_line = out.substr(0, nl);
  EXPECT_NE(first_line.find("record not found"), std::string::npos) << first_line;
  EXPECT_NE(first_line.find("SELECT id FROM orbo_scopes WHERE name = ? LIMIT 1"), std::string::npos)
      << first_line;
  EXPECT_NE(first_line.find("ms]"), std::string::npos) << first_line;
  EXPECT_NE(out.find("Error 1064", nl), std::string::npos) << out;

  // A statement error leaves the connection usable.
  EXPECT_TRUE(db->First("SELECT 1 AS one"));
  EXPECT_EQ(db->Stats().closed_broken, 0u);
}

TEST_F(Sql, PoolNeverOpensMoreThanMaxOpen) {
  auto db = Pool(/*max_open=*/2);
  ASSERT_TRUE(db);
  std::atomic<int> ok{0};
  std::atomic<int> most_seen{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      // Seen by the server itself: the connections of this pool's account right now.
      auto r = db->First(
          "SELECT SLEEP(0.05) AS s, (SELECT COUNT(*) FROM information_schema.processlist"
          " WHERE user = ? AND db = ?) AS n",
          {db_->Server().user, db_->Name()});
      if (r) {
        ++ok;
        int n = static_cast<int>(r->Int("n"));
        int prev = most_seen.load();
        while (n > prev && !most_seen.compare_exchange_weak(prev, n)) {
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_GE(most_seen.load(), 1);
  EXPECT_LE(most_seen.load(), 2);
  const sql::PoolStats s = db->Stats();
  EXPECT_LE(s.max_open_seen, 2);
  EXPECT_GT(s.wait_count, 0u);
  EXPECT_LE(s.idle, 2);
}

// Under load the number of connections in use swings between bursts: a connection beyond the
// idle limit is kept for the next burst, and closed once no burst has wanted it for a while.
TEST_F(Sql, BurstsReuseConnectionsAndTheIdleLimitHoldsOnceTheyStop) {
  sql::Options o = db_->TcpOptions();
  o.max_open = 8;
  o.max_idle = 2;
  o.idle_grace = 3s;  // far longer than the gap between the bursts below
  auto opened = sql::DB::Open(o);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<sql::DB> db = *opened;
  auto burst = [&] {
    std::mutex mu;
    std::set<std::string> ids;
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        auto r = db->First("SELECT CONNECTION_ID() AS id, SLEEP(0.05) AS s");
        ASSERT_TRUE(r) << r.error().Text();
        std::lock_guard lk(mu);
        ids.insert(r->Text("id"));
      });
    }
    for (auto& t : callers) t.join();
    return ids;
  };
  auto on_server = [&] {
    auto n = db_->Sql().First(
        "SELECT COUNT(*) AS n FROM information_schema.processlist WHERE user = ? AND db = ?",
        {db_->Server().user, db_->Name()});
    EXPECT_TRUE(n) << n.error().Text();
    return n ? n->Int("n") : -1;
  };

  const std::set<std::string> first = burst();
  EXPECT_GT(first.size(), 2u);
  const std::set<std::string> second = burst();
  for (const std::string& id : second)
    EXPECT_TRUE(first.count(id)) << "connection " << id << " was opened anew for the second burst";

  // Nothing more comes: the pool closes what is beyond its idle limit by itself.
  const auto deadline = steady_clock::now() + 20s;
  while ((db->Stats().idle > 2 || on_server() > 2) && steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  const sql::PoolStats s = db->Stats();
  EXPECT_EQ(s.idle, 2);
  EXPECT_EQ(s.open, 2);
  EXPECT_EQ(on_server(), 2);
  // and what it kept still works
  EXPECT_TRUE(db->First("SELECT 1 AS one"));
}

TEST_F(Sql, BrokenAndExpiredConnectionsAreReplaced) {
  auto db = Pool(/*max_open=*/1);
  ASSERT_TRUE(db);
  auto id = [&] {
    auto r = db->First("SELECT CONNECTION_ID() AS id");
    return r ? r->Uint("id") : 0;
  };
  const uint64_t first = id();
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(db_->Sql().Exec("KILL ?", {first}));
  // The killed connection is noticed when it is taken from the pool; the caller sees no error.
  const uint64_t second = id();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(db->Stats().closed_broken, 1u);
  EXPECT_EQ(db->Stats().open, 1);

  db->SetConnMaxLifetime(milliseconds(20));
  std::this_thread::sleep_for(milliseconds(40));
  const uint64_t third = id();
  EXPECT_NE(third, second);
  EXPECT_EQ(db->Stats().open, 1);
}

TEST_F(Sql, OpenFailsWithTheDriversText) {
  sql::Options o = db_->TcpOptions();
  o.port = static_cast<unsigned>(support::FreePort());
  ::testing::internal::CaptureStdout();
  auto db = sql::DB::Open(o);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().Text().find("Can't connect to server on '127.0.0.1'"), std::string::npos)
      << db.error().Text();
  EXPECT_NE(out.find(db.error().Text()), std::string::npos) << out;

  o = db_->TcpOptions();
  o.password = "wrong";
  auto denied = sql::DB::Open(o);
  ASSERT_FALSE(denied);
  EXPECT_EQ(sql::ErrorNumber(denied.error()), 1045u) << denied.error().Text();
}

// Serves app on a free loopback port from a thread of its own. Stop shuts it down and checks
// that both the shutdown and the listener succeeded; a test that ends early stops it unchecked.
class Serving {
 public:
  explicit Serving(web::App& app)
      : app_(app), listener_([this] { listened_ = app_.Listen("127.0.0.1", 0); }) {
    for (int i = 0; i < 500 && app_.Port() == 0; ++i) std::this_thread::sleep_for(5ms);
  }
  ~Serving() {
    if (!listener_.joinable()) return;
    (void)app_.Shutdown(2s);
    listener_.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(app_.Port()); }
  void Stop() {
    EXPECT_TRUE(app_.Shutdown(2s));
    listener_.join();
    EXPECT_TRUE(listened_);
  }

 private:
  web::App& app_;
  errors::Status listened_;  // before listener_, which writes it
  std::thread listener_;
};

// A server whose handler chains run as fibers on a single I/O thread.
web::Settings OneThreadOfFibers() {
  web::Settings s;
  s.io_threads = 1;
  s.workers = 2;
  s.fibers = true;
  return s;
}

// The pool inside the HTTP server's fibers: with one I/O thread and one connection, handlers
// waiting for the database or for the connection park instead of holding the thread, so a
// request without database work is answered meanwhile and every waiter is served in the end.
TEST_F(Sql, FibersShareOneThreadWhileTheyWaitForTheDatabase) {
  auto db = Pool(/*max_open=*/1);
  ASSERT_TRUE(db);
  web::App app(OneThreadOfFibers());
  app.Get("/slow", [&](web::Ctx& c) -> errors::Status {
    auto r = db->First("SELECT SLEEP(1) AS s");
    return c.Send(r ? "slept" : r.error().Text());
  });
  app.Get("/echo/:n", [&](web::Ctx& c) -> errors::Status {
    auto r = db->First("SELECT ? AS v", {std::string(c.Param("n"))});
    return c.Send(r ? r->Text("v") : r.error().Text());
  });
  app.Get("/plain", [](web::Ctx& c) { return c.Send("plain"); });
  Serving serving(app);
  ASSERT_NE(app.Port(), 0);
  const std::string base = serving.Base();

  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    auto r = support::Http::Get(base + "/slow");
    EXPECT_TRUE(r && r->body == "slept") << (r ? r->body : r.error().Text());
    slow_done = true;
  });
  std::this_thread::sleep_for(200ms);  // /slow holds the only connection by now
  std::vector<std::thread> echoes;
  std::atomic<int> echoed{0};
  for (int i = 0; i < 6; ++i) {
    echoes.emplace_back([&, i] {
      auto r = support::Http::Get(base + "/echo/" + std::to_string(i));
      if (r && r->body == std::to_string(i)) ++echoed;
    });
  }
  auto plain = support::Http::Get(base + "/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "plain");
  EXPECT_FALSE(slow_done) << "a request without database work waited for the database";

  slow.join();
  for (auto& t : echoes) t.join();
  EXPECT_EQ(echoed.load(), 6);
  EXPECT_LE(db->Stats().max_open_seen, 1);
  EXPECT_GT(db->Stats().wait_count, 0u);
  serving.Stop();
}

// A request keeps its connection from one statement to its next while it runs without
// waiting, and gives it back as soon as it waits for anything else. With one connection: both
// statements of /two run on the same connection without waiting for it, and while /two waits
// for blocking work after them, /echo gets the connection and is answered first.
TEST_F(Sql, ARequestKeepsItsConnectionOnlyWhileItRuns) {
  auto db = Pool(/*max_open=*/1);
  ASSERT_TRUE(db);
  web::App app(OneThreadOfFibers());
  std::atomic<bool> echo_done{false};
  std::atomic<bool> echo_first{false};
  std::atomic<int> idle_between{-1};
  app.Get("/two", [&](web::Ctx& c) -> errors::Status {
    auto a = db->First("SELECT CONNECTION_ID() AS id");
    idle_between = db->Stats().idle;  // the connection stays with the request
    auto b = db->First("SELECT CONNECTION_ID() AS id");
    auto waited = fiber::Run(fiber::Kind::kOther, [] {
      std::this_thread::sleep_for(600ms);
      return 0;
    });
    echo_first = echo_done.load();
    if (!a || !b || !waited) return c.Send("error");
    return c.Send(a->Text("id") + "," + b->Text("id"));
  });
  app.Get("/echo", [&](web::Ctx& c) -> errors::Status {
    auto r = db->First("SELECT 7 AS v");
    echo_done = true;
    return c.Send(r ? r->Text("v") : r.error().Text());
  });
  Serving serving(app);
  ASSERT_NE(app.Port(), 0);
  const std::string base = serving.Base();

  const uint64_t waits_before = db->Stats().wait_count;
  std::string two_body;
  std::thread two([&] {
    auto r = support::Http::Get(base + "/two");
    if (r) two_body = r->body;
  });
  std::this_thread::sleep_for(200ms);  // /two is waiting for its blocking work by now
  auto echo = support::Http::Get(base + "/echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "7");
  two.join();
  ASSERT_NE(two_body.find(','), std::string::npos) << two_body;
  EXPECT_EQ(two_body.substr(0, two_body.find(',')), two_body.substr(two_body.find(',') + 1));
  EXPECT_EQ(idle_between.load(), 0);
  EXPECT_TRUE(echo_first) << "/echo waited for /two to end";
  EXPECT_EQ(db->Stats().wait_count, waits_before) << "/two waited for its own connection";
  EXPECT_LE(db->Stats().max_open_seen, 1);
  serving.Stop();
}

// Several I/O threads share one pool: its limit holds across them, and a connection that the
// database killed while it was idle is replaced without an error to a reading request (or to
// a write, which checks an idle connection before it runs).
TEST_F(Sql, ThreadsShareTheLimitAndKilledConnectionsAreReplaced) {
  constexpr int kMaxOpen = 3;
  sql::Options o = db_->TcpOptions();
  o.max_open = kMaxOpen;
  o.max_idle = kMaxOpen;
  auto opened = sql::DB::Open(o);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<sql::DB> db = *opened;
  web::Settings s;
  s.io_threads = 4;
  s.workers = 2;
  s.fibers = true;
  web::App app(s);
  // The connections of this pool's account as the server sees them, and which one answered.
  app.Get("/count", [&](web::Ctx& c) -> errors::Status {
    auto r = db->First(
        "SELECT CONNECTION_ID() AS id, (SELECT COUNT(*) FROM information_schema.processlist"
        " WHERE user = ? AND db = ?) AS n",
        {db_->Server().user, db_->Name()});
    if (!r) c.Status(500);
    return c.Send(r ? r->Text("n") : r.error().Text());
  });
  app.Get("/write", [&](web::Ctx& c) -> errors::Status {
    auto r = db->Exec("DO ?", {1});
    if (!r) c.Status(500);
    return c.Send(r ? "done" : r.error().Text());
  });
  Serving serving(app);
  ASSERT_NE(app.Port(), 0);
  const std::string base = serving.Base();

  // Eight clients at once, each on its own connection (spread over the I/O threads).
  std::atomic<int> failed{0};
  std::atomic<int> most_seen{0};
  auto load = [&](const std::string& path, int per_client) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] {
        for (int j = 0; j < per_client; ++j) {
          auto r = support::Http::Get(base + path);
          if (!r || r->status != 200) {
            ++failed;
            ADD_FAILURE() << path << ": " << (r ? r->body : r.error().Text());
            continue;
          }
          if (path != "/count") continue;
          const int n = std::stoi(r->body);
          int prev = most_seen.load();
          while (n > prev && !most_seen.compare_exchange_weak(prev, n)) {
          }
        }
      });
    }
    for (auto& t : clients) t.join();
  };
  load("/count", 10);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(most_seen.load(), kMaxOpen);
  EXPECT_LE(db->Stats().max_open_seen, kMaxOpen);

  // Kill every idle connection of the pool from another session, then read and write again.
  auto kill_all = [&] {
    auto ids =
        db_->Sql().Query("SELECT id FROM information_schema.processlist WHERE user = ? AND db = ?",
                         {db_->Server().user, db_->Name()});
    ASSERT_TRUE(ids) << ids.error().Text();
    ASSERT_FALSE(ids->empty());
    for (const auto& row : *ids)
      ASSERT_TRUE(db_->Sql().Exec("KILL CONNECTION ?", {row.Uint("id")}));
    std::this_thread::sleep_for(100ms);  // the server closes them
  };
  kill_all();
  const uint64_t broken_before = db->Stats().closed_broken;
  load("/count", 3);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(db->Stats().closed_broken, broken_before);
  EXPECT_GT(db->Stats().retries, 0u);
  kill_all();
  load("/write", 2);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(db->Stats().max_open_seen, kMaxOpen);

  serving.Stop();
}

}  // namespace

namespace {

// Outside a Galera cluster the synced read is the plain read, and the pool's counters say what
// it waited for and retried.
TEST_F(Sql, SyncedReadsAndPingWorkOnAPlainServer) {
  auto db = Pool(/*max_open=*/1);
  ASSERT_TRUE(db);
  auto rows = db->QuerySynced("SELECT ? + 1 AS n", {41});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Int("n"), 42);
  auto none = db->FirstSynced("SELECT 1 AS n FROM DUAL WHERE 1 = 0");
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), sql::ErrRecordNotFound));
  // The server said at connect what it is: MariaDB, wsrep off. A synced read then runs as
  // written, which MySQL reads too (the failure report shows the text that ran).
  EXPECT_TRUE(db->Server().mariadb);
  EXPECT_FALSE(db->Server().wsrep);
  ::testing::internal::CaptureStdout();
  auto bad = db->QuerySynced("SELEC 1 AS n");
  const std::string report = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bad);
  EXPECT_EQ(sql::ErrorNumber(bad.error()), 1064u);
  EXPECT_NE(report.find("SELEC 1 AS n"), std::string::npos) << report;
  EXPECT_EQ(report.find("wsrep"), std::string::npos) << report;
  EXPECT_TRUE(db->Ping());
  const auto stats = db->Stats();
  EXPECT_EQ(stats.retries, 0u);
  EXPECT_EQ(stats.deadlock_retries, 0u);
}

}  // namespace

namespace {

// A session keeps one connection, so a named lock and a transaction span its statements; a
// transaction left open rolls back, and the connection goes back usable.
TEST_F(Sql, SessionsKeepTheirConnectionAndTransactionsRollBackUnlessCommitted) {
  auto db = Pool(2);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE IF NOT EXISTS session_t (id INT PRIMARY KEY) ENGINE=InnoDB"));
  ASSERT_TRUE(db->Exec("DELETE FROM session_t"));
  {
    auto s = db->OpenSession();
    ASSERT_TRUE(s) << s.error().Text();
    auto first = s->First("SELECT CONNECTION_ID() AS id");
    ASSERT_TRUE(first);
    ASSERT_TRUE(s->First("SELECT GET_LOCK('session-test', 0) AS got"));
    // Other statements of the pool run on the other connection meanwhile.
    auto other = db->First("SELECT IS_USED_LOCK('session-test') AS holder");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Uint("holder"), first->Uint("id"));
    auto again = s->First("SELECT CONNECTION_ID() AS id");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Uint("id"), first->Uint("id"));
    ASSERT_TRUE(s->Exec("DO RELEASE_LOCK('session-test')"));
  }
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(tx->Exec("INSERT INTO session_t (id) VALUES (1)"));
    auto inside = tx->First("SELECT COUNT(*) AS n FROM session_t");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->Int("n"), 1);
  }  // never committed
  auto n = db->First("SELECT COUNT(*) AS n FROM session_t");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Int("n"), 0);
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO session_t (id) VALUES (2)"));
    EXPECT_FALSE(tx->Exec("INSERT INTO session_t (id) VALUES (2)"));  // the statement fails
    ASSERT_TRUE(tx->Commit());                                        // the first stays
    EXPECT_FALSE(tx->InTransaction());
    EXPECT_FALSE(tx->Commit());
  }
  n = db->First("SELECT COUNT(*) AS n FROM session_t");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Int("n"), 1);
  EXPECT_EQ(db->Stats().in_use, 0);
}

}  // namespace
