// Log lines as JSON objects and the request id on them: the line format itself, the access
// line, and which incoming ids and traceparent headers are kept.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/delivery/middleware/request_id.hpp"
#include "app/delivery/web/init.hpp"
#include "lib/log/log.hpp"
#include "tests/support/files.hpp"

namespace middleware = brevalo::delivery::middleware;
namespace web_pkg = brevalo::delivery::web;

namespace {

using ::testing::MatchesRegex;

// MatchesRegex has to match the whole string, so this form needs no anchors: exactly three digits
// of milliseconds and a closing Z.
constexpr const char* kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z";

// Standard error into a file, the log format JSON, for one test.
class JsonLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array, and path_
    // can be set only after the call.
    char name[] = "/tmp/request_log_test_XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
    // The duplicate keeps the real standard error reachable once dup2 has pointed its descriptor
    // at the file; TearDown needs it to undo that.
    saved_ = dup(STDERR_FILENO);
    ASSERT_GE(dup2(fd_, STDERR_FILENO), 0);
    logging::SetFormat(logging::Format::kJSON);
  }
  // GoogleTest runs this even after a failed assertion in SetUp. The format and standard error
  // outlive the fixture, so both must go back or later tests would write JSON, or write into a
  // deleted file.
  void TearDown() override {
    logging::SetFormat(logging::Format::kText);
    // This must come before saved_ is closed, since saved_ is then the last handle on the real
    // standard error.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  // Reads by path rather than through fd_, whose offset is shared with standard error and stands
  // at the end of what was written.
  std::string Captured() { return support::ReadFile(path_); }
  // Each line of what was written, parsed; a line that is not one JSON object fails the test.
  std::vector<boost::json::object> Lines() {
    std::vector<boost::json::object> out;
    const std::string all = Captured();
    std::size_t at = 0;
    while (at < all.size()) {
      const std::size_t end = all.find('\n', at);
      EXPECT_NE(end, std::string::npos) << "a line without its line feed";
      // EXPECT_NE only records the failure. Without this break, npos + 1 would wrap to 0 and the
      // loop would start over for ever.
      if (end == std::string::npos) break;
      const std::string line = all.substr(at, end - at);
      // With an error code, parse reports bad text instead of throwing, so one broken line is
      // recorded and the lines after it are still read.
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(line, ec);
      EXPECT_FALSE(ec) << line;
      EXPECT_TRUE(v.is_object()) << line;
      // A line that failed is left out, so the size checks in the tests fail as well and later
      // indexes never point at the wrong line unnoticed.
      if (!ec && v.is_object()) out.push_back(v.as_object());
      at = end + 1;
    }
    return out;
  }

 private:
  // The -1 stands until SetUp has opened something; close and dup2 refuse it with an error and
  // touch no other descriptor.
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// A missing key and a value that is not a string both give "<absent>". Comparing with "" therefore
// proves that the key is there and holds an empty string.
std::string Text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<absent>");
}

