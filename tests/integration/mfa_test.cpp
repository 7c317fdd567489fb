// The second factor through the real server and MariaDB: authenticator-app set-up, sign-in
// with a second step, replay and guessing limits, recovery codes (raced too), a password reset
// that leaves the factor in place, and a changed or missing AUTH_MFA_KEY.
#include <atomic>
#include <thread>

#include "app/service/mfaService/totp.hpp"
#include "tests/integration/auth_server_test.hpp"

namespace {

using namespace authit;
namespace mfa = brevalo::service::mfaService;
namespace json = boost::json;

// The key SetUp gives the server: 64 hex digits, that is 32 bytes. Secrets sealed under it must
// not open under kOtherKey, so the two have to stay different.
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kOtherKey =
    "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
// Several request bodies below spell this password out as a literal, so changing it here means
// changing those bodies too.
constexpr const char* kPassword = "Secret12345";
const std::string kAuth = "/api/v1/public/auth";

// Turns the secret as the API shows it into the raw bytes that TotpCode takes. Each character adds
// five bits and a byte leaves as soon as eight are waiting: "MZ" gives 12 and 25, so the buffer
// holds 409 with 10 bits, 409 >> 2 is 102, the letter f, and two bits stay behind. Bits left at
// the end are dropped. The text must be upper case and without padding.
std::string Base32Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    // The buffer is never cleared: at most 12 bits are pending at a time, and older ones, already
    // written out, are shifted off the top of the unsigned value.
    buffer = buffer << 5 | static_cast<unsigned>(kAlphabet.find(c));
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

// The code for the current 30-second step, or for a step before or after it. A step's code is
// accepted once, so a test that has confirmed a set-up with step 0 signs in with step 1, and step
// -1 gives a code older than one already used.
std::string Code(const std::string& secret, int steps_from_now = 0) {
  return mfa::TotpCode(secret, Now() + 30 * steps_from_now);
}

class MfaTest : public AuthServer {
 protected:
  // Tests that need other throttle limits call Boot again and must pass the key again with them.
  void SetUp() override { Boot({{"AUTH_MFA_KEY", kKey}}); }

  // The path is relative to kAuth, and an empty bearer sends no Authorization header. A failed
  // transfer marks the test as failed but still returns an empty response, so the caller runs on
  // and its own checks fail as well.
  support::Response Send(std::string method, std::string_view path, std::string body,
                         const std::string& bearer = "") {
    support::Request req;
    req.method = std::move(method);
    req.url = URL(kAuth + std::string(path));
    req.body = std::move(body);
    req.headers.emplace_back("Content-Type", "application/json");
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    auto r = support::Http::Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : support::Response{};
  }

  // Only for accounts without a second factor: with one, the password answer holds a step token
  // and no access token.
  std::string AccessToken(const std::string& email, const std::string& password = kPassword) {
    auto r = Login(email, password);
    EXPECT_EQ(r.status, 200) << r.body;
    return Str(json::parse(r.body).as_object(), "access_token");
  }

  // Returns -1 when the query fails, so that a database error is not mistaken for an account
  // without rows.
  int64_t RefreshRows(uint64_t id) {
    auto row = db_->Sql().First(
        "SELECT COUNT(*) AS n FROM orbo_refresh_tokens WHERE customer_id = ?", {id});
    return row ? row->Int("n") : -1;
  }

  struct Enabled {
    std::string secret;  // raw bytes
    std::vector<std::string> recovery_codes;
    // Issued before TOTP was confirmed; the tests go on using it afterwards, as enabling the
    // factor does not end that session.
    std::string access;
  };

  // Sets up and confirms TOTP through the API for an account that can sign in.
  Enabled EnableTotp(const std::string& email) {
    Enabled e;
    e.access = AccessToken(email);
    // The password is fixed in the body, so the account must have been inserted with kPassword.
    auto setup = Send("POST", "/mfa/totp/setup", R"({"current_password":"Secret12345"})", e.access);
    EXPECT_EQ(setup.status, 200) << setup.body;
    e.secret = Base32Decode(Str(json::parse(setup.body).as_object(), "secret"));
    // Confirming uses up the current step's code: callers have to sign in with Code(secret, 1),
    // since step 0 would now be refused as a replay.
    auto confirm =
        Send("POST", "/mfa/totp/confirm", R"({"code":")" + Code(e.secret) + R"("})", e.access);
    EXPECT_EQ(confirm.status, 200) << confirm.body;
    // Kept in a named value because the loop walks an array inside it, which a temporary would not
    // keep alive.
    const json::value codes = json::parse(confirm.body);
    for (const auto& c : codes.at("recovery_codes").as_array())
      e.recovery_codes.emplace_back(c.as_string());
    return e;
  }

