// The account self-service mails: password changed, confirm a new address, address changed,
// account deleted. Texts come from the translations (component "email"); every value goes into
// the document escaped, and none carries a secret but the confirmation link. Each is queued
// in the outbox through the transaction of the change it tells of.
#include "app/service/emailService/email.hpp"
#include "app/templ/emails/account.hpp"
#include "app/utils/i18n/i18n.hpp"

namespace brevalo::service::emailService {

namespace {

// Only an empty code is replaced; an unknown one passes through to GetLangID. The result is a view
// of the literal or of the caller's text, so it must not outlive lang.
std::string_view CodeOrEnglish(std::string_view lang) { return lang.empty() ? "en" : lang; }

// "When: …", "From address: …", "Device: …" in the mail's language.
std::vector<std::string> OriginLines(uint64_t lang_id, const EmailService::Origin& o) {
  // The order here is the order in the mail. An empty address or device is shown as "-" so that
  // its line does not end in nothing; when is passed on unchanged.
  return {
      utils::i18n::T3(lang_id, "email.email_origin_when", {o.when}),
      utils::i18n::T3(lang_id, "email.email_origin_ip", {o.ip.empty() ? "-" : o.ip}),
      utils::i18n::T3(lang_id, "email.email_origin_device", {o.device.empty() ? "-" : o.device})};
}

}  // namespace

// The notice mixes two forms of text: lines holds finished sentences, translated here because some
// carry values, while title_key and notes_keys hold only translation keys, handed over together
// with lang_id.
errors::Status EmailService::SendPasswordChangedEmail(sql::Session& tx, std::string_view to,
                                                      std::string_view lang,
                                                      const Origin& origin) const {
  const uint64_t lang_id = GetLangID(CodeOrEnglish(lang));
  templ::emails::AccountNotice n;
  n.lang_id = lang_id;
  n.title_key = "email.email_password_changed_title";
  n.lines = {utils::i18n::T3(lang_id, "email.email_password_changed_message")};
  // The lines are appended after the message, giving four in all: message, time, address, device.
  // The vector is a temporary that lives for the whole loop, so its strings can be moved out.
  for (auto& line : OriginLines(lang_id, origin)) n.lines.push_back(std::move(line));
  n.notes_keys = {"email.email_not_you_password"};
  return SendEmail(tx, to, utils::i18n::T3(lang_id, "email.email_password_changed_subject"),
                   templ::emails::AccountNoticeEmail(n));
}

// This mail goes to an address not yet confirmed, so its link is the only way in it to complete
// the change. It carries no origin lines.
errors::Status EmailService::SendEmailChangeEmail(sql::Session& tx, std::string_view to,
                                                  std::string_view token, std::string_view base_url,
                                                  std::string_view lang) const {
  // The code is kept because it serves twice, for the language id and as a path segment of the
  // link. An empty lang thus yields /en/confirm-email rather than an empty segment.
  const std::string_view code = CodeOrEnglish(lang);
  const uint64_t lang_id = GetLangID(code);
  templ::emails::AccountNotice n;
  n.lang_id = lang_id;
  n.title_key = "email.email_change_title";
  n.lines = {utils::i18n::T3(lang_id, "email.email_change_message")};
  // The token enters the query string unencoded, so it must already consist of characters that are
  // valid there.
  n.link = EmailChangeLink(base_url, code, token);
  n.button_key = "email.email_change_button";
  n.notes_keys = {"email.email_verification_note", "email.email_change_ignore"};
  return SendEmail(tx, to, utils::i18n::T3(lang_id, "email.email_change_subject"),
                   templ::emails::AccountNoticeEmail(n));
}

// The two addresses must not be swapped: to is the old mailbox that receives the warning, and
// new_email appears only as a value inside the message text.
errors::Status EmailService::SendEmailChangedEmail(sql::Session& tx, std::string_view to,
                                                   std::string_view new_email,
                                                   std::string_view lang,
                                                   const Origin& origin) const {
  const uint64_t lang_id = GetLangID(CodeOrEnglish(lang));
  templ::emails::AccountNotice n;
  n.lang_id = lang_id;
  n.title_key = "email.email_changed_title";
  n.lines = {utils::i18n::T3(lang_id, "email.email_changed_message", {std::string(new_email)})};
  for (auto& line : OriginLines(lang_id, origin)) n.lines.push_back(std::move(line));
  n.notes_keys = {"email.email_not_you_email"};
  return SendEmail(tx, to, utils::i18n::T3(lang_id, "email.email_changed_subject"),
                   templ::emails::AccountNoticeEmail(n));
}

// The recipient is passed in as text and no account row is read here. Because the mail is queued
// through tx, rolling back the deletion also discards the mail.
errors::Status EmailService::SendAccountDeletedEmail(sql::Session& tx, std::string_view to,
                                                     std::string_view lang) const {
  const uint64_t lang_id = GetLangID(CodeOrEnglish(lang));
  templ::emails::AccountNotice n;
  n.lang_id = lang_id;
  n.title_key = "email.email_account_deleted_title";
  n.lines = {utils::i18n::T3(lang_id, "email.email_account_deleted_message")};
  n.notes_keys = {"email.email_account_deleted_note"};
  return SendEmail(tx, to, utils::i18n::T3(lang_id, "email.email_account_deleted_subject"),
                   templ::emails::AccountNoticeEmail(n));
}

}  // namespace brevalo::service::emailService
