// Registration does not depend on the mail relay: a relay that never answers costs the
// request the configured timeout, and the account is created all the same.
#include "tests/integration/auth_server_test.hpp"

namespace {

using namespace authit;

class AuthMailBlackhole : public AuthServer {
 protected:
  void SetUp() override { Boot({{"EMAIL_TIMEOUT", "1"}}, {"--blackhole"}); }
};

TEST_F(AuthMailBlackhole, RegistrationSucceedsWhenTheRelayNeverAnswers) {
  boost::json::object o;
  o["email"] = "slow@example.com";
  o["password"] = "G00dPassword";
  o["confirm_password"] = "G00dPassword";
  o["first_name"] = "S";
  o["last_name"] = "L";
  auto r = Post("/api/v1/public/auth/register", boost::json::serialize(o));
  EXPECT_EQ(r.status, 201) << r.body;
  auto row = db_->Sql().First("SELECT COUNT(*) AS n FROM orbo_customers WHERE email = ?",
                              {"slow@example.com"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int("n"), 1);
}

}  // namespace