  // A password sign-in that must stop at the second step; returns the step token.
  std::string StepToken(const std::string& email, const std::string& password = kPassword) {
    auto r = Login(email, password);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(SetCookies(r).empty()) << "a second-step answer sets no cookie";
    auto body = json::parse(r.body).as_object();
    EXPECT_TRUE(body.at("mfa_required").as_bool());
    return Str(body, "mfa_token");
  }

  // Sends no bearer token: the step token in the body is all that ties this request to the
  // password sign-in before it.
  support::Response Verify(const std::string& token, const std::string& method,
                           const std::string& code) {
    json::object o{{"mfa_token", token}, {"method", method}, {"code", code}};
    return Send("POST", "/mfa/verify", json::serialize(o));
  }
};

// Follows one account through the whole life of the factor. The order matters, because each code
// and step token used here is spent for the checks that come after it.
TEST_F(MfaTest, SetUpConfirmAndSignInWithASecondStep) {
  const uint64_t id = Insert("ada@example.com", kPassword);
  const std::string access = AccessToken("ada@example.com");

  // Set-up asks for the password; nothing is enabled until a code confirms it.
  EXPECT_EQ(Send("POST", "/mfa/totp/setup", R"({"current_password":"Wrong12345"})", access).body,
            ErrorBody("error.err_invalid_credentials"));
  EXPECT_EQ(Send("POST", "/mfa/totp/setup", "{}", access).body,
            ErrorBody("error.err_current_password_required"));
  auto setup = Send("POST", "/mfa/totp/setup", R"({"current_password":"Secret12345"})", access);
  ASSERT_EQ(setup.status, 200) << setup.body;
  const auto s = json::parse(setup.body).as_object();
  const std::string b32 = Str(s, "secret");
  // 32 characters of five bits are 160 bits, a secret of 20 bytes.
  EXPECT_EQ(b32.size(), 32u);
  EXPECT_EQ(Str(s, "otpauth_uri"), "otpauth://totp/Brevalo:ada@example.com?secret=" + b32 +
                                       "&issuer=Brevalo&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(Str(s, "qr_svg").rfind("<svg", 0), 0u);
  // The secret exists by now, but an unconfirmed set-up still reports TOTP as off.
  EXPECT_EQ(Send("GET", "/mfa", "", access).body,
            R"({"totp":false,"recovery_codes_left":0,"passkeys":0})");
  const std::string secret = Base32Decode(b32);
  // Seven characters with a letter among them can never equal the current code, which six zeros
  // could by chance. The refusal leaves the pending secret usable: it is confirmed further down.
  EXPECT_EQ(Send("POST", "/mfa/totp/confirm", R"({"code":"000000x"})", access).body,
            ErrorBody("error.err_invalid_mfa_code"));
  // The secret is stored sealed, never as it was shown.
  auto stored =
      db_->Sql().First("SELECT secret_box FROM orbo_mfa_totp WHERE customer_id = ?", {id});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Text("secret_box").find(crypto::HexEncode(secret)), std::string::npos);

  auto confirm = Send("POST", "/mfa/totp/confirm", R"({"code":")" + Code(secret) + R"("})", access);
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_EQ(json::parse(confirm.body).at("recovery_codes").as_array().size(), 10u);
  EXPECT_EQ(Send("GET", "/mfa", "", access).body,
            R"({"totp":true,"recovery_codes_left":10,"passkeys":0})");
  EXPECT_EQ(Send("POST", "/mfa/totp/setup", R"({"current_password":"Secret12345"})", access).body,
            ErrorBody("error.err_totp_already_enabled"));

  // A right password now answers with the step: no cookie and no refresh row.
  const int64_t rows = RefreshRows(id);
  auto login = Login("ada@example.com", kPassword);
  ASSERT_EQ(login.status, 200);
  EXPECT_TRUE(SetCookies(login).empty());
  const auto step = json::parse(login.body).as_object();
  const std::string token = Str(step, "mfa_token");
  // The whole body is compared, so an access token slipping into this answer would fail the test.
  EXPECT_EQ(login.body, R"({"mfa_required":true,"mfa_token":")" + token +
                            R"(","methods":["totp","recovery_code"]})");
  EXPECT_EQ(RefreshRows(id), rows);

  // The code that confirmed the set-up was used: replayed, it is refused.
  EXPECT_EQ(Verify(token, "totp", Code(secret)).body, ErrorBody("error.err_invalid_mfa_code"));
  // The next step's code is accepted ahead of its time, so the test need not wait 30 seconds for a
  // fresh one. The refused replay before it has not ended the step.
  const std::string next = Code(secret, 1);
  auto ok = Verify(token, "totp", next);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const auto pair = json::parse(ok.body).as_object();
  EXPECT_EQ(Str(pair, "token_type"), "Bearer");
  EXPECT_EQ(CookieOf(ok, "access_token"), Str(pair, "access_token"));
  EXPECT_FALSE(CookieOf(ok, "refresh_token").empty());
  // The refresh row appears only now, once the second step has passed, and there is exactly one.
  EXPECT_EQ(RefreshRows(id), rows + 1);
  EXPECT_EQ(Get(kAuth + "/me", {{"Authorization", "Bearer " + Str(pair, "access_token")}}).status,
            200);

  // The step token is single-use; the same code on a new step is a replay.
  EXPECT_EQ(Verify(token, "totp", next).body, ErrorBody("error.err_invalid_mfa_token"));
  // The step token is new here, so the error is about the code: used steps are remembered for the
  // account, not for the sign-in attempt.
  EXPECT_EQ(Verify(StepToken("ada@example.com"), "totp", next).body,
            ErrorBody("error.err_invalid_mfa_code"));
}