TEST_F(JsonLog, EveryLoggerWritesOneObjectPerLine) {
  logging::Println("Starting server on 0.0.0.0:3000");
  // Only the last line feed goes; the inner one stays in the message, escaped in the file, so this
  // call still makes a single line.
  logging::PrintlnVerbatim("Version: 1\nCommit: abc\n");
  // A field with an empty value is written too: "n" must come back as "", not as "<absent>".
  logging::Error("not possible to load env: open .env", {{"file", ".env"}, {"n", ""}});
  // The code sits on the inner error. The logged text joins both messages with a colon, while the
  // code gets a member of its own.
  const auto db =
      errors::Wrap("database error", errors::Error::Coded(1146, "Error 1146: no table"));
  // The prefix loses its closing colon, with or without a space after it: "Register error: "
  // becomes the message "Register error", and "Shutdown error:" below becomes "Shutdown error".
  logging::PrintlnError("ERROR", "Register error: ", db);
  logging::PrintlnError("WARN", "Shutdown error:", errors::Error::New("deadline"));
  logging::Error("no database", errors::Error::New("refused"));

  const auto lines = Lines();
  // This has to be an ASSERT, because the checks below index lines[0] to lines[5]. The captured
  // text is printed when the count is off.
  ASSERT_EQ(lines.size(), 6u) << Captured();
  for (const auto& l : lines) EXPECT_THAT(Text(l, "time"), MatchesRegex(kTime));
  EXPECT_EQ(Text(lines[0], "level"), "INFO");
  EXPECT_EQ(Text(lines[0], "msg"), "Starting server on 0.0.0.0:3000");
  EXPECT_EQ(Text(lines[1], "msg"), "Version: 1\nCommit: abc");
  EXPECT_EQ(Text(lines[2], "level"), "ERROR");
  EXPECT_EQ(Text(lines[2], "file"), ".env");
  EXPECT_EQ(Text(lines[2], "n"), "");
  EXPECT_EQ(Text(lines[3], "msg"), "Register error");
  EXPECT_EQ(Text(lines[3], "error"), "database error: Error 1146: no table");
  EXPECT_EQ(lines[3].at("code").as_int64(), 1146);  // found below the wrapping
  EXPECT_EQ(Text(lines[4], "level"), "WARN");
  EXPECT_EQ(Text(lines[4], "msg"), "Shutdown error");
  // An error made without a code gives no "code" member at all, rather than a zero.
  EXPECT_FALSE(lines[4].contains("code"));
  EXPECT_EQ(Text(lines[5], "error"), "refused");
  EXPECT_FALSE(lines[0].contains("request_id")) << "no request is current";
}

// Whatever a client smuggles into a logged text stays inside its string: one line, the text
// intact when read back.
TEST_F(JsonLog, ControlCharactersStayInsideTheirStrings) {
  // Behind the first line feed stands a complete log object. Written raw, it would parse as an
  // entry of its own and raise the line count; the carriage return, escape and delete characters
  // try the other controls.
  const std::string forged =
      "a@b.c\n{\"time\":\"2020-01-01T00:00:00.000Z\",\"level\":\"INFO\",\"msg\":\"forged\"}\r\x1b["
      "31m\x7f";
  logging::PrintlnError("ERROR", "Register error: ", errors::Error::New(forged));
  // The same text serves as message, field name and field value, so names have to be escaped just
  // as values are.
  logging::Info(forged, {{forged, forged}});
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u) << Captured();
  EXPECT_EQ(Text(lines[0], "error"), forged);
  EXPECT_EQ(Text(lines[1], "msg"), forged);
  EXPECT_EQ(Text(lines[1], forged), forged);
  // Parsing would hide how the character was stored, so the raw file is searched: the escape
  // character may appear there only in escaped form.
  EXPECT_EQ(Captured().find('\x1b'), std::string::npos);
}

TEST_F(JsonLog, LinesWithinARequestScopeCarryItsIds) {
  {
    // The strings are declared before the scope and so outlive it, as inner does below; the test
    // holds whether or not the scope copies them.
    const std::string id = "edge-1.a_b", trace = "4bf92f3577b34da6a3ce929d0e0e4736";
    logging::RequestScope scope({id, trace});
    logging::PrintlnError("ERROR", "Google OAuth callback error: ", errors::Error::New("denied"));
    {
      const std::string inner = "inner";
      // The nested scope replaces both ids rather than filling gaps: its empty trace id hides the
      // outer one instead of inheriting it.
      logging::RequestScope nested({inner, ""});
      logging::Println("nested");
    }
    // The end of the nested scope must bring the outer ids back, not clear them.
    logging::Println("after the nested scope");
  }
  logging::Println("outside");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u) << Captured();
  EXPECT_EQ(Text(lines[0], "request_id"), "edge-1.a_b");
  EXPECT_EQ(Text(lines[0], "trace_id"), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(Text(lines[1], "request_id"), "inner");
  EXPECT_FALSE(lines[1].contains("trace_id")) << "an empty trace id is left out";
  EXPECT_EQ(Text(lines[2], "request_id"), "edge-1.a_b");
  EXPECT_FALSE(lines[3].contains("request_id"));
}

