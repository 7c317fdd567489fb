// The account flows tried as an attacker would: malformed and look-alike inputs, races with a
// password reset and with a second completion, guessing at speed, and cross-site posts.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/integration/auth_server_test.hpp"

namespace authit {
namespace {

using Clock = std::chrono::system_clock;

// Letters and digits only, so the value can be pasted unescaped into the URL-encoded form body
// that the cross-site test builds by hand.
constexpr const char* kPassword = "OldPassw0rd1";
constexpr const char* kNewPassword = "NewPassw0rd2";
// Issued-form tokens (64 lower-case hex characters) with letters in them.
const std::string kVerifyToken("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");
// Has to differ from kVerifyToken, because one test sends each token to the other's endpoint and
// expects a refusal there.
const std::string kResetToken("f00dfacecafebeef0123456789abcdeff00dfacecafebeef0123456789abcdef");

// Every value goes out as a JSON string, escaped by the serializer, so addresses with odd
// characters reach the server intact. A key given twice keeps its last value, since each pair is
// assigned in turn.
std::string Json(std::initializer_list<std::pair<const char*, std::string>> members) {
  boost::json::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return boost::json::serialize(o);
}

// Fixture shared by all the tests below. Because SetUp does nothing, each test has to call Start
// before it touches the server, the database or the mail relay. The helpers then plant tokens and
// read rows directly through SQL, while the requests themselves go over HTTP.
class AttackTest : public AuthServer {
 protected:
  // Every test here boots its own server with the settings it needs.
  void SetUp() override {}

  // The entries in extra are environment settings for this one server. With none given, the server
  // runs on what Boot supplies by itself.
  void Start(std::map<std::string, std::string> extra = {}) {
    Boot(std::move(extra));
    ASSERT_TRUE(server_);
  }

  // Gives an account a live token by writing the row directly, with an expiry one hour ahead so
  // that it cannot lapse during a test. The column name is spliced into the SQL text, so pass only
  // fixed literals. Any column other than email_verification_token is paired with
  // password_reset_expires.
  void SetToken(uint64_t id, const char* column, const std::string& token) {
    const std::string expires = std::string(column) == "email_verification_token"
                                    ? "email_verification_expires"
                                    : "password_reset_expires";
    ASSERT_TRUE(db_->Sql().Exec("UPDATE orbo_customers SET " + std::string(column) + " = ?, " +
                                    expires + " = ? WHERE id = ?",
                                {token, Clock::now() + 1h, id}));
  }

  // The row as text, to show that nothing about an account changed.
  std::string Snapshot(uint64_t id) {
    // The timestamps are selected along with the credentials, so a write that changes nothing but
    // last_login_at or updated_at shows up as a difference too.
    auto r = db_->Sql().First(
        "SELECT email, password, provider, provider_id, is_active, email_verified, "
        "email_verification_token, password_reset_token, last_login_at, updated_at "
        "FROM orbo_customers WHERE id = ?",
        {id});
    // A row that cannot be read gives a fixed word, which never equals the name=value; text of a
    // row that was read.
    if (!r) return "missing";
    std::string out;
    for (const auto& col : r->Columns()) out += col.name + "=" + r->Text(col.name) + ";";
    return out;
  }

  // The query has to name its result column n. A failed query gives -1, which no real count can
  // be, so a check for exactly 0 or 1 rows cannot pass by accident.
  int64_t Count(const std::string& sql, const sql::Args& args = {}) {
    auto r = db_->Sql().First(sql, args);
    return r ? r->Int("n") : -1;
  }

