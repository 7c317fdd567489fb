/*
 * Builds three HTML e-mails: address verification, password reset, and the notice that tells an
 * administrator of a new user. Each function fills an Html builder in order: two wrapper divs, a
 * header, a body, the footer, then the closing tags, which must balance what was opened. The
 * finished markup is taken from the builder last and goes to the shared layout with a translated
 * document title. Raw is for fixed markup only; values from the data go in through Text or Button.
 */
#include "app/templ/emails/emails.hpp"

#include <string_view>

#include "app/config/config.hpp"
#include "app/templ/emails/html.hpp"
#include "app/templ/layout/layout.hpp"
#include "app/utils/i18n/i18n.hpp"

namespace brevalo::templ::emails {

std::string EmailVerificationWrapper(const view::EmailLayout<view::EmailVerificationData>& l) {
  // The same address feeds the button and the copyable text below it, so a reader whose mail
  // program does not show the button can still follow it.
  const std::string& url = l.Data.VerificationURL;
  Html h(l.LangID);
  h.Raw("<div class=\"container\"><div class=\"email-wrapper\">");
  h.Raw("<div class=\"email-header\"><h1>").T("email.email_verification_title").Raw("</h1></div>");
  h.Raw("<div class=\"email-body\">");
  h.Raw("<p>").T("email.email_greeting").Raw("</p>");
  h.Raw("<p>").T("email.email_verification_message1").Raw("</p>");
  h.Raw("<div style=\"text-align: center;\">").Button(url, "email.email_verify_button");
  h.Raw("</div>");
  h.Raw("<p>").T("email.email_or_copy").Raw("</p>");
  h.Raw("<div class=\"link-container\">").Text(url).Raw("</div>");
  h.Raw("<p><strong>").T("email.email_verification_note").Raw("</strong></p>");
  h.Raw("<p>").T("email.email_ignore").Raw("</p>");
  h.Raw("</div>");
  h.Footer();
  h.Raw("</div></div>");
  return templ::layout::Base(utils::i18n::T3(l.LangID, "email.email_verification_title"), h.Take());
}

std::string EmailPasswordResetWrapper(const view::EmailLayout<view::EmailPasswordResetData>& l) {
  const std::string& url = l.Data.ResetURL;
  Html h(l.LangID);
  h.Raw("<div class=\"container\"><div class=\"email-wrapper\">");
  // The header greets; the reset title is only the document title.
  h.Raw("<div class=\"email-header\"><h1>").T("email.email_greeting").Raw("</h1></div>");
  h.Raw("<div class=\"email-body\">");
  h.Raw("<p>").T("email.email_password_reset_message1").Raw("</p>");
  h.Raw("<div style=\"text-align: center;\">").Button(url, "email.email_reset_button");
  h.Raw("</div>");
  h.Raw("<p>").T("email.email_or_copy").Raw("</p>");
  h.Raw("<div class=\"link-container\">").Text(url).Raw("</div>");
  h.Raw("<div class=\"warning\"><strong>").T("email.email_warning_title").Raw("</strong> ");
  // The warning continues the div opened by the statement before, and the closing tag here ends
  // it.
  h.T("email.email_password_reset_warning").Raw("</div>");
  h.Raw("<p>").T("email.email_ignore_reset").Raw("</p>");
  h.Raw("</div>");
  h.Footer();
  h.Raw("</div></div>");
  return templ::layout::Base(utils::i18n::T3(l.LangID, "email.email_password_reset_title"),
                             h.Take());
}

// The body's wording is fixed English whatever LangID says; the language still goes to the builder
// and picks the document title.
std::string EmailAdminNotificationWrapper(
    const view::EmailLayout<view::EmailAdminNotificationData>& l) {
  const auto& d = l.Data;
  // The two parts are joined as they stand, so a BaseURL that ends in a slash would give
  // "//admin/users".
  const std::string admin_url = d.BaseURL + "/admin/users";
  Html h(l.LangID);
  h.Raw("<div class=\"container\"><div class=\"email-wrapper\">");
  h.Raw("<div class=\"email-header\"><h1>New User Registration</h1></div>");
  h.Raw("<div class=\"email-body\">");
  h.Raw("<p>Hello Administrator,</p>");
  h.Raw("<p>A new user has completed their registration and requires repository access.</p>");
  h.Raw("<div class=\"info-box\"><strong>User Details:</strong>");
  // The name and address are the new user's own data, so they go through Text, not Raw.
  h.Raw("<p><strong>Name:</strong> ").Text(d.UserName).Raw("</p>");
  h.Raw("<p><strong>Email:</strong> ").Text(d.UserEmail).Raw("</p></div>");
  h.Raw("<p>Please assign the appropriate repositories to this user in the admin panel.</p>");
  // The anchor is written by hand because its label is plain English, while Button is given a
  // translation key elsewhere. The address is therefore screened here first, then written with
  // Text because it stands inside a quoted attribute.
  h.Raw("<div style=\"text-align: center;\"><a href=\"").Text(templ::layout::ScreenURL(admin_url));
  h.Raw("\" class=\"button\">Go to Admin Panel</a></div>");
  h.Raw("</div>");
  h.Footer();
  h.Raw("</div></div>");
  return templ::layout::Base(utils::i18n::T3(l.LangID, "email.email_admin_notification_title"),
                             h.Take());
}

}  // namespace brevalo::templ::emails
