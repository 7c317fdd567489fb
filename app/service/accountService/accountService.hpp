#pragma once
// AccountService: what a user does to their own account besides signing in. Send the
// verification link again, change the password, edit the profile, change the address (by a
// link sent to the new one), delete the account, take its data. Every write is limited to the
// columns it changes and conditional on what it read; secrets are compared exactly; each change
// records its security event and queues its mail in the outbox, in the transaction of the
// change.
//
//   AccountService accounts(db, auth, throttle, cfg, &langs);
//   auto pair = accounts.ChangePassword(id, {current, next, next}, proof.token_issued_at, client);
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/config.hpp"
#include "app/service/authService/auth.hpp"
#include "app/service/authService/throttle.hpp"
#include "app/view/auth.hpp"
#include "lib/errors/errors.hpp"

namespace brevalo::service::langsService {
class LangService;
}

namespace brevalo::service::accountService {

using Client = eventService::Client;

// Who proves to be the account holder before a change: the current password, or for an
// account without one (Google only) an access token issued within kRecentSignIn.
struct Proof {
  std::string current_password;
  std::optional<double> token_issued_at;  // the access token's iat, seconds since the epoch
};

inline constexpr std::chrono::seconds kRecentSignIn{600};
// At most one verification mail per account within this time.
inline constexpr std::chrono::seconds kResendSpacing{60};

struct PasswordChange {
  std::string current_password;  // empty for an account without a password
  std::string new_password;
  std::string confirm_password;
};

// PATCH /me: only the fields present change.
struct ProfileChange {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> lang;
};

// A name as it is stored: blanks at both ends trimmed, then 1 to 100 characters of valid
// UTF-8 without control characters; otherwise `invalid`.
errors::Result<std::string> NormalizeName(std::string_view name, const errors::Error& invalid);
// The form of an address a mail can go to: at most 255 bytes, one '@' with text on both sides,
// a '.' in the domain, no blanks or control characters.
bool LooksLikeEmail(std::string_view address);
// Whether an access token issued at `issued_at` (seconds) is within kRecentSignIn of `now`.
bool IsRecentSignIn(std::optional<double> issued_at, double now);

class AccountService {
 public:
  // langs: the active languages PATCH /me accepts (nullptr: none is). db nullptr: every call
  // fails with a database error.
  AccountService(std::shared_ptr<sql::DB> db, authService::AuthService auth,
                 authService::Throttle throttle, const config::Config& cfg,
                 const langsService::LangService* langs);

  // A new verification token (the old one stops working), a fresh 24-hour expiry and the
  // verification mail again, for an active, unverified, local account of this address, at
  // most once a minute; counted per client address. Nothing tells the caller what happened.
  void ResendVerification(std::string_view email, const Client& client) const;

  // The new password replaces the one proven (of two changes at once one wins, the other gets
  // ErrInvalidCredentials), a pending reset is dropped, every session ends, and this caller
  // gets a new pair in a new session. A wrong password counts against the account's sign-in
  // throttle (ErrTooManyRequests past it).
  errors::Result<authService::TokenPair> ChangePassword(uint64_t id, const PasswordChange& change,
                                                        std::optional<double> token_issued_at,
                                                        const Client& client) const;

  // The fields present, checked (ErrInvalidFirstName, ErrInvalidLastName, ErrInvalidLang)
  // and written alone; the account as it stands afterwards.
  errors::Result<view::UserSession> UpdateProfile(uint64_t id, const ProfileChange& change) const;

  // A pending change to new_email (replacing an older one) and the confirmation mail to it.
  // ErrInvalidEmail, ErrSameEmail, ErrEmailExists (another account has it), or the proof's
  // errors.
  errors::Status RequestEmailChange(uint64_t id, std::string_view new_email, const Proof& proof,
                                    const Client& client) const;
  // Completes the change the token (once, before it expires) stands for: the address changes
  // if the account still has the address it had and nobody has taken the new one meanwhile
  // (ErrEmailExists, nothing changed); every session ends; the old address gets a notice.
  errors::Status ConfirmEmailChange(std::string_view token, const Client& client) const;

  // Deletes the account with its refresh tokens, sessions, pending tokens, second factors,
  // events and its own throttle rows in one transaction, then says goodbye by mail.
  errors::Status DeleteAccount(uint64_t id, const Proof& proof, const Client& client) const;

  // The account's data as one JSON document: profile, live sessions, security events. No
  // hash, token or secret.
  errors::Result<std::string> Export(uint64_t id) const;

 private:
  // The password proof (counted by the account's sign-in throttle) or the recent sign-in.
  errors::Status CheckProof(const model::Customer& c, const Proof& proof,
                            const Client& client) const;
  errors::Result<sql::DB*> Database() const;

  authService::AuthService auth_;
  authService::Throttle throttle_;
  const config::Config* config_;
  const langsService::LangService* langs_;
  std::shared_ptr<sql::DB> db_;
  emailService::EmailService email_;  // queues into db_'s outbox
};

}  // namespace brevalo::service::accountService
