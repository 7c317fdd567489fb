// AccountService: the account self-service flows.
#include "app/service/accountService/accountService.hpp"

#include <algorithm>
#include <ctime>

#include "app/db/db.hpp"
#include "app/service/emailService/outbox.hpp"
#include "app/service/langsService/langsService.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::service::accountService {

namespace re = utils::responseErrors;
namespace auth = authService;
using authService::ThrottleKind;
using errors::Fail;
using Clock = std::chrono::system_clock;

namespace {

// Also used backwards: ResendVerification subtracts it from a stored expiry to learn when the
// token was made. A changed value misjudges the age of tokens already stored.
constexpr auto kVerificationLifetime = std::chrono::hours(24);
constexpr auto kEmailChangeLifetime = std::chrono::hours(24);
// Counted in code points, while kEmailLimit below is counted in bytes.
constexpr std::size_t kNameLimit = 100;
constexpr std::size_t kEmailLimit = 255;
// MySQL's error number for a duplicate entry in a unique index.
constexpr unsigned kDuplicateKey = 1062;
// The events an export holds at most (newest first).
constexpr int kExportEvents = 10000;

// Seconds since the epoch with a fraction, the unit of the token's issue time, so that
// IsRecentSignIn can subtract one from the other.
double UnixNow() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// "2027-01-02 19:37:49 +0000": local time with its offset, for the notices.
std::string LocalTimeText(Clock::time_point t) {
  // localtime_r fills the caller's own struct; localtime would share one static buffer between
  // threads.
  const std::time_t tt = Clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[40];
  // The text takes 25 characters and its terminator, which fits the 40 bytes. strftime returns the
  // length without the terminator.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string(buf, n);
}

emailService::EmailService::Origin OriginOf(const Client& client) {
  // The client's address and user agent are cut to a bounded length and cleaned by BoundText
  // before they go into a mail.
  return {LocalTimeText(Clock::now()), eventService::BoundText(client.ip, 64),
          eventService::BoundText(client.user_agent, eventService::kUserAgentLimit)};
}

// Line breaks are not blanks here, so NormalizeName refuses a name that ends in one instead of
// trimming it.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The number of code points of valid UTF-8 text without control characters; nothing when
// the text is not that.
std::optional<std::size_t> CharactersOfCleanText(std::string_view s) {
  // BoundText replaces exactly what is not clean text, so an unchanged text is clean.
  if (eventService::BoundText(s, s.size()) != s) return std::nullopt;
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
  // once, at its first byte. The two bytes C5 BC give 1: C5 & C0 is C0 and counts, BC & C0 is 80
  // and does not.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view DbPrefix() { return "database error"; }

// A mail queued with the change it tells of: mail switched off is no failure of the change.
errors::Status MailQueued(errors::Status queued) {
  // Any other failure is handed back, and the callers then return before their commit, so the
  // change is dropped along with its mail.
  if (!queued && errors::Is(queued.error(), emailService::ErrEmailDisabled)) return errors::Ok();
  return queued;
}

}  // namespace

errors::Result<std::string> NormalizeName(std::string_view name, const errors::Error& invalid) {
  while (!name.empty() && IsBlank(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  // Counted after the trimming: 100 letters and a trailing space pass, and a name of nothing but
  // blanks arrives here empty and is refused.
  auto chars = CharactersOfCleanText(name);
  if (!chars || *chars == 0 || *chars > kNameLimit) return Fail(invalid);
  return std::string(name);
}

bool LooksLikeEmail(std::string_view a) {
  if (a.empty() || a.size() > kEmailLimit) return false;
  const auto at = a.find('@');
  if (at == 0 || at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos)
    return false;
  const std::string_view domain = a.substr(at + 1);
  const auto dot = domain.find('.');
  if (domain.empty() || dot == 0 || dot == std::string_view::npos || domain.back() == '.')
    return false;
  if (!CharactersOfCleanText(a)) return false;
  // Tabs have already failed as control characters, which leaves the space to look for.
  return std::none_of(a.begin(), a.end(), [](char c) { return c == ' '; });
}

bool IsRecentSignIn(std::optional<double> issued_at, double now) {
  if (!issued_at) return false;
  const double age = now - *issued_at;
  // A token may seem issued up to 5 seconds in the future, which allows for clocks that differ a
  // little. Issued at 1000, it is accepted from 995 to 1600 and refused at 1601.
  return age >= -5 && age <= std::chrono::duration<double>(kRecentSignIn).count();
}

// The config and the language service are kept as plain pointers, so both must outlive this
// object. Members are initialised in the order the class declares them: db_ takes its copy before
// email_ moves the parameter away, and swapping the two declarations would leave db_ null.
AccountService::AccountService(std::shared_ptr<sql::DB> db, authService::AuthService auth,
                               authService::Throttle throttle, const config::Config& cfg,
                               const langsService::LangService* langs)
    : auth_(std::move(auth)),
      throttle_(std::move(throttle)),
      config_(&cfg),
      langs_(langs),
      db_(db),
      email_(cfg.Email, std::move(db)) {}

// The pointer is borrowed from db_, so it must not be kept longer than the service.
errors::Result<sql::DB*> AccountService::Database() const {
  if (!db_) return Fail(errors::Wrap(DbPrefix(), db::ErrNoDatabase()));
  return db_.get();
}

// The stored password decides which proof is asked for; the caller cannot choose. ChangePassword,
// RequestEmailChange and DeleteAccount call this before they write, and then make their writes
// depend on the row they read, because the proof holds only for that state.
errors::Status AccountService::CheckProof(const model::Customer& c, const Proof& proof,
                                          const Client& client) const {
  if (!auth::IsPasswordHash(c.Password)) {
    // No password to ask for (a Google account): the sign-in itself must be recent.
    if (!IsRecentSignIn(proof.token_issued_at, UnixNow())) return Fail(re::ErrRecentSignInRequired);
    return errors::Ok();
  }
  if (proof.current_password.empty()) return Fail(re::ErrCurrentPasswordRequired);
  // Counted like a sign-in of the account, before bcrypt runs, so that this is no way round
  // the sign-in throttle; a right password takes its count back.
  const std::string account = model::EmailKey(c.Email);
  // The count is raised first and taken back later, so guesses sent in parallel are all counted
  // before any of them is compared.
  const auto mark = throttle_.Count(ThrottleKind::kLoginAccount, account);
  if (mark.retry_after) {
    (void)auth_.Events().Record(c.ID, eventService::kSignInThrottled, client);
    return Fail(re::ErrTooManyRequests);
  }
  // There are two levels of result: the outer one tells whether the comparison ran, the inner one
  // whether the password matched.
  auto matches = auth::CompareHashAndPassword(c.Password, proof.current_password);
  if (!matches) {
    // Hashing that did not run (queue full, client gone) is no guess.
    throttle_.Uncount(ThrottleKind::kLoginAccount, account, mark);
    return Fail(matches.error());
  }
  // The count stays for a wrong password. The event's own result is ignored, so a failure to
  // record it does not change the answer.
  if (!*matches) {
    (void)auth_.Events().Record(c.ID, eventService::kSignInFailed, client);
    return Fail(re::ErrInvalidCredentials);
  }
  throttle_.Uncount(ThrottleKind::kLoginAccount, account, mark);
  return errors::Ok();
}

void AccountService::ResendVerification(std::string_view email, const Client& client) const {
  // Counted before the account is looked up, so requests for unknown addresses use up the client's
  // allowance too. The count is not taken back on any path.
  if (auto mark = throttle_.Count(ThrottleKind::kResendVerification, client.ip); mark.retry_after)
    return;
  auto handle = Database();
  if (!handle) return;
  sql::DB& db = **handle;
  auto c = model::FindCustomer(db, model::CustomerBy::kEmail, email);
  if (!c) return;
  if (!c->IsActive || c->EmailVerified || c->Provider != model::kProviderLocal) return;
  const auto now = Clock::now();
  // The last mail went out when the current token's 24 hours began.
  if (c->EmailVerificationExpires &&
      now - (*c->EmailVerificationExpires - kVerificationLifetime) < kResendSpacing)
    return;
  auto token = crypto::RandomHex(32);
  if (!token) return;
  // Written only while the token read is still there: of two requests at once one sends. The
  // token, its event and its mail commit together.
  auto tx = db.Begin();
  if (!tx) return;
  // COALESCE lets a NULL token match the empty string, and BINARY compares byte by byte. The
  // verified and active flags are tested again, since either may have changed after the account
  // was read.
  auto changed = model::UpdateCustomer(
      *tx, c->ID,
      {{"email_verification_token", *token},
       {"email_verification_expires", now + kVerificationLifetime}},
      "COALESCE(email_verification_token, '') = BINARY ? AND email_verified = 0 AND "
      "is_active = 1",
      {c->EmailVerificationToken});
  if (!changed || *changed != 1) return;
  if (!auth_.Events().Record(*tx, c->ID, eventService::kVerificationResent, client)) return;
  // A mail that cannot be queued leaves the function before the commit, so the old token stays
  // valid and is not replaced by one that nobody received.
  if (auto queued = MailQueued(
          email_.SendVerificationEmail(*tx, c->Email, *token, config_->App.BaseURL, c->Lang));
      !queued) {
    logging::Println("Resend verification mail error: " + queued.error().Text());
    return;
  }
  if (!tx->Commit()) return;
  // Woken after the commit, since the queued mail is not visible to other connections before it.
  emailService::WakeMailSender();
}

errors::Result<authService::TokenPair> AccountService::ChangePassword(
    uint64_t id, const PasswordChange& change, std::optional<double> token_issued_at,
    const Client& client) const {
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  sql::DB& db = **handle;
  // The checks that need neither the database nor bcrypt come first, so a mistyped form does not
  // count against the sign-in throttle.
  if (change.new_password.empty() || change.confirm_password.empty())
    return Fail(re::ErrNewPasswordRequired);
  if (change.new_password != change.confirm_password) return Fail(re::ErrPasswordsDoNotMatch);
  if (!auth::ValidatePassword(change.new_password)) return Fail(re::ErrInvalidPassword);
  auto c = auth_.GetUserByID(id);
  if (!c) return Fail(c.error());
  if (auto ok = CheckProof(*c, {change.current_password, token_issued_at}, client); !ok)
    return Fail(ok.error());
  // Hashed before the transaction begins, so the slow hash does not hold one open.
  auto hash = auth::HashPassword(change.new_password);
  if (!hash) return Fail(errors::Wrap("failed to hash password", hash.error()));
  // The claim: only while the row still holds the hash that was proven (none for a Google
  // account) does the new one go in, so of two changes at once exactly one wins.
  // The hash, its event and the notice commit together.
  auto tx = db.Begin();
  if (!tx) return Fail(errors::Wrap("failed to update password", tx.error()));
  // The reset token is cleared in the same statement, so a pending reset link cannot undo the new
  // password.
  auto changed = model::UpdateCustomer(
      *tx, id,
      {{"password", *hash}, {"password_reset_token", ""}, {"password_reset_expires", nullptr}},
      "COALESCE(password, '') = BINARY ?", {c->Password});
  if (!changed) return Fail(errors::Wrap("failed to update password", changed.error()));
  // No row matched: the password was changed or the account went away after the proof. The
  // transaction is left without a commit.
  if (*changed != 1) return Fail(re::ErrInvalidCredentials);
  if (auto ev = auth_.Events().Record(*tx, id, eventService::kPasswordChanged, client); !ev)
    return Fail(ev.error());
  if (auto queued =
          MailQueued(email_.SendPasswordChangedEmail(*tx, c->Email, c->Lang, OriginOf(client)));
      !queued)
    return Fail(queued.error());
  if (auto done = tx->Commit(); !done)
    return Fail(errors::Wrap("failed to update password", done.error()));
  emailService::WakeMailSender();
  // After the hash: a rotation that read the old hash either stored its token before this,
  // and loses it here, or sees the new hash when it checks, and drops it.
  if (auto ended = auth_.Sessions().EndAll(id); !ended)
    logging::Println("Password change: ending sessions failed: " + ended.error().Text());
  const std::string fresh = *hash;
  // The check compares the account with the hash written above. If yet another password change
  // came in between, no session starts for this caller. The commit is already done, so an error
  // from here means no token pair, while the new password stays in force.
  auto pair = auth_.StartSession(
      id,
      [&fresh](const model::Customer& now) -> errors::Status {
        if (!now.IsActive) return Fail(re::ErrUserInactive);
        if (now.Password != fresh) return Fail(re::ErrInvalidCredentials);
        return errors::Ok();
      },
      re::ErrUserNotFound, false, client);
  return pair;
}

errors::Result<view::UserSession> AccountService::UpdateProfile(uint64_t id,
                                                                const ProfileChange& change) const {
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  std::vector<model::Assignment> set;
  // Each field present is checked before anything is written, so a bad last name or language also
  // leaves a valid first name unsaved.
  if (change.first_name) {
    auto name = NormalizeName(*change.first_name, re::ErrInvalidFirstName);
    if (!name) return Fail(name.error());
    set.push_back({"first_name", *name});
  }
  if (change.last_name) {
    auto name = NormalizeName(*change.last_name, re::ErrInvalidLastName);
    if (!name) return Fail(name.error());
    set.push_back({"last_name", *name});
  }
  if (change.lang) {
    // The code exactly as a language has it: the column's collation would let "PL" or "pl "
    // find Polish.
    auto lang = langs_ && !change.lang->empty()
                    ? langs_->GetLanguageByISOCode(*change.lang)
                    : errors::Result<view::Language>(Fail(re::ErrInvalidLang));
    if (!lang || !lang->Active || lang->ISOCode != *change.lang) return Fail(re::ErrInvalidLang);
    set.push_back({"lang", *change.lang});
  }
  // An empty change writes nothing and returns the account as it is. The number of changed rows is
  // not looked at; an account that is missing shows up in the read below.
  if (!set.empty()) {
    auto changed = model::UpdateCustomerColumns(**handle, id, set);
    if (!changed) return Fail(errors::Wrap("failed to update user", changed.error()));
  }
  auto c = auth_.GetUserByID(id);
  if (!c) return Fail(c.error());
  return c->ToSession();
}

errors::Status AccountService::RequestEmailChange(uint64_t id, std::string_view new_email,
                                                  const Proof& proof, const Client& client) const {
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  sql::DB& db = **handle;
  if (!LooksLikeEmail(new_email)) return Fail(re::ErrInvalidEmail);
  auto c = auth_.GetUserByID(id);
  if (!c) return Fail(c.error());
  if (model::EmailMatches(c->Email, new_email)) return Fail(re::ErrSameEmail);
  // The proof comes before the lookup of the new address, so whether another account uses it is
  // told only to a proven account holder.
  if (auto ok = CheckProof(*c, proof, client); !ok) return Fail(ok.error());
  auto other = model::FindCustomer(db, model::CustomerBy::kEmail, new_email);
  // A hit on the caller's own account is let through. This is an early answer; ConfirmEmailChange
  // looks again, and the unique index decides.
  if (other && other->ID != id) return Fail(re::ErrEmailExists);
  auto token = crypto::RandomHex(32);
  if (!token) return Fail(errors::Wrap("failed to generate token", token.error()));
  const auto now = Clock::now();
  // A new request replaces an older one: the old link stops working with it.
  auto tx = db.Begin();
  if (!tx) return Fail(errors::Wrap(DbPrefix(), tx.error()));
  // Deleting first leaves the customer with one pending change. If the delete fails, its error is
  // passed on through put, so one test covers both statements.
  auto gone = tx->Exec("DELETE FROM orbo_email_changes WHERE customer_id = ?", {id});
  auto put = gone ? tx->Exec(
                        "INSERT INTO orbo_email_changes (customer_id, new_email, token, "
                        "expires_at, created_at) VALUES (?, ?, ?, ?, ?)",
                        {id, new_email, *token, now + kEmailChangeLifetime, now})
                  : gone;
  if (!put) return Fail(errors::Wrap(DbPrefix(), put.error()));
  if (auto ev = auth_.Events().Record(*tx, id, eventService::kEmailChangeRequested, client); !ev)
    return Fail(ev.error());
  // The link goes to the new address, not to the current one: opening it shows that the user can
  // read mail there.
  if (auto queued = MailQueued(
          email_.SendEmailChangeEmail(*tx, new_email, *token, config_->App.BaseURL, c->Lang));
      !queued)
    return Fail(queued.error());
  if (auto done = tx->Commit(); !done) return Fail(errors::Wrap(DbPrefix(), done.error()));
  emailService::WakeMailSender();
  return errors::Ok();
}

// No user id is passed in: the token alone names the account, through the row it finds.
errors::Status AccountService::ConfirmEmailChange(std::string_view token,
                                                  const Client& client) const {
  // Only the form the server issues reaches the database.
  if (!auth::IsIssuedToken(token)) return Fail(re::ErrInvalidEmailChangeToken);
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  sql::DB& db = **handle;
  auto row = db.FirstSynced(
      "SELECT customer_id, new_email, token, expires_at FROM orbo_email_changes WHERE token = ?",
      {token});
  if (!row) {
    if (errors::Is(row.error(), sql::ErrRecordNotFound))
      return Fail(re::ErrInvalidEmailChangeToken);
    return Fail(errors::Wrap(DbPrefix(), row.error()));
  }
  // The database compares by the column's collation, which may treat different texts as equal, so
  // the token is compared again byte by byte.
  if (row->Text("token") != token) return Fail(re::ErrInvalidEmailChangeToken);
  const uint64_t id = row->Uint("customer_id");
  const std::string new_email = row->Text("new_email");
  // The delete names the token as well as the customer, so a newer request that has replaced this
  // one in the meantime is not removed.
  if (row->TimeOr("expires_at") < Clock::now()) {
    (void)db.Exec("DELETE FROM orbo_email_changes WHERE customer_id = ? AND token = ?",
                  {id, token});
    return Fail(re::ErrEmailChangeTokenExpired);
  }
  auto c = auth_.GetUserByID(id);
  if (!c) return Fail(re::ErrInvalidEmailChangeToken);
  auto other =
      model::FindCustomer(db, model::CustomerBy::kEmail, new_email, model::Freshness::kLatest);
  if (other && other->ID != id) return Fail(re::ErrEmailExists);

  // The claim, the new address, the event and the notice are committed together. The update also
  // marks the address verified, because the token was mailed to it.
  auto tx = db.Begin();
  if (!tx) return Fail(errors::Wrap(DbPrefix(), tx.error()));
  // The delete is the claim on the token: of two confirmations only one removes the row.
  auto claimed =
      tx->Exec("DELETE FROM orbo_email_changes WHERE customer_id = ? AND token = ?", {id, token});
  if (!claimed) return Fail(errors::Wrap(DbPrefix(), claimed.error()));
  // No row left means that another confirmation used the token or a newer request replaced it
  // after it was read.
  if (claimed->affected_rows != 1) return Fail(re::ErrInvalidEmailChangeToken);
  // Only while the account still has the address it had; the unique index refuses an address
  // another account took meanwhile (and the rollback keeps the pending change).
  auto changed = tx->Exec(
      "UPDATE orbo_customers SET email = ?, email_verified = 1, updated_at = ? WHERE id = ? AND "
      "deleted_at IS NULL AND email = BINARY ?",
      {new_email, Clock::now(), id, c->Email});
  if (!changed) {
    if (sql::ErrorNumber(changed.error()) == kDuplicateKey) return Fail(re::ErrEmailExists);
    return Fail(errors::Wrap(DbPrefix(), changed.error()));
  }
  // Zero rows means the account was deleted or its address changed since it was read.
  if (changed->affected_rows != 1) return Fail(re::ErrInvalidEmailChangeToken);
  if (auto ev = auth_.Events().Record(*tx, id, eventService::kEmailChanged, client); !ev)
    return Fail(ev.error());
  // Sent to the old address, taken from the account as read before the update, so its owner learns
  // of the change.
  if (auto queued = MailQueued(
          email_.SendEmailChangedEmail(*tx, c->Email, new_email, c->Lang, OriginOf(client)));
      !queued)
    return Fail(queued.error());
  if (auto done = tx->Commit(); !done) {
    if (sql::ErrorNumber(done.error()) == kDuplicateKey) return Fail(re::ErrEmailExists);
    return Fail(errors::Wrap(DbPrefix(), done.error()));
  }
  emailService::WakeMailSender();
  // After the commit, like a password change: every sign-in of the old address ends.
  if (auto ended = auth_.Sessions().EndAll(id); !ended)
    logging::Println("Email change: ending sessions failed: " + ended.error().Text());
  return errors::Ok();
}

errors::Status AccountService::DeleteAccount(uint64_t id, const Proof& proof,
                                             const Client& client) const {
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  auto c = auth_.GetUserByID(id);
  if (!c) return Fail(c.error());
  if (auto ok = CheckProof(*c, proof, client); !ok) return Fail(ok.error());
  auto tx = (*handle)->Begin();
  if (!tx) return Fail(errors::Wrap(DbPrefix(), tx.error()));
  // Only the account as it was proven: a password changed meanwhile refuses the delete.
  auto gone =
      tx->Exec("DELETE FROM orbo_customers WHERE id = ? AND COALESCE(password, '') = BINARY ?",
               {id, c->Password});
  if (!gone) return Fail(errors::Wrap(DbPrefix(), gone.error()));
  if (gone->affected_rows != 1) return Fail(re::ErrInvalidCredentials);
  // Each statement takes the customer id as its one parameter. A new table with rows per customer
  // has to be added here, or its rows outlive the account.
  static constexpr std::string_view kOwned[] = {
      "DELETE FROM orbo_refresh_tokens WHERE customer_id = ?",
      "DELETE FROM orbo_sessions WHERE customer_id = ?",
      "DELETE FROM orbo_email_changes WHERE customer_id = ?",
      "DELETE FROM orbo_security_events WHERE customer_id = ?",
      "DELETE FROM orbo_mfa_totp WHERE customer_id = ?",
      "DELETE FROM orbo_mfa_recovery_codes WHERE customer_id = ?",
      "DELETE FROM orbo_mfa_tokens WHERE customer_id = ?",
      "DELETE FROM orbo_webauthn_credentials WHERE customer_id = ?",
      "DELETE FROM orbo_webauthn_users WHERE customer_id = ?",
      "DELETE FROM orbo_webauthn_challenges WHERE customer_id = ?",
  };
  for (std::string_view q : kOwned) {
    // One failed delete ends the function before the commit, so the account remains whole.
    if (auto r = tx->Exec(q, {id}); !r) return Fail(errors::Wrap(DbPrefix(), r.error()));
  }
  // Throttle rows carry no customer id; they are found by the bucket built from the address, with
  // the same EmailKey that CheckProof counts under.
  if (auto r = tx->Exec(
          "DELETE FROM orbo_auth_throttle WHERE bucket = ?",
          {auth::Throttle::BucketOf(ThrottleKind::kLoginAccount, model::EmailKey(c->Email))});
      !r)
    return Fail(errors::Wrap(DbPrefix(), r.error()));
  // The address and language come from the copy read at the start, since the row is already
  // deleted here. No security event is recorded, as the account's events go with it.
  if (auto queued = MailQueued(email_.SendAccountDeletedEmail(*tx, c->Email, c->Lang)); !queued)
    return Fail(queued.error());
  if (auto done = tx->Commit(); !done) return Fail(errors::Wrap(DbPrefix(), done.error()));
  emailService::WakeMailSender();
  return errors::Ok();
}

// The three reads finish before the first byte is written, so a failure returns an error and no
// half document. They share no transaction, so a sign-in between them may show in one part and not
// in another.
errors::Result<std::string> AccountService::Export(uint64_t id) const {
  auto c = auth_.GetUserByID(id);
  if (!c) return Fail(c.error());
  auto sessions = auth_.Sessions().List(id);
  if (!sessions) return Fail(sessions.error());
  auto events = auth_.Events().ListForExport(id, kExportEvents);
  if (!events) return Fail(events.error());
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // The fields are named one by one, which keeps the password hash and tokens of the customer
  // record out; a field added to the record does not appear here by itself.
  w.Key("profile").BeginObject();
  w.Key("id").Uint(c->ID);
  w.Key("email").String(c->Email);
  w.Key("first_name").String(c->FirstName);
  w.Key("last_name").String(c->LastName);
  w.Key("lang").String(c->Lang);
  w.Key("role").String(c->Role);
  w.Key("provider").String(c->Provider);
  w.Key("avatar_url").String(c->AvatarURL);
  w.Key("email_verified").Bool(c->EmailVerified);
  w.Key("created_at").Time(c->CreatedAt);
  // The key is written in either case, with null for an account that has no recorded sign-in.
  w.Key("last_login_at");
  if (c->LastLoginAt)
    w.Time(*c->LastLoginAt);
  else
    w.Null();
  w.EndObject();
  w.Key("sessions").BeginArray();
  for (const auto& s : *sessions) {
    w.BeginObject();
    w.Key("id").String(s.ID);
    w.Key("created_at").Time(s.CreatedAt);
    w.Key("last_used_at").Time(s.LastUsedAt);
    w.Key("ip").String(s.IP);
    w.Key("user_agent").String(s.UserAgent);
    w.EndObject();
  }
  w.EndArray();
  w.Key("events").BeginArray();
  // The events keep the order of the list, newest first, so past 10000 it is the oldest that are
  // left out.
  for (const auto& e : *events) {
    w.BeginObject();
    w.Key("type").String(e.Type);
    w.Key("at").Time(e.At);
    w.Key("ip").String(e.IP);
    w.Key("user_agent").String(e.UserAgent);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

}  // namespace brevalo::service::accountService
