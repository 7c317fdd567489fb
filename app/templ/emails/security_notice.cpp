// The security notice's document, in the shared layout.
#include "app/templ/emails/security_notice.hpp"

#include "app/templ/layout/layout.hpp"
#include "app/utils/i18n/i18n.hpp"

namespace brevalo::templ::emails {

// The change is joined on unchecked, so "passkey_added" gives
// "email.email_security_passkey_added". A change that has no stored text puts this key into the
// mail, as T3 returns the key it cannot find.
std::string SecurityNoticeChangeKey(std::string_view change) {
  return "email.email_security_" + std::string(change);
}

std::string SecurityNoticeDocument(const SecurityNotice& n) {
  const auto t = [&n](std::string_view key) { return utils::i18n::T3(n.LangID, key); };
  std::string out;
  const auto text = [&out](std::string_view value) { layout::AppendEscaped(out, value); };
  const auto line = [&](std::string_view label_key, std::string_view value) {
    out += "<p><strong>";
    text(t(label_key));
    out += "</strong> ";
    // An empty value becomes a dash, so the row keeps its label and the reader sees that nothing
    // was recorded.
    text(value.empty() ? "-" : value);
    out += "</p>";
  };
  out += "<div class=\"container\"><div class=\"email-wrapper\"><div class=\"email-header\"><h1>";
  text(t("email.email_security_title"));
  out += "</h1></div><div class=\"email-body\"><p>";
  text(t("email.email_greeting"));
  out += "</p><p>";
  text(t("email.email_security_intro"));
  out += "</p><div class=\"info-box\"><p>";
  text(t(SecurityNoticeChangeKey(n.Change)));
  out += "</p>";
  line("email.email_security_when", n.When);
  line("email.email_security_ip", n.IP);
  line("email.email_security_device", n.UserAgent);
  out += "</div><div class=\"warning\">";
  text(t("email.email_security_not_you"));
  out += "</div></div><div class=\"email-footer\"><p>";
  text(t("email.email_footer"));
  out += "</p></div></div></div>";
  // The title goes in unescaped because Base escapes it itself, while out is finished HTML that
  // Base inserts as it stands.
  return layout::Base(t("email.email_security_title"), out);
}

}  // namespace brevalo::templ::emails
