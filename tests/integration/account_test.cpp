// The account self-service endpoints against the real server, database and relay: resend the
// verification link, change the password, edit the profile, change the address, delete the
// account, export its data; their errors, and the races between them.
#include <atomic>

#include "tests/integration/account_server_test.hpp"

namespace {

using namespace authit;

constexpr const char* kPassword = "G00dPassword";
constexpr const char* kNewPassword = "An0therG00dOne";
// This is a std::string so that kAuth + "/me" joins the two; two plain literals could not be
// added.
const std::string kAuth = "/api/v1/public/auth";

// Adds reading of sent mail and stored addresses to the signed-in devices. Mails are picked by
// number, the first being 1, so a test that causes one more mail shifts the numbers of those after
// it.
class Account : public AccountServer {
 protected:
  // A missing mail fails the test but yields an empty string, so the checks that follow still run.
  std::string MailData(int n) {
    auto m = relay_->Message(n);
    EXPECT_TRUE(m) << "no mail " << n;
    return m ? Str(*m, "data") : std::string();
  }
  // Gives the recipients as JSON text, to compare with a literal list. A missing mail is not
  // reported here; the empty string then fails the caller's comparison.
  std::string MailTo(int n) {
    auto m = relay_->Message(n);
    return m ? boost::json::serialize(m->at("rcpt_tos")) : std::string();
  }
  // Reads the table directly, so it works whether or not the account still has a session; no row
  // gives an empty string.
  std::string Email(uint64_t id) {
    auto r = db_->Sql().First("SELECT email FROM orbo_customers WHERE id = ?", {id});
    return r ? r->Text("email") : std::string();
  }
  // Sends the same User-Agent each time, with markup in it, which the password notice test later
  // looks for in the mail.
  support::Response ChangePassword(const Device& d, const std::string& current,
                                   const std::string& next, const std::string& confirm) {
    Headers headers = d.Cookies();
    headers.emplace_back("User-Agent", "Changer/1 <i>");
    return Post(
        kAuth + "/change-password",
        Json(
            {{"current_password", current}, {"new_password", next}, {"confirm_password", confirm}}),
        headers);
  }
};

// The answers give nothing away, so the proof that a resend did nothing lies in the mail numbers:
// every mail sent by mistake would shift the later ones or raise the final count.
TEST_F(Account, ResendReplacesTheLinkOnceAMinuteAndTellsNobodyAnything) {
  auto reg = Post(kAuth + "/register", Json({{"email", "new@example.com"},
                                             {"password", kPassword},
                                             {"confirm_password", kPassword},
                                             {"first_name", "N"},
                                             {"last_name", "U"}}));
  ASSERT_EQ(reg.status, 201) << reg.body;
  const std::string first = TokenAfter(MailData(1), "verify-email?token=");
  ASSERT_EQ(first.size(), 64u);
  // The registration's mail went out just now: within the minute a resend sends nothing.
  const std::string answer = Json({{"message", En("auth.auth_verification_resent_if_pending")}});
  auto early = Post(kAuth + "/resend-verification", Json({{"email", "new@example.com"}}));
  EXPECT_EQ(early.status, 200);
  EXPECT_EQ(early.body, answer);
  // Moving the link's expiry to 23 hours from now lets the next resend through without waiting out
  // the minute, as the time of the last mail is judged from that expiry.
  ASSERT_TRUE(db_->Sql().Exec(
      "UPDATE orbo_customers SET email_verification_expires = NOW(3) + INTERVAL 23 HOUR "
      "WHERE email = 'new@example.com'"));
  // Unknown, verified, Google and inactive addresses get the same answer and no mail.
  Insert("verified@example.com", kPassword);
  Insert("google@example.com", "", true, false, "google");
  Insert("off@example.com", kPassword, false, false);
  for (const char* email :
       {"nobody@example.com", "verified@example.com", "google@example.com", "off@example.com"}) {
    SCOPED_TRACE(email);
    auto r = Post(kAuth + "/resend-verification", Json({{"email", email}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, answer);
  }
  // The account's own address in another case finds it, as sign-in does.
  auto resent = Post(kAuth + "/resend-verification", Json({{"email", "NEW@example.com"}}));
  EXPECT_EQ(resent.body, answer);
  // The resent link is in mail 2 only because the early try and the four addresses above queued
  // none.
  const std::string second = TokenAfter(MailData(2), "verify-email?token=");
  ASSERT_EQ(second.size(), 64u);
  EXPECT_NE(second, first);
  // The link was replaced a moment ago, so this try falls within the minute again: same answer, no
  // mail.
  auto again = Post(kAuth + "/resend-verification", Json({{"email", "new@example.com"}}));
  EXPECT_EQ(again.body, answer);
  // An empty address is the one input here with an error of its own, which reveals nothing about
  // an account.
  EXPECT_EQ(Post(kAuth + "/resend-verification", Json({{"email", ""}})).body,
            ErrorBody("error.err_email_required"));

  // The old link stops working; the new one signs in.
  auto old_link = Post(kAuth + "/complete-registration", Json({{"token", first}}));
  EXPECT_EQ(old_link.status, 400);
  EXPECT_EQ(old_link.body, ErrorBody("error.err_invalid_verification_token"));
  auto done = Post(kAuth + "/complete-registration", Json({{"token", second}}));
  EXPECT_EQ(done.status, 201) << done.body;
  // Registration, the one resend, then the administrator's notice: the refused resends queued
  // nothing before it.
  ASSERT_TRUE(relay_->Message(3));
  EXPECT_EQ(MailTo(3), R"(["admin@brevalo.test"])");
  // Mail 3 being the administrator's notice rules out an extra mail before it; the count rules out
  // one after it.
  EXPECT_EQ(relay_->Count(), 3);
}

// Runs the refused changes first, then one good change, and follows its effects on the old tokens,
// the old password, a pending reset link, the notice and the activity list.
TEST_F(Account, ChangingThePasswordEndsEverySessionAndSignsThisOneInAgain) {
  const uint64_t id = Insert("pw@example.com", kPassword);
  Device here = SignIn("pw@example.com", kPassword, "Here/1");
  Device there = SignIn("pw@example.com", kPassword, "There/1");
  // Plants a pending reset link, so that the check further down can show that the change removes
  // it; left in place, it could still replace the new password.
  ASSERT_TRUE(db_->Sql().Exec(
      "UPDATE orbo_customers SET password_reset_token = ?, password_reset_expires = NOW(3) + "
      "INTERVAL 1 HOUR WHERE id = ?",
      {std::string(64, 'a'), id}));

  struct Case {
    const char *current, *next, *confirm;
    long status;
    const char* key;
  };
  // A refused change must leave the password and the session as they were, because the same device
  // sends the next case and finally the good change. The mismatched confirmation differs in its
  // last letter only.
  const Case cases[] = {
      {"wrong-password", kNewPassword, kNewPassword, 401, "error.err_invalid_credentials"},
      {kPassword, kNewPassword, "An0therG00dOnf", 400, "error.err_passwords_do_not_match"},
      {kPassword, "short", "short", 400, "error.err_invalid_password"},
      {kPassword, "", "", 400, "error.err_new_password_required"},
      {"", kNewPassword, kNewPassword, 400, "error.err_current_password_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = ChangePassword(here, c.current, c.next, c.confirm);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorBody(c.key));
  }
  auto ok = ChangePassword(here, kPassword, kNewPassword, kNewPassword);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto body = boost::json::parse(ok.body).as_object();
  EXPECT_EQ(Str(body, "token_type"), "Bearer");
  // The answer to the change sets a new pair of cookies, which is how this browser stays signed in
  // after all its earlier sessions have ended.
  Device fresh{CookieOf(ok, "access_token"), CookieOf(ok, "refresh_token")};
  ASSERT_EQ(fresh.refresh.size(), 64u);
  EXPECT_EQ(Refresh(there), 401);
  // The device that made the change is no exception: its old token is dead too, and it goes on
  // with fresh only.
  EXPECT_EQ(Refresh(here), 401);
  EXPECT_EQ(Refresh(fresh), 200);
  EXPECT_EQ(Login("pw@example.com", kPassword).status, 401);
  EXPECT_EQ(SignIn("pw@example.com", kNewPassword).refresh.size(), 64u);
  // COALESCE turns a NULL token into an empty string, so a cleared column can be compared as text.
  auto reset = db_->Sql().First(
      "SELECT COALESCE(password_reset_token, '') AS t FROM orbo_customers WHERE id = ?", {id});
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->Text("t"), "");
  // The notice: to the account, when and from where, nothing secret.
  const std::string mail = MailData(1);
  EXPECT_EQ(MailTo(1), R"(["pw@example.com"])");
  EXPECT_NE(mail.find("Subject: Your password was changed"), std::string::npos);
  EXPECT_NE(mail.find("127.0.0.1"), std::string::npos);
  // The device text is escaped in the HTML part (the plain-text part has it as it is).
  const std::string html = mail.substr(std::min(mail.find("Content-Type: text/html"), mail.size()));
  EXPECT_NE(html.find("Changer/1 &lt;i&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<i>"), std::string::npos);
  EXPECT_EQ(mail.find(kNewPassword), std::string::npos);
  EXPECT_EQ(mail.find(fresh.refresh), std::string::npos);
  // The refused and the good sign-in above are newer than the change, so three events are needed
  // to reach back to it. The check asks only that it is among them, not at which place.
  const auto types = EventTypes(fresh, "?limit=3");
  EXPECT_NE(std::find(types.begin(), types.end(), "password_changed"), types.end());
}

// A stolen session must not become a way to guess the password without limit, so failures here and
// at sign-in share one count.
TEST_F(Account, WrongCurrentPasswordsCountAgainstTheSignInThrottle) {
  Boot({{"AUTH_THROTTLE_ACCOUNT_FAILURES", "3"}});
  Insert("t@example.com", kPassword);
  Device d = SignIn("t@example.com", kPassword);
  std::vector<long> statuses;
  // With a limit of 3, the first three wrong passwords are answered 401 and the fourth is held
  // back with 429.
  for (int i = 0; i < 4; ++i)
    statuses.push_back(ChangePassword(d, "wrong-password", kNewPassword, kNewPassword).status);
  EXPECT_EQ(statuses, (std::vector<long>{401, 401, 401, 429}));
  // Signing in is held back just the same, the right password included, and the activity
  // says so.
  EXPECT_EQ(Login("t@example.com", kPassword).status, 429);
  // From newest to oldest these are the sign-in just refused, the fourth change and the third. The
  // device can still read them: the throttle does not end its session.
  const auto types = EventTypes(d, "?limit=3");
  EXPECT_EQ(types,
            (std::vector<std::string>{"sign_in_throttled", "sign_in_throttled", "sign_in_failed"}));
}

// The account has no password to ask for, so the age of the sign-in stands in for it; two tokens
// that differ only in that age show both outcomes.
TEST_F(Account, AGoogleAccountSetsAPasswordOnlyRightAfterSigningIn) {
  const uint64_t id = Insert("g@example.com", "", true, true, "google");
  const int64_t now = Now();
  // Signs an access token with a chosen issue time. The expiry is fixed at 900 seconds from now,
  // so neither token is refused as expired and only iat decides.
  auto token = [&](int64_t iat) {
    return Sign(R"({"alg":"HS256","typ":"JWT"})",
                R"({"user_id":)" + std::to_string(id) + R"(,"exp":)" + std::to_string(now + 900) +
                    R"(,"iat":)" + std::to_string(iat) + "}",
                crypto::Algo::kSha256);
  };
  // Issued 660 seconds ago, this token is still valid but too old to set a password; the one
  // issued 60 seconds ago is accepted. The refresh token can stay empty, as the change goes by the
  // access token.
  Device stale{token(now - 11 * 60), ""};
  auto refused = ChangePassword(stale, "", kNewPassword, kNewPassword);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, ErrorBody("error.err_recent_sign_in_required"));
  Device recent{token(now - 60), ""};
  auto set = ChangePassword(recent, "", kNewPassword, kNewPassword);
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Login("g@example.com", kNewPassword).status, 200);
}

// Two changes at once: one wins; the loser's answer is a refusal and its tokens are dead.
TEST_F(Account, TwoConcurrentPasswordChangesHaveOneWinner) {
  Insert("two@example.com", kPassword);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Round 0 starts from kPassword and ends with Round1Pass, round 1 starts from Round1Pass, and
    // so on; each round must leave next_a as the password or the next sign-in fails.
    const std::string current = round == 0 ? kPassword : "Round" + std::to_string(round) + "Pass";
    Device a = SignIn("two@example.com", current);
    Device b = SignIn("two@example.com", current);
    const std::string next_a = "Round" + std::to_string(round + 1) + "Pass";
    const std::string next_b = "Other" + std::to_string(round + 1) + "Pass";
    // Each thread counts itself in and spins until both have arrived, so that neither request gets
    // a head start from its thread being created first.
    std::atomic<int> ready{0};
    support::Response ra, rb;
    std::thread ta([&] {
      ready++;
      while (ready < 2) std::this_thread::yield();
      ra = ChangePassword(a, current, next_a, next_a);
    });
    std::thread tb([&] {
      ready++;
      while (ready < 2) std::this_thread::yield();
      rb = ChangePassword(b, current, next_b, next_b);
    });
    ta.join();
    tb.join();
    // The comparisons add up as 0 or 1: two winners would give 2 and no winner 0. The responses
    // are read only after both joins, as the threads write them.
    ASSERT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.body << rb.body;
    const auto& loser = ra.status == 200 ? rb : ra;
    // The loser gets the same status as for a wrong current password, and no cookie that would
    // leave it signed in.
    EXPECT_EQ(loser.status, 401);
    EXPECT_TRUE(CookieOf(loser, "refresh_token").empty());
    // The tokens from before the race are dead for the winner as well; only the pair in its answer
    // works.
    EXPECT_EQ(Refresh(a), 401);
    EXPECT_EQ(Refresh(b), 401);
    const auto& winner = ra.status == 200 ? ra : rb;
    Device w{CookieOf(winner, "access_token"), CookieOf(winner, "refresh_token")};
    EXPECT_EQ(Refresh(w), 200);
    if (rb.status == 200) {
      // Keep the loop's password naming: the next round starts from next_a.
      ASSERT_EQ(ChangePassword(w, next_b, next_a, next_a).status, 200);
    }
  }
}