TEST_F(MfaTest, WrongAnswersKillTheStepAndGuessedTokensGetNothing) {
  Insert("bob@example.com", kPassword);
  const auto e = EnableTotp("bob@example.com");
  const std::string token = StepToken("bob@example.com");
  // Each of the five tries is still answered as a wrong code; the sixth finds the step dead.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Verify(token, "totp", "000000").body, ErrorBody("error.err_invalid_mfa_code"));
  }
  // The code is right, so only the spent step can be the reason. It is refused before the code is
  // marked as used, which is why the same code still works at the end of this test.
  EXPECT_EQ(Verify(token, "totp", Code(e.secret, 1)).body,
            ErrorBody("error.err_invalid_mfa_token"));
  // Tokens not issued, or not in the issued form, never reach a lookup that could match.
  for (const std::string& guess : {std::string(64, '0'), token.substr(1), token + "0",
                                   [&] {
                                     std::string t = token;
                                     // The right length with only the first character replaced;
                                     // the two guesses before it are one character short and one
                                     // too long.
                                     t[0] = 'A';
                                     return t;
                                   }(),
                                   std::string("' OR 1=1 -- ")}) {
    SCOPED_TRACE(guess);
    EXPECT_EQ(Verify(guess, "totp", Code(e.secret, 1)).status, 401);
  }
  // The method name is checked even on a live step, and an unknown one gets an error of its own.
  EXPECT_EQ(Verify(StepToken("bob@example.com"), "sms", "123456").body,
            ErrorBody("error.err_mfa_method_unavailable"));
  // A step past its five minutes is dead, even with the right code.
  const std::string late = StepToken("bob@example.com");
  // Moves the expiry one second into the past instead of waiting. The table holds the token's
  // SHA-256 and not the token, so the row is looked up by hash.
  ASSERT_TRUE(db_->Sql().Exec("UPDATE orbo_mfa_tokens SET expires_at = ? WHERE token_hash = ?",
                              {std::chrono::system_clock::now() - 1s, crypto::Sha256Hex(late)}));
  EXPECT_EQ(Verify(late, "totp", Code(e.secret, 1)).body, ErrorBody("error.err_invalid_mfa_token"));
  // The control: the same code on a fresh step signs in, so the refusals above came from the
  // tokens.
  auto fine = Verify(StepToken("bob@example.com"), "totp", Code(e.secret, 1));
  EXPECT_EQ(fine.status, 200) << fine.body;
}

