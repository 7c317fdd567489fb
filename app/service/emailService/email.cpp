#include "app/service/emailService/email.hpp"

#include <array>
#include <atomic>
#include <chrono>

#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"
#include "lib/mail/message.hpp"
#include "lib/mail/smtp.hpp"

namespace brevalo::service::emailService {

const errors::Error ErrEmailDisabled = errors::Error::New("email service is disabled");

EmailService NewEmailService(const config::EmailConfig& config) { return EmailService(config); }

std::string BuildMessage(const config::EmailConfig& config, std::string_view to,
                         std::string_view subject, std::string_view body) {
  mail::Message m;
  m.from_name = config.FromName;
  m.from_address = config.FromEmail;
  m.to = to;
  m.subject = subject;
  m.text = mail::PlainTextOf(body);
  m.html = body;
  // Names the message and its parts' boundary: random, so never met in a body by chance.
  static std::atomic<uint64_t> fallback{0};
  const std::string unique = crypto::RandomHex(16).value_or(
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "x" +
      std::to_string(++fallback));
  return mail::Compose(m, std::chrono::system_clock::now(), unique);
}

errors::Status EmailService::SendEmail(std::string_view to, std::string_view subject,
                                       std::string_view body) const {
  if (!config_->Enabled) return errors::Fail(ErrEmailDisabled);
  mail::SmtpSettings settings;
  settings.host = config_->SMTPHost;
  settings.port = static_cast<int>(config_->SMTPPort);
  settings.user = config_->SMTPUser;
  settings.password = config_->SMTPPassword;
  // A relay that never answers must not hold the request for ever.
  if (config_->TimeoutSeconds > 0) settings.timeout = std::chrono::seconds(config_->TimeoutSeconds);
  const std::array<std::string, 1> recipients{std::string(to)};
  auto sent = mail::SendMail(settings, config_->FromEmail, recipients,
                             BuildMessage(*config_, to, subject, body));
  if (!sent) {
    auto err = errors::Wrap("failed to send email", sent.error());
    // Callers go on without the mail (it must not fail the request): this line is what is left.
    logging::PrintlnError("ERROR", "Mail error: ", err);
    return errors::Fail(err);
  }
  return errors::Ok();
}

}  // namespace brevalo::service::emailService