// A refresh racing a password change: once the change has answered, no refresh token issued
// before it works, also the one the racing refresh may have got.
TEST_F(Account, ARefreshRacingAPasswordChangeLeavesNoOldTokenWorking) {
  Insert("rr@example.com", kPassword);
  std::string current = kPassword;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Device changer = SignIn("rr@example.com", current);
    Device other = SignIn("rr@example.com", current);
    // The thread refreshes a copy, so other keeps the token from before the race and rotated holds
    // whatever the refresh obtained; both are tried below.
    Device rotated = other;
    const std::string next = "Race" + std::to_string(round) + "Passw0rd";
    std::atomic<bool> go{false};
    std::thread refresher([&] {
      while (!go) std::this_thread::yield();
      (void)Refresh(rotated);
    });
    go = true;
    auto changed = ChangePassword(changer, current, next, next);
    // The thread writes to rotated, so it must have finished before that device is used.
    refresher.join();
    ASSERT_EQ(changed.status, 200) << changed.body;
    // The change succeeded, so the next round has to sign in with the new password.
    current = next;
    // A refresh that won the race has put a new token into rotated, one that lost has left the
    // old; either way it must be refused.
    EXPECT_EQ(Refresh(rotated), 401);
    EXPECT_EQ(Refresh(other), 401);
    EXPECT_EQ(Refresh(changer), 401);
  }
}