TEST_F(MfaTest, ConcurrentGuessesOnOneStepGetFiveTriesInAll) {
  // The account limit is raised far above the 16 guesses; otherwise the throttle could answer 429,
  // which neither counter below would catch.
  Boot({{"AUTH_MFA_KEY", kKey}, {"AUTH_THROTTLE_ACCOUNT_FAILURES", "1000"}});
  Insert("gil@example.com", kPassword);
  const auto e = EnableTotp("gil@example.com");
  const std::string token = StepToken("gil@example.com");
  // ready is the starting gate: each thread adds itself and spins until all 16 have arrived.
  std::atomic<int> checked{0}, refused{0}, ready{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 16; ++i)
    guessers.emplace_back([&, i] {
      // All sent at once, so that their checks overlap.
      ++ready;
      while (ready.load() < 16) std::this_thread::yield();
      const auto r = Verify(token, "totp", std::to_string(100000 + i));
      // 400 means the code was checked and found wrong, 401 that the step had no tries left.
      if (r.status == 400) ++checked;
      if (r.status == 401) ++refused;
    });
  for (auto& g : guessers) g.join();
  // 5 and 11 make up all 16 requests. If tries were read and counted in separate steps,
  // overlapping requests could get more than five checks.
  EXPECT_EQ(checked.load(), 5);
  EXPECT_EQ(refused.load(), 11);
  EXPECT_EQ(Verify(token, "totp", Code(e.secret, 1)).body,
            ErrorBody("error.err_invalid_mfa_token"));
}

TEST_F(MfaTest, WrongAnswersCountInTheAccountsSignInThrottle) {
  // With a limit of 3 the account is throttled before any single step reaches its own five tries.
  Boot({{"AUTH_MFA_KEY", kKey}, {"AUTH_THROTTLE_ACCOUNT_FAILURES", "3"}});
  Insert("tia@example.com", kPassword);
  const auto e = EnableTotp("tia@example.com");
  // Taken before the guesses, because once the limit is reached the password sign-in is refused
  // and no new step can be had.
  const std::string held = StepToken("tia@example.com");
  // New steps by password do not reset the count: guesses add up across steps.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each guess opens its own step with the right password, so no step sees more than one wrong
    // answer.
    EXPECT_EQ(Verify(StepToken("tia@example.com"), "totp", "000000").status, 400);
  }
  // Past the limit even a right code is refused, and so is the password.
  auto limited = Verify(held, "totp", Code(e.secret, 1));
  // The held step has had no wrong answer and the code is right, so the 429 can only come from the
  // account's count.
  EXPECT_EQ(limited.status, 429) << limited.body;
  EXPECT_FALSE(limited.Header("Retry-After").empty());
  EXPECT_EQ(Login("tia@example.com", kPassword).status, 429);
}

TEST_F(MfaTest, RecoveryCodesWorkOnceEvenWhenRaced) {
  Insert("cy@example.com", kPassword);
  const auto e = EnableTotp("cy@example.com");
  auto used = Verify(StepToken("cy@example.com"), "recovery_code", e.recovery_codes[0]);
  ASSERT_EQ(used.status, 200) << used.body;
  EXPECT_EQ(Verify(StepToken("cy@example.com"), "recovery_code", e.recovery_codes[0]).body,
            ErrorBody("error.err_invalid_mfa_code"));
  // Typed by hand: upper case and without hyphens is the same code.
  std::string typed = e.recovery_codes[1];
  std::erase(typed, '-');
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Verify(StepToken("cy@example.com"), "recovery_code", typed).status, 200);

  // Two sign-ins racing with one code: one winner.
  std::vector<std::string> tokens;
  // All four steps are opened before any thread starts, so the racers compete for the recovery
  // code alone and each holds a valid step of its own.
  for (int i = 0; i < 4; ++i) tokens.push_back(StepToken("cy@example.com"));
  std::atomic<int> wins{0};
  std::vector<std::thread> racers;
  for (const auto& t : tokens)
    racers.emplace_back([&, t] {
      if (Verify(t, "recovery_code", e.recovery_codes[2]).status == 200) ++wins;
    });
  for (auto& r : racers) r.join();
  // The code must be checked and spent in one go: if two requests could both see it unused, more
  // than one would win.
  EXPECT_EQ(wins.load(), 1);
  // Ten less the three codes spent: the first, the hand-typed one and the raced one. The refused
  // reuse and the losers of the race take nothing off.
  EXPECT_EQ(Send("GET", "/mfa", "", e.access).body,
            R"({"totp":true,"recovery_codes_left":7,"passkeys":0})");

  // New codes need a current code; the old ones die.
  auto fresh =
      Send("POST", "/mfa/recovery-codes", R"({"code":")" + Code(e.secret, 1) + R"("})", e.access);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // A copy of the array, so it outlives the parsed answer it came from.
  const auto codes = json::parse(fresh.body).at("recovery_codes").as_array();
  EXPECT_EQ(codes.size(), 10u);
  // This code had never been used, so its refusal shows that making new codes withdrew the old
  // set.
  EXPECT_EQ(Verify(StepToken("cy@example.com"), "recovery_code", e.recovery_codes[3]).status, 400);
  EXPECT_EQ(Verify(StepToken("cy@example.com"), "recovery_code", std::string(codes[0].as_string()))
                .status,
            200);
}

