// Refresh-token rotation over HTTP: one token, many simultaneous presenters.
#include <atomic>

#include "tests/integration/auth_server_test.hpp"

namespace {

using namespace authit;

// Adds nothing to AuthServer; it gives the rotation tests their own suite name.
class AuthRefresh : public AuthServer {};

TEST_F(AuthRefresh, ConcurrentRotationsOfOneTokenGiveExactlyOneSuccess) {
  Insert("race@example.com", "G00dPassword");
  auto login = Login("race@example.com", "G00dPassword");
  ASSERT_EQ(login.status, 200);
  const std::string refresh = CookieOf(login, "refresh_token");
  ASSERT_EQ(refresh.size(), 64u);

  // One of the 32 must win and the other 31 must be told that the token is invalid.
  constexpr int kClients = 32;
  std::atomic<int> ready{0}, ok{0}, unauthorized{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // Each thread waits until all 32 have started, so that the requests overlap. The captures are
    // references to locals of the test, which the joins below keep alive long enough.
    clients.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kClients) std::this_thread::yield();
      auto r = support::Http::Post(URL("/api/v1/public/auth/refresh"), "", "application/json",
                                   {{"Cookie", "refresh_token=" + refresh}});
      // A request without a response is counted nowhere, so the totals below would expose it.
      if (!r) return;
      if (r->status == 200) ok.fetch_add(1);
      if (r->status == 401) unauthorized.fetch_add(1);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(unauthorized.load(), kClients - 1);
  auto rows = db_->Sql().First("SELECT COUNT(*) AS n FROM orbo_refresh_tokens");
  ASSERT_TRUE(rows);
  // The winner's new token has replaced the one from the login; the losers neither stored a token
  // nor removed the winner's.
  EXPECT_EQ(rows->Int("n"), 1);
}

TEST_F(AuthRefresh, InactiveCustomerIsRefusedAndCookiesCleared) {
  const uint64_t id = Insert("off@example.com", "G00dPassword");
  auto login = Login("off@example.com", "G00dPassword");
  ASSERT_EQ(login.status, 200);
  // Switched off after the login, so the refresh token itself is still good and the customer's
  // state is what gets refused.
  ASSERT_TRUE(db_->Sql().Exec("UPDATE orbo_customers SET is_active = 0 WHERE id = ?", {id}));
  auto r = Post("/api/v1/public/auth/refresh", "",
                {{"Cookie", "refresh_token=" + CookieOf(login, "refresh_token")}});
  // An inactive account gives 400 here, while a used or unknown token gives 401.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, ErrorBody("error.err_user_inactive"));
  auto cookies = SetCookies(r);
  ASSERT_EQ(cookies.size(), 3u);
  for (const auto& c : cookies) EXPECT_EQ(c.value, "") << c.line;
}

// Starts the server with the signing secret set to empty; it must still come up and answer.
class AuthNoSecret : public AuthServer {
 protected:
  void SetUp() override { Boot({{"AUTH_JWT_SECRET", ""}}); }
};

TEST_F(AuthNoSecret, NoTokenIsIssuedOrAcceptedAndTheGapIsLoggedOnce) {
  Insert("s@example.com", "G00dPassword");
  auto login = Login("s@example.com", "G00dPassword");
  // Email and password are right, but without a secret no token can be signed, so the sign-in
  // fails as a server error and sets no cookies.
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(login.body, ErrorBody("error.err_internal_server_error"));
  EXPECT_TRUE(SetCookies(login).empty());
  // A token signed with the empty key is worthless.
  const std::string forged =
      Sign(R"({"alg":"HS256","typ":"JWT"})", ClaimsFor(1, Now() + 600), crypto::Algo::kSha256, "");
  auto me = Get("/api/v1/public/auth/me", {{"Authorization", "Bearer " + forged}});
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.body, R"({"error":"invalid or expired token"})");
  const std::string err = server_->Stderr();
  const std::string line = "ERROR AUTH_JWT_SECRET is empty";
  const auto first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  // Searching again from one character past the first hit finds a second line if there is one.
  // Both the sign-in and the /me request had met the missing secret by then.
  EXPECT_EQ(err.find(line, first + 1), std::string::npos);
}

}  // namespace
