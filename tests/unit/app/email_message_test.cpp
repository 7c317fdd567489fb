/*
 * Checks the composed message text, the refusals and failures on the way to the outbox, the retry
 * delays and the links, with neither a mail server nor a database. Config gives each test a fresh
 * set of values with sending disabled, and tests that need to get further turn Enabled on before
 * they build the service. The absent database is part of the setup: it makes queueing fail and
 * language lookups fall back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "app/service/emailService/email.hpp"
#include "app/service/emailService/outbox.hpp"
#include "tests/support/portal.hpp"

namespace {

config::EmailConfig Config() {
  config::EmailConfig c;
  c.SMTPHost = "127.0.0.1";
  c.SMTPPort = 1;  // nothing listens there: a send that got that far would fail
  c.FromEmail = "noreply@brevalo.test";
  c.FromName = "Brevalo Team";
  c.TimeoutSeconds = 1;
  return c;
}

TEST(EmailMessage, HeadersThenTheBodysWordsAndTheBodyByteForByte) {
  const auto cfg = Config();
  // The non-ASCII letters and the unbroken run of 1200 characters would expose any re-encoding or
  // folding of the body in the comparison below.
  const std::string body = "<p>zażółć</p>\n<p>" + std::string(1200, 'x') + "</p>";
  const std::string msg = emailService::BuildMessage(cfg, "ann@example.com", "Witaj – ćma", body);
  const size_t end = msg.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::map<std::string, std::string> headers;
  // The end of the headers is the first blank line, and end points at the CRLF that closes the
  // last header. After that header at equals end + 2, which stops the loop.
  for (size_t at = 0; at < end + 2;) {
    const size_t crlf = msg.find("\r\n", at);
    const std::string line = msg.substr(at, crlf - at);
    // Splits at the first colon and skips the space after it, so a value with colons of its own
    // stays whole.
    headers[line.substr(0, line.find(':'))] = line.substr(line.find(':') + 2);
    at = crlf + 2;
  }
  EXPECT_EQ(headers["From"], "Brevalo Team <noreply@brevalo.test>");
  EXPECT_EQ(headers["To"], "ann@example.com");
  // A subject with non-ASCII letters is sent as a Base64 encoded word in UTF-8, which keeps the
  // header itself ASCII.
  EXPECT_EQ(headers["Subject"], "=?UTF-8?B?V2l0YWog4oCTIMSHbWE=?=");
  EXPECT_TRUE(std::regex_match(headers["Message-ID"], std::regex("<[0-9a-f]{32}@brevalo\\.test>")))
      << headers["Message-ID"];
  EXPECT_FALSE(headers["Date"].empty());
  // The boundary reuses the 32 hex digits that follow the "<" of the Message-ID, so the two must
  // come from the same id.
  const std::string boundary = "=_alt_" + headers["Message-ID"].substr(1, 32);
  EXPECT_EQ(headers["Content-Type"], "multipart/alternative; boundary=\"" + boundary + "\"");
  const std::string html_head = "--" + boundary + "\r\nContent-Type: text/html; charset=utf-8\r\n" +
                                "Content-Transfer-Encoding: 8bit\r\n\r\n";
  const size_t html = msg.find(html_head);
  ASSERT_NE(html, std::string::npos);
  // The HTML part is the last one: after its head come only the unchanged body and the closing
  // boundary with its two extra dashes.
  EXPECT_EQ(msg.substr(html + html_head.size()), body + "\r\n--" + boundary + "--\r\n");
  // The plain-text part holds the body's words without tags, with a blank line between the two
  // paragraphs.
  EXPECT_NE(msg.find("\r\n\r\nzażółć\r\n\r\n" + std::string(1200, 'x') + "\r\n"),
            std::string::npos);
  // Every message has a name of its own.
  EXPECT_NE(emailService::BuildMessage(cfg, "a@b.c", "s", body).substr(0, 400),
            emailService::BuildMessage(cfg, "a@b.c", "s", body).substr(0, 400));
}

TEST(EmailMessage, DisabledServiceRefusesWithoutConnecting) {
  const auto cfg = Config();  // Enabled is false
  emailService::EmailService svc(cfg);
  auto sent = svc.SendEmail("ann@example.com", "s", "b");
  ASSERT_FALSE(sent);
  // Callers can recognise the refusal by comparing with ErrEmailDisabled, and the verification
  // mail reports the same error.
  EXPECT_EQ(sent.error(), emailService::ErrEmailDisabled);
  EXPECT_EQ(sent.error().Text(), "email service is disabled");
  auto verification = svc.SendVerificationEmail("ann@example.com", "t", "http://x", "");
  ASSERT_FALSE(verification);
  EXPECT_EQ(verification.error(), emailService::ErrEmailDisabled);
}

// No admin address means there is nothing to do, which is not a failure. With no database a queued
// mail would fail, so success here shows that none was queued.
TEST(EmailMessage, AdminNoticeWithoutAdminAddressSucceedsSilently) {
  auto cfg = Config();
  cfg.Enabled = true;
  cfg.AdminEmail = "";
  emailService::EmailService svc(cfg);
  EXPECT_TRUE(svc.SendNewUserAdminNotification("u@example.com", "U", "http://x"));
}

TEST(EmailMessage, AFailureToQueueIsWrappedWithItsCause) {
  auto cfg = Config();
  cfg.Enabled = true;
  emailService::EmailService svc(cfg);  // no database: no outbox to write to
  auto sent = svc.SendEmail("ann@example.com", "s", "b");
  ASSERT_FALSE(sent);
  // Only the prefix is fixed; what follows is the text of the cause, which must stay reachable
  // through Cause.
  EXPECT_TRUE(sent.error().Text().starts_with("failed to queue email: ")) << sent.error().Text();
  ASSERT_TRUE(sent.error().Cause());
}

TEST(MailOutbox, RetryDelaysDoubleUpToAnHour) {
  using std::chrono::seconds;
  struct Case {
    seconds backoff;
    unsigned failed;
    seconds want;
  };
  // The delay is the backoff doubled for each failure after the first: 30 s gives 480 s at the
  // fifth (30 × 16), and at the eighth 3840 s is cut to 3600. Forty failures must give the cap
  // too, without overflowing. A zero backoff counts as one second, and one already above an hour
  // is kept as it is, not lowered to the cap.
  const Case cases[] = {
      {seconds(30), 1, seconds(30)},    {seconds(30), 2, seconds(60)},
      {seconds(30), 5, seconds(480)},   {seconds(30), 8, seconds(3600)},
      {seconds(30), 40, seconds(3600)}, {seconds(0), 1, seconds(1)},
      {seconds(1), 3, seconds(4)},      {seconds(7200), 3, seconds(7200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.backoff.count()) + "s, " + std::to_string(c.failed));
    EXPECT_EQ(emailService::RetryDelay(c.backoff, c.failed), c.want);
  }
}

// The parts are joined without any escaping: the plus sign stays, and a base that ends in a slash
// yields two. The caller must therefore pass parts already fit for a URL.
TEST(EmailLinks, LanguageCodeAndTokenGoInUnchanged) {
  EXPECT_EQ(emailService::VerificationLink("https://p.example", "pl", "ab12"),
            "https://p.example/pl/verify-email?token=ab12");
  EXPECT_EQ(emailService::PasswordResetLink("https://p.example/", "en", "a+b"),
            "https://p.example//en/reset-password?token=a+b");
}

// GetLangID returns a plain number and cannot report an error, so its callers cannot tell a failed
// lookup from language 1.
TEST(EmailLinks, LanguageIdFallsBackToOne) {
  // No database in unit tests: every lookup fails, so every code gives language 1.
  for (const char* code : {"", "en", "xx"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(emailService::GetLangID(code), 1u);
  }
}

}  // namespace
