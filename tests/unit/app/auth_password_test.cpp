/*
 * Checks which passwords are accepted and how they are hashed and compared. The rule is tested on
 * its own with a table, then hashes are made and verified with real bcrypt, including input that
 * bcrypt would cut short. The functions are called directly, with no service object or database.
 */
#include <gtest/gtest.h>

#include "app/model/password_rule.hpp"
#include "app/service/authService/auth.hpp"
#include "tests/support/portal.hpp"

namespace {

TEST(PasswordRule, Table) {
  struct Case {
    const char* name;
    std::string password;
    bool ok;
  };
  // Length is counted in code points, not bytes. One final line feed is tolerated but not counted:
  // "Abcdefgh1" plus a line feed has nine counted characters and fails, while a carriage return or
  // a NUL in the same place makes ten. The Arabic-Indic row has no ASCII digit, so other decimal
  // digits satisfy the rule too.
  const Case cases[] = {
      {"exactly ten", "Abcdefgh1x", true},
      {"nine", "Abcdefg1x", false},
      {"no upper case", "abcdefgh1xyz", false},
      {"no lower case", "ABCDEFGH1XYZ", false},
      {"no digit", "Abcdefghxyz", false},
      {"arabic-indic digit", "Abcdefghx\u0663", true},
      {"ten code points, more bytes", "ÁBcdéfgh1ż", true},
      {"nine code points, ten bytes", "ÁBcdefg1x", false},
      {"one final line feed", "Abcdefgh1x\n", true},
      {"two final line feeds", "Abcdefgh1x\n\n", false},
      {"line feed inside", "Abcde\nfgh1xyz", false},
      {"line feed does not count", "Abcdefgh1\n", false},
      {"carriage return counts", "Abcdefgh1\r", true},
      {"invalid UTF-8", "Abcdefgh1x\xff", false},
      {"empty", "", false},
      {"embedded NUL counts as a character", std::string("Abcdefgh1\0", 10), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(authService::ValidatePassword(c.password)), c.ok);
  }
}

// Comparing the data pointers demands one shared constant; two copies with equal text would fail.
TEST(PasswordRule, PublishedPatternIsTheRuleText) {
  EXPECT_EQ(authService::kPasswordRegex, "^(?=.*[a-z])(?=.*[A-Z])(?=.*\\d).{10,}$");
  // The checker and the settings document read the same constant.
  EXPECT_EQ(authService::kPasswordRegex.data(), model::kPasswordRegex.data());
}

TEST(Bcrypt, HashesAtCostTenAndVerifiesAllPrefixes) {
  auto hash = authService::HashPassword("Correct horse 1");
  ASSERT_TRUE(hash) << hash.error().Text();
  EXPECT_TRUE(hash->starts_with("$2a$10$"));
  // A bcrypt hash has 7 characters of prefix and cost, 22 of salt and 31 of digest.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(authService::CompareHashAndPassword(*hash, "Correct horse 1"), true);
  EXPECT_EQ(authService::CompareHashAndPassword(*hash, "Correct horse 2"), false);
  // The three bcrypt prefixes compute the same hash for ASCII passwords.
  for (const char* prefix : {"$2b$", "$2y$"}) {
    SCOPED_TRACE(prefix);
    // Drops the four characters of "$2a$" and keeps cost, salt and digest, so nothing but the
    // prefix changes.
    std::string other = prefix + hash->substr(4);
    EXPECT_EQ(authService::CompareHashAndPassword(other, "Correct horse 1"), true);
  }
}

TEST(Bcrypt, RefusesWhatItWouldTruncate) {
  const std::string p72(72, 'a');
  // Differs from p72 only in byte 73, the first one bcrypt would ignore.
  const std::string p73 = p72 + "b";
  auto h72 = authService::HashPassword(p72);
  ASSERT_TRUE(h72);
  EXPECT_EQ(authService::CompareHashAndPassword(*h72, p72), true);
  // bcrypt itself would read only 72 bytes and accept this one.
  EXPECT_EQ(authService::CompareHashAndPassword(*h72, p73), false);
  EXPECT_FALSE(authService::HashPassword(p73));
  // The explicit length keeps the bytes after the NUL; read as a C string it would be just "abc",
  // the password hashed below.
  const std::string with_nul("abc\0def", 7);
  EXPECT_FALSE(authService::HashPassword(with_nul));
  auto h3 = authService::HashPassword("abc");
  ASSERT_TRUE(h3);
  EXPECT_EQ(authService::CompareHashAndPassword(*h3, with_nul), false);
}

TEST(Bcrypt, EmptyOrForeignHashNeverMatches) {
  // An unusable stored hash has to give a plain false, even for an empty password or one equal to
  // the stored text.
  for (const char* hash : {"", "plain", "$1$abc$defghijklmnop", "*0"}) {
    SCOPED_TRACE(hash);
    EXPECT_EQ(authService::CompareHashAndPassword(hash, ""), false);
    EXPECT_EQ(authService::CompareHashAndPassword(hash, "plain"), false);
  }
}

}  // namespace