  // Unlike Login, this names the server process to ask and can send extra headers, such as a
  // cookie or a forwarded client address. A transport failure is recorded as a test failure and
  // yields a default response, so callers can go on to compare the status.
  support::Response LoginAt(support::ServerProcess& server, const std::string& email,
                            const std::string& password, Headers headers = {}) {
    auto r = support::Http::Post(server.BaseURL() + "/api/v1/public/auth/login",
                                 Json({{"email", email}, {"password", password}}),
                                 "application/json", std::move(headers));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : support::Response{};
  }
};

// Takes a snapshot of four accounts in different states, sends each malformed token to both
// endpoints, and compares the snapshots afterwards. Only then are the genuine tokens used, which
// shows that the refusals came from the malformed forms and not from tokens that never worked.
TEST_F(AttackTest, MalformedTokensAreRefusedWithoutMatchingAnyAccount) {
  Start();
  // Verified accounts hold empty tokens; one pending registration and one pending reset hold
  // real ones.
  const uint64_t first = Insert("first@example.com", kPassword);
  const uint64_t deactivated = Insert("off@example.com", kPassword, /*active=*/false);
  const uint64_t pending = Insert("pending@example.com", kPassword, true, /*verified=*/false);
  SetToken(pending, "email_verification_token", kVerifyToken);
  const uint64_t resetting = Insert("reset@example.com", kPassword);
  SetToken(resetting, "password_reset_token", kResetToken);
  const std::vector<uint64_t> ids = {first, deactivated, pending, resetting};
  std::vector<std::string> before;
  // Taken after SetToken, so the planted tokens are part of the text that has to stay the same.
  for (auto id : ids) before.push_back(Snapshot(id));

  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // Digits pass through unchanged, so only the letters in a token make the result differ from the
  // original.
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  struct Case {
    const char* name;
    std::string verify, reset;  // the malformed forms of each endpoint's genuine token
  };
  // Many of these would match under a loose collation: one that ignores case takes A1B2 for a1b2,
  // and one that pads with spaces takes a blank for an empty token and "token " for "token". The
  // last row sends well-formed, live tokens, which fail only if each endpoint searches its own
  // column.
  const Case cases[] = {
      {"blank", " ", " "},
      {"blanks", "     ", "     "},
      {"zero-width space", "\u200b", "\u200b"},
      {"upper-case", upper(kVerifyToken), upper(kResetToken)},
      {"upper-case padded", upper(kVerifyToken) + "  ", upper(kResetToken) + "  "},
      {"padded", kVerifyToken + " ", kResetToken + " "},
      {"leading blank", " " + kVerifyToken, " " + kResetToken},
      {"63 characters", kVerifyToken.substr(0, 63), kResetToken.substr(0, 63)},
      {"65 characters", kVerifyToken + "a", kResetToken + "a"},
      {"each other's", kResetToken, kVerifyToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post("/api/v1/public/auth/complete-registration", Json({{"token", c.verify}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, ErrorBody("error.err_invalid_verification_token"));
    EXPECT_TRUE(SetCookies(r).empty());
    r = Post("/api/v1/public/auth/reset-password",
             Json({{"token", c.reset}, {"password", kNewPassword}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, ErrorBody("error.err_invalid_reset_token"));
  }
  // The form body of a cross-site page: "+" is a blank.
  auto form = support::Http::Post(URL("/api/v1/public/auth/complete-registration"), "token=+",
                                  "application/x-www-form-urlencoded");
  // The result is dereferenced on the next lines, so a failed request has to end the test here.
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 400);
  EXPECT_EQ(form->body, ErrorBody("error.err_invalid_verification_token"));

  // Compared before the login below, which really signs in and could alter a row or add a refresh
  // token by itself.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Snapshot(ids[i]), before[i]) << ids[i];
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM orbo_refresh_tokens"), 0);
  EXPECT_EQ(relay_->Count(), 0) << "no administrator notice";
  EXPECT_EQ(Login("reset@example.com", kPassword).status, 200) << "the password is unchanged";

  // The genuine tokens still work, once.
  auto done = Post("/api/v1/public/auth/complete-registration", Json({{"token", kVerifyToken}}));
  // The first use completes the registration with 201. The same request sent again gets 400,
  // because the token was spent by the first.
  EXPECT_EQ(done.status, 201);
  EXPECT_EQ(
      Post("/api/v1/public/auth/complete-registration", Json({{"token", kVerifyToken}})).status,
      400);
  EXPECT_EQ(Post("/api/v1/public/auth/reset-password",
                 Json({{"token", kResetToken}, {"password", kNewPassword}}))
                .status,
            200);
}

// Each address differs from alice's in its bytes but resembles her address to a reader or to a
// database collation. The test sends each one to login, registration and password reset, then
// checks that her row is unchanged and that no mail went out.
TEST_F(AttackTest, LookAlikeAddressesNeitherSignInNorRegisterNorReset) {
  Start();
  const uint64_t alice = Insert("alice@example.com", kPassword);
  const std::string before = Snapshot(alice);
  const char* look_alikes[] = {
      "\uff41\uff4c\uff49\uff43\uff45@EXAMPLE.com",  // full-width letters
      "alic\u00e9@example.com",                      // accent
      "al\u0130ce@example.com",                      // dotted capital I
      "alice@example.com ",                          // padding
      "ali\u200bce@example.com",                     // zero-width space
  };
  for (const char* address : look_alikes) {
    SCOPED_TRACE(address);
    auto r = Login(address, kPassword);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, ErrorBody("error.err_invalid_credentials"));
    EXPECT_TRUE(SetCookies(r).empty());

    // The duplicate check does not take it for alice's address; the unique index, whose
    // collation does, refuses the second row as a failed insert.
    r = Post("/api/v1/public/auth/register", Json({{"email", address},
                                                   {"password", kNewPassword},
                                                   {"confirm_password", kNewPassword},
                                                   {"first_name", "Mallory"},
                                                   {"last_name", "M"}}));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, ErrorBody("error.err_internal_server_error"));

    // The answer is 200 even though no account matches, so the status alone proves nothing. The
    // empty relay checked after the loop is what shows that no reset mail was sent.
    r = Post("/api/v1/public/auth/forgot-password", Json({{"email", address}}));
    EXPECT_EQ(r.status, 200);
  }
  // Ties the 500 answers above to the unique index. Without this, any other internal error would
  // satisfy the loop just as well.
  EXPECT_TRUE(server_->WaitForStderr(
      "Register error: failed to create user: Error 1062 (23000): Duplicate entry"));
  EXPECT_EQ(Snapshot(alice), before);
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM orbo_customers"), 1);
  EXPECT_EQ(relay_->Count(), 0) << "neither a verification nor a reset mail";

  // Another letter case of the same address is the same account.
  EXPECT_EQ(Login("ALICE@Example.COM", kPassword).status, 200);
  auto dup = Post("/api/v1/public/auth/register", Json({{"email", "Alice@EXAMPLE.com"},
                                                        {"password", kNewPassword},
                                                        {"confirm_password", kNewPassword},
                                                        {"first_name", "A"},
                                                        {"last_name", "B"}}));
  // Here the duplicate check itself recognises the address, so the answer is a 409 and not the 500
  // that the look-alikes got from the failed insert.
  EXPECT_EQ(dup.status, 409);
  EXPECT_TRUE(server_->WaitForStderr("Register error: email already exists\n"));
  EXPECT_EQ(
      Post("/api/v1/public/auth/forgot-password", Json({{"email", "ALICE@example.com"}})).status,
      200);
  // The relay was empty before the letter-case requests, so its first message was caused by one of
  // them.
  EXPECT_TRUE(relay_->Message(1)) << "the reset mail for alice";
}

// Eight threads keep logging in with the old password while one reset goes through. Once the reset
// has answered, no login that starts afterwards may succeed, and no refresh token from an earlier
// success may remain.
TEST_F(AttackTest, AResetRacingOldPasswordLoginsEndsTheOldPassword) {
  // The loop fails on purpose once the reset lands; the throttle would end it sooner.
  Start({{"AUTH_THROTTLE_ENABLED", "false"}});
  const uint64_t id = Insert("race@example.com", kPassword);
  SetToken(id, "password_reset_token", kResetToken);

  std::atomic<bool> stop{false}, reset_answered{false};
  std::atomic<int> successes{0}, late_successes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // Read before the request is sent, so true means that the whole login began after the
        // reset had answered. A login already under way at that moment may still succeed: it adds
        // to successes but not to late_successes.
        const bool after_reset = reset_answered.load();
        auto r =
            support::Http::Post(URL("/api/v1/public/auth/login"),
                                Json({{"email", "race@example.com"}, {"password", kPassword}}));
        if (r && r->status == 200) {
          ++successes;
          if (after_reset) ++late_successes;
        }
      }
    });
  }
  // The reset lands while the logins are going: once one has succeeded (a loaded machine may
  // take a while for the first bcrypt round).
  for (int i = 0; i < 400 && successes.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  // The wait above is bounded at 400 rounds of 50 ms, about 20 seconds. If no login has succeeded
  // by then, the reset goes ahead and the check on successes below fails.
  auto reset = Post("/api/v1/public/auth/reset-password",
                    Json({{"token", kResetToken}, {"password", kNewPassword}}));
  // Set only once the response is in hand. The threads then run for another 400 ms, which gives
  // logins that start after the reset time to be tried.
  reset_answered = true;
  std::this_thread::sleep_for(400ms);
  stop = true;
  // The threads use these local variables by reference, so they have to finish before the totals
  // are read and before the test returns.
  for (auto& t : threads) t.join();

  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_GT(successes.load(), 0) << "the logins ran before the reset";
  EXPECT_EQ(late_successes.load(), 0) << "the old password worked after the reset answered";
  // Catches a login that checked the old password before the reset but stored its token after it.
  // It has to run before the login with the new password below, which may store a token of its
  // own.
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM orbo_refresh_tokens WHERE customer_id = ?", {id}), 0)
      << "a refresh token issued for the old password survived the reset";
  EXPECT_EQ(Login("race@example.com", kPassword).status, 401);
  EXPECT_EQ(Login("race@example.com", kNewPassword).status, 200);
  auto again = Post("/api/v1/public/auth/reset-password",
                    Json({{"token", kResetToken}, {"password", "Third0ne123"}}));
  // Uses a third password so that a second reset going through would be visible: the login with
  // kNewPassword on the last line would then fail.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, ErrorBody("error.err_invalid_reset_token"));
  EXPECT_EQ(Login("race@example.com", kNewPassword).status, 200);
}

// Sends the same token from eight threads at once, first to complete a registration and then to
// reset a password. Reading the token and spending it must act as one step, or two requests could
// both find it still valid.
TEST_F(AttackTest, ConcurrentUsesOfOneTokenHaveOneWinner) {
  Start();
  const uint64_t pending = Insert("twice@example.com", kPassword, true, /*verified=*/false);
  SetToken(pending, "email_verification_token", kVerifyToken);
  const uint64_t resetting = Insert("reset2@example.com", kPassword);
  SetToken(resetting, "password_reset_token", kResetToken);

  // Counts the two expected answers separately. One success and seven refusals add up to the eight
  // threads, so a server error or a lost connection makes the check fail instead of going
  // unnoticed.
  auto race = [&](const std::string& path, const std::string& body, int ok_status) {
    std::atomic<int> ok{0}, refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto r = support::Http::Post(URL(path), body);
        if (r && r->status == ok_status) ++ok;
        if (r && r->status == 400) ++refused;
      });
    }
    // Released only after all eight threads exist, so that their requests leave close together.
    // Without the flag, the first thread could be finished before the last one started.
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1) << path;
    EXPECT_EQ(refused.load(), 7) << path;
  };
  race("/api/v1/public/auth/complete-registration", Json({{"token", kVerifyToken}}), 201);
  // The losers must not be signed in either: eight completions leave a single refresh token.
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM orbo_refresh_tokens WHERE customer_id = ?", {pending}),
            1);
  ASSERT_TRUE(relay_->Message(1));
  // The first message has arrived by now. The pause gives a second, unwanted notice time to show
  // up before the count is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay_->Count(), 1) << "one administrator notice";

  // Each reset would store its own hash; only the winner's may.
  race("/api/v1/public/auth/reset-password",
       Json({{"token", kResetToken}, {"password", kNewPassword}}), 200);
  // All eight requests carried the same new password, so it has to work whichever of them won.
  EXPECT_EQ(Login("reset2@example.com", kNewPassword).status, 200);
}

