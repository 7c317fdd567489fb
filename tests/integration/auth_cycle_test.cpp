// The whole local account cycle through the real server, database and SMTP relay.
#include "tests/integration/auth_server_test.hpp"

namespace {

using namespace authit;

// Members are serialized in the order they are listed, because a boost::json object keeps
// insertion order. That lets the tests compare a whole response body as text, key order included.
std::string Json(std::initializer_list<std::pair<const char*, std::string>> members) {
  boost::json::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return boost::json::serialize(o);
}

// The header block of a recorded message as a set of lines.
std::set<std::string> HeaderLines(const std::string& data) {
  // A set drops exact repeats, so its size is the number of distinct header lines.
  std::set<std::string> lines;
  const auto end = data.find("\r\n\r\n");
  // The last header line ends with the first half of the blank-line marker, so after it is stored
  // at stands at end + 2 and the loop stops.
  for (size_t at = 0; at < end;) {
    const auto crlf = data.find("\r\n", at);
    lines.insert(data.substr(at, crlf - at));
    at = crlf + 2;
  }
  return lines;
}

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each hit, not after the whole match, so overlapping
  // hits count too: "aa" in "aaa" gives 2.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Adds nothing to AuthServer; it gives the test below its own suite name.
class AuthCycle : public AuthServer {};

// One long test, because each stage uses what the one before it left behind: the mailed token
// opens the account, its refresh token is rotated and revoked, and a later sign-in gives the token
// that the password reset must kill. The steps can't be reordered, since the mails are also
// fetched by their running number.
TEST_F(AuthCycle, RegisterVerifyRefreshLogoutResetAndNoSecretInTheLogs) {
  const std::string email = "ann@example.com";
  const std::string password = "Str0ngPassw0rd";
  const std::string new_password = "An0therGoodOne";
  // Grows with the tokens picked up along the way; the end of the test looks for each entry in the
  // server's output.
  std::vector<std::string> secrets = {password, new_password, kJwtSecret, kSmtpPassword};

  // ---- register: 201, verification mail in the chosen language ----
  auto reg = Post("/api/v1/public/auth/register", Json({{"email", email},
                                                        {"password", password},
                                                        {"confirm_password", password},
                                                        {"first_name", "Ann & <Co>"},
                                                        {"last_name", "O'Brien"},
                                                        {"lang", "pl"}}));
  // Stops the test on failure, as everything below needs this account.
  ASSERT_EQ(reg.status, 201) << reg.body;
  // The expected text comes from En() although the request asked for "pl"; the chosen language
  // shows in the mail and its link instead.
  EXPECT_EQ(reg.body, Json({{"message", En("auth.auth_registration_successful")}}));
  // Registering does not sign the customer in; cookies come with the completed registration.
  EXPECT_TRUE(SetCookies(reg).empty());

  // Mails are numbered from 1 in order of arrival: 1 is this verification, 2 the notice to the
  // admin, 3 and 4 the password resets.
  auto verify_mail = relay_->Message(1);
  ASSERT_TRUE(verify_mail);
  EXPECT_EQ(Str(*verify_mail, "mail_from"), "noreply@brevalo.test");
  // Comparing the serialized array also proves that there is a single recipient.
  EXPECT_EQ(boost::json::serialize(verify_mail->at("rcpt_tos")), R"(["ann@example.com"])");
  const std::string data = Str(*verify_mail, "data");
  // The Polish subject as one encoded-word (UTF-8, base64); a dated, named message of two
  // alternative parts.
  const std::set<std::string> headers = HeaderLines(data);
  std::map<std::string, std::string> header;
  // Keyed by the text before the first colon, with the whole line as value. A missing header then
  // yields an empty string and fails its comparison below.
  for (const auto& line : headers) header[line.substr(0, line.find(':'))] = line;
  // Seven lines for the seven names checked below, so an extra header, or a second one of the same
  // name with another value, is noticed.
  EXPECT_EQ(headers.size(), 7u);
  EXPECT_EQ(header["From"], "From: Brevalo <noreply@brevalo.test>");
  EXPECT_EQ(header["To"], "To: ann@example.com");
  EXPECT_EQ(header["Subject"], "Subject: =?UTF-8?B?UG90d2llcmTFuiBzd8OzaiBhZHJlcyBlLW1haWw=?=");
  EXPECT_EQ(header["MIME-Version"], "MIME-Version: 1.0");
  // The pattern is two adjacent raw literals. The )" after "May|" closes the first literal, not
  // the month group, which runs on into the second.
  EXPECT_TRUE(std::regex_match(
      header["Date"],
      std::regex(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|)"
                 R"(Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << header["Date"];
  // The match holds iterators into the string stored in the map, so header["Message-ID"] must stay
  // unchanged until id[1] has been copied out.
  std::smatch id;
  ASSERT_TRUE(std::regex_match(header["Message-ID"], id,
                               std::regex(R"(Message-ID: <([0-9a-f]{32})@brevalo\.test>)")))
      << header["Message-ID"];
  // The boundary reuses the 32 hex digits of the Message-ID, so the exact Content-Type line and
  // part separators can be predicted although the id differs between mails.
  const std::string boundary = "=_alt_" + id[1].str();
  EXPECT_EQ(header["Content-Type"],
            "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"");
  // Starts with two line breaks: the end of the last header and the blank line that closes the
  // header block. The first separator must follow directly.
  const std::string text_head = "\r\n\r\n--" + boundary +
                                "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Content-Transfer-Encoding: 8bit\r\n\r\n";
  // In MIME the line break before a separator belongs to the separator, so it is part of this text
  // and not of the plain-text part before it.
  const std::string html_head = "\r\n--" + boundary +
                                "\r\nContent-Type: text/html; charset=utf-8\r\n"
                                "Content-Transfer-Encoding: 8bit\r\n\r\n";
  // The two dashes after the boundary mark the end of the last part.
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const size_t text_at = data.find(text_head), html_at = data.find(html_head);
  ASSERT_NE(text_at, std::string::npos) << data.substr(0, 600);
  ASSERT_NE(html_at, std::string::npos);
  ASSERT_TRUE(data.ends_with(tail));
  // Takes what lies between the two part heads. With text_at 100, a head of 50 bytes and html_at
  // 300, it is 300 - 100 - 50 = 150 bytes from offset 150.
  const std::string text_part =
      data.substr(text_at + text_head.size(), html_at - text_at - text_head.size());
  // The same cut for the last part, measured back from the end of the mail, with the closing
  // separator left out.
  const std::string html_part = data.substr(html_at + html_head.size(),
                                            data.size() - tail.size() - html_at - html_head.size());
  EXPECT_TRUE(html_part.starts_with("<!doctype html><html><head>")) << html_part.substr(0, 80);
  EXPECT_TRUE(html_part.ends_with("</body></html>"));
  // The /pl/ in the path comes from the language given at registration.
  const std::string verification = TokenAfter(data, "/pl/verify-email?token=");
  ASSERT_EQ(verification.size(), 64u);
  secrets.push_back(verification);
  const std::string link = std::string(kBaseURL) + "/pl/verify-email?token=" + verification;
  // The link must stand twice in the HTML, once behind the button and once as visible text, and
  // the token must be the same in both.
  EXPECT_EQ(Occurrences(data, "<a href=\"" + link + "\" class=\"button\">"), 1u);
  EXPECT_EQ(Occurrences(data, "<div class=\"link-container\">" + link + "</div>"), 1u);
  EXPECT_NE(data.find("<title>Potwierdzenie adresu e-mail</title>"), std::string::npos);
  // The plain text holds the same words and the link: the button's label, then the link.
  EXPECT_EQ(text_part.find('<'), std::string::npos) << text_part;
  // The link has a line to itself, with no neighbouring text that could run into it.
  EXPECT_NE(text_part.find("\r\n" + link + "\r\n"), std::string::npos) << text_part;
  EXPECT_EQ(Occurrences(html_part, link), 2u);
  EXPECT_EQ(Occurrences(text_part, link), 2u) << text_part;

  // Not verified yet: sign-in is refused before the password is even checked.
  auto early = Login(email, password);
  // The password sent here is the right one, so the refusal comes from the unverified address.
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, ErrorBody("error.err_email_not_verified"));

  // ---- complete registration: 201, three cookies in order, then the device cookie ----
  auto done = Post("/api/v1/public/auth/complete-registration", Json({{"token", verification}}));
  ASSERT_EQ(done.status, 201) << done.body;
  auto cookies = SetCookies(done);
  // Must hold before the indexing below, which relies on the order of the cookies as well as on
  // their number.
  ASSERT_EQ(cookies.size(), 4u);
  EXPECT_EQ(cookies[0].name, "access_token");
  EXPECT_EQ(cookies[1].name, "refresh_token");
  EXPECT_EQ(cookies[2].name, "is_authenticated");
  EXPECT_EQ(cookies[2].value, "1");
  EXPECT_EQ(cookies[3].name, "device_token");
  // The narrower path means that a browser sends the device cookie to the auth routes and not with
  // every request to the site.
  EXPECT_NE(cookies[3].line.find("; path=/api/v1/public/auth;"), std::string::npos)
      << cookies[3].line;
  EXPECT_NE(cookies[3].line.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(cookies[3].line.find("; SameSite=Strict"), std::string::npos);
  // Drops the device cookie, whose path and SameSite differ, so that the loop can hold the other
  // three to one common set of attributes.
  cookies.pop_back();
  for (const auto& c : cookies) {
    SCOPED_TRACE(c.line);
    EXPECT_NE(c.line.find("; path=/"), std::string::npos);
    EXPECT_NE(c.line.find("; SameSite=Lax"), std::string::npos);
    EXPECT_EQ(c.line.find("; secure"), std::string::npos);
    // Compares two truths: HttpOnly must be present on both token cookies and absent on
    // is_authenticated, which page scripts can therefore read.
    EXPECT_EQ(c.line.find("HttpOnly") != std::string::npos, c.name != "is_authenticated");
  }
  auto body = boost::json::parse(done.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  // The parsed object keeps the order of the response text, so this checks the order of the keys
  // as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "token_type", "expires_in", "user"}));
  EXPECT_EQ(Str(body, "token_type"), "Bearer");
  EXPECT_EQ(body.at("expires_in").as_int64(), 900);
  // The same access token goes out twice, for clients that use cookies and for those that send a
  // header.
  EXPECT_EQ(Str(body, "access_token"), cookies[0].value);
  EXPECT_EQ(Str(body.at("user").as_object(), "username"), "");
  EXPECT_EQ(Str(body.at("user").as_object(), "lang"), "pl");
  const std::string access = cookies[0].value;
  std::string refresh = cookies[1].value;
  secrets.push_back(refresh);

  auto admin_mail = relay_->Message(2);
  ASSERT_TRUE(admin_mail);
  EXPECT_EQ(boost::json::serialize(admin_mail->at("rcpt_tos")), R"(["admin@brevalo.test"])");
  const std::string notice = Str(*admin_mail, "data");
  EXPECT_NE(notice.find("Subject: New User Registration - Repository Assignment Required\r\n"),
            std::string::npos);
  // The names given at registration hold &, <, > and an apostrophe for this check: "Ann & <Co>"
  // must arrive as "Ann &amp; &lt;Co&gt;" and not as markup in the admin's mail.
  EXPECT_NE(notice.find("<strong>Name:</strong> Ann &amp; &lt;Co&gt; O&#39;Brien</p>"),
            std::string::npos);
  EXPECT_NE(notice.find("<a href=\"" + std::string(kBaseURL) + "/admin/users\" class=\"button\">"),
            std::string::npos);

  // The verification token works once; the second use is refused although the account exists and
  // is verified.
  auto again = Post("/api/v1/public/auth/complete-registration", Json({{"token", verification}}));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, ErrorBody("error.err_invalid_verification_token"));

  // ---- current user, by header and by cookie ----
  auto me = Get("/api/v1/public/auth/me", {{"Authorization", "Bearer " + access}});
  ASSERT_EQ(me.status, 200) << me.body;
  auto me_user = boost::json::parse(me.body).as_object();
  ASSERT_EQ(me_user.size(), 1u);
  EXPECT_EQ(Str(me_user.at("user").as_object(), "email"), email);
  // The same token is accepted from the cookie when there is no Authorization header.
  EXPECT_EQ(Get("/api/v1/public/auth/me", {{"Cookie", "access_token=" + access}}).status, 200);

  // ---- refresh: the cookie wins over the body, and a token works once ----
  auto rotated = Post("/api/v1/public/auth/refresh", Json({{"refresh_token", "f00"}}),
                      {{"Cookie", "refresh_token=" + refresh}});
  // The body carried the bogus token "f00", so a 200 shows that the cookie was the one used.
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string refresh2 = CookieOf(rotated, "refresh_token");
  ASSERT_EQ(refresh2.size(), 64u);
  EXPECT_NE(refresh2, refresh);
  secrets.push_back(refresh2);
  // No cookie is sent here, so the token is taken from the body; it was used up by the rotation
  // above.
  auto reused = Post("/api/v1/public/auth/refresh", Json({{"refresh_token", refresh}}));
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.body, ErrorBody("error.err_invalid_token"));
  auto cleared = SetCookies(reused);
  // A refused refresh also makes the browser drop its session: the three cookies are set again
  // with empty values.
  ASSERT_EQ(cleared.size(), 3u);
  for (const auto& c : cleared) EXPECT_EQ(c.value, "") << c.line;

  // ---- logout revokes the cookie's refresh token ----
  auto out = Post("/api/v1/public/auth/logout", "", {{"Cookie", "refresh_token=" + refresh2}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, Json({{"message", En("auth.auth_logged_out_successfully")}}));
  EXPECT_EQ(SetCookies(out).size(), 3u);
  // Presents the token in the body after logout, which shows that it was revoked on the server and
  // not merely cleared in the browser.
  EXPECT_EQ(Post("/api/v1/public/auth/refresh", Json({{"refresh_token", refresh2}})).status, 401);

  // Logout ended the earlier session, so a fresh sign-in supplies a live refresh token for the
  // reset to revoke.
  auto signed_in = Login(email, password);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string refresh3 = CookieOf(signed_in, "refresh_token");
  secrets.push_back(refresh3);

  // ---- forgot password: one answer for known and unknown addresses ----
  auto unknown = Post("/api/v1/public/auth/forgot-password", Json({{"email", "nobody@x.y"}}));
  auto known = Post("/api/v1/public/auth/forgot-password", Json({{"email", email}}));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(known.status, 200);
  // Equal status and body keep a caller from learning whether an address has an account.
  EXPECT_EQ(unknown.body, known.body);
  EXPECT_EQ(known.body, Json({{"message", En("auth.auth_if_account_exists")}}));
  // The unknown address was asked for first, so a mail sent for it would have taken number 3.
  auto reset_mail = relay_->Message(3);
  ASSERT_TRUE(reset_mail);
  const std::string reset_data = Str(*reset_mail, "data");
  EXPECT_NE(reset_data.find("Subject: =?UTF-8?B?WnJlc2V0dWogaGFzxYJv?=\r\n"), std::string::npos);
  const std::string reset = TokenAfter(reset_data, "/pl/reset-password?token=");
  ASSERT_EQ(reset.size(), 64u);
  secrets.push_back(reset);

  // Within the hour a second request sends nothing.
  EXPECT_EQ(Post("/api/v1/public/auth/forgot-password", Json({{"email", email}})).status, 200);
  // A mail that should not come can't be waited for, so the test allows time for a stray one
  // before counting.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay_->Count(), 3);

  // ---- reset: a weak password keeps the token usable; success revokes refresh tokens ----
  auto weak =
      Post("/api/v1/public/auth/reset-password", Json({{"token", reset}, {"password", "short1A"}}));
  // The new password is refused before the token is used up; the next request succeeds with the
  // same token.
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(weak.body, ErrorBody("error.err_invalid_password"));
  auto reset_ok = Post("/api/v1/public/auth/reset-password",
                       Json({{"token", reset}, {"password", new_password}}));
  ASSERT_EQ(reset_ok.status, 200) << reset_ok.body;
  EXPECT_EQ(reset_ok.body, Json({{"message", En("auth.auth_password_reset_successfully")}}));
  // A reset does not sign in; the customer has to log in with the new password.
  EXPECT_TRUE(SetCookies(reset_ok).empty());
  // refresh3 was valid until the reset, so sessions opened with the old password can't be renewed.
  EXPECT_EQ(Post("/api/v1/public/auth/refresh", Json({{"refresh_token", refresh3}})).status, 401);
  EXPECT_EQ(Login(email, password).status, 401);
  auto with_new = Login(email, new_password);
  EXPECT_EQ(with_new.status, 200);
  secrets.push_back(CookieOf(with_new, "refresh_token"));
  // The reset token is spent by the successful reset, even for the same new password.
  EXPECT_EQ(Post("/api/v1/public/auth/reset-password",
                 Json({{"token", reset}, {"password", new_password}}))
                .status,
            400);

  // After exactly one hour a new request issues a new token.
  ASSERT_TRUE(db_->Sql().Exec(
      "UPDATE orbo_customers SET last_password_reset_request = NOW(3) - INTERVAL 1 HOUR "
      "WHERE email = ?",
      {email}));
  EXPECT_EQ(Post("/api/v1/public/auth/forgot-password", Json({{"email", email}})).status, 200);
  auto second_reset = relay_->Message(4);
  ASSERT_TRUE(second_reset);
  secrets.push_back(TokenAfter(Str(*second_reset, "data"), "/pl/reset-password?token="));

  // ---- nothing secret reached the server's output ----
  auto hash = db_->Sql().First("SELECT password FROM orbo_customers WHERE email = ?", {email});
  ASSERT_TRUE(hash);
  secrets.push_back(hash->Text("password"));
  // The server is stopped first, so nothing more can be written to the output that is searched.
  ASSERT_TRUE(server_->Stop());
  const std::string logs = server_->Stdout() + server_->Stderr();
  for (const auto& s : secrets) {
    SCOPED_TRACE(s);
    // An empty entry, such as a token that was not found in its mail, would match at offset 0 in
    // the logs; this names the real cause instead.
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(logs.find(s), std::string::npos);
  }
}

}  // namespace