// The middleware's ids, kept in the request's locals, are what the chain's log lines and the
// answer carry, also after the handler has added many locals of its own.
TEST_F(JsonLog, LinesOfTheChainCarryTheMiddlewaresIds) {
  web::App app;
  app.Use(middleware::RequestIDMiddleware());
  app.Get("/x", [](web::Ctx& ctx) -> errors::Status {
    // Forty additions force the storage for locals to grow while the request is running; the ids
    // kept there must still be readable for the log line that follows.
    for (int i = 0; i < 40; ++i) ctx.SetLocal("local" + std::to_string(i), std::string(40, 'v'));
    logging::Println("in the handler");
    return ctx.Send("ok");
  });
  // Common standard libraries keep a short string inside the string object and a long one on the
  // heap. "edge-1" and these 100 characters cover both, as they behave differently when the object
  // is moved.
  const std::string long_id(100, 'L');
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  // The parts are version, trace id, parent id and flags; only the second is expected in the log.
  const std::string parent = "00-" + trace + "-00f067aa0ba902b7-01";
  const auto short_one = app.Test("GET", "/x", {{"X-Request-Id", "edge-1"}});
  const auto long_one = app.Test("GET", "/x", {{"X-Request-Id", long_id}, {"traceparent", parent}});
  // The space makes this id invalid, so the middleware must replace it with one of its own.
  const auto made = app.Test("GET", "/x", {{"X-Request-Id", "bad id"}});
  const auto lines = Lines();
  // One line for each request, the handler's own.
  ASSERT_EQ(lines.size(), 3u) << Captured();
  EXPECT_EQ(short_one.Header("X-Request-Id"), "edge-1");
  EXPECT_EQ(Text(lines[0], "request_id"), "edge-1");
  EXPECT_FALSE(lines[0].contains("trace_id")) << "no traceparent";
  EXPECT_EQ(long_one.Header("X-Request-Id"), long_id);
  EXPECT_EQ(Text(lines[1], "request_id"), long_id);
  EXPECT_EQ(Text(lines[1], "trace_id"), trace);
  EXPECT_THAT(made.Header("X-Request-Id"), MatchesRegex("[0-9a-f]{32}"));
  // A made id cannot be known beforehand, so the line is compared with the header of the answer.
  EXPECT_EQ(Text(lines[2], "request_id"), made.Header("X-Request-Id"));
}

TEST_F(JsonLog, TextLinesAreTheClassicOnes) {
  // Undoes the JSON format that SetUp has just chosen.
  logging::SetFormat(logging::Format::kText);
  logging::PrintlnError("ERROR", "Register error: ", errors::Error::New("bad\nline"));
  logging::Error("no database", errors::Error::New("refused here"));
  // Four backslashes in the source are two in the regex and one in the output: the line feed in
  // the error is written as a backslash and an n. The first call shows no level; the second shows
  // ERROR and puts its error in quotes.
  EXPECT_THAT(Captured(),
              MatchesRegex("[0-9/]{10} [0-9:]{8} Register error: bad\\\\nline\n"
                           "[0-9/]{10} [0-9:]{8} ERROR no database error=\"refused here\"\n"));
}