// Runs two server processes on one database to show that failures are counted in a place both can
// see. The requests build on each other's counts, so adding, removing or reordering a login
// changes the numbers that later checks rely on.
TEST_F(AttackTest, FailedLoginsAreThrottledAcrossServerProcesses) {
  const std::map<std::string, std::string> limits = {{"AUTH_THROTTLE_ACCOUNT_FAILURES", "3"},
                                                     {"AUTH_THROTTLE_CLIENT_FAILURES", "8"},
                                                     {"AUTH_THROTTLE_WINDOW", "10m"}};
  Start(limits);
  Insert("bob@example.com", kPassword);
  // A second server process on the same database.
  support::ServerProcess::Options o;
  o.env = db_->ServerEnv();
  o.env["AUTH_JWT_SECRET"] = kJwtSecret;
  o.env["AUTH_JWT_EXPIRATION"] = "900";
  o.env["AUTH_REFRESH_EXPIRATION"] = "900";
  // Both processes need the same limits, or the point at which a login is refused would depend on
  // which one was asked.
  for (const auto& [k, v] : limits) o.env[k] = v;
  auto second = support::ServerProcess::Start(o);
  ASSERT_TRUE(second) << second.error().Text();

  // A success clears the account's count.
  EXPECT_EQ(LoginAt(*server_, "bob@example.com", "wrong-1").status, 401);
  EXPECT_EQ(LoginAt(**second, "bob@example.com", "wrong-2").status, 401);
  // Two failures stand against the limit of three at this point. If the success did not clear
  // them, wrong-3 would be the third and wrong-4 would already get 429 instead of 401.
  EXPECT_EQ(LoginAt(*server_, "bob@example.com", kPassword).status, 200);

  // Three failures spread over both processes use up the one allowance.
  EXPECT_EQ(LoginAt(*server_, "bob@example.com", "wrong-3").status, 401);
  // The upper-case spelling has to fall under the same account's count. Otherwise bob would have
  // only two failures after wrong-5 and the logins below would succeed.
  EXPECT_EQ(LoginAt(**second, "BOB@example.com", "wrong-4").status, 401);
  EXPECT_EQ(LoginAt(*server_, "bob@example.com", "wrong-5").status, 401);
  for (auto* server : {server_.get(), second->get()}) {
    // Refused before bcrypt, even with the right password.
    auto r = LoginAt(*server, "bob@example.com", kPassword);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, ErrorBody("error.err_too_many_requests"));
    // A missing or non-numeric header becomes 0 and fails the lower bound. The upper bound of 600
    // seconds is the ten-minute window set above.
    const int retry = std::atoi(r.Header("Retry-After").c_str());
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 600);
    EXPECT_TRUE(SetCookies(r).empty());
  }
  // The seeded Polish text, too.
  auto pl = LoginAt(*server_, "bob@example.com", kPassword, {{"Accept-Language", "pl"}});
  EXPECT_EQ(pl.status, 429);
  // The body must differ from the default text and hold no raw message key, so neither a fallback
  // to the default language nor a missing translation passes.
  EXPECT_NE(pl.body, ErrorBody("error.err_too_many_requests"));
  EXPECT_EQ(pl.body.find("error.err_"), std::string::npos);

  // Per client address: the failures above (5) and three more on other accounts reach 8.
  for (const char* unknown : {"u1@example.com", "u2@example.com", "u3@example.com"})
    EXPECT_EQ(LoginAt(**second, unknown, "guess").status, 401);
  // This account has not been tried before, so only the client's count can refuse it. The three
  // guesses before it still got 401, which shows that the logins refused with 429 did not add to
  // the client's five failures.
  auto r = LoginAt(*server_, "u4@example.com", "guess");
  EXPECT_EQ(r.status, 429);
  EXPECT_FALSE(r.Header("Retry-After").empty());

  // A trusted proxy's clients are counted apart from each other.
  o.env["AUTH_TRUSTED_PROXIES"] = "127.0.0.1";
  auto proxied = support::ServerProcess::Start(o);
  ASSERT_TRUE(proxied) << proxied.error().Text();
  // The forwarded address has a count of its own, so this guess is checked and gets 401. The next
  // one has no such header and falls under the connecting address, already at 8. The account
  // itself has one failure out of three, so it is not the reason for that 429.
  EXPECT_EQ(
      LoginAt(**proxied, "u5@example.com", "guess", {{"X-Forwarded-For", "198.51.100.9"}}).status,
      401);
  EXPECT_EQ(LoginAt(**proxied, "u5@example.com", "guess").status, 429) << "the proxy itself";
}

