/*
 * Checks trimming and case-blind comparison of text byte by byte, through tables of cases. Each
 * table row runs under a trace that shows its input, so a failure names the row that broke. Bytes
 * above 0x7F get no special meaning: they are neither trimmed as space nor folded as letters.
 */
#include "lib/text/ascii.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Trim, CutsOnlyTheGivenBytesAtBothEnds) {
  struct Case {
    // The last two name the end that is cut, not the side that is kept: for " \ta b\t " left is "a
    // b\t ".
    std::string_view in, cutset, both, left, right;
  };
  constexpr Case cases[] = {
      {"", " \t", "", "", ""},
      {" \t ", " \t", "", "", ""},
      {" \ta b\t ", " \t", "a b", "a b\t ", " \ta b"},
      {"\r\nx\r\n", " \t", "\r\nx\r\n", "\r\nx\r\n", "\r\nx\r\n"},
      {"x \r\n", " \t\r\n", "x", "x \r\n", "x"},
      {"\xc2\xa0x", " \t", "\xc2\xa0x", "\xc2\xa0x", "\xc2\xa0x"},  // NBSP is not ASCII space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.in << '"');
    EXPECT_EQ(text::Trim(c.in, c.cutset), c.both);
    EXPECT_EQ(text::TrimLeft(c.in, c.cutset), c.left);
    EXPECT_EQ(text::TrimRight(c.in, c.cutset), c.right);
  }
}

TEST(IgnoreCase, FoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // '@' and '`', '[' and '{', and the last bytes of É and é differ only by 0x20, just as 'A' and
  // 'a' do. Ignoring that bit without first checking for a letter would make them equal.
  constexpr Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"CHUNKED", "chunked", true},
      {"chunked", "chunked ", false},
      // Equal lengths, one byte apart: first, last, middle, a one-byte text.
      {"Xontent-Type", "Content-Type", false},
      {"Access-Control-Allow-Headers", "Access-Control-Allow-Methods", false},
      {"Access-Control-Allow-Headers", "access-control-allow-headerZ", false},
      {"Access-Control-Allow-Headers", "ACCESS-CONTROL-ALLOW-HEADERS", true},
      {"Content-Type", "Content_Type", false},
      {"a", "B", false},
      {"a", "A", true},
      {"@", "`", false},                // one below 'A' and one below 'a'
      {"[", "{", false},                // one past 'Z' and one past 'z'
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: no Unicode folding
      {"K", "\xe2\x84\xaa", false},     // Kelvin sign
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(text::EqualsIgnoreCase(c.a, c.b), c.equal);
    // Swapping the arguments must not change the answer, so folding has to work on either side.
    EXPECT_EQ(text::EqualsIgnoreCase(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(text::StartsWithIgnoreCase("Application/JSON; charset=utf-8", "application/json"));
  // An empty prefix matches, while a prefix longer than the text does not.
  EXPECT_TRUE(text::StartsWithIgnoreCase("abc", ""));
  EXPECT_FALSE(text::StartsWithIgnoreCase("app", "application"));
  EXPECT_EQ(text::AsciiStrToLower("MiXeD-\xc3\x89@[Z]"), "mixed-\xc3\x89@[z]");
  EXPECT_EQ(text::AsciiStrToUpper("MiXeD-\xc3\xa9`{z}"), "MIXED-\xc3\xa9`{Z}");
}

}  // namespace
