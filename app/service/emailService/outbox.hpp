#pragma once
// The mail outbox: every message the portal sends is first a row of orbo_mail_outbox, written
// in the same transaction as the change that causes it, and a sender thread delivers it after
// the answer has gone. A relay that is down or slow never holds or fails a request, and a
// message is not lost across a restart.
//
// To send a mail from a flow:
//
//   auto tx = db.Begin();                      // the change and its mail commit together
//   ... the change's statements on *tx ...
//   email.SendVerificationEmail(*tx, ...);     // or EnqueueMail(*tx, from, to, message)
//   tx->Commit();
//   WakeMailSender();                          // deliver now rather than at the next poll
//
// (EmailService's SendEmail and account e-mails render, compose and call EnqueueMail.)
//
// Delivery: any instance's sender claims a due row with a conditional update (its own claim
// id and a lease), so one sender sends it; it records success, or the error and the next
// attempt, backing off from EMAIL_RETRY_BACKOFF (doubling, at most an hour) until
// EMAIL_RETRY_FOR after the row was written, then gives up. A sender that dies while sending
// leaves its claim to expire with the lease; that one message may then go out twice (the
// relay may have taken it before the sender could record it), which is the only way one does.
#include <chrono>
#include <memory>
#include <string_view>

#include "app/config/config.hpp"
#include "lib/errors/errors.hpp"

namespace sql {
class DB;
class Session;
}  // namespace sql

namespace brevalo::service::emailService {

// Writes one composed message (headers and body as they go to the relay, see BuildMessage)
// for the envelope `from` → `to` through tx, the caller's open transaction: it exists exactly
// when that transaction commits. Nothing is sent here.
errors::Status EnqueueMail(sql::Session& tx, std::string_view from, std::string_view to,
                           std::string_view message);
// The same as a statement of its own, for a mail whose cause is already committed.
errors::Status EnqueueMail(sql::DB& db, std::string_view from, std::string_view to,
                           std::string_view message);

// Tells this process's sender to look at the outbox now (call it after the commit).
void WakeMailSender();

// Starts the sender: a thread that delivers due rows to the relay of cfg, looks again at least
// every poll (and whenever woken), and deletes sent and given-up rows a week after they were
// done. Stops (after the message it is sending) when the handle goes. Registers the outbox's
// metrics on first use. Nothing when mail is off.
std::shared_ptr<void> StartMailSender(std::shared_ptr<sql::DB> db, const config::EmailConfig& cfg,
                                      std::chrono::milliseconds poll = std::chrono::seconds(1));

// The wait before attempt n + 1 (n >= 1 failed so far): backoff doubled n - 1 times, at most
// an hour (and never less than backoff).
std::chrono::seconds RetryDelay(std::chrono::seconds backoff, unsigned failed);

}  // namespace brevalo::service::emailService
