/*
 * Calls the logging functions and compares the bytes that arrive on descriptor 2. The fixture
 * points that descriptor at a temporary file before each test and puts the old one back
 * afterwards; in between, a test logs and reads the file by its path. Since each line starts with
 * the current time, the stamp is matched by pattern. Fatal ends the process, so it is tested in a
 * child process without the fixture.
 */
#include "lib/log/log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "tests/support/files.hpp"

namespace {

// Sends standard error into a file for the duration of a test, so that the bytes that the
// logger writes can be read back exactly.
class StderrCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/log_test_XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
    // dup2 closes what descriptor 2 referred to, so without this copy TearDown could not bring it
    // back.
    saved_ = dup(STDERR_FILENO);
    ASSERT_GE(dup2(fd_, STDERR_FILENO), 0);
  }
  void TearDown() override {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  // Reads by path because fd_ shares its file offset with descriptor 2, which stands after the
  // last write. Nothing is flushed first, so a line must be in the file when the log call returns.
  std::string Captured() { return support::ReadFile(path_); }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// Starts with ^, so it can only open a pattern; the later lines of a pattern repeat the stamp
// without it.
constexpr const char* kStamp = R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";

TEST_F(StderrCapture, PlainLinesEndInExactlyOneLineFeed) {
  logging::Println("server started");
  // The inner line feed stays, and the final one is not doubled.
  logging::PrintlnVerbatim("Version: 1\nCommit: abc\n");
  logging::Println("");
  const std::string got = Captured();
  EXPECT_THAT(got, ::testing::MatchesRegex(std::string(kStamp) +
                                           "server started\n"
                                           "[0-9/]{10} [0-9:]{8} Version: 1\nCommit: abc\n"
                                           "[0-9/]{10} [0-9:]{8} \n"));
}

// Text from a request (an address in a duplicate-key report, a Google error) can never start a
// line of its own or reach the terminal as a control sequence.
TEST_F(StderrCapture, ControlCharactersInMessagesAreEscaped) {
  logging::Println("Register error: Duplicate entry 'a@b.c\n2024/01/01 00:00:00 FORGED' for key");
  logging::Println("x\r\ty\x1b[31m\x7f\n");
  logging::Error("Google said \"bad\nline\"");
  const std::string got = Captured();
  // Four backslashes here are two in the regex and match one in the output, so \n must appear as
  // two characters. Only the line feed that ends the second message goes unescaped.
  EXPECT_THAT(got, ::testing::MatchesRegex(
                       std::string(kStamp) +
                       "Register error: Duplicate entry 'a@b.c\\\\n2024/01/01 00:00:00 FORGED' for "
                       "key\n"
                       "[0-9/]{10} [0-9:]{8} x\\\\r\\\\ty\\\\x1b\\[31m\\\\x7f\n"
                       "[0-9/]{10} [0-9:]{8} ERROR Google said \"bad\\\\nline\"\n"));
}

TEST_F(StderrCapture, LeveledLinesQuoteAttributesOnlyWhenNeeded) {
  struct Case {
    const char* key;
    const char* value;
    const char* written;
  };
  // A space, =, quote, control character, no-break space, invalid byte or empty value calls for
  // quotes; ordinary non-ASCII letters do not. A key follows the same rule.
  const Case cases[] = {
      {"port", "3000", "port=3000"},
      {"path", "/api/v1?a&b<c>", "path=/api/v1?a&b<c>"},
      {"name", "zażółć", "name=zażółć"},
      {"error", "dial tcp: refused", R"(error="dial tcp: refused")"},
      {"empty", "", R"(empty="")"},
      {"eq", "a=b", R"(eq="a=b")"},
      {"quote", "say \"hi\"", R"(quote="say \"hi\"")"},
      {"ctl", "line\nnext\t", R"(ctl="line\nnext\t")"},
      {"nbsp", "a\u00a0b", R"(nbsp="a\u00a0b")"},
      {"bad", "x\xff", R"(bad="x\xff")"},
      {"my key", "v", R"("my key"=v)"},
  };
  for (const auto& c : cases) {
    logging::Error("msg", {{c.key, c.value}});
  }
  std::istringstream lines(Captured());
  std::string line;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    ASSERT_TRUE(std::getline(lines, line));
    // The message itself is never quoted.
    EXPECT_THAT(line, ::testing::MatchesRegex(std::string(kStamp) + "ERROR msg .*"));
    // " msg " is 5 characters long, so the rest of the line is exactly the attribute.
    EXPECT_EQ(line.substr(line.find(" msg ") + 5), c.written);
  }
}

TEST_F(StderrCapture, LevelsAndSeveralAttributes) {
  logging::Warn("not possible to load env: open .env: no such file or directory");
  logging::Info("listening", {{"host", "0.0.0.0"}, {"port", "3000"}});
  logging::Error("failed");
  EXPECT_THAT(Captured(),
              ::testing::MatchesRegex(
                  std::string(kStamp) +
                  "WARN not possible to load env: open .env: no such file or directory\n"
                  "[0-9/]{10} [0-9:]{8} INFO listening host=0.0.0.0 port=3000\n"
                  "[0-9/]{10} [0-9:]{8} ERROR failed\n"));
}

TEST(Fatal, WritesTheLineAndExitsWithStatusOne) {
  // EXPECT_EXIT matches the child's standard error itself.
  EXPECT_EXIT(logging::Fatal("cannot listen"), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} cannot listen\n$");
}

}  // namespace
