// The account self-service rules that need no database: names as stored, the form of a new
// address, and what counts as a recent sign-in.
#include <gtest/gtest.h>

#include "app/service/accountService/accountService.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"

namespace account = brevalo::service::accountService;
namespace re = brevalo::utils::responseErrors;

namespace {

// NormalizeName returns either the cleaned name or the very error its caller passed in. The rows
// cover trimming of blanks and tabs at the ends, while a blank between two words stays, and
// refusal of empty names, control characters and bytes that are not UTF-8.
TEST(AccountRules, NamesAreTrimmedCleanAndAtMostAHundredCharacters) {
  struct Case {
    std::string in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"Ann", "Ann"},
      {"  \tAnn Marie \t", "Ann Marie"},
      {"Zoë", "Zoë"},
      {std::string(100, 'x'), nullptr},  // filled below
      {std::string(101, 'x'), nullptr},
      {std::string(50, 'x') + std::string(50, '\0'), nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"A\nB", nullptr},
      {"A\x7f", nullptr},
      {"A\xC2\x9B", nullptr},  // C1 control
      {"A\xFF", nullptr},      // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = account::NormalizeName(c.in, re::ErrInvalidFirstName);
    // This row has nullptr in out just like the refused ones, so it is recognised by its value and
    // has to be handled before the refusal branch. It is the longest accepted name and must come
    // back unchanged.
    if (c.in == std::string(100, 'x')) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.in);
      continue;
    }
    if (!c.out) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error() == re::ErrInvalidFirstName);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.out);
  }
  // A hundred characters of two bytes each are a hundred characters.
  std::string wide;
  // The letter takes two bytes in UTF-8, so wide is 200 bytes long yet accepted. One more letter
  // makes 101 characters and is refused, which shows that the limit counts characters and not
  // bytes.
  for (int i = 0; i < 100; ++i) wide += "ż";
  EXPECT_TRUE(account::NormalizeName(wide, re::ErrInvalidLastName));
  EXPECT_FALSE(account::NormalizeName(wide + "ż", re::ErrInvalidLastName));
}

TEST(AccountRules, NewAddressesHaveTheFormOfOne) {
  for (const char* ok : {"a@b.co", "first.last+tag@example.com", "zażółć@example.pl"})
    EXPECT_TRUE(account::LooksLikeEmail(ok)) << ok;
  // The last address is well formed apart from its 256 bytes, so its length alone must get it
  // refused. The row with a line break keeps a second header line out of an address.
  for (const std::string& bad :
       {std::string(""), std::string("plain"), std::string("@example.com"), std::string("a@"),
        std::string("a@b"), std::string("a@.com"), std::string("a@b."), std::string("a@@b.com"),
        std::string("a b@c.com"), std::string("a@b.com\r\nBcc: x@y.z"),
        std::string(250, 'a') + "@b.com"})
    EXPECT_FALSE(account::LooksLikeEmail(bad)) << bad;
}

TEST(AccountRules, ARecentSignInIsWithinTenMinutes) {
  // A fixed clock value lets the limit be tested to the second: an age of 600 still counts as
  // recent, 601 does not.
  const double now = 1'800'000'000;
  EXPECT_TRUE(account::IsRecentSignIn(now, now));
  EXPECT_TRUE(account::IsRecentSignIn(now - 599, now));
  EXPECT_TRUE(account::IsRecentSignIn(now - 600, now));
  EXPECT_FALSE(account::IsRecentSignIn(now - 601, now));
  EXPECT_FALSE(account::IsRecentSignIn(std::nullopt, now));
  EXPECT_FALSE(account::IsRecentSignIn(now + 3600, now));  // issued in the future
}

}  // namespace
