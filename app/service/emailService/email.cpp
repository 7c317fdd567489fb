/*
 * Puts one HTML body into a MIME message and hands it to the configured SMTP relay. SendEmail
 * first checks the switch in the mail group, then copies the relay settings out of it, has
 * BuildMessage set the headers before the body, and wraps the error of a failed exchange. The
 * group is read again on each send.
 */
#include "app/service/emailService/email.hpp"

#include <array>
#include <chrono>

#include "lib/mail/smtp.hpp"

namespace brevalo::service::emailService {

const errors::Error ErrEmailDisabled = errors::Error::New("email service is disabled");

EmailService NewEmailService(const config::EmailConfig& config) { return EmailService(config); }

std::string BuildMessage(const config::EmailConfig& config, std::string_view to,
                         std::string_view subject, std::string_view body) {
  const std::string from = config.FromName + " <" + config.FromEmail + ">";
  // The array holds views, so the joined sender needs a named string that lives until the loop has
  // copied it.
  const std::array<std::pair<std::string_view, std::string_view>, 5> headers{{
      {"From", from},
      {"To", to},
      {"Subject", subject},
      {"MIME-Version", "1.0"},
      {"Content-Type", "text/html; charset=utf-8"},
  }};
  std::string msg;
  msg.reserve(body.size() + 256);
  for (const auto& [name, value] : headers) {
    msg += name;
    msg += ": ";
    msg += value;
    msg += "\r\n";
  }
  // The empty line ends the headers; without it the body's start would be read as more of them.
  msg += "\r\n";
  msg += body;
  return msg;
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
  // The relay gets the bare sender address here, while the From header also carries the display
  // name.
  auto sent = mail::SendMail(settings, config_->FromEmail, recipients,
                             BuildMessage(*config_, to, subject, body));
  if (!sent) return errors::Fail(errors::Wrap("failed to send email", sent.error()));
  return errors::Ok();
}

}  // namespace brevalo::service::emailService