TEST_F(MfaTest, PasswordResetLeavesTheSecondFactorInPlace) {
  Insert("dee@example.com", kPassword);
  EnableTotp("dee@example.com");
  // The set-up's notice comes first: the outbox delivers it before the reset mail.
  ASSERT_TRUE(relay_->Message(1));
  ASSERT_EQ(Post(kAuth + "/forgot-password", R"({"email":"dee@example.com"})").status, 200);
  auto mail = relay_->Message(2);
  ASSERT_TRUE(mail);
  // The reset token is known only from the mail, so it is cut out of the link there.
  const std::string reset = TokenAfter(Str(*mail, "data"), "/en/reset-password?token=");
  ASSERT_FALSE(reset.empty());
  ASSERT_EQ(
      Post(kAuth + "/reset-password", R"({"token":")" + reset + R"(","password":"Another12345"})")
          .status,
      200);
  // The helper does the checking: with the new password the answer must still ask for the second
  // step and set no cookie.
  StepToken("dee@example.com", "Another12345");
}

TEST_F(MfaTest, TurningTotpOffNeedsPasswordAndCode) {
  Insert("eve@example.com", kPassword);
  const auto e = EnableTotp("eve@example.com");
  // Right password, wrong code; the next request turns it round, so each of the two is shown to be
  // required by itself.
  EXPECT_EQ(
      Send("DELETE", "/mfa/totp", R"({"current_password":"Secret12345","code":"000000"})", e.access)
          .body,
      ErrorBody("error.err_invalid_mfa_code"));
  EXPECT_EQ(
      Send("DELETE", "/mfa/totp",
           R"({"current_password":"Wrong12345","code":")" + Code(e.secret, 1) + R"("})", e.access)
          .status,
      401);
  // The code is the one sent with the wrong password above; that refusal did not use it up.
  auto off =
      Send("DELETE", "/mfa/totp",
           R"({"current_password":"Secret12345","code":")" + Code(e.secret, 1) + R"("})", e.access);
  ASSERT_EQ(off.status, 200) << off.body;
  // The recovery codes go together with TOTP, leaving no second factor behind.
  EXPECT_EQ(Send("GET", "/mfa", "", e.access).body,
            R"({"totp":false,"recovery_codes_left":0,"passkeys":0})");
  auto plain = Login("eve@example.com", kPassword);
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(CookieOf(plain, "refresh_token").empty());
}

TEST_F(MfaTest, WithoutTheKeySetUpIsUnavailableAndAnotherKeyRefusesCodes) {
  Insert("fay@example.com", kPassword);
  const auto e = EnableTotp("fay@example.com");
  const std::string access = e.access;

  // The same database under another key: an error line at start, codes refused, the recovery
  // codes (hashes, not sealed) still work.
  server_.reset();
  // Started by hand on the fixture's database, so that the new server finds the secret sealed
  // under kKey. Only the settings listed here are passed on.
  support::ServerProcess::Options o;
  o.env = db_->ServerEnv();
  o.env["AUTH_JWT_SECRET"] = kJwtSecret;
  o.env["AUTH_JWT_EXPIRATION"] = "900";
  o.env["AUTH_REFRESH_EXPIRATION"] = "86400";
  o.env["APP_BASE_URL"] = kBaseURL;
  o.env["AUTH_MFA_KEY"] = kOtherKey;
  auto other = support::ServerProcess::Start(o);
  ASSERT_TRUE(other) << other.error().Text();
  server_ = std::move(*other);
  EXPECT_TRUE(server_->WaitForStderr("do not open with AUTH_MFA_KEY")) << server_->Stderr();
  // The code is right, but the stored secret cannot be opened to check it. The answer says
  // unavailable, not wrong code.
  EXPECT_EQ(Verify(StepToken("fay@example.com"), "totp", Code(e.secret, 1)).body,
            ErrorBody("error.err_mfa_unavailable"));
  EXPECT_EQ(Verify(StepToken("fay@example.com"), "recovery_code", e.recovery_codes[0]).status, 200);

  // No key at all: set-up answers 503 for an account without TOTP.
  server_.reset();
  // Everything else stays as it was, so the missing key is the only difference from the server
  // before.
  o.env.erase("AUTH_MFA_KEY");
  auto keyless = support::ServerProcess::Start(o);
  ASSERT_TRUE(keyless) << keyless.error().Text();
  server_ = std::move(*keyless);
  // A new account, because one that has TOTP would be stopped at the password sign-in and get no
  // access token.
  Insert("gus@example.com", kPassword);
  auto setup = Send("POST", "/mfa/totp/setup", R"({"current_password":"Secret12345"})",
                    AccessToken("gus@example.com"));
  EXPECT_EQ(setup.status, 503);
  EXPECT_EQ(setup.body, ErrorBody("error.err_mfa_unavailable"));
  EXPECT_TRUE(server_->WaitForStderr("AUTH_MFA_KEY is not set"));
}