// Each endpoint has its own budget of two. With a shared one, the second forgot-password request
// would be the third hit and get 429 instead of 200.
TEST_F(AttackTest, ForgotPasswordAndRegisterAreLimitedPerClient) {
  Start({{"AUTH_THROTTLE_FORGOT_PASSWORD", "2"}, {"AUTH_THROTTLE_REGISTER", "2"}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        Post("/api/v1/public/auth/forgot-password", Json({{"email", "x@example.com"}})).status,
        200);
    // The body lacks the password and names, so it is refused with 400, yet it still uses up part
    // of the budget.
    EXPECT_EQ(Post("/api/v1/public/auth/register", Json({{"email", "x@example.com"}})).status, 400);
  }
  for (const char* path : {"/api/v1/public/auth/forgot-password", "/api/v1/public/auth/register"}) {
    SCOPED_TRACE(path);
    // A different address from the one used above, so the refusal depends on the client and not on
    // the account asked for.
    auto r = Post(path, Json({{"email", "y@example.com"}}));
    EXPECT_EQ(r.status, 429);
    EXPECT_FALSE(r.Header("Retry-After").empty());
  }
}

TEST_F(AttackTest, LoginsOfClientsThatLeftAreNotCountedAsFailures) {
  Start({{"AUTH_THROTTLE_ACCOUNT_FAILURES", "3"}});
  Insert("dave@example.com", kPassword);
  const std::string body = Json({{"email", "dave@example.com"}, {"password", kPassword}});
  // The request is written out by hand so that the socket can be closed without waiting for an
  // answer. Content-Length has to match the body exactly, or the server would wait for more bytes
  // or cut the JSON short.
  const std::string request =
      "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // Right password, gone at once: the hashing is dropped, which is not a failed guess.
  for (int i = 0; i < 6; ++i) {
    // Six attempts are twice the limit of three. If abandoned logins stayed on the account's
    // count, the final login would be refused with 429.
    const int fd = support::ConnectLoopback(server_->Port());
    ASSERT_GE(fd, 0);
    // The whole request has to go out in one write. After a partial one, the server would see a
    // broken request instead of a login whose client has left.
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::close(fd);
    // One after the other: attempts in flight together count until they are taken back.
    std::this_thread::sleep_for(200ms);
  }
  // Shows that the server did notice a lost client. Without it, the test would also pass if every
  // login had simply run to its end.
  EXPECT_TRUE(server_->WaitForStdout("client has gone away"));
  EXPECT_EQ(Login("dave@example.com", kPassword).status, 200);
}

