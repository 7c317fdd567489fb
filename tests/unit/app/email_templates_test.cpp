/*
 * Renders the e-mail documents from known texts and compares them with HTML written out by hand,
 * then checks the layout parts they rest on: escaping, link screening and the style sheet. The
 * fixture loads the shared translation store before a test and empties it afterwards, because the
 * templates read their texts from there. Document and Footer build the frame around a body, so a
 * document test spells out just the part that is its own. The frame takes the style sheet and the
 * application name from the program, so editing either does not break the document comparisons.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "app/config/config.hpp"
#include "app/model/i18n.hpp"
#include "app/service/emailService/email.hpp"
#include "app/templ/layout/layout.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "tests/support/portal.hpp"

namespace {

// Scope and component are fixed, so a row stored under "email_greeting" is the one the templates
// ask for as "email.email_greeting".
model::Translation Text(uint64_t lang, std::string key, std::string data) {
  model::Translation t;
  t.LangID = lang;
  t.Scope.Name = "Backend";
  t.Component.Name = "email";
  t.Key = std::move(key);
  t.Data = std::move(data);
  return t;
}

// Every e-mail text of language 1 is "<key>!" except a few that exercise escaping;
// language 2 carries only the texts the administrator notice reads.
class EmailTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<model::Translation> rows;
    // Each text is its own key plus "!", so a text in the wrong place shows up in the comparison,
    // and the "!" tells a text that was found from a key shown in its place.
    for (const char* key :
         {"email_verification_title", "email_greeting", "email_verification_message1",
          "email_verify_button", "email_or_copy", "email_verification_note", "email_ignore",
          "email_password_reset_title", "email_password_reset_message1", "email_reset_button",
          "email_warning_title", "email_password_reset_warning", "email_ignore_reset"})
      rows.push_back(Text(1, key, std::string(key) + "!"));
    // Holds all five characters that the layout escapes: ampersand, apostrophe, double quote and
    // both angle brackets.
    rows.push_back(Text(1, "email_footer", "Tom & Jerry's \"<mail>\""));
    // The angle brackets must come out escaped while the Polish letter stays as it is.
    rows.push_back(Text(2, "email_admin_notification_title", "Nowy <użytkownik>"));
    rows.push_back(Text(2, "email_footer", "Stopka"));
    // A fatal failure here makes GoogleTest skip the test body, so no document is compared against
    // a store that was not filled.
    ASSERT_TRUE(i18n::TransStore().LoadTranslations(rows));
  }
  // The store outlives the fixture, so texts left in it would be seen by later tests in the same
  // process.
  void TearDown() override { (void)i18n::TransStore().LoadTranslations({}); }

  // Expects text that is already escaped and inserts it as it stands; only the application name is
  // escaped here. The year is the local one, and tm_year counts from 1900, so 124 gives 2024.
  static std::string Footer(std::string_view escaped_text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return "<div class=\"email-footer\"><p>© " + std::to_string(local.tm_year + 1900) + " " +
           layout::Escape(config::Get().App.Name) + ". " + std::string(escaped_text) + "</p></div>";
  }
  // Inserts title and body unchanged, so the caller must pass them in the escaped form expected in
  // the output.
  static std::string Document(std::string_view escaped_title, std::string_view body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width, initial-scale=1.0\"><title>" +
           std::string(escaped_title) + "</title><style>" + std::string(layout::kStyleSheet) +
           "</style></head><body style=\"margin:0;padding:0;background:#f4f4f4;\">" +
           std::string(body) + "</body></html>";
  }
  // The language 1 footer after escaping. It is spelled out instead of computed with
  // layout::Escape, so the comparison checks the escaping too; quotes must come out as the numeric
  // forms &#34; and &#39;.
  const std::string footer_en_ = "Tom &amp; Jerry&#39;s &#34;&lt;mail&gt;&#34;";
};

// The title text is expected twice, in the title element and in the heading, and the link twice,
// as the button's target and as text to copy.
TEST_F(EmailTemplates, VerificationDocument) {
  // The "&" in the query has to become "&amp;" in the attribute and in the visible copy alike.
  const std::string link = "https://portal.example/pl/verify-email?token=ab&c";
  const std::string want = Document(
      "email_verification_title!",
      "<div class=\"container\"><div class=\"email-wrapper\"><div class=\"email-header\">"
      "<h1>email_verification_title!</h1></div><div class=\"email-body\">"
      "<p>email_greeting!</p><p>email_verification_message1!</p>"
      "<div style=\"text-align: center;\"><a href=\"https://portal.example/pl/verify-email?"
      "token=ab&amp;c\" class=\"button\">email_verify_button!</a></div>"
      "<p>email_or_copy!</p><div class=\"link-container\">https://portal.example/pl/"
      "verify-email?token=ab&amp;c</div><p><strong>email_verification_note!</strong></p>"
      "<p>email_ignore!</p></div>" +
          Footer(footer_en_) + "</div></div>");
  EXPECT_EQ(emailService::VerificationEmailTemplate(1, link), want);
}

// Unlike the verification e-mail, the heading here carries the greeting and the title text appears
// only in the title element.
TEST_F(EmailTemplates, PasswordResetDocumentGreetsInItsHeader) {
  // Nothing in this link needs escaping, so the expected document can insert it unchanged in both
  // places.
  const std::string link = "http://localhost:5173/en/reset-password?token=t";
  const std::string want = Document(
      "email_password_reset_title!",
      "<div class=\"container\"><div class=\"email-wrapper\"><div class=\"email-header\">"
      "<h1>email_greeting!</h1></div><div class=\"email-body\">"
      "<p>email_password_reset_message1!</p><div style=\"text-align: center;\"><a href=\"" +
          link +
          "\" class=\"button\">email_reset_button!</a></div><p>email_or_copy!</p>"
          "<div class=\"link-container\">" +
          link +
          "</div><div class=\"warning\"><strong>email_warning_title!</strong> "
          "email_password_reset_warning!</div><p>email_ignore_reset!</p></div>" +
          Footer(footer_en_) + "</div></div>");
  EXPECT_EQ(emailService::PasswordResetEmailTemplate(1, link), want);
}

// The notice takes no language argument: its title and footer come from language 2, while the
// heading and body are fixed English.
TEST_F(EmailTemplates, AdminNoticeIsEnglishWithLanguageTwoTitleAndFooter) {
  const std::string want = Document(
      "Nowy &lt;użytkownik&gt;",
      "<div class=\"container\"><div class=\"email-wrapper\"><div class=\"email-header\">"
      "<h1>New User Registration</h1></div><div class=\"email-body\"><p>Hello Administrator,</p>"
      "<p>A new user has completed their registration and requires repository access.</p>"
      "<div class=\"info-box\"><strong>User Details:</strong><p><strong>Name:</strong> "
      "Eve &lt;script&gt;</p><p><strong>Email:</strong> eve@example.com</p></div>"
      "<p>Please assign the appropriate repositories to this user in the admin panel.</p>"
      "<div style=\"text-align: center;\"><a href=\"https://portal.example/admin/users\" "
      "class=\"button\">Go to Admin Panel</a></div></div>" +
          Footer("Stopka") + "</div></div>");
  // The arguments are e-mail, name and base address, though the page prints the name first. The
  // button's target is the base address followed by "/admin/users".
  EXPECT_EQ(emailService::NewUserAdminNotificationTemplate("eve@example.com", "Eve <script>",
                                                           "https://portal.example"),
            want);
}

// Empties the store that SetUp has just filled, so every lookup fails and the component and key
// appear in place of the text.
TEST_F(EmailTemplates, MissingTextsShowTheirKeys) {
  (void)i18n::TransStore().LoadTranslations({});
  const std::string doc = emailService::VerificationEmailTemplate(1, "https://x");
  EXPECT_NE(doc.find("<title>email.email_verification_title</title>"), std::string::npos);
  EXPECT_NE(doc.find("<p>email.email_greeting</p>"), std::string::npos);
  // The leading ". " is what follows the application name, which ties this match to the footer.
  EXPECT_NE(doc.find(". email.email_footer</p>"), std::string::npos);
}

// The refused target is replaced only in the href. The reader still sees the original address as
// plain text, where it cannot be clicked.
TEST_F(EmailTemplates, UnsafeLinkTargetsGetThePlaceholderButStayVisible) {
  const std::string link = "javascript:alert(1)//verify-email?token=t";
  const std::string doc = emailService::VerificationEmailTemplate(1, link);
  EXPECT_NE(doc.find("<a href=\"about:invalid#unsafe-url\" class=\"button\">"), std::string::npos);
  EXPECT_NE(doc.find("<div class=\"link-container\">" + link + "</div>"), std::string::npos);
  // The scheme comes from the base address, so adding the panel's path to it must not get it
  // through the screening.
  const std::string notice =
      emailService::NewUserAdminNotificationTemplate("e", "n", "data:text/html,x");
  EXPECT_NE(notice.find("<a href=\"about:invalid#unsafe-url\" class=\"button\">"),
            std::string::npos);
}

TEST(EmailLayout, EscapesTheFiveCharacters) {
  EXPECT_EQ(layout::Escape("a&b'c<d>e\"f"), "a&amp;b&#39;c&lt;d&gt;e&#34;f");
  // Multi-byte UTF-8 letters pass through unchanged.
  EXPECT_EQ(layout::Escape("zażółć"), "zażółć");
}

TEST(EmailLayout, ScreensLinkSchemes) {
  // The scheme is what stands before the first colon, compared without regard to case. A slash
  // ahead of the colon means there is no scheme, so "/relative:path" and "a/b:c" pass as relative
  // addresses, while ":empty" has an empty scheme and is refused.
  const std::pair<const char*, bool> cases[] = {
      {"http://a", true},
      {"https://a/b?c=d", true},
      {"HTTPS://A", true},
      {"mailto:x@y.z", true},
      {"tel:+48123", true},
      {"ftp://a", true},
      {"ftps://a", true},
      {"/relative:path", true},
      {"a/b:c", true},
      {"no-scheme", true},
      {"javascript:alert(1)", false},
      {"JavaScript:x", false},
      {"data:text/html,x", false},
      {"vbscript:x", false},
      {":empty", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& [url, safe] : cases) {
    SCOPED_TRACE(url);
    // An accepted address comes back unchanged; a refused one is replaced as a whole by the
    // placeholder.
    EXPECT_EQ(layout::ScreenURL(url), safe ? std::string_view(url) : layout::kUnsafeURL);
  }
}

TEST(EmailLayout, StyleSheetRulesInOrder) {
  const std::string_view css = layout::kStyleSheet;
  // Each search starts after the previous match, so the rules must appear in this order, though
  // others may stand between them.
  size_t at = 0;
  // The newline before and the brace after make each selector exact: "\n.email-header {" cannot
  // match the rule for ".email-header h1".
  for (const char* selector :
       {"\nbody {", "\n.container {", "\n.email-wrapper {", "\n.email-header {",
        "\n.email-header h1 {", "\n.email-body {", "\n.email-body p {", "\n.button {",
        "\n.email-footer {", "\n.link-container {"}) {
    SCOPED_TRACE(selector);
    const size_t found = css.find(selector, at);
    ASSERT_NE(found, std::string_view::npos);
    at = found + 1;
  }
  EXPECT_NE(css.find("font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, "
                     "Oxygen, Ubuntu, sans-serif;"),
            std::string_view::npos);
  // The password reset e-mail uses the class "warning", but the sheet is expected to hold no rule
  // for it.
  EXPECT_EQ(css.find(".warning"), std::string_view::npos);
}

// WCAG 2 contrast of two "#rrggbb" colours.
double Contrast(std::string_view a, std::string_view b) {
  // Relative luminance from 0 for black to 1 for white. The digits of channel i start at 1 + 2 *
  // i, so green, i = 1, is read from positions 3 and 4.
  const auto luminance = [](std::string_view hex) {
    double l = 0;
    const double weights[] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; ++i) {
      const double c = std::stoi(std::string(hex.substr(1 + 2 * i, 2)), nullptr, 16) / 255.0;
      // Undoes the sRGB gamma before weighting: linear near black, a power curve above that.
      l += weights[i] * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return l;
  };
  const double la = luminance(a), lb = luminance(b);
  // The lighter colour goes on top, so the order of the arguments does not matter. Black and white
  // give 1.05 / 0.05 = 21, the highest ratio.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The value of a property inside one rule of the style sheet.
std::string Property(std::string_view selector, std::string_view property) {
  const std::string_view css = layout::kStyleSheet;
  const size_t rule = css.find(std::string("\n") + std::string(selector) + " {");
  const size_t end = css.find('}', rule);
  // The newline and two spaces keep "color" from matching inside "background-color".
  const size_t at = css.find(std::string("\n  ") + std::string(property) + ": ", rule);
  // A match beyond the closing brace belongs to a later rule, so it counts as missing; whatever is
  // missing gives an empty string.
  if (rule == std::string_view::npos || at == std::string_view::npos || at > end) return {};
  // Skips the newline and two spaces (3), the name, and the colon with its space (2): for "color"
  // the value starts 10 characters after the match.
  const size_t from = at + 3 + property.size() + 2;
  return std::string(css.substr(from, css.find(';', from) - from));
}

TEST(EmailLayout, TheButtonsTextIsReadableOnItsBackground) {
  const std::string background = Property(".button", "background-color");
  const std::string text = Property(".button", "color");
  // Seven characters are "#" and six digits. This has to stop the test before Contrast, whose
  // substr would throw on the empty string of a missing property.
  ASSERT_EQ(background.size(), 7u) << background;
  ASSERT_EQ(text.size(), 7u) << text;
  // 4.5 is the WCAG AA minimum for text of normal size.
  EXPECT_GE(Contrast(background, text), 4.5) << background << " on " << text;
}

}  // namespace