// Good edits come first, then a series of refused ones, and the row is read at the end to show
// that only the good ones were written.
TEST_F(Account, ProfileEditsWriteOnlyTheFieldsGiven) {
  const uint64_t id = Insert("p@example.com", kPassword);
  Device d = SignIn("p@example.com", kPassword);
  // The spaces around the name are trimmed before it is stored, so the answer has just the three
  // letters.
  auto r = Send("PATCH", kAuth + "/me", Json({{"first_name", "  Zoë  "}}), d.Cookies());
  ASSERT_EQ(r.status, 200) << r.body;
  auto user = boost::json::parse(r.body).as_object().at("user").as_object();
  EXPECT_EQ(Str(user, "first_name"), "Zoë");
  EXPECT_EQ(Str(user, "last_name"), "User");  // untouched
  // The edit answers with the same body as a plain read of the profile, so a client need not ask
  // again.
  EXPECT_EQ(Get(kAuth + "/me", d.Cookies()).body, r.body);
  // Sets a language that the bad values below must not overwrite; the row is checked for it at the
  // end.
  ASSERT_EQ(Send("PATCH", kAuth + "/me", Json({{"lang", "pl"}}), d.Cookies()).status, 200);
  struct Case {
    const char* field;
    std::string value;
    const char* key;
  };
  // The name of three spaces is refused because nothing is left after trimming. Language codes
  // must match exactly: pl was accepted above, PL is not.
  const Case cases[] = {
      {"first_name", "   ", "error.err_invalid_first_name"},
      {"first_name", "A\x01", "error.err_invalid_first_name"},
      {"last_name", std::string(101, 'x'), "error.err_invalid_last_name"},
      {"last_name", "a\xC2\x85", "error.err_invalid_last_name"},  // a C1 control
      {"lang", "PL", "error.err_invalid_lang"},
      {"lang", "xx", "error.err_invalid_lang"},
      {"lang", "", "error.err_invalid_lang"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    boost::json::object o;
    o[c.field] = boost::json::string_view(c.value.data(), c.value.size());
    auto bad = Send("PATCH", kAuth + "/me", boost::json::serialize(o), d.Cookies());
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, ErrorBody(c.key));
  }
  auto row =
      db_->Sql().First("SELECT first_name, last_name, lang FROM orbo_customers WHERE id = ?", {id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text("first_name"), "Zoë");
  EXPECT_EQ(row->Text("last_name"), "User");
  EXPECT_EQ(row->Text("lang"), "pl");
  EXPECT_EQ(Send("PATCH", kAuth + "/me", Json({{"first_name", "X"}}), {}).status, 401);
}

// Asking for a change only sends a link; the address moves when that link is confirmed. The test
// asks twice, so that it holds a replaced link as well as the valid one.
TEST_F(Account, AnAddressChangesOnlyByTheLinkSentToIt) {
  const uint64_t id = Insert("old@example.com", kPassword);
  Insert("taken@example.com", kPassword);
  Device d = SignIn("old@example.com", kPassword);
  struct Case {
    std::string email, password;
    long status;
    const char* key;
  };
  // Addresses are compared without regard to case, both with the account's own and with those of
  // others: OLD@ counts as the same address and Taken@ as already in use.
  const Case cases[] = {
      {"fresh@example.com", "wrong-password", 401, "error.err_invalid_credentials"},
      {"OLD@example.com", kPassword, 400, "error.err_same_email"},
      {"Taken@Example.com", kPassword, 409, "error.err_email_exists"},
      {"not-an-address", kPassword, 400, "error.err_invalid_email"},
      {"", kPassword, 400, "error.err_new_email_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = Post(kAuth + "/change-email",
                  Json({{"new_email", c.email}, {"current_password", c.password}}), d.Cookies());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorBody(c.key));
  }
  const std::string requested = Json({{"message", En("auth.auth_email_change_requested")}});
  auto first = Post(kAuth + "/change-email",
                    Json({{"new_email", "first@example.com"}, {"current_password", kPassword}}),
                    d.Cookies());
  EXPECT_EQ(first.body, requested);
  // A second request replaces the first: its link becomes the only one that works, though both
  // requests get the same answer.
  auto second =
      Post(kAuth + "/change-email",
           Json({{"new_email", "new@example.com"}, {"current_password", kPassword}}), d.Cookies());
  EXPECT_EQ(second.body, requested);
  EXPECT_EQ(Email(id), "old@example.com");  // nothing changes yet
  // These being mails 1 and 2 also shows that the five refused requests sent nothing.
  EXPECT_EQ(MailTo(1), R"(["first@example.com"])");
  EXPECT_EQ(MailTo(2), R"(["new@example.com"])");
  const std::string replaced = TokenAfter(MailData(1), "/en/confirm-email?token=");
  const std::string token =
      TokenAfter(MailData(2), std::string(kBaseURL) + "/en/confirm-email?token=");
  ASSERT_EQ(token.size(), 64u);

  auto stale = Post(kAuth + "/confirm-email", Json({{"token", replaced}}));
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.body, ErrorBody("error.err_invalid_email_change_token"));
  // The token must match in its exact case, which a case-insensitive comparison in the database
  // would not ensure. The cast is needed because toupper is undefined for a negative char.
  std::string upper = token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Post(kAuth + "/confirm-email", Json({{"token", upper}})).status, 400);
  // The two refused attempts have not used up the valid link.
  auto confirmed = Post(kAuth + "/confirm-email", Json({{"token", token}}));
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.body, Json({{"message", En("auth.auth_email_changed")}}));
  EXPECT_EQ(Email(id), "new@example.com");
  EXPECT_EQ(Post(kAuth + "/confirm-email", Json({{"token", token}})).status, 400);  // once
  // The session that asked for the change ends too, so the user has to sign in again with the new
  // address.
  EXPECT_EQ(Refresh(d), 401);  // every session ended
  EXPECT_EQ(Login("old@example.com", kPassword).status, 401);
  EXPECT_EQ(Login("new@example.com", kPassword).status, 200);
  // The notice to the old address names the new one.
  EXPECT_EQ(MailTo(3), R"(["old@example.com"])");
  EXPECT_NE(MailData(3).find("new@example.com"), std::string::npos);
  EXPECT_EQ(MailData(3).find(token), std::string::npos);
}

