// The server with LOG_FORMAT=json: every line it writes is one JSON object, and each request's
// id (kept from X-Request-Id when safe, made otherwise, sent back) is on its access line and on
// the lines it causes, a failed statement's and a failed mail's included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace {

using ::testing::MatchesRegex;

const std::string kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

std::vector<boost::json::object> ParseLines(const std::string& all) {
  std::vector<boost::json::object> out;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(at, end - at);
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(line, ec);
    EXPECT_TRUE(!ec && v.is_object()) << "not a JSON object: " << line;
    if (!ec && v.is_object()) {
      const auto& o = v.as_object();
      EXPECT_TRUE(o.contains("time") && o.contains("level") && o.contains("msg")) << line;
      out.push_back(o);
    }
    at = end + 1;
  }
  return out;
}

std::string Text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The lines with this msg and request id.
std::vector<boost::json::object> Find(const std::vector<boost::json::object>& lines,
                                      std::string_view msg, std::string_view request_id) {
  std::vector<boost::json::object> out;
  for (const auto& l : lines)
    if (Text(l, "msg") == msg && Text(l, "request_id") == request_id) out.push_back(l);
  return out;
}

TEST(RequestLog, JsonLinesCarryEachRequestsId) {
  auto db = support::TestDb::Create();
  ASSERT_TRUE(db) << db.error().Text();
  support::ServerProcess::Options opts;
  opts.env = (*db)->ServerEnv();
  opts.env["LOG_FORMAT"] = "json";
  opts.env["AUTH_JWT_SECRET"] = "request-log-test-secret";
  opts.env["AUTH_JWT_EXPIRATION"] = "900";
  opts.env["AUTH_REFRESH_EXPIRATION"] = "3600";
  // Mail on, towards a port where nothing listens: every send fails at once.
  opts.env["EMAIL_ENABLED"] = "true";
  opts.env["EMAIL_SMTP_HOST"] = "127.0.0.1";
  opts.env["EMAIL_SMTP_PORT"] = std::to_string(support::FreePort());
  auto server = support::ServerProcess::Start(opts);
  ASSERT_TRUE(server) << server.error().Text();
  const std::string base = (*server)->BaseURL();

  // Kept when safe, with the trace id of a valid traceparent.
  auto kept = support::Http::Get(base + "/health",
                                 {{"X-Request-Id", "lb-7f3a.x_1"}, {"traceparent", kTraceparent}});
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->Header("X-Request-Id"), "lb-7f3a.x_1");

  // Replaced when not, or when absent: a new id on the answer and on the line.
  std::vector<std::string> made;
  for (const std::string& incoming :
       std::vector<std::string>{"has space", std::string(129, 'a'), "semi;colon"}) {
    SCOPED_TRACE(incoming);
    auto r = support::Http::Get(base + "/health", {{"X-Request-Id", incoming}});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_THAT(r->Header("X-Request-Id"), MatchesRegex("[0-9a-f]{32}"));
    made.push_back(r->Header("X-Request-Id"));
  }
  auto absent = support::Http::Get(base + "/health", {{"traceparent", "00-bad"}});
  ASSERT_TRUE(absent);
  made.push_back(absent->Header("X-Request-Id"));
  EXPECT_THAT(made.back(), MatchesRegex("[0-9a-f]{32}"));

  // A failed statement: the table the language list reads is gone.
  ASSERT_TRUE((*db)->Sql().Exec("RENAME TABLE orbo_language TO orbo_language_gone"));
  auto failed = support::Http::Get(base + "/api/v1/langs", {{"X-Request-Id", "db-fail-1"}});
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->status, 200);
  EXPECT_EQ(failed->Header("X-Request-Id"), "db-fail-1");

  // A failed mail: the registration goes through, its verification mail does not.
  auto reg = support::Http::Post(base + "/api/v1/public/auth/register",
                                 R"({"email":"log@example.com","password":"Str0ng!Passw0rd",)"
                                 R"("confirm_password":"Str0ng!Passw0rd","first_name":"Lo",)"
                                 R"("last_name":"Gline"})",
                                 "application/json", {{"X-Request-Id", "mail-fail-1"}});
  ASSERT_TRUE(reg) << reg.error().Text();
  EXPECT_EQ(reg->Header("X-Request-Id"), "mail-fail-1");
  ASSERT_TRUE((*server)->WaitForStderr("Mail error"));

  auto stopped = (*server)->Stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 0);

  const auto out = ParseLines((*server)->Stdout());
  const auto err = ParseLines((*server)->Stderr());
  bool started = false;
  for (const auto& l : err) started = started || Text(l, "msg").starts_with("Starting server on");
  EXPECT_TRUE(started) << (*server)->Stderr();

  const auto health = Find(out, "request", "lb-7f3a.x_1");
  ASSERT_EQ(health.size(), 1u) << (*server)->Stdout();
  const auto& h = health[0];
  EXPECT_EQ(Text(h, "trace_id"), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(Text(h, "method"), "GET");
  EXPECT_EQ(Text(h, "path"), "/health");
  EXPECT_EQ(Text(h, "route"), "/health");
  EXPECT_EQ(h.at("status").as_int64(), 200);
  EXPECT_TRUE(h.at("duration_ms").is_number());
  EXPECT_EQ(h.at("bytes_in").to_number<int64_t>(), 0);
  EXPECT_EQ(h.at("bytes_out").to_number<int64_t>(), static_cast<int64_t>(kept->body.size()));
  EXPECT_EQ(Text(h, "client"), "127.0.0.1");
  for (const auto& id : made) {
    SCOPED_TRACE(id);
    const auto lines = Find(out, "request", id);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].contains("trace_id"));
  }

  const auto statement = Find(out, "SQL statement failed", "db-fail-1");
  ASSERT_FALSE(statement.empty()) << (*server)->Stdout();
  EXPECT_EQ(statement[0].at("code").to_number<int64_t>(), 1146);
  EXPECT_THAT(Text(statement[0], "sql"), ::testing::HasSubstr("orbo_language"));
  ASSERT_EQ(Find(out, "request", "db-fail-1").size(), 1u);
  EXPECT_EQ(Find(out, "request", "db-fail-1")[0].at("status").as_int64(), failed->status);

  const auto mail = Find(err, "Mail error", "mail-fail-1");
  ASSERT_FALSE(mail.empty()) << (*server)->Stderr();
  EXPECT_THAT(Text(mail[0], "error"), ::testing::StartsWith("failed to send email: "));
  EXPECT_EQ(Find(out, "request", "mail-fail-1").size(), 1u);
  // Nothing the client sent as a secret reaches a line.
  EXPECT_EQ((*server)->Stdout().find("Str0ng!Passw0rd"), std::string::npos);
  EXPECT_EQ((*server)->Stderr().find("Str0ng!Passw0rd"), std::string::npos);
}

}  // namespace
