/*
 * Turns a recipient, a subject and an HTML body into one finished MIME message and stores it in
 * the outbox. Both SendEmail forms lead to Queue, which composes the message and hands it to
 * EnqueueMail, on the caller's transaction or on the service's own database. Success therefore
 * means queued, not delivered.
 */
#include "app/service/emailService/email.hpp"

#include <array>
#include <atomic>
#include <chrono>

#include "app/db/db.hpp"
#include "app/service/emailService/outbox.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/mail/message.hpp"

namespace brevalo::service::emailService {

const errors::Error ErrEmailDisabled = errors::Error::New("email service is disabled");

EmailService NewEmailService(const config::EmailConfig& config, std::shared_ptr<sql::DB> db) {
  return EmailService(config, std::move(db));
}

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
  // If RandomHex yields nothing, clock ticks and a counter joined by "x" stand in; the counter
  // separates messages built in the same tick. The fallback argument is evaluated on each call, so
  // the counter rises even when it is not used.
  const std::string unique = crypto::RandomHex(16).value_or(
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "x" +
      std::to_string(++fallback));
  return mail::Compose(m, std::chrono::system_clock::now(), unique);
}

errors::Status EmailService::Queue(sql::Session* tx, std::string_view to, std::string_view subject,
                                   std::string_view body) const {
  if (!config_->Enabled) return errors::Fail(ErrEmailDisabled);
  const std::string message = BuildMessage(*config_, to, subject, body);
  // A caller's transaction is enough by itself; db_ is needed only when there is none.
  if (tx != nullptr) return EnqueueMail(*tx, config_->FromEmail, to, message);
  if (!db_) return errors::Fail(errors::Wrap("failed to queue email", db::ErrNoDatabase()));
  return EnqueueMail(*db_, config_->FromEmail, to, message);
}

errors::Status EmailService::SendEmail(sql::Session& tx, std::string_view to,
                                       std::string_view subject, std::string_view body) const {
  return Queue(&tx, to, subject, body);
}

errors::Status EmailService::SendEmail(std::string_view to, std::string_view subject,
                                       std::string_view body) const {
  return Queue(nullptr, to, subject, body);
}

}  // namespace brevalo::service::emailService
