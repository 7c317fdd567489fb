#pragma once
// The only part of the portal that sends mail: one MIME message per call, written to the
// outbox that the sender delivers from (outbox.hpp), and the three account e-mails built on it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/config/config.hpp"
#include "lib/errors/errors.hpp"

namespace sql {
class DB;
class Session;
}  // namespace sql

namespace brevalo::service::emailService {

// Returned by every send while EMAIL_ENABLED is false; nothing is sent then.
extern const errors::Error ErrEmailDisabled;

class EmailService {
 public:
  // Over a mail group that outlives the service (the process-wide one, or a test's) and the
  // database whose outbox takes the mail (null: nothing can be queued, every send fails).
  explicit EmailService(const config::EmailConfig& config, std::shared_ptr<sql::DB> db = nullptr)
      : config_(&config), db_(std::move(db)) {}

  // Puts one HTML message to `to` into the outbox (see outbox.hpp): through tx, the caller's
  // open transaction, so that the mail exists exactly when the change that causes it commits
  // (the caller then calls WakeMailSender after the commit); or, without tx, as a statement of
  // its own that wakes the sender. The relay is not touched here. A failed write comes back as
  // "failed to queue email: <cause>".
  errors::Status SendEmail(sql::Session& tx, std::string_view to, std::string_view subject,
                           std::string_view body) const;
  errors::Status SendEmail(std::string_view to, std::string_view subject,
                           std::string_view body) const;

  // The account e-mails, in both forms. Language lookup, translation and rendering happen even
  // when mail is off; the result is that of SendEmail.
  errors::Status SendVerificationEmail(sql::Session& tx, std::string_view to,
                                       std::string_view token, std::string_view base_url,
                                       std::string_view lang) const;
  errors::Status SendVerificationEmail(std::string_view to, std::string_view token,
                                       std::string_view base_url, std::string_view lang) const;
  errors::Status SendPasswordResetEmail(sql::Session& tx, std::string_view to,
                                        std::string_view token, std::string_view base_url,
                                        std::string_view lang) const;
  errors::Status SendPasswordResetEmail(std::string_view to, std::string_view token,
                                        std::string_view base_url, std::string_view lang) const;
  // The account self-service mails (account_mails.cpp), in the account's language `lang`,
  // queued through tx with the change they tell of. Where and how a change was made, for the
  // notices:
  struct Origin {
    std::string when;    // local time text
    std::string ip;      // client address
    std::string device;  // user-agent text
  };
  // To the account's address after a password change: when, from where, what to do if it was
  // not the account holder. No secret.
  errors::Status SendPasswordChangedEmail(sql::Session& tx, std::string_view to,
                                          std::string_view lang, const Origin& origin) const;
  // To the new address: the link {base_url}/{lang}/confirm-email?token=<token>.
  errors::Status SendEmailChangeEmail(sql::Session& tx, std::string_view to, std::string_view token,
                                      std::string_view base_url, std::string_view lang) const;
  // To the old address once the change is made: the new address, when and from where.
  errors::Status SendEmailChangedEmail(sql::Session& tx, std::string_view to,
                                       std::string_view new_email, std::string_view lang,
                                       const Origin& origin) const;
  // To the address of an account being deleted.
  errors::Status SendAccountDeletedEmail(sql::Session& tx, std::string_view to,
                                         std::string_view lang) const;

  // To EMAIL_ADMIN; success without sending when that is empty.
  errors::Status SendNewUserAdminNotification(sql::Session& tx, std::string_view user_email,
                                              std::string_view user_name,
                                              std::string_view base_url) const;
  errors::Status SendNewUserAdminNotification(std::string_view user_email,
                                              std::string_view user_name,
                                              std::string_view base_url) const;

 private:
  // SendEmail through tx, or on a statement of its own when tx is null.
  errors::Status Queue(sql::Session* tx, std::string_view to, std::string_view subject,
                       std::string_view body) const;
  errors::Status Verification(sql::Session* tx, std::string_view to, std::string_view token,
                              std::string_view base_url, std::string_view lang) const;
  errors::Status PasswordReset(sql::Session* tx, std::string_view to, std::string_view token,
                               std::string_view base_url, std::string_view lang) const;
  errors::Status AdminNotice(sql::Session* tx, std::string_view user_email,
                             std::string_view user_name, std::string_view base_url) const;

  const config::EmailConfig* config_;
  std::shared_ptr<sql::DB> db_;
};

// A service over a mail group that outlives it and the database of its outbox.
EmailService NewEmailService(const config::EmailConfig& config,
                             std::shared_ptr<sql::DB> db = nullptr);

// The message as it goes to the relay (mail::Compose): From, To, Subject (encoded-words when
// it goes beyond ASCII), Date (now), a fresh Message-ID at the sender's domain, and a
// multipart/alternative body: the words of the HTML body as plain text, then the HTML body
// byte for byte.
std::string BuildMessage(const config::EmailConfig& config, std::string_view to,
                         std::string_view subject, std::string_view body);

// The id of the language with this ISO code ("en" for an empty one), 1 when none is found.
uint64_t GetLangID(std::string_view iso_code);

// "%s/%s/verify-email?token=%s" and "%s/%s/reset-password?token=%s", nothing encoded.
std::string VerificationLink(std::string_view base_url, std::string_view code,
                             std::string_view token);
std::string PasswordResetLink(std::string_view base_url, std::string_view code,
                              std::string_view token);
// "%s/%s/confirm-email?token=%s", nothing encoded.
std::string EmailChangeLink(std::string_view base_url, std::string_view code,
                            std::string_view token);

// The rendered documents.
std::string VerificationEmailTemplate(uint64_t lang_id, std::string_view link);
std::string PasswordResetEmailTemplate(uint64_t lang_id, std::string_view link);
// Same order as SendNewUserAdminNotification's.
std::string NewUserAdminNotificationTemplate(std::string_view user_email,
                                             std::string_view user_name, std::string_view base_url);

// The fixed subject of the new-user notice.
inline constexpr std::string_view kAdminNotificationSubject =
    "New User Registration - Repository Assignment Required";

}  // namespace brevalo::service::emailService