TEST_F(AttackTest, TheThrottleTableStaysSmallUnderAFlood) {
  Start({{"AUTH_THROTTLE_CLIENT_FAILURES", "5"},
         {"AUTH_THROTTLE_ACCOUNT_FAILURES", "3"},
         {"AUTH_TRUSTED_PROXIES", "127.0.0.1"}});
  Insert("bob@example.com", kPassword);
  Insert("off@example.com", kPassword, /*active=*/false);
  auto from = [](const char* client) { return Headers{{"X-Forwarded-For", client}}; };
  const std::string rows = "SELECT COUNT(*) AS n FROM orbo_auth_throttle";

  // 300 guesses at as many accounts from one client: five are counted, the rest refused
  // without a row of their own.
  std::atomic<int> refused{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t)
    flood.emplace_back([&, t] {
      for (int i = 0; i < 75; ++i) {
        // Each address is tried once, from u0-0 to u3-74, so no account reaches its limit of three
        // and only the client's limit of five can refuse.
        auto r = LoginAt(*server_, "u" + std::to_string(t) + "-" + std::to_string(i) + "@x.example",
                         "guess", from("198.51.100.1"));
        if (r.status == 429) ++refused;
      }
    });
  for (auto& t : flood) t.join();
  // 300 guesses less the five allowed. The number is exact although four threads send at once, so
  // checking and counting an attempt must not let a sixth one slip through.
  EXPECT_EQ(refused.load(), 295);
  EXPECT_LE(Count(rows), 6) << "the client's row and the five accounts it reached";
  const int64_t after_flood = Count(rows);

  // Attempts taken back leave nothing: a sign-in, a deactivated account's right password, and
  // a sign-in after failures (the account's count cleared, the client's taken back).
  EXPECT_EQ(LoginAt(*server_, "bob@example.com", kPassword, from("198.51.100.2")).status, 200);
  // The password is right, so the refusal is about the account's state and must not remain as a
  // failed guess.
  EXPECT_EQ(LoginAt(*server_, "off@example.com", kPassword, from("198.51.100.3")).status, 400);
  EXPECT_EQ(Count(rows), after_flood);
  EXPECT_EQ(LoginAt(*server_, "bob@example.com", "wrong", from("198.51.100.4")).status, 401);
  EXPECT_EQ(LoginAt(*server_, "bob@example.com", kPassword, from("198.51.100.4")).status, 200);
  // The wrong password adds to two counts, bob's and the client's. The success then clears bob's
  // and takes back only its own hit on the client's, which leaves one new row.
  EXPECT_EQ(Count(rows), after_flood + 1) << "the client's one failure";
  // A count that drops back to nothing has to lose its row, not stay behind with zero hits.
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM orbo_auth_throttle WHERE hits = 0"), 0);
}

