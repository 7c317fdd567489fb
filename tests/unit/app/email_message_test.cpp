/*
 * Builds raw mail messages, asks an EmailService to send and composes portal links, comparing the
 * results with fixed text and needing no mail server. The tests that need a configuration take a
 * fresh copy from Config() and switch Enabled on when the call has to get past the disabled check.
 * A send that does try to connect goes to local port 1 and fails, so the outcome shows how far the
 * call went.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/service/emailService/email.hpp"

// The portal packages this file uses, by their short names.
namespace config = brevalo::config;
namespace emailService = brevalo::service::emailService;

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

TEST(EmailMessage, FiveHeaderLinesBlankLineThenBody) {
  const auto cfg = Config();
  // Multi-byte letters, a bare newline and a 1200-character run show that the body is neither
  // encoded nor folded.
  const std::string body = "<p>zażółć</p>\n" + std::string(1200, 'x');
  const std::string msg = emailService::BuildMessage(cfg, "ann@example.com", "Witaj – ćma", body);
  const size_t end = msg.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(msg.substr(end + 4), body);
  std::set<std::string> lines;
  // The position end is the CRLF closing the last header, so end + 2 is where the blank line
  // starts and the walk stops. Collecting into a set leaves header order out of the comparison.
  for (size_t at = 0; at < end + 2;) {
    const size_t crlf = msg.find("\r\n", at);
    lines.insert(msg.substr(at, crlf - at));
    at = crlf + 2;
  }
  EXPECT_EQ(lines,
            (std::set<std::string>{"From: Brevalo Team <noreply@brevalo.test>",
                                   "To: ann@example.com", "Subject: Witaj – ćma",
                                   "MIME-Version: 1.0", "Content-Type: text/html; charset=utf-8"}));
}

TEST(EmailMessage, DisabledServiceRefusesWithoutConnecting) {
  const auto cfg = Config();  // Enabled is false
  emailService::EmailService svc(cfg);
  auto sent = svc.SendEmail("ann@example.com", "s", "b");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), emailService::ErrEmailDisabled);
  EXPECT_EQ(sent.error().Text(), "email service is disabled");
  auto verification = svc.SendVerificationEmail("ann@example.com", "t", "http://x", "");
  ASSERT_FALSE(verification);
  EXPECT_EQ(verification.error(), emailService::ErrEmailDisabled);
}

TEST(EmailMessage, AdminNoticeWithoutAdminAddressSucceedsSilently) {
  auto cfg = Config();
  cfg.Enabled = true;
  cfg.AdminEmail = "";
  emailService::EmailService svc(cfg);
  // Success cannot mean delivery, because the configured port has no listener; the call must
  // return before it connects.
  EXPECT_TRUE(svc.SendNewUserAdminNotification("u@example.com", "U", "http://x"));
}

TEST(EmailMessage, SendFailureIsWrappedWithItsCause) {
  auto cfg = Config();
  cfg.Enabled = true;
  emailService::EmailService svc(cfg);
  auto sent = svc.SendEmail("ann@example.com", "s", "b");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Text().starts_with("failed to send email: ")) << sent.error().Text();
  ASSERT_TRUE(sent.error().Cause());
}

TEST(EmailLinks, LanguageCodeAndTokenGoInUnchanged) {
  EXPECT_EQ(emailService::VerificationLink("https://p.example", "pl", "ab12"),
            "https://p.example/pl/verify-email?token=ab12");
  // The base is joined as it stands: its trailing slash gives a double slash, and the plus sign is
  // not percent-encoded.
  EXPECT_EQ(emailService::PasswordResetLink("https://p.example/", "en", "a+b"),
            "https://p.example//en/reset-password?token=a+b");
}

TEST(EmailLinks, LanguageIdFallsBackToOne) {
  // No database in unit tests: every lookup fails, so every code gives language 1.
  for (const char* code : {"", "en", "xx"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(emailService::GetLangID(code), 1u);
  }
}

}  // namespace
