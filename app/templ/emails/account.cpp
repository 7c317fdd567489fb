// The account notices (password changed, address change, address changed, account deleted).
#include "app/templ/emails/account.hpp"

#include "app/templ/emails/html.hpp"

namespace brevalo::templ::emails {

// The entries of lines are finished text and go through Text, while the title, button and notes
// are keys looked up by T or Button. A translation key put into lines would be shown as it stands.
std::string AccountNoticeEmail(const AccountNotice& n) {
  Html h(n.lang_id);
  h.Raw("<div class=\"container\"><div class=\"email-wrapper\">");
  h.Raw("<div class=\"email-header\"><h1>").T(n.title_key).Raw("</h1></div>");
  h.Raw("<div class=\"email-body\">");
  h.Raw("<p>").T("email.email_greeting").Raw("</p>");
  for (const auto& line : n.lines) h.Raw("<p>").Text(line).Raw("</p>");
  // The button and the spelled-out link share this test, so an empty link leaves neither an empty
  // button nor a "copy this" paragraph.
  if (!n.link.empty()) {
    h.Raw("<div style=\"text-align: center;\">").Button(n.link, n.button_key).Raw("</div>");
    h.Raw("<p>").T("email.email_or_copy").Raw("</p>");
    h.Raw("<div class=\"link-container\">").Text(n.link).Raw("</div>");
  }
  for (const auto& key : n.notes_keys) h.Raw("<p><strong>").T(key).Raw("</strong></p>");
  h.Raw("</div>");
  h.Footer();
  h.Raw("</div></div>");
  return templ::layout::Base(utils::i18n::T3(n.lang_id, n.title_key), h.Take());
}

}  // namespace brevalo::templ::emails