// Plants rows whose window ended ten seconds ago and then sends no request at all, so only work
// that the server does by itself can remove them.
TEST_F(AttackTest, EndedWindowsArePurgedWithoutRequests) {
  Start({{"AUTH_THROTTLE_WINDOW", "2s"}});
  // 5,000 rows of windows that ended, more than one purge statement takes.
  ASSERT_TRUE(
      db_->Sql().Exec("INSERT INTO orbo_auth_throttle (bucket, window_id, hits, expires_at) "
                      "SELECT SHA2(seq, 256), 1, 1, UNIX_TIMESTAMP() - 10 FROM seq_1_to_5000"));
  // SHA2 of the sequence number gives each row a different bucket, so all 5,000 are stored side by
  // side.
  ASSERT_EQ(Count("SELECT COUNT(*) AS n FROM orbo_auth_throttle"), 5000);
  // A steady clock keeps the 20-second limit from moving if the system time is changed. If the
  // limit passes, the final count reports the rows that are left.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (Count("SELECT COUNT(*) AS n FROM orbo_auth_throttle") > 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM orbo_auth_throttle"), 0);
}

TEST_F(AttackTest, TokenLookupsUseAnIndexAndAreLimitedPerClient) {
  Start({{"AUTH_THROTTLE_TOKENS", "3"}});
  // 300,000 customers, each with tokens of the issued form.
  ASSERT_TRUE(
      db_->Sql().Exec("INSERT INTO orbo_customers (email, password, email_verification_token, "
                      "password_reset_token, created_at, updated_at) "
                      "SELECT CONCAT('c', seq, '@bulk.example'), 'x', SHA2(CONCAT('v', seq), 256), "
                      "SHA2(CONCAT('r', seq), 256), NOW(3), NOW(3) FROM seq_1_to_300000"));
  // Refreshes the statistics after the bulk insert, so that the plan and the row estimate below
  // reflect the 300,000 rows.
  ASSERT_TRUE(db_->Sql().Exec("ANALYZE TABLE orbo_customers"));
  // The statements the server's lookups run (model::FindCustomer), with a well-formed token
  // that matches nobody.
  const std::string unknown(64, 'a');
  for (const char* column : {"email_verification_token", "password_reset_token"}) {
    SCOPED_TRACE(column);
    auto plan =
        db_->Sql().First(std::string("EXPLAIN SELECT id FROM orbo_customers WHERE ") + column +
                             " = BINARY ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
                         {unknown});
    ASSERT_TRUE(plan) << plan.error().Text();
    // The expected index name ends in the column's own name, as in
    // idx_orbo_customers_password_reset_token. Choosing another index, or none, fails here.
    EXPECT_EQ(plan->Text("key"), std::string("idx_orbo_customers_") + column);
    // A full scan would be estimated at around 300,000 rows, while an index lookup for one value
    // needs only a few.
    EXPECT_LE(plan->Int("rows"), 10);
  }

  // Three guesses per client and window, over the three token endpoints together.
  EXPECT_EQ(Post("/api/v1/public/auth/complete-registration", Json({{"token", unknown}})).status,
            400);
  EXPECT_EQ(Post("/api/v1/public/auth/reset-password",
                 Json({{"token", unknown}, {"password", kNewPassword}}))
                .status,
            400);
  EXPECT_EQ(Post("/api/v1/public/auth/confirm-email", Json({{"token", unknown}})).status, 400);
  for (const char* path :
       {"/api/v1/public/auth/complete-registration", "/api/v1/public/auth/reset-password",
        "/api/v1/public/auth/confirm-email"}) {
    SCOPED_TRACE(path);
    // Each endpoint has been asked only once so far, so separate budgets of three would still let
    // these through. The password member is needed by the reset endpoint alone.
    auto r = Post(path, Json({{"token", unknown}, {"password", kNewPassword}}));
    EXPECT_EQ(r.status, 429);
    EXPECT_FALSE(r.Header("Retry-After").empty());
  }
}