// Two accounts confirming a change to the same new address at once: one gets it.
TEST_F(Account, TwoAccountsConfirmingOneNewAddressHaveOneWinner) {
  const uint64_t a = Insert("a@example.com", kPassword);
  const uint64_t b = Insert("b@example.com", kPassword);
  Device da = SignIn("a@example.com", kPassword);
  Device db = SignIn("b@example.com", kPassword);
  // Both requests succeed: asking does not reserve the address, so it can be lost between the
  // request and the confirmation.
  for (const Device* d : {&da, &db}) {
    ASSERT_EQ(Post(kAuth + "/change-email",
                   Json({{"new_email", "wanted@example.com"}, {"current_password", kPassword}}),
                   d->Cookies())
                  .status,
              200);
  }
  // The requests went out one after the other, a first, so mail 1 holds its link and mail 2 that
  // of b.
  const std::string ta = TokenAfter(MailData(1), "confirm-email?token=");
  const std::string tb = TokenAfter(MailData(2), "confirm-email?token=");
  // Both threads wait until the other has started, so the confirmations arrive as close together
  // as possible.
  std::atomic<int> ready{0};
  support::Response ra, rb;
  std::thread x([&] {
    ready++;
    while (ready < 2) std::this_thread::yield();
    ra = Post(kAuth + "/confirm-email", Json({{"token", ta}}));
  });
  std::thread y([&] {
    ready++;
    while (ready < 2) std::this_thread::yield();
    rb = Post(kAuth + "/confirm-email", Json({{"token", tb}}));
  });
  x.join();
  y.join();
  ASSERT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.body << rb.body;
  const auto& loser = ra.status == 200 ? rb : ra;
  // The loser gets the same error as someone who asks for an address already in use, though the
  // address was still free when it asked.
  EXPECT_EQ(loser.status, 409);
  EXPECT_EQ(loser.body, ErrorBody("error.err_email_exists"));
  // Looks at the stored rows as well as the answers: exactly one account holds the address, and
  // the next check shows that the other kept its own.
  const int holders = (Email(a) == "wanted@example.com") + (Email(b) == "wanted@example.com");
  EXPECT_EQ(holders, 1);
  EXPECT_TRUE(Email(a) == "a@example.com" || Email(b) == "b@example.com");
}

