// Device cookies: only the value issued for an account, under this server's key, is its own.
#include "app/service/authService/device_cookie.hpp"

#include <gtest/gtest.h>

namespace {

using brevalo::service::authService::DeviceCookies;

TEST(DeviceCookies, OnlyTheAccountsOwnValueUnderThisKeyIsKnown) {
  const DeviceCookies devices("secret-one");
  const auto value = devices.Issue("bob@example.com");
  ASSERT_TRUE(value);
  const auto nonce = devices.Verify(*value, "bob@example.com");
  ASSERT_TRUE(nonce);
  // The value begins with its nonce of 32 characters, and that part is what a successful Verify
  // returns.
  EXPECT_EQ(value->substr(0, 32), *nonce);
  EXPECT_NE(*devices.Issue("bob@example.com"), *value) << "a fresh nonce each time";

  std::string altered = *value;
  // Picks a letter that surely differs from the present one but is still a lower-case hex digit,
  // so the MAC has to catch the change and not a format check.
  altered[5] = altered[5] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string value, account;
  };
  // Each entry breaks one thing and must give an empty result. Cutting at 33 characters keeps the
  // nonce and the one character after it, with no MAC.
  const Case strangers[] = {
      {"another account", *value, "alice@example.com"},
      {"altered nonce", altered, "bob@example.com"},
      {"mac cut short", value->substr(0, value->size() - 1), "bob@example.com"},
      {"no mac", value->substr(0, 33), "bob@example.com"},
      {"upper-case nonce", "ABCDEF" + value->substr(6), "bob@example.com"},
      {"empty", "", "bob@example.com"},
  };
  for (const auto& c : strangers) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(devices.Verify(c.value, c.account));
  }
  EXPECT_FALSE(DeviceCookies("secret-two").Verify(*value, "bob@example.com")) << "another key";
  // A disabled instance issues nothing and recognises nothing, not even a value that another
  // instance accepts.
  const DeviceCookies off("");
  EXPECT_FALSE(off.Enabled());
  EXPECT_FALSE(off.Issue("bob@example.com"));
  EXPECT_FALSE(off.Verify(*value, "bob@example.com"));
}

}  // namespace