// Follows one account through two budgets: three failures for strangers and two for a browser that
// holds the account's device cookie. The steps depend on each other, since the stranger's failures
// must already be spent when the cookies are tried.
TEST_F(AttackTest, AStrangerCannotLockOutABrowserThatSignedInBefore) {
  Start({{"AUTH_THROTTLE_ACCOUNT_FAILURES", "3"}, {"AUTH_THROTTLE_DEVICE_FAILURES", "2"}});
  Insert("bob@example.com", kPassword);
  Insert("alice@example.com", kPassword);
  // The owner's browser signs in once and gets its device cookie.
  auto first = LoginAt(*server_, "bob@example.com", kPassword);
  ASSERT_EQ(first.status, 200);
  // Kept in a variable of its own because device points to one of these cookies and is read until
  // the altered copy is made.
  const auto first_cookies = SetCookies(first);
  const Cookie* device = support::FindCookie(first_cookies, "device_token");
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->attrs.contains("httponly"));
  // The path makes a browser send this cookie to the auth endpoints only, and httponly keeps page
  // scripts from reading it.
  EXPECT_EQ(device->attrs.at("path"), "/api/v1/public/auth");
  const std::string cookie = "device_token=" + device->value;

  // A stranger spends the account's budget: even the right password is held back for it.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(LoginAt(*server_, "bob@example.com", "wrong-" + std::to_string(i)).status, 401);
  EXPECT_EQ(LoginAt(*server_, "bob@example.com", kPassword).status, 429);

  // The owner's browser signs in all the same, and gets a fresh cookie.
  auto owner = LoginAt(*server_, "bob@example.com", kPassword, {{"Cookie", cookie}});
  EXPECT_EQ(owner.status, 200) << owner.body;
  EXPECT_NE(CookieOf(owner, "device_token"), "");
  EXPECT_NE(CookieOf(owner, "device_token"), device->value);

  // Cookies that are not this account's own count as strangers: altered, another account's.
  std::string altered = device->value;
  // A becomes B and anything else becomes A, so the altered value always differs from the
  // original.
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  auto alice = LoginAt(*server_, "alice@example.com", kPassword);
  ASSERT_EQ(alice.status, 200);
  struct Case {
    const char* name;
    std::string cookie;
  };
  const Case strangers[] = {
      {"altered", "device_token=" + altered},
      {"another account's", "device_token=" + CookieOf(alice, "device_token")},
      {"malformed", "device_token=x.y"},
  };
  for (const auto& c : strangers) {
    SCOPED_TRACE(c.name);
    // The password is right, so 429 shows that the cookie was not accepted and the request fell
    // back on the account's spent budget.
    EXPECT_EQ(LoginAt(*server_, "bob@example.com", kPassword, {{"Cookie", c.cookie}}).status, 429);
  }

  // The device's own budget is small: two failures, then it waits too.
  const std::string fresh = "device_token=" + CookieOf(owner, "device_token");
  // The 401 answers show that these guesses were still checked although the account's budget is
  // spent. The two failures use up the device's allowance, and the right password is then refused
  // as well.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(LoginAt(*server_, "bob@example.com", "bad-" + std::to_string(i), {{"Cookie", fresh}})
                  .status,
              401);
  EXPECT_EQ(LoginAt(*server_, "bob@example.com", kPassword, {{"Cookie", fresh}}).status, 429);
}

