// The exact rules that decide what an address, a token, an origin or a client is.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/delivery/middleware/client_address.hpp"
#include "app/delivery/middleware/origin.hpp"
#include "app/model/customer.hpp"
#include "app/service/authService/auth.hpp"
#include "tests/support/portal.hpp"

namespace {

// Case folding is limited to A to Z. Letters that merely look alike, accented letters, invisible
// characters and blanks at the ends all make a different address.
TEST(EmailMatches, OnlyAsciiLetterCaseIsFolded) {
  struct Case {
    const char* typed;
    bool matches;
  };
  const Case cases[] = {
      {"alice@example.com", true},
      {"ALICE@Example.COM", true},
      {"\xef\xbd\x81lice@example.com", false},  // full-width a
      {"alic\xc3\xa9@example.com", false},      // accented e
      {"al\xc4\xb0"
       "ce@example.com",
       false},  // dotted capital I
      {"alice@example.com ", false},
      {" alice@example.com", false},
      {"ali\xe2\x80\x8b"
       "ce@example.com",
       false},  // zero-width space
      {"alice@example.co", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(model::EmailMatches("alice@example.com", c.typed), c.matches);
    // EmailMatches and EmailKey have to agree on each row: two addresses match exactly when their
    // keys are equal. The key here is taken from a capitalised spelling to show that both sides
    // are folded.
    EXPECT_EQ(model::EmailKey(c.typed) == model::EmailKey("Alice@Example.com"), c.matches);
  }
  // Non-ASCII letters are not case-mapped either way.
  EXPECT_FALSE(model::EmailMatches("\xc3\x84la@example.com", "\xc3\xa4la@example.com"));
  // The two bytes of the non-ASCII capital stay as they are, while LA and X are lowered.
  EXPECT_EQ(model::EmailKey("\xc3\x84LA@X"), "\xc3\x84la@x");
}

TEST(IsIssuedToken, ExactlySixtyFourLowerCaseHexCharacters) {
  const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(authService::IsIssuedToken(good));
  std::string upper = good;
  // Position 10 holds 'a', so this string differs from the good one in letter case alone.
  upper[10] = 'A';
  // Several rows are exactly 64 bytes long, such as the one ending in a blank or in 'g', so a
  // check of the length alone would accept them. The NUL row is built with an explicit length
  // because a plain literal would end at the NUL and be empty.
  const std::string cases[] = {"",
                               " ",
                               std::string(64, ' '),
                               "\xe2\x80\x8b",
                               upper,
                               good.substr(0, 63),
                               good + "0",
                               good.substr(1) + " ",
                               " " + good.substr(1),
                               good.substr(0, 63) + "g",
                               std::string("\0", 1) + good.substr(1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(authService::IsIssuedToken(c));
  }
}

TEST(OriginOf, NormalisesSchemeHostAndDefaultPort) {
  // A port is dropped only when it is the default of its own scheme: 80 goes with http and 443
  // with https, but https with port 80 keeps it. Path, query and fragment are cut off. Text
  // without a scheme or host gives an empty origin.
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:5173", "http://localhost:5173"},
      {"HTTP://Portal.Example/app/?x=1#y", "http://portal.example"},
      {"http://portal.example:80", "http://portal.example"},
      {"https://portal.example:443/", "https://portal.example"},
      {"https://portal.example:80", "https://portal.example:80"},
      {"null", ""},
      {"portal.example", ""},
      {"http://", ""},
  };
  for (const auto& [url, origin] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(middleware::OriginOf(url), origin);
  }
}

TEST(SameSitePost, OwnOriginAllowedOnesOrNoCrossSiteMarker) {
  const std::vector<std::string> own = {"http://portal.test:5173/app", "https://partner.example",
                                        "http://api.test:3000"};
  struct Case {
    const char* origin;
    const char* fetch_site;
    bool passes;
  };
  // A known Origin passes even beside a cross-site marker, and an unknown one fails. With no
  // Origin the marker decides, and cross-site is refused in either letter case. The literal "null"
  // passes only together with same-origin. Scheme, host and port all have to agree, so port 5174
  // or a longer host that merely begins with portal.test is refused.
  const Case cases[] = {
      {"", "", true},
      {"", "same-origin", true},
      {"", "same-site", true},
      {"", "none", true},
      {"", "cross-site", false},
      {"", "Cross-Site", false},
      {"http://api.test:3000", "", true},    // the listening address
      {"https://api.test:3000", "", false},  // the same host over a scheme it does not speak
      {"http://api.test", "", false},
      {"http://partner.example", "", false},
      {"http://portal.test:5173", "cross-site", true},
      {"http://PORTAL.test:5173", "", true},
      {"https://partner.example", "", true},
      {"http://portal.test:5174", "", false},
      {"http://portal.test.evil.example:5173", "", false},
      {"https://evil.example", "", false},
      {"null", "", false},
      {"null", "same-origin", true},  // a form of the server's own page under no-referrer
      {"null", "same-site", false},
      {"null", "cross-site", false},
      {"null", "none", false},
      {"http://api.test:3001", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " / " + c.fetch_site);
    EXPECT_EQ(middleware::SameSitePost(c.origin, c.fetch_site, own), c.passes);
  }
}

TEST(ListenOrigins, TheAddressOrEveryInterfaceOfTheWildcard) {
  EXPECT_EQ(middleware::ListenOrigins("api.test", 3000),
            std::vector<std::string>{"http://api.test:3000"});
  // An empty host means the same as 0.0.0.0.
  for (const char* wildcard : {"0.0.0.0", ""}) {
    SCOPED_TRACE(wildcard);
    const auto all = middleware::ListenOrigins(wildcard, 8080);
    // The list may hold further origins that depend on the machine, so the test looks for single
    // entries instead of comparing the whole. The wildcard itself must not be among them.
    EXPECT_NE(std::find(all.begin(), all.end(), "http://localhost:8080"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "http://127.0.0.1:8080"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "http://0.0.0.0:8080"), all.end());
  }
}

TEST(ClientAddressOf, ForwardedForOnlyFromTrustedProxies) {
  const std::vector<std::string> trusted = {"10.0.0.1", "10.0.0.2"};
  struct Case {
    const char* peer;
    const char* forwarded;
    const char* client;
  };
  const Case cases[] = {
      {"203.0.113.5", "198.51.100.1", "203.0.113.5"},  // untrusted peer: its header is ignored
      {"10.0.0.1", "", "10.0.0.1"},
      {"10.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"10.0.0.1", "1.2.3.4, 198.51.100.1", "198.51.100.1"},  // the left part is the client's
      {"10.0.0.1", "198.51.100.1, 10.0.0.2", "198.51.100.1"},
      {"10.0.0.1", "10.0.0.2, 10.0.0.1", "10.0.0.1"},
      {"10.0.0.1", " , 198.51.100.7 ,", "198.51.100.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " / " + c.forwarded);
    EXPECT_EQ(middleware::ClientAddressOf(c.peer, c.forwarded, trusted), c.client);
  }
}

}  // namespace
