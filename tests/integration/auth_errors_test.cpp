// The order of the sign-in and registration checks, as clients see them.
#include "tests/integration/auth_server_test.hpp"

namespace {

using namespace authit;

// Posts JSON to the sign-in and registration routes of a running server and compares status and
// body with the translated text read from the same database. Customers are written straight into
// the table, so a row can be inactive or unverified before the first request. Most inputs in the
// tables break more than one rule at once, and the error that comes back shows which check ran
// first. The successful paths are then confirmed through the customer row and the recorded mail.
class AuthErrors : public AuthServer {};

// Builds a flat JSON object whose values are all strings. A member left out of the list is absent
// from the request rather than empty, which is how the missing-field cases are made. A repeated
// key would keep the last value.
std::string Body(std::initializer_list<std::pair<const char*, std::string>> members) {
  boost::json::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return boost::json::serialize(o);
}

// The wrong password against an inactive or unverified account gives 400 with the account's state,
// where the same password against a good account gives 401. Checking the password first would turn
// both of those rows into 401.
TEST_F(AuthErrors, SignInChecksAccountStateBeforeThePassword) {
  const std::string good = "G00dPassword";
  Insert("ok@example.com", good);
  Insert("off@example.com", good, /*active=*/false);
  Insert("new@example.com", good, true, /*verified=*/false);
  // A row from another provider with an empty password. It shows that an empty password in the
  // request cannot match an empty stored one.
  Insert("google@example.com", "", true, true, "google");
  struct Case {
    const char *email, *password;
    int status;
    const char* key;
  };
  // An unknown address and a wrong password share one status and one text. For the Google row, the
  // empty password is refused as missing input with 400, while a non-empty one goes on to fail as
  // bad credentials with 401.
  const Case cases[] = {
      {"nobody@example.com", "G00dPassword", 401, "error.err_invalid_credentials"},
      {"ok@example.com", "Wr0ngPassword", 401, "error.err_invalid_credentials"},
      {"off@example.com", "Wr0ngPassword", 400, "error.err_user_inactive"},
      {"new@example.com", "Wr0ngPassword", 400, "error.err_email_not_verified"},
      {"google@example.com", "", 400, "error.err_email_password_required"},
      {"google@example.com", "anything", 401, "error.err_invalid_credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.email) + " / " + c.password);
    auto r = Login(c.email, c.password);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorBody(c.key));
    // A refusal must not hand out or clear cookies.
    EXPECT_TRUE(SetCookies(r).empty());
  }
  auto ok = Login("ok@example.com", good);
  EXPECT_EQ(ok.status, 200);
  // The insert leaves the sign-in to set last_login_at, so the value is read back only after the
  // 200.
  auto stamped =
      db_->Sql().First("SELECT last_login_at FROM orbo_customers WHERE email = 'ok@example.com'");
  ASSERT_TRUE(stamped);
  EXPECT_TRUE(stamped->OptTime("last_login_at").has_value());
}

TEST_F(AuthErrors, RegistrationChecksInOrder) {
  // This address is taken although its owner has not verified it, so an unverified account blocks
  // a second registration too.
  Insert("taken@example.com", "G00dPassword", true, /*verified=*/false);
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* key;
  };
  const std::string good = "G00dPassword";
  // Rows follow the order of the checks. The first lacks the last name and the e-mail, yet the
  // names are reported. The third has passwords "x" and "y", which differ and are far shorter than
  // the good one, yet the answer is 409. The last repeats its password exactly, so the comparison
  // passes and the strength check decides.
  const Case cases[] = {
      {"names before e-mail", Body({{"first_name", "A"}, {"password", good}}), 400,
       "error.err_first_last_name_required"},
      {"e-mail and password", Body({{"first_name", "A"}, {"last_name", "B"}, {"email", "x@y.z"}}),
       400, "error.err_email_password_required"},
      {"existing address before password checks",
       Body({{"first_name", "A"},
             {"last_name", "B"},
             {"email", "taken@example.com"},
             {"password", "x"},
             {"confirm_password", "y"}}),
       409, "error.err_email_exists"},
      {"passwords differ",
       Body({{"first_name", "A"},
             {"last_name", "B"},
             {"email", "a@example.com"},
             {"password", good},
             {"confirm_password", good + "x"}}),
       400, "error.err_passwords_do_not_match"},
      {"weak password",
       Body({{"first_name", "A"},
             {"last_name", "B"},
             {"email", "a@example.com"},
             {"password", "weakpassword"},
             {"confirm_password", "weakpassword"}}),
       400, "error.err_invalid_password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post("/api/v1/public/auth/register", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorBody(c.key));
  }
  // The server writes its log in another process, so the test waits for the text instead of
  // reading stderr once.
  ASSERT_TRUE(server_->WaitForStderr("Register error: email already exists"));
}

// The body has no language member; the stored "en", the English subject and the /en/ link must all
// follow from that.
TEST_F(AuthErrors, EmptyLanguageRegistersInEnglish) {
  const std::string good = "G00dPassword";
  auto r = Post("/api/v1/public/auth/register", Body({{"first_name", "A"},
                                                      {"last_name", "B"},
                                                      {"email", "en@example.com"},
                                                      {"password", good},
                                                      {"confirm_password", good}}));
  ASSERT_EQ(r.status, 201) << r.body;
  auto row =
      db_->Sql().First("SELECT lang, is_active, email_verified FROM orbo_customers WHERE email = ?",
                       {"en@example.com"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text("lang"), "en");
  EXPECT_TRUE(row->Bool("is_active"));
  EXPECT_FALSE(row->Bool("email_verified"));
  auto mail = relay_->Message(1);
  ASSERT_TRUE(mail);
  const std::string data = Str(*mail, "data");
  EXPECT_NE(data.find("Subject: " + En("email.email_verification_subject") + "\r\n"),
            std::string::npos);
  // TokenAfter gives an empty string if the link has another base address or language, so the size
  // would be 0 instead of 64.
  EXPECT_EQ(TokenAfter(data, std::string(kBaseURL) + "/en/verify-email?token=").size(), 64u);
}

TEST_F(AuthErrors, ExpiredVerificationAndResetTokens) {
  const uint64_t id = Insert("late@example.com", "G00dPassword", true, false);
  // Both tokens are 64 hex digits and differ from each other, so neither route can succeed by
  // looking in the other's column.
  const std::string token(64, 'a');
  // The expiry is set by the database clock to one second ago. The tokens still match their row,
  // so the answer must be "expired" and not "invalid".
  ASSERT_TRUE(db_->Sql().Exec(
      "UPDATE orbo_customers SET email_verification_token = ?, email_verification_expires = "
      "NOW() - INTERVAL 1 SECOND, password_reset_token = ?, password_reset_expires = NOW() - "
      "INTERVAL 1 SECOND WHERE id = ?",
      {token, std::string(64, 'b'), id}));
  auto complete = Post("/api/v1/public/auth/complete-registration", Body({{"token", token}}));
  EXPECT_EQ(complete.status, 400);
  EXPECT_EQ(complete.body, ErrorBody("error.err_verification_token_expired"));
  auto reset = Post("/api/v1/public/auth/reset-password",
                    Body({{"token", std::string(64, 'b')}, {"password", "G00dPassword2"}}));
  EXPECT_EQ(reset.status, 400);
  EXPECT_EQ(reset.body, ErrorBody("error.err_reset_token_expired"));
}

}  // namespace
