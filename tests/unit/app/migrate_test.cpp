// The migration files' names and statements, and a directory of them as start-up reads it.
#include "app/db/migrate.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace db = brevalo::db;

namespace {

TEST(MigrationFiles, NamesGiveVersionAndName) {
  // Version 0 can mark a refusal because no valid file has it; the name is not compared in that
  // case.
  struct Case {
    const char* file;
    uint64_t version;  // 0: refused
    const char* name;
  };
  const Case cases[] = {
      {"0001_refresh_tokens.sql", 1, "refresh_tokens"},
      {"12_add-sessions.sql", 12, "add-sessions"},
      {"0001_x.SQL", 0, ""},                 // the extension is exact
      {"_name.sql", 0, ""},                  // no number
      {"0000_zero.sql", 0, ""},              // versions start at 1
      {"00a1_name.sql", 0, ""},              // digits only
      {"0001_.sql", 0, ""},                  // no name
      {"0001_bad name.sql", 0, ""},          // blanks
      {"0001_name.sql.bak", 0, ""},          // not a .sql file
      {"1234567890123456789_n.sql", 0, ""},  // too long to be a version
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = db::ParseMigrationFileName(c.file);
    if (c.version == 0) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, c.version);
    EXPECT_EQ(got->second, c.name);
  }
}

TEST(MigrationFiles, StatementsEndWithTheSemicolonThatEndsALine) {
  // The semicolons in the comment line and in ';x' do not end a statement, while the one before
  // the carriage return and the one followed by blanks do. The lone semicolon at the end adds no
  // empty statement.
  auto got = db::SplitStatements(
      "-- a comment; with a semicolon;\n"
      "CREATE TABLE t (\n"
      "  a INT, -- trailing text is kept\n"
      "  b VARCHAR(3) DEFAULT ';x'\n"
      ");\r\n"
      "\n"
      "  ALTER TABLE t ADD COLUMN c INT;  \n"
      ";\n");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  // Each line loses its indentation, the comment line is gone, and the closing semicolon is not
  // part of the statement.
  EXPECT_EQ((*got)[0],
            "CREATE TABLE t (\na INT, -- trailing text is kept\nb VARCHAR(3) DEFAULT ';x'\n)");
  EXPECT_EQ((*got)[1], "ALTER TABLE t ADD COLUMN c INT");
  // One unfinished statement at the end refuses the whole text, including the complete one before
  // it.
  EXPECT_FALSE(db::SplitStatements("CREATE TABLE t (a INT);\nDROP TABLE t"));
  auto empty = db::SplitStatements("-- nothing\n\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Process id and test name are both part of the path, so tests running at the same time do not
// share a directory.
class MigrationDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("brevalo-migrations-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // test loads it. Binary mode keeps the line ends as given.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(MigrationDir, LoadsInVersionOrder) {
  // Ordered as text, "10_ten.sql" would come before "2_two.sql"; the test needs the order of the
  // numbers.
  Write("10_ten.sql", "SELECT 10;\n");
  Write("2_two.sql", "SELECT 2;\nSELECT 22;\n");
  Write("README.md", "not a migration");
  auto got = db::LoadMigrations(dir_);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].version, 2u);
  EXPECT_EQ((*got)[0].statements, (std::vector<std::string>{"SELECT 2", "SELECT 22"}));
  EXPECT_EQ((*got)[1].version, 10u);
  EXPECT_EQ((*got)[1].name, "ten");
}

TEST_F(MigrationDir, RefusesWhatItCannotOrder) {
  struct Case {
    const char* file_a;
    const char* file_b;
    const char* error;
  };
  const Case cases[] = {
      {"1_a.sql", "01_b.sql", "two migrations have version 1"},
      {"1_a.sql", "b.sql", "b.sql: a migration is named <number>_<name>.sql"},
      {"1_a.sql", "2_b.sql", "2_b.sql: statement without a closing ';' at the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_b);
    // A file left from the previous case would interfere: 01_b.sql would still clash with 1_a.sql.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Write(c.file_a, "SELECT 1;\n");
    Write(c.file_b, "SELECT 2\n");
    // Replaces the unterminated text, so only 2_b.sql keeps it and the other cases fail on their
    // names or versions alone.
    if (std::string(c.file_b) != "2_b.sql") Write(c.file_b, "SELECT 2;\n");
    auto got = db::LoadMigrations(dir_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
  EXPECT_FALSE(db::LoadMigrations(dir_ / "missing"));
}

}  // namespace
