// The three account e-mails: link, language, subject and document, then SendEmail.
#include "app/service/emailService/email.hpp"
#include "app/service/langsService/langsService.hpp"
#include "app/templ/emails/emails.hpp"
#include "app/utils/i18n/i18n.hpp"

namespace brevalo::service::emailService {

namespace {

// The result views the caller's text or the literal, so it must not outlive lang.
std::string_view CodeOrEnglish(std::string_view lang) { return lang.empty() ? "en" : lang; }

// Joins the parts as they stand, with no encoding: base_url comes without a trailing slash and the
// token must already be fit for a query string. Code "en", path "/verify-email?token=" and token
// "abc" add /en/verify-email?token=abc to the base.
std::string Link(std::string_view base_url, std::string_view code, std::string_view path,
                 std::string_view token) {
  std::string out(base_url);
  out += '/';
  out += code;
  out += path;
  out += token;
  return out;
}

// The new-user notice is always written with the texts of language 2.
constexpr uint64_t kAdminNoticeLangID = 2;

}  // namespace

// Falls back to 1 when the lookup fails or yields ID 0, so callers get an ID to render with rather
// than an error. An empty code is looked up as "en", whose ID need not be 1.
uint64_t GetLangID(std::string_view iso_code) {
  auto lang = service::langsService::LangSrv().GetLanguageByISOCode(CodeOrEnglish(iso_code));
  if (!lang || lang->ID == 0) return 1;
  return lang->ID;
}

// code is used as given: an empty one would leave two slashes in a row, so Verification puts it
// through CodeOrEnglish first.
std::string VerificationLink(std::string_view base_url, std::string_view code,
                             std::string_view token) {
  return Link(base_url, code, "/verify-email?token=", token);
}

std::string PasswordResetLink(std::string_view base_url, std::string_view code,
                              std::string_view token) {
  return Link(base_url, code, "/reset-password?token=", token);
}

std::string EmailChangeLink(std::string_view base_url, std::string_view code,
                            std::string_view token) {
  return Link(base_url, code, "/confirm-email?token=", token);
}

std::string VerificationEmailTemplate(uint64_t lang_id, std::string_view link) {
  return templ::emails::EmailVerificationWrapper({lang_id, {std::string(link)}});
}

std::string PasswordResetEmailTemplate(uint64_t lang_id, std::string_view link) {
  return templ::emails::EmailPasswordResetWrapper({lang_id, {std::string(link)}});
}

std::string NewUserAdminNotificationTemplate(std::string_view user_email,
                                             std::string_view user_name,
                                             std::string_view base_url) {
  // The wrapper takes the name before the address, the reverse of this method's parameters. Both
  // are strings, so a swap would still compile.
  return templ::emails::EmailAdminNotificationWrapper(
      {kAdminNoticeLangID,
       {std::string(user_name), std::string(user_email), std::string(base_url)}});
}

// Shared by both SendVerificationEmail overloads; tx is null when the caller has no transaction.
// The code is settled once and used for the link and the texts. An empty lang gives "en" for both,
// while a code without a language keeps its place in the link and the texts fall back to language
// 1.
errors::Status EmailService::Verification(sql::Session* tx, std::string_view to,
                                          std::string_view token, std::string_view base_url,
                                          std::string_view lang) const {
  const std::string_view code = CodeOrEnglish(lang);
  const std::string link = VerificationLink(base_url, code, token);
  const uint64_t lang_id = GetLangID(code);
  const std::string subject = utils::i18n::T3(lang_id, "email.email_verification_subject");
  return Queue(tx, to, subject, VerificationEmailTemplate(lang_id, link));
}

// Takes the same steps as Verification with the reset path, subject and template; a change in how
// the language is chosen belongs in both.
errors::Status EmailService::PasswordReset(sql::Session* tx, std::string_view to,
                                           std::string_view token, std::string_view base_url,
                                           std::string_view lang) const {
  const std::string_view code = CodeOrEnglish(lang);
  const std::string link = PasswordResetLink(base_url, code, token);
  const uint64_t lang_id = GetLangID(code);
  const std::string subject = utils::i18n::T3(lang_id, "email.email_password_reset_subject");
  return Queue(tx, to, subject, PasswordResetEmailTemplate(lang_id, link));
}

errors::Status EmailService::AdminNotice(sql::Session* tx, std::string_view user_email,
                                         std::string_view user_name,
                                         std::string_view base_url) const {
  // Without an admin address nothing is queued and the result is still Ok, so a caller that stops
  // on errors carries on.
  if (config_->AdminEmail.empty()) return errors::Ok();
  return Queue(tx, config_->AdminEmail, kAdminNotificationSubject,
               NewUserAdminNotificationTemplate(user_email, user_name, base_url));
}

errors::Status EmailService::SendVerificationEmail(sql::Session& tx, std::string_view to,
                                                   std::string_view token,
                                                   std::string_view base_url,
                                                   std::string_view lang) const {
  return Verification(&tx, to, token, base_url, lang);
}

errors::Status EmailService::SendVerificationEmail(std::string_view to, std::string_view token,
                                                   std::string_view base_url,
                                                   std::string_view lang) const {
  // The null tx is what tells Queue that there is no transaction of the caller's to write through.
  return Verification(nullptr, to, token, base_url, lang);
}

errors::Status EmailService::SendPasswordResetEmail(sql::Session& tx, std::string_view to,
                                                    std::string_view token,
                                                    std::string_view base_url,
                                                    std::string_view lang) const {
  return PasswordReset(&tx, to, token, base_url, lang);
}

errors::Status EmailService::SendPasswordResetEmail(std::string_view to, std::string_view token,
                                                    std::string_view base_url,
                                                    std::string_view lang) const {
  return PasswordReset(nullptr, to, token, base_url, lang);
}

errors::Status EmailService::SendNewUserAdminNotification(sql::Session& tx,
                                                          std::string_view user_email,
                                                          std::string_view user_name,
                                                          std::string_view base_url) const {
  // Ok here does not prove that a row was written in tx: it is also the answer when no admin
  // address is set.
  return AdminNotice(&tx, user_email, user_name, base_url);
}

errors::Status EmailService::SendNewUserAdminNotification(std::string_view user_email,
                                                          std::string_view user_name,
                                                          std::string_view base_url) const {
  return AdminNotice(nullptr, user_email, user_name, base_url);
}

}  // namespace brevalo::service::emailService