TEST_F(MfaTest, EveryChangeIsAnEventAndANoticeToTheAccount) {
  Insert("ivy@example.com", kPassword);
  // Mail is counted from here, so the notices are found by their place after whatever the relay
  // already had.
  const int before = relay_->Count();
  const auto e = EnableTotp("ivy@example.com");
  ASSERT_EQ(Verify(StepToken("ivy@example.com"), "recovery_code", e.recovery_codes[0]).status, 200);
  ASSERT_EQ(
      Send("POST", "/mfa/recovery-codes", R"({"code":")" + Code(e.secret, 1) + R"("})", e.access)
          .status,
      200);
  // The request before this one used step 1, so a code from step -1 is refused although it was
  // never sent itself. TOTP therefore stays on for the wrong answer below.
  ASSERT_EQ(
      Send("DELETE", "/mfa/totp",
           R"({"current_password":"Secret12345","code":")" + Code(e.secret, -1) + R"("})", e.access)
          .status,
      400)
      << "an older step than the one used is a replay";
  // A wrong second step is a failed sign-in.
  EXPECT_EQ(Verify(StepToken("ivy@example.com"), "totp", "000000").status, 400);

  auto events = Send("GET", "/me/events?limit=100", "", e.access);
  ASSERT_EQ(events.status, 200) << events.body;
  std::vector<std::string> types;
  const json::value listed = json::parse(events.body);
  for (const auto& ev : listed.at("events").as_array())
    types.emplace_back(ev.at("type").as_string());
  // Looks only for presence: neither the order of the events nor others among them matter.
  for (const char* want : {"mfa_totp_enabled", "mfa_recovery_code_used",
                           "mfa_recovery_codes_regenerated", "sign_in_failed"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(std::find(types.begin(), types.end(), want), types.end());
  }
  // One notice per change, to the account's own address, with no code in it.
  for (int n = before + 1; n <= before + 3; ++n) {
    auto mail = relay_->Message(n);
    ASSERT_TRUE(mail) << n;
    const std::string data = Str(*mail, "data");
    EXPECT_NE(data.find("Subject: Your sign-in settings were changed"), std::string::npos) << n;
    // Comparing the whole list also rules out a second recipient.
    EXPECT_EQ(json::serialize(mail->at("rcpt_tos")), R"(["ivy@example.com"])");
    for (const auto& code : e.recovery_codes) EXPECT_EQ(data.find(code), std::string::npos);
  }
}

TEST_F(MfaTest, AccountsWithoutASecondFactorSignInAsBefore) {
  Insert("hal@example.com", kPassword);
  auto r = Login("hal@example.com", kPassword);
  ASSERT_EQ(r.status, 200);
  // Searching the whole body catches any field of the second step, even one set to false.
  EXPECT_EQ(r.body.find("mfa"), std::string::npos);
  EXPECT_FALSE(CookieOf(r, "refresh_token").empty());
  // The second step's endpoint gives nothing to a bare guess.
  EXPECT_EQ(Verify(std::string(64, 'a'), "totp", "123456").body,
            ErrorBody("error.err_invalid_mfa_token"));
}

}  // namespace
