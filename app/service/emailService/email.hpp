#pragma once
// The only part of the portal that sends mail: one MIME message per call, handed to the
// configured SMTP relay, and the three account e-mails built on it.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/config/config.hpp"
#include "lib/errors/errors.hpp"

namespace brevalo::service::emailService {

// Returned by every send while EMAIL_ENABLED is false; nothing is sent then.
extern const errors::Error ErrEmailDisabled;

class EmailService {
 public:
  // Over a mail group that outlives the service (the process-wide one, or a test's).
  explicit EmailService(const config::EmailConfig& config) : config_(&config) {}

  // Sends one HTML message to `to`. Failures of the exchange come back as
  // "failed to send email: <cause>", the cause kept in the chain.
  errors::Status SendEmail(std::string_view to, std::string_view subject,
                           std::string_view body) const;

  // The account e-mails. Language lookup, translation and rendering happen even when mail is
  // off; the result is that of SendEmail.
  errors::Status SendVerificationEmail(std::string_view to, std::string_view token,
                                       std::string_view base_url, std::string_view lang) const;
  errors::Status SendPasswordResetEmail(std::string_view to, std::string_view token,
                                        std::string_view base_url, std::string_view lang) const;
  // To EMAIL_ADMIN; success without sending when that is empty.
  errors::Status SendNewUserAdminNotification(std::string_view user_email,
                                              std::string_view user_name,
                                              std::string_view base_url) const;

 private:
  const config::EmailConfig* config_;
};

// A service over a mail group that outlives it.
EmailService NewEmailService(const config::EmailConfig& config);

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