// The account is deleted with its password, then everything that might outlive it is tried:
// cookies, both tokens, its rows and its claim on the address.
TEST_F(Account, ADeletedAccountIsGoneAtOnceAndItsAddressFree) {
  const uint64_t id = Insert("bye@example.com", kPassword);
  Device d = SignIn("bye@example.com", kPassword);
  // Send is used here because this DELETE carries a JSON body with the password, which the Delete
  // helper cannot send.
  auto wrong =
      Send("DELETE", kAuth + "/me", Json({{"current_password", "wrong-password"}}), d.Cookies());
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, ErrorBody("error.err_invalid_credentials"));
  auto gone = Send("DELETE", kAuth + "/me", Json({{"current_password", kPassword}}), d.Cookies());
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, Json({{"message", En("auth.auth_account_deleted")}}));
  // Whatever cookies the answer sets must be empty, so that the browser drops the old tokens.
  for (const auto& c : SetCookies(gone)) EXPECT_EQ(c.value, "") << c.line;
  // Its tokens are refused at once: the access token by the guard, the refresh token too.
  auto me = Get(kAuth + "/me", {{"Authorization", "Bearer " + d.access}});
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.body, R"({"error":"user not found"})");
  EXPECT_EQ(Refresh(d), 401);
  for (const char* table : {"orbo_refresh_tokens", "orbo_sessions", "orbo_security_events"}) {
    SCOPED_TRACE(table);
    // A table name cannot be a bound parameter, so it is joined in from the fixed list above; the
    // id is bound.
    auto n = db_->Sql().First(
        std::string("SELECT COUNT(*) AS n FROM ") + table + " WHERE customer_id = ?", {id});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Int("n"), 0);
  }
  // The farewell still reaches the address although the account's row is no longer in use.
  EXPECT_EQ(MailTo(1), R"(["bye@example.com"])");
  EXPECT_NE(MailData(1).find("Subject: Your account has been deleted"), std::string::npos);
  // Registering the same address must give 201 and not the conflict an existing account would
  // cause.
  auto again = Post(kAuth + "/register", Json({{"email", "bye@example.com"},
                                               {"password", kPassword},
                                               {"confirm_password", kPassword},
                                               {"first_name", "B"},
                                               {"last_name", "Y"}}));
  EXPECT_EQ(again.status, 201) << again.body;
}

