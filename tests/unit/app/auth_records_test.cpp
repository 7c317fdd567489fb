/*
 * Checks what a customer record reports about itself and how it reaches the client as JSON.
 * Records are filled in by hand, then the display name, the role checks and the written session or
 * sign-in response are compared with exact expected values.
 */
#include <gtest/gtest.h>

#include "app/model/customer.hpp"
#include "app/view/auth.hpp"
#include "tests/support/portal.hpp"

namespace {

TEST(AuthRecords, FullNameKeepsBlanksAndFallsBackToEmail) {
  struct Case {
    const char *first, *last, *want;
  };
  // The two names are joined with one blank and never trimmed, so "Ada" with no last name gives
  // "Ada ". The email is used only when both names are empty.
  const Case cases[] = {
      {"Ada", "Lovelace", "Ada Lovelace"},     {"Ada", "", "Ada "},
      {"", "Lovelace", " Lovelace"},           {"", "", "ada@example.com"},
      {" Ada", "Lovelace ", " Ada Lovelace "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    model::Customer customer;
    customer.Email = "ada@example.com";
    customer.FirstName = c.first;
    customer.LastName = c.last;
    EXPECT_EQ(customer.FullName(), c.want);
  }
}

TEST(AuthRecords, OnlyTheExactAdminRoleIsAdmin) {
  // The role is compared byte for byte, so other letter case or a trailing blank gives no rights.
  const std::pair<const char*, bool> cases[] = {{"admin", true},  {"Admin", false},
                                                {"ADMIN", false}, {"user", false},
                                                {"", false},      {"admin ", false}};
  for (const auto& [role, want] : cases) {
    SCOPED_TRACE(role);
    model::Customer c;
    c.Role = role;
    EXPECT_EQ(c.IsAdmin(), want);
    EXPECT_EQ(c.CanManageUsers(), want);
  }
}

TEST(AuthRecords, SessionJSONCarriesEmptyUsernameAndCustomerFields) {
  model::Customer c;
  c.ID = 42;
  c.Email = "a<b>@example.com";
  c.Role = "admin";
  c.FirstName = "Zoë";
  c.LastName = "O'Neil";
  c.Lang = "pl";
  // Set so that the exact comparison below would fail if the hash ever got into the session.
  c.Password = "$2a$10$secret";
  std::string out;
  view::WriteJSON(out, c.ToSession());
  EXPECT_EQ(out,
            R"({"user_id":42,"email":"a\u003cb\u003e@example.com","username":"","role":"admin",)"
            R"("first_name":"Zoë","last_name":"O'Neil","lang":"pl"})");
}

TEST(AuthRecords, AuthResponseHasExactlyFourKeys) {
  // The values follow the declaration order of the members, so reordering them in the view type
  // changes what this line means.
  view::AuthResponse r{"tok", "Bearer", 900, {7, "e@x.io", "", "user", "F", "L", "en"}};
  std::string out;
  view::WriteJSON(out, r);
  EXPECT_EQ(out,
            R"({"access_token":"tok","token_type":"Bearer","expires_in":900,"user":{"user_id":7,)"
            R"("email":"e@x.io","username":"","role":"user","first_name":"F","last_name":"L",)"
            R"("lang":"en"}})");
}

}  // namespace
