// The language middleware's reading of Accept-Language.
#include <gtest/gtest.h>

#include "app/delivery/middleware/language.hpp"

namespace {

namespace middleware = brevalo::delivery::middleware;

// Only the text before the first comma counts, trimmed and cut at '-' or ';'. A blank first entry
// gives "", not the next language, and q-values do not reorder: "en ;q=0.1,pl" is still "en".
TEST(AcceptLanguage, FirstEntryPrimaryCodeLowerCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"pl-PL,pl;q=0.9,en;q=0.8", "pl"},
      {"EN-gb", "en"},
      {"de;q=0.7", "de"},
      {"*", "*"},
      {"  fr-CA , en", "fr"},
      {"", ""},
      {" , en", ""},
      {"en ;q=0.1,pl", "en"},
      {"zh-Hant-TW", "zh"},
  };
  for (const auto& [header, want] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(middleware::ParseAcceptLanguage(header), want);
  }
}

}  // namespace