// Checks the parts the export must have, then searches its whole text for things it must not have,
// wherever they might turn up.
TEST_F(Account, TheExportHoldsTheDataButNoSecret) {
  Insert("x@example.com", kPassword);
  Device d = SignIn("x@example.com", kPassword, "Exporter/2");
  auto r = Get(kAuth + "/me/export", d.Cookies());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"account.json\"");
  auto doc = boost::json::parse(r.body).as_object();
  EXPECT_EQ(Str(doc.at("profile").as_object(), "email"), "x@example.com");
  ASSERT_EQ(doc.at("sessions").as_array().size(), 1u);
  EXPECT_EQ(Str(doc.at("sessions").as_array()[0].as_object(), "user_agent"), "Exporter/2");
  EXPECT_EQ(Str(doc.at("events").as_array()[0].as_object(), "type"), "sign_in");
  // The stored hash is read from the table, as no answer of the server shows it.
  auto hash = db_->Sql().First("SELECT password FROM orbo_customers WHERE email = 'x@example.com'");
  ASSERT_TRUE(hash);
  // The hash of the refresh token is as unwelcome as the token. The plain word password also keeps
  // out a field of that name, even an empty one. An empty entry would be found at position 0, so a
  // missing cookie fails the test instead of passing unnoticed.
  for (const std::string& secret : {hash->Text("password"), d.refresh, d.access,
                                    crypto::Sha256Hex(d.refresh), std::string("password")}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