TEST(AccessJson, HoldsEveryFieldWithItsType) {
  const auto err = errors::Error::Http(404, "Not Found");
  // Designated initializers must keep the order in which the struct declares its members. The 1500
  // microseconds come back as 1.5 in duration_ms, and err must live until the call returns.
  const std::string line = web_pkg::FormatAccessJSON({.status = 404,
                                                      .elapsed = std::chrono::microseconds(1500),
                                                      .client = "10.0.0.7",
                                                      .method = "GET",
                                                      .path = "/x\n\"y",
                                                      .route = "",
                                                      .bytes_in = 0,
                                                      .bytes_out = 23,
                                                      .request_id = "r-1",
                                                      .trace_id = "",
                                                      .err = &err});
  ASSERT_EQ(line.back(), '\n');
  // The first line feed is also the last character, so the one inside the path was escaped.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const auto o = boost::json::parse(line).as_object();
  EXPECT_THAT(Text(o, "time"), MatchesRegex(kTime));
  EXPECT_EQ(Text(o, "level"), "INFO");
  EXPECT_EQ(Text(o, "msg"), "request");
  EXPECT_EQ(Text(o, "request_id"), "r-1");
  // An empty trace id is left out, while the empty route below is kept as "".
  EXPECT_FALSE(o.contains("trace_id"));
  EXPECT_EQ(Text(o, "method"), "GET");
  EXPECT_EQ(Text(o, "path"), "/x\n\"y");
  EXPECT_EQ(Text(o, "route"), "");
  EXPECT_EQ(o.at("status").as_int64(), 404);
  EXPECT_DOUBLE_EQ(o.at("duration_ms").to_number<double>(), 1.5);
  // to_number accepts whichever number kind the parser chose if the value fits; as_int64 above
  // insists on a signed integer.
  EXPECT_EQ(o.at("bytes_in").to_number<int64_t>(), 0);
  EXPECT_EQ(o.at("bytes_out").to_number<int64_t>(), 23);
  EXPECT_EQ(Text(o, "client"), "10.0.0.7");
  EXPECT_EQ(Text(o, "error"), "Not Found");
}

TEST(RequestId, IncomingIdsKeptOnlyWhenSafe) {
  struct Case {
    std::string id;
    bool kept;
  };
  // Accepted are 1 to 128 characters: the samples keep letters, digits, dash, dot and underscore.
  // The 128 and 129 long ids pin the upper limit, the empty one the lower.
  const Case cases[] = {
      {"a", true},
      {"edge-42.A_z09", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {"has space", false},
      {"new\nline", false},
      {"semi;colon", false},
      {"quo\"te", false},
      {"ünï", false},
      {"a=b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(middleware::ValidRequestID(c.id), c.kept);
  }
  const std::string made = middleware::NewRequestID();
  EXPECT_THAT(made, MatchesRegex("[0-9a-f]{32}"));
  // Two ids made one after the other must differ.
  EXPECT_NE(made, middleware::NewRequestID());
}

TEST(RequestId, TextIsBothHalvesInZeroPaddedLowerHex) {
  // The pair {1, 0xf} must give fifteen zeros and a 1, then fifteen zeros and an f. The last low
  // half, 0x10 shifted by 56 bits, is a 1 followed by fifteen zeros.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {1, 0xf}, {0x0123456789abcdefULL, 0xfedcba9876543210ULL}, {~0ULL, 0x10ULL << 56}};
  for (const auto& [hi, lo] : cases) {
    // Room for 32 digits and the closing null.
    char expected[40];
    // The casts match %llx, since std::uint64_t is plain unsigned long on some platforms.
    std::snprintf(expected, sizeof expected, "%016llx%016llx", static_cast<unsigned long long>(hi),
                  static_cast<unsigned long long>(lo));
    EXPECT_EQ(middleware::RequestIDText(hi, lo), expected);
  }
}

TEST(RequestId, TraceIdOnlyFromAValidTraceparent) {
  constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
  struct Case {
    std::string header;
    std::string_view trace;
  };
  // An empty trace means the header is refused. Version 00 must end after the flags and ff is
  // never accepted; all-zero ids, upper case, a wrong length and other separators fail too. The
  // flags do not change the result.
  const Case cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", kTrace},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", kTrace},
      // A later version may carry more after the flags, behind a dash.
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", kTrace},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", ""},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x", ""},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", ""},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", ""},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", ""},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", ""},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", ""},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7_01", ""},
      {"0-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(middleware::TraceID(c.header), c.trace);
  }
}

}  // namespace