// With a limit of one failure, the second wrong login would get 429 if throttling were on. The
// empty table shows that nothing is even counted while it is off.
TEST_F(AttackTest, TheSwitchTurnsThrottlingOff) {
  Start({{"AUTH_THROTTLE_ENABLED", "false"}, {"AUTH_THROTTLE_ACCOUNT_FAILURES", "1"}});
  Insert("carol@example.com", kPassword);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("carol@example.com", "wrong").status, 401);
  EXPECT_EQ(Login("carol@example.com", kPassword).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM orbo_auth_throttle"), 0);
}

TEST_F(AttackTest, CrossSitePostsAreRefusedBeforeTheHandler) {
  Start({{"AUTH_ALLOWED_ORIGINS", "https://partner.example"}});
  Insert("dave@example.com", kPassword);
  // The port is only known once the server runs, so its own origin has to be put together here.
  const std::string own = "http://127.0.0.1:" + std::to_string(server_->Port());
  struct Case {
    const char* name;
    Headers headers;
    bool passes;
  };
  // An origin is the scheme, host and port together, with letter case ignored in the host. The
  // refused rows each break one part or imitate it: a prefix comparison would accept
  // portal.test.evil.example, and deriving the server's own origin from the Host header would
  // accept the last row.
  const Case cases[] = {
      {"no Origin (curl, servers)", {}, true},
      {"front end", {{"Origin", kBaseURL}}, true},
      {"front end, other case", {{"Origin", "http://PORTAL.test:5173"}}, true},
      {"the server itself", {{"Origin", own}}, true},
      {"extra allowed origin", {{"Origin", "https://partner.example"}}, true},
      {"same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"other site", {{"Origin", "https://evil.example"}}, false},
      {"opaque origin", {{"Origin", "null"}}, false},
      {"front end's host, other port", {{"Origin", "http://portal.test:5174"}}, false},
      {"suffix of the front end's host",
       {{"Origin", "http://portal.test.evil.example:5173"}},
       false},
      {"cross-site without Origin", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"the server's address over https",
       {{"Origin", "https://127.0.0.1:" + std::to_string(server_->Port())}},
       false},
      {"an Origin equal to the Host it sent",
       {{"Host", "evil.example"}, {"Origin", "http://evil.example"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as a URL-encoded form, which a plain HTML form on any site can post without a preflight
    // request. %40 stands for the @ in the address.
    auto r = support::Http::Post(URL("/api/v1/public/auth/login"),
                                 "email=dave%40example.com&password=" + std::string(kPassword),
                                 "application/x-www-form-urlencoded", c.headers);
    ASSERT_TRUE(r);
    // The credentials are right in every case, so the headers alone decide between a sign-in and a
    // refusal.
    if (c.passes) {
      EXPECT_EQ(r->status, 200) << r->body;
    } else {
      EXPECT_EQ(r->status, 403);
      EXPECT_EQ(r->body, ErrorBody("error.err_cross_site_request"));
      EXPECT_TRUE(SetCookies(*r).empty());
    }
  }
  // Every POST of the group, not only the login.
  auto r = Post("/api/v1/public/auth/logout", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403);
  // GET is not a state change the guard looks at.
  r = Get("/api/v1/public/auth/google", {{"Origin", "https://evil.example"}});
  // Rules out only the guard's 403; any other status is accepted here.
  EXPECT_NE(r.status, 403);
}

// Media types are case-insensitive in HTTP, so the unusual spelling with a charset parameter still
// has to be read as JSON.
TEST_F(AttackTest, RefreshReadsAJsonBodyInAnyLetterCase) {
  Start();
  Insert("erin@example.com", kPassword);
  auto login = Login("erin@example.com", kPassword);
  ASSERT_EQ(login.status, 200);
  // The token travels in the body and no Cookie header is given, so a 200 means that the body was
  // really parsed.
  auto r = support::Http::Post(URL("/api/v1/public/auth/refresh"),
                               Json({{"refresh_token", CookieOf(login, "refresh_token")}}),
                               "Application/JSON; charset=UTF-8");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

}  // namespace
}  // namespace authit
