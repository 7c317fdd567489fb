/*
 * Checks how sql::ParseDSN splits a string of the form
 * user:password@protocol(address)/database?parameters into connection options. Valid strings are
 * compared part by part, including the defaults for parts left out, and a separate test covers
 * time limits, character sets and socket paths. Malformed strings have to come back as an error
 * value with a common prefix.
 */
#include <gtest/gtest.h>

#include "lib/sql/sql.hpp"

namespace {

TEST(ParseDSN, ReadsEveryPart) {
  struct Case {
    const char* dsn;
    const char* user;
    const char* password;
    const char* host;
    unsigned port;
    const char* database;
  };
  // A missing port becomes 3306, while an explicit 0 is kept. The brackets around an IPv6 address
  // are not part of the host.
  const Case cases[] = {
      {"brevalo:secret@tcp(127.0.0.1:3307)/brevalo?charset=utf8mb4&parseTime=True&loc=Local",
       "brevalo", "secret", "127.0.0.1", 3307, "brevalo"},
      // The password runs from the first ':' to the last '@' before "tcp(", unescaped.
      {"u:p:a@s/s%40w@tcp(db.local:3306)/name?charset=utf8mb4", "u", "p:a@s/s%40w", "db.local",
       3306, "name"},
      {"u:@tcp(localhost:0)/n", "u", "", "localhost", 0, "n"},
      {"u@tcp(h:1)/n", "u", "", "h", 1, "n"},
      {":pw@tcp(h:2)/", "", "pw", "h", 2, ""},
      {"u:p@tcp(h)/n", "u", "p", "h", 3306, "n"},
      {"u:p@tcp([::1]:3310)/n", "u", "p", "::1", 3310, "n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto o = sql::ParseDSN(c.dsn);
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->user, c.user);
    EXPECT_EQ(o->password, c.password);
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->database, c.database);
    // Most rows give no charset, so this also checks the default.
    EXPECT_EQ(o->charset, "utf8mb4");
    EXPECT_TRUE(o->unix_socket.empty());
  }
}

TEST(ParseDSN, ParametersAndSocket) {
  auto o =
      sql::ParseDSN("root@unix(/tmp/my.sock)/db?timeout=1500ms&readTimeout=2m&charset=latin1,utf8");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->unix_socket, "/tmp/my.sock");
  // 1500ms is rounded up to whole seconds; cutting it to 1 would shorten the limit asked for.
  EXPECT_EQ(o->connect_timeout, std::chrono::seconds(2));
  EXPECT_EQ(o->read_timeout, std::chrono::seconds(120));
  // Of a comma-separated list, the first entry is used.
  EXPECT_EQ(o->charset, "latin1");
}

TEST(ParseDSN, RejectsMalformed) {
  // Among these are a port above 65535 and a timeout without a unit. 3000000h is about 1.08e19 ns,
  // beyond the signed 64-bit limit of about 9.22e18.
  for (const char* dsn :
       {"", "u:p@localhost/db", "u:p@tcp(h:1/db", "u:p@tcp(h:1)db", "u:p@tcp(h:70000)/db",
        "u:p@tcp(h:x)/db", "u:p@tcp(h:1)/db?timeout=5",
        // more seconds than 64 bits of nanoseconds hold
        "u:p@tcp(h:1)/db?timeout=99999999999999999999h", "u:p@tcp(h:1)/db?readTimeout=3000000h"}) {
    SCOPED_TRACE(dsn);
    auto o = sql::ParseDSN(dsn);
    ASSERT_FALSE(o);
    EXPECT_TRUE(o.error().Text().starts_with("invalid DSN: ")) << o.error().Text();
  }
}

}  // namespace
