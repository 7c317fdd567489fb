// MfaService over its tables (db/migrations/0030_second_factor.sql). Every claim on something
// single-use (a step token, a TOTP step, a recovery code, a challenge, a signature counter) is
// a conditional write whose affected-row count decides: of two concurrent uses one wins.
#include "app/service/mfaService/mfaService.hpp"

#include <algorithm>
#include <ctime>

#include "app/service/emailService/outbox.hpp"
#include "app/service/mfaService/qr_svg.hpp"
#include "app/service/mfaService/recovery_codes.hpp"
#include "app/service/mfaService/secret_box.hpp"
#include "app/service/mfaService/totp.hpp"
#include "app/templ/emails/security_notice.hpp"
#include "app/utils/i18n/i18n.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::service::mfaService {

namespace re = utils::responseErrors;
using authService::ThrottleKind;
using authService::TokenPair;
using Clock = std::chrono::system_clock;
using errors::Fail;

namespace {

// The database's number for an insert that collides with a unique key. SetupTotp, UserHandle and
// RegisterPasskey compare it with the raw error before wrapping, because there a collision has a
// meaning of its own and is not a failure of the database.
constexpr unsigned kDuplicateKey = 1062;
// Expired step tokens and challenges are purged a bounded batch at a time on each insert.
constexpr int kPurgeBatch = 100;
// Live challenges at most before sign-in options answer 503 (five minutes of a steady 33/s).
constexpr int kMaxLiveChallenges = 10000;
// Stored with each challenge and matched again when it is consumed, so a challenge issued for
// adding a passkey cannot be spent on a sign-in, nor the reverse.
constexpr std::string_view kPurposeRegister = "register";
// Used for every assertion, not just passkey sign-in: a passkey given as second factor or to renew
// recovery codes goes through ClaimAssertion too and spends a challenge of this purpose.
constexpr std::string_view kPurposeLogin = "login";

// Callers that tell a missing row or a duplicate key apart test the raw error first and wrap only
// what is left.
errors::Error DbError(const errors::Error& cause) { return errors::Wrap("database error", cause); }

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// A passkey name: trimmed, 1..100 characters, no control characters; empty gives "Passkey".
std::optional<std::string> PasskeyName(std::string_view typed) {
  // Example: a space, a tab, "Work key" and a space give first = 2 and a last kept index of 9, so
  // 9 - 2 + 1 = 8 bytes remain.
  const auto first = typed.find_first_not_of(" \t");
  // Nothing but blanks counts as no name given, which is allowed, unlike a name that fails the
  // checks below.
  if (first == std::string_view::npos) return std::string("Passkey");
  typed = typed.substr(first, typed.find_last_not_of(" \t") - first + 1);
  std::size_t chars = 0;
  for (const unsigned char c : typed) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    // Counts UTF-8 characters, not bytes: continuation bytes have the top bits 10 and are skipped.
    // An accented letter stored as 0xc3 0xa9 adds one, so a name of 100 such letters passes
    // although it is 200 bytes long.
    if ((c & 0xc0) != 0x80) ++chars;
  }
  if (chars == 0 || chars > 100) return std::nullopt;
  return std::string(typed);
}

// The form of the ids that RegisterPasskey makes from 16 random bytes, two hex digits a byte.
// Rename and delete test it first, so that any other text is answered as not found without a
// query; upper-case digits do not match.
bool IsPublicId(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Expects a row selected with kPasskeyColumns. A passkey that has not been used since it was added
// has a NULL last_used_at, which stays an empty optional.
Passkey PasskeyFromRow(const sql::Row& row) {
  return Passkey{row.Text("public_id"), row.Text("name"), row.TimeOr("created_at"),
                 row.OptTime("last_used_at")};
}

// The account's recovery codes become codes (their hashes), inside the caller's transaction.
errors::Status ReplaceRecoveryCodes(sql::Session& tx, uint64_t user_id,
                                    const std::vector<std::string>& codes) {
  // The old codes go whether used or not. Since this runs in the caller's transaction, a failure
  // further on leaves the account with its earlier set instead of none.
  auto cleared = tx.Exec("DELETE FROM orbo_mfa_recovery_codes WHERE customer_id = ?", {user_id});
  if (!cleared) return Fail(DbError(cleared.error()));
  const auto now = Clock::now();
  for (const auto& c : codes) {
    // The hash is taken over the normalized form because ClaimRecoveryCode normalizes what the
    // user types before hashing; hashing the displayed form could make a right code miss. The
    // dereference relies on codes being well formed, as those from NewRecoveryCodes are.
    auto put = tx.Exec(
        "INSERT INTO orbo_mfa_recovery_codes (customer_id, code_hash, used_at, created_at) VALUES "
        "(?, ?, NULL, ?)",
        {user_id, HashRecoveryCode(*NormalizeRecoveryCode(c)), now});
    if (!put) return Fail(DbError(put.error()));
  }
  return errors::Ok();
}

// Must name every column that PasskeyFromRow reads; ListPasskeys and RenamePasskey share it so
// that both return the same fields.
constexpr std::string_view kPasskeyColumns = "public_id, name, created_at, last_used_at";

}  // namespace

// Splits the base URL by hand into the host, which becomes the relying party id, and the origin.
// With port 8443 and a path in the URL, the id has neither, while the origin keeps the port and
// drops the path. Without a scheme, https is assumed.
RelyingParty RelyingPartyFor(std::string_view base_url,
                             const std::vector<std::string>& allowed_origins) {
  RelyingParty rp;
  std::string_view rest = base_url;
  const auto scheme_end = rest.find("://");
  std::string_view scheme = "https";
  if (scheme_end != std::string_view::npos) {
    scheme = rest.substr(0, scheme_end);
    rest.remove_prefix(scheme_end + 3);
  }
  // The authority ends at the first slash, question mark or hash; when there is none,
  // find_first_of returns npos and the whole rest is taken.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string_view host = authority.substr(0, authority.find(':'));
  rp.id = std::string(host);
  rp.origins.push_back(std::string(scheme) + "://" + std::string(authority));
  for (const auto& o : allowed_origins) {
    // A browser reports its origin without a trailing slash, so an entry configured with one would
    // not equal it. An entry that is empty, or becomes so once its slashes are gone, is dropped
    // below.
    std::string origin = o;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    if (!origin.empty()) rp.origins.push_back(std::move(origin));
  }
  return rp;
}

// The parameters db and auth are moved from, so email_ and events_ are built from the members db_
// and auth_ instead; these must stay declared before them, since members are initialized in
// declaration order. Only a pointer to cfg is kept, so the configuration has to outlive the
// service. A key that does not parse leaves key_ empty, which the authenticator-app methods test.
MfaService::MfaService(std::shared_ptr<sql::DB> db, const config::Config& cfg,
                       authService::AuthService auth, authService::Throttle throttle)
    : db_(std::move(db)),
      config_(&cfg),
      auth_(std::move(auth)),
      throttle_(std::move(throttle)),
      events_(auth_.Events()),
      email_(cfg.Email, db_),
      key_(ParseMfaKey(cfg.Auth.MFAKey)),
      rp_(RelyingPartyFor(cfg.App.BaseURL, cfg.Security.AllowedOrigins)) {}

// The pointer stays owned by db_ and is valid as long as the service holds it. Without a database
// the caller gets an ordinary error to pass on instead of a null pointer.
errors::Result<sql::DB*> MfaService::Database() const {
  if (!db_) return Fail(DbError(errors::Error::New("no database")));
  return db_.get();
}

// Only logs: a bad key turns the authenticator app off but does not stop start-up, and passkeys
// and recovery codes go on working without it.
void MfaService::CheckKeyAtStart() const {
  if (!config_->Auth.MFAKey.empty() && !key_)
    logging::Println(
        "Error: AUTH_MFA_KEY must be 64 hexadecimal characters; authenticator-app "
        "set-up and codes are off");
  if (!db_) return;
  // One confirmed secret is enough as a sample, as all are sealed with the same configured key.
  // Unconfirmed ones are left out, since a new set-up replaces them anyway.
  auto rows = db_->Query(
      "SELECT customer_id, secret_box FROM orbo_mfa_totp WHERE confirmed_at IS NOT NULL "
      "ORDER BY customer_id LIMIT 1");
  // No row means there is nothing to compare the key with; a failed query is passed over as well,
  // because this check is only advice for the operator.
  if (!rows || rows->empty()) return;
  const auto& row = rows->front();
  // Also true when no key is configured at all while an account still has the authenticator app
  // enabled, a case the first message does not cover.
  if (!key_ || !OpenTotpSecret(*key_, row.Uint("customer_id"), row.Text("secret_box")))
    logging::Println(
        "Error: the stored authenticator-app secrets do not open with AUTH_MFA_KEY "
        "(missing or not the key that enabled them); their codes will be refused");
}

// ---- sign-in ----

errors::Result<std::optional<authService::SecondFactorStep>> MfaService::BeginSecondFactor(
    const model::Customer& c) const {
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  sql::DB& db = **handle;
  // Three counts in one round trip, so the methods offered come from a single statement.
  // Unconfirmed authenticator secrets and used recovery codes do not count, as neither could
  // answer the step.
  auto row = db.First(
      "SELECT (SELECT COUNT(*) FROM orbo_mfa_totp WHERE customer_id = ? AND confirmed_at IS NOT "
      "NULL) AS totp, (SELECT COUNT(*) FROM orbo_webauthn_credentials WHERE customer_id = ?) AS "
      "passkeys, (SELECT COUNT(*) FROM orbo_mfa_recovery_codes WHERE customer_id = ? AND used_at "
      "IS NULL) AS codes",
      {c.ID, c.ID, c.ID});
  if (!row) return Fail(DbError(row.error()));
  authService::SecondFactorStep step;
  step.Lang = c.Lang;
  if (row->Int("totp") > 0) step.Methods.emplace_back("totp");
  if (row->Int("passkeys") > 0) step.Methods.emplace_back("webauthn");
  if (row->Int("codes") > 0) step.Methods.emplace_back("recovery_code");
  // An empty optional inside a success tells the caller that the account has no second factor; no
  // token row is written then. An error, by contrast, means the question could not be answered and
  // must not be read as "none".
  if (step.Methods.empty()) return std::optional<authService::SecondFactorStep>();
  // The client gets the random token while the table holds only its SHA-256, so Verify has to hash
  // what it receives before looking it up.
  auto token = crypto::RandomHex(32);
  if (!token) return Fail(token.error());
  // One reading of the clock serves both the purge and the new expiry. The purge's result is
  // ignored: expired rows are refused by Verify anyway, so a failed clean-up must not block a
  // sign-in.
  const auto now = Clock::now();
  (void)db.Exec(
      "DELETE FROM orbo_mfa_tokens WHERE expires_at < ? LIMIT " + std::to_string(kPurgeBatch),
      {now});
  auto put = db.Exec(
      "INSERT INTO orbo_mfa_tokens (token_hash, customer_id, failures, expires_at) VALUES (?, ?, "
      "0, ?)",
      {crypto::Sha256Hex(*token), c.ID, now + kStepLifetime});
  if (!put) return Fail(DbError(put.error()));
  step.Token = std::move(*token);
  return std::optional<authService::SecondFactorStep>(std::move(step));
}

// Finishes a sign-in that BeginSecondFactor started. The order matters: take a try of the token,
// count an attempt on the account, check the answer, delete the token, and only then issue the
// session. retry_after is set only when the throttle refuses.
errors::Result<TokenPair> MfaService::Verify(
    const VerifyRequest& req, const Client& client,
    std::optional<std::chrono::seconds>& retry_after) const {
  // Only the form the server issues reaches the database.
  if (!authService::IsIssuedToken(req.MfaToken)) return Fail(re::ErrInvalidMfaToken);
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  sql::DB& db = **handle;
  const std::string token_hash = crypto::Sha256Hex(req.MfaToken);
  auto step = db.FirstSynced(
      "SELECT customer_id, failures, expires_at FROM orbo_mfa_tokens WHERE token_hash = ?",
      {token_hash});
  if (!step) {
    if (errors::Is(step.error(), sql::ErrRecordNotFound)) return Fail(re::ErrInvalidMfaToken);
    return Fail(DbError(step.error()));
  }
  // An early way out for rows already spent or expired. It does not decide on its own, as the row
  // may change after this read; the conditional update that follows repeats both conditions.
  if (step->Int("failures") >= kStepMaxFailures || step->TimeOr("expires_at") < Clock::now())
    return Fail(re::ErrInvalidMfaToken);  // Each answer takes one of the step's tries before it is
                                          // checked, so that concurrent guesses
  // cannot all pass a count read before any of them was added; an answer that turns out to be
  // no guess (throttled, a missing code, a method the account lacks) gives its try back.
  auto took = db.Exec(
      "UPDATE orbo_mfa_tokens SET failures = failures + 1 WHERE token_hash = ? AND failures < ? "
      "AND expires_at >= ?",
      {token_hash, kStepMaxFailures, Clock::now()});
  if (!took) return Fail(DbError(took.error()));
  // No row changed means that the last try was taken, the token expired or another request used it
  // up since the read above.
  if (took->affected_rows != 1) return Fail(re::ErrInvalidMfaToken);
  // Undoes the try taken just above, so it may run at most once per call. The failures > 0
  // condition keeps the count from going below zero, and a failure here is ignored: it costs the
  // user one try at worst.
  const auto give_back = [&db, &token_hash] {
    (void)db.Exec(
        "UPDATE orbo_mfa_tokens SET failures = failures - 1 WHERE token_hash = ? AND failures > 0",
        {token_hash});
  };
  const uint64_t user_id = step->Uint("customer_id");
  auto customer = auth_.GetUserByID(user_id);
  if (!customer) return Fail(re::ErrInvalidMfaToken);
  // Every answer counts as an attempt on the account before it is checked, as a password does.
  const std::string account = model::EmailKey(customer->Email);
  // The mark identifies this attempt, so that Uncount below can take back exactly what was counted
  // here.
  const auto mark = throttle_.Count(ThrottleKind::kLoginAccount, account);
  if (mark.retry_after) {
    give_back();
    retry_after = *mark.retry_after;
    return Fail(re::ErrTooManyRequests);
  }
  // The answer for a method name that matches none of the branches. It is not treated as a guess,
  // so both the try and the throttle count are given back below.
  errors::Status answered = Fail(re::ErrMfaMethodUnavailable);
  if (req.Method == "totp") {
    answered = req.Code.empty() ? Fail(re::ErrMfaCodeRequired) : ClaimTotp(user_id, req.Code);
  } else if (req.Method == "recovery_code") {
    answered = req.Code.empty() ? Fail(re::ErrMfaCodeRequired)
                                : ClaimRecoveryCode(user_id, req.Code, client);
  } else if (req.Method == "webauthn") {
    // The account is already known from the token, so it is passed in to refuse another account's
    // passkey, and user verification is not demanded as it is in PasskeyLogin.
    auto owner = ClaimAssertion(req.CredentialJSON, user_id, false, client);
    answered = owner ? errors::Ok() : errors::Status(Fail(owner.error()));
  }
  if (!answered) {  // Only a wrong answer keeps the try it took and stays counted.
    const auto& err = answered.error();
    // Only these two errors are guesses. An empty code, a spent or expired challenge, a missing
    // key and a database error all take the other branch, so an outage does not use up the user's
    // tries.
    if (errors::Is(err, re::ErrInvalidMfaCode) || errors::Is(err, re::ErrPasskeyInvalid)) {
      (void)events_.Record(user_id, eventService::kSignInFailed, client);
    } else {
      give_back();
      throttle_.Uncount(ThrottleKind::kLoginAccount, account, mark);
    }
    return Fail(err);
  }
  // The token is used once: of two right answers racing, the one that deletes it signs in.
  auto used = db.Exec("DELETE FROM orbo_mfa_tokens WHERE token_hash = ? AND expires_at >= ?",
                      {token_hash, Clock::now()});
  if (!used) return Fail(DbError(used.error()));
  // The right answer alone is not enough. If the row is gone or expired by now, no session is
  // issued, although the code, recovery code or challenge has already been spent.
  if (used->affected_rows != 1) return Fail(re::ErrInvalidMfaToken);
  // Cleared only after the token was deleted, so that a right answer which lost the race does not
  // reset the account's count.
  throttle_.Clear(ThrottleKind::kLoginAccount, account);
  return auth_.IssueSignIn(user_id, client);
}

// Checks a code against the confirmed secret and spends its time step in the same call. Shared by
// Verify, DisableTotp and RegenerateRecoveryCodes, so a code accepted by one of them cannot be
// used again with another.
errors::Status MfaService::ClaimTotp(uint64_t user_id, std::string_view code) const {
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  auto row = (*handle)->FirstSynced(
      "SELECT secret_box, last_step FROM orbo_mfa_totp WHERE customer_id = ? AND confirmed_at IS "
      "NOT NULL",
      {user_id});
  if (!row) {
    if (errors::Is(row.error(), sql::ErrRecordNotFound)) return Fail(re::ErrMfaMethodUnavailable);
    return Fail(DbError(row.error()));
  }
  // Reported as unavailable and not as a wrong code, because the fault is the server's; Verify
  // then gives the try back.
  if (!key_) {
    logging::Println("Error: a TOTP code cannot be checked without AUTH_MFA_KEY");
    return Fail(re::ErrMfaUnavailable);
  }
  // The customer id must be the one given to SealTotpSecret when the secret was stored, as it is
  // an input to both.
  auto secret = OpenTotpSecret(*key_, user_id, row->Text("secret_box"));
  if (!secret) {
    logging::Println("Error: the TOTP secret of customer " + std::to_string(user_id) +
                     " does not open with AUTH_MFA_KEY: " + secret.error().Text());
    return Fail(re::ErrMfaUnavailable);
  }
  // NULL means that no step was recorded yet, which is kept apart from step 0.
  std::optional<std::uint64_t> last;
  if (!row->IsNull("last_step")) last = row->Uint("last_step");
  const auto checked = CheckTotp(*secret, code, UnixNow(), last);
  if (checked.check != TotpCheck::kAccepted) return Fail(re::ErrInvalidMfaCode);
  // The step is claimed only if no code of it or a later step was accepted meanwhile.
  auto claimed = (*handle)->Exec(
      "UPDATE orbo_mfa_totp SET last_step = ? WHERE customer_id = ? AND confirmed_at IS NOT NULL "
      "AND (last_step IS NULL OR last_step < ?)",
      {checked.step, user_id, checked.step});
  if (!claimed) return Fail(DbError(claimed.error()));
  // With last_step 56, two requests carrying the code of step 57 may both pass CheckTotp. The
  // first update moves 56 to 57; the second finds 57 < 57 false, changes no row and is answered as
  // a wrong code.
  if (claimed->affected_rows != 1) return Fail(re::ErrInvalidMfaCode);
  return errors::Ok();
}

errors::Status MfaService::ClaimRecoveryCode(uint64_t user_id, std::string_view code,
                                             const Client& client) const {
  const auto normalized = NormalizeRecoveryCode(code);
  // Text that cannot be a recovery code counts as a wrong one, so in Verify it costs a try like
  // any other guess.
  if (!normalized) return Fail(re::ErrInvalidMfaCode);
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  auto used = (*handle)->Exec(
      "UPDATE orbo_mfa_recovery_codes SET used_at = ? WHERE customer_id = ? AND code_hash = ? "
      "AND used_at IS NULL",
      {Clock::now(), user_id, HashRecoveryCode(*normalized)});
  if (!used) return Fail(DbError(used.error()));
  // An unknown code and one already used give the same answer, since the update matches neither.
  if (used->affected_rows != 1) return Fail(re::ErrInvalidMfaCode);
  (void)events_.Record(user_id, eventService::kMfaRecoveryCodeUsed, client);
  // Sent outside a transaction and without a result to check: the code is already spent at this
  // point, so a lost message must not turn the answer into a failure.
  Notice(user_id, eventService::kMfaRecoveryCodeUsed, client);
  return errors::Ok();
}

// ---- authenticator app ----

errors::Status MfaService::CheckReauth(const model::Customer& c, const Reauth& reauth) const {
  if (authService::IsPasswordHash(c.Password)) {
    if (reauth.CurrentPassword.empty()) return Fail(re::ErrCurrentPasswordRequired);
    auto same = authService::CompareHashAndPassword(c.Password, reauth.CurrentPassword);
    // A comparison that could not be carried out is passed on as its own error, apart from a
    // password that was compared and did not match.
    if (!same) return Fail(same.error());
    if (!*same) return Fail(re::ErrInvalidCredentials);
    return errors::Ok();
  }
  // No password to ask for (a Google account): the access token must be fresh.
  const double now = static_cast<double>(UnixNow());
  const double limit = std::chrono::duration<double>(kRecentSignIn).count();
  // A token whose issue time is unknown is refused like an old one. An age of exactly the limit
  // still passes.
  if (!reauth.TokenIssuedAt || now - *reauth.TokenIssuedAt > limit)
    return Fail(re::ErrRecentSignInRequired);
  return errors::Ok();
}

// Stores a new sealed secret as unconfirmed and returns it for the user's app. Sign-in does not
// ask for it until ConfirmTotp has seen a code made from it, so a set-up left half done cannot
// lock anyone out.
errors::Result<TotpSetup> MfaService::SetupTotp(uint64_t user_id, const Reauth& reauth) const {
  if (!key_) {
    logging::Println("Error: authenticator-app set-up refused: AUTH_MFA_KEY is not set");
    return Fail(re::ErrMfaUnavailable);
  }
  auto c = auth_.GetUserByID(user_id);
  if (!c) return Fail(c.error());
  if (auto ok = CheckReauth(*c, reauth); !ok) return Fail(ok.error());
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  sql::DB& db = **handle;
  auto secret = NewTotpSecret();
  if (!secret) return Fail(errors::Error::New("mfa: no random secret"));
  auto sealed = SealTotpSecret(*key_, user_id, *secret);
  if (!sealed) return Fail(sealed.error());
  // A set-up replaces an unconfirmed one; a confirmed one stays, and the insert then collides.
  auto dropped = db.Exec("DELETE FROM orbo_mfa_totp WHERE customer_id = ? AND confirmed_at IS NULL",
                         {user_id});
  if (!dropped) return Fail(DbError(dropped.error()));
  auto put = db.Exec(
      "INSERT INTO orbo_mfa_totp (customer_id, secret_box, confirmed_at, last_step, created_at) "
      "VALUES (?, ?, NULL, NULL, ?)",
      {user_id, *sealed, Clock::now()});
  if (!put) {
    // Relies on the table holding one row per customer: the delete above removed any unconfirmed
    // row, so a collision is read as an authenticator app already enabled.
    if (sql::ErrorNumber(put.error()) == kDuplicateKey) return Fail(re::ErrTotpAlreadyEnabled);
    return Fail(DbError(put.error()));
  }
  TotpSetup out;
  out.Secret = Base32Encode(*secret);
  out.OtpauthURI = OtpauthUri(config_->App.Name, c->Email, out.Secret);
  // A QR code that cannot be drawn leaves the picture empty; the secret and the URI in the same
  // answer still let the user finish by hand.
  out.QrSVG = QrSvg(out.OtpauthURI).value_or("");
  return out;
}

// Turns an unconfirmed secret on once a code proves that the user's app has it. The enabling, the
// new recovery codes and the event go through one transaction, so the factor is not enabled
// without codes to fall back on.
errors::Result<std::vector<std::string>> MfaService::ConfirmTotp(uint64_t user_id,
                                                                 std::string_view code,
                                                                 const Client& client) const {
  if (code.empty()) return Fail(re::ErrMfaCodeRequired);
  if (!key_) return Fail(re::ErrMfaUnavailable);
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  sql::DB& db = **handle;
  // Reads confirmed rows too, unlike ClaimTotp, in order to tell "already enabled" from "not set
  // up".
  auto row = db.FirstSynced(
      "SELECT secret_box, confirmed_at FROM orbo_mfa_totp WHERE customer_id = ?", {user_id});
  if (!row) {
    if (errors::Is(row.error(), sql::ErrRecordNotFound)) return Fail(re::ErrTotpNotSetUp);
    return Fail(DbError(row.error()));
  }
  if (!row->IsNull("confirmed_at")) return Fail(re::ErrTotpAlreadyEnabled);
  const std::string box = row->Text("secret_box");
  auto secret = OpenTotpSecret(*key_, user_id, box);
  if (!secret) return Fail(re::ErrMfaUnavailable);
  // No earlier step is passed because an unconfirmed secret has not accepted a code yet. The
  // accepted step is stored as last_step below, so the code typed here cannot be used again to
  // sign in.
  const auto checked = CheckTotp(*secret, code, UnixNow(), std::nullopt);
  if (checked.check != TotpCheck::kAccepted) return Fail(re::ErrInvalidMfaCode);
  auto codes = NewRecoveryCodes();
  if (!codes) return Fail(errors::Error::New("mfa: no random recovery codes"));
  auto tx = db.Begin();
  if (!tx) return Fail(DbError(tx.error()));
  // Enabled only while the secret is still the one the code was checked against.
  auto enabled = tx->Exec(
      "UPDATE orbo_mfa_totp SET confirmed_at = ?, last_step = ? WHERE customer_id = ? AND "
      "confirmed_at IS NULL AND secret_box = ?",
      {Clock::now(), checked.step, user_id, box});
  if (!enabled) return Fail(DbError(enabled.error()));
  // No row changed when another request confirmed the secret first or a new set-up replaced it
  // after it was read. In the second case the code proved a secret that is no longer stored.
  if (enabled->affected_rows != 1) return Fail(re::ErrTotpNotSetUp);
  if (auto stored = ReplaceRecoveryCodes(*tx, user_id, *codes); !stored)
    return Fail(stored.error());
  if (auto noted = events_.Record(*tx, user_id, eventService::kMfaTotpEnabled, client); !noted)
    return Fail(noted.error());
  // Given the transaction, so that the message is queued together with the change it reports.
  Notice(user_id, eventService::kMfaTotpEnabled, client, &*tx);
  if (auto done = tx->Commit(); !done) return Fail(DbError(done.error()));
  // Comes after the commit, because a sender woken earlier would not yet see the message written
  // inside the transaction.
  emailService::WakeMailSender();
  // The one moment the codes exist in plain text for the user; the table has only their hashes, so
  // they cannot be shown again later.
  return std::move(*codes);
}

// Needs both the proof of CheckReauth and a current code. That code is spent before the
// transaction begins, so if a later step fails the user has to wait for the next one.
errors::Status MfaService::DisableTotp(uint64_t user_id, const Reauth& reauth,
                                       std::string_view code, const Client& client) const {
  auto c = auth_.GetUserByID(user_id);
  if (!c) return Fail(c.error());
  if (auto ok = CheckReauth(*c, reauth); !ok) return Fail(ok.error());
  if (code.empty()) return Fail(re::ErrMfaCodeRequired);
  if (auto ok = ClaimTotp(user_id, code); !ok) {
    // ClaimTotp speaks in sign-in terms; here a missing confirmed secret means that there is
    // nothing to turn off.
    if (errors::Is(ok.error(), re::ErrMfaMethodUnavailable)) return Fail(re::ErrTotpNotSetUp);
    return Fail(ok.error());
  }
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  auto tx = (*handle)->Begin();
  if (!tx) return Fail(DbError(tx.error()));
  auto gone = tx->Exec("DELETE FROM orbo_mfa_totp WHERE customer_id = ?", {user_id});
  if (!gone) return Fail(DbError(gone.error()));
  // Recovery codes go with the authenticator app even if the account still has passkeys. The same
  // transaction covers both deletes, so codes are not left behind without the app.
  auto codes = tx->Exec("DELETE FROM orbo_mfa_recovery_codes WHERE customer_id = ?", {user_id});
  if (!codes) return Fail(DbError(codes.error()));
  if (auto noted = events_.Record(*tx, user_id, eventService::kMfaTotpDisabled, client); !noted)
    return Fail(noted.error());
  Notice(user_id, eventService::kMfaTotpDisabled, client, &*tx);
  if (auto done = tx->Commit(); !done) return Fail(DbError(done.error()));
  emailService::WakeMailSender();
  return errors::Ok();
}

// Uses the same conditions as BeginSecondFactor, so the settings page and the sign-in step agree
// on what is enabled and how many codes are left.
errors::Result<MfaStatus> MfaService::Status(uint64_t user_id) const {
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  auto row = (*handle)->First(
      "SELECT (SELECT COUNT(*) FROM orbo_mfa_totp WHERE customer_id = ? AND confirmed_at IS NOT "
      "NULL) AS totp, (SELECT COUNT(*) FROM orbo_webauthn_credentials WHERE customer_id = ?) AS "
      "passkeys, (SELECT COUNT(*) FROM orbo_mfa_recovery_codes WHERE customer_id = ? AND used_at "
      "IS NULL) AS codes",
      {user_id, user_id, user_id});
  if (!row) return Fail(DbError(row.error()));
  return MfaStatus{row->Int("totp") > 0, row->Int("codes"), row->Int("passkeys")};
}

// Makes no check of who is asking: the caller must have proved the second factor first, as
// RegenerateRecoveryCodes does.
errors::Result<std::vector<std::string>> MfaService::StoreNewRecoveryCodes(
    uint64_t user_id, const Client& client) const {
  auto codes = NewRecoveryCodes();
  if (!codes) return Fail(errors::Error::New("mfa: no random recovery codes"));
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  auto tx = (*handle)->Begin();
  if (!tx) return Fail(DbError(tx.error()));
  if (auto stored = ReplaceRecoveryCodes(*tx, user_id, *codes); !stored)
    return Fail(stored.error());
  if (auto noted = events_.Record(*tx, user_id, eventService::kMfaRecoveryCodesRegenerated, client);
      !noted)
    return Fail(noted.error());
  Notice(user_id, eventService::kMfaRecoveryCodesRegenerated, client, &*tx);
  if (auto done = tx->Commit(); !done) return Fail(DbError(done.error()));
  emailService::WakeMailSender();
  return std::move(*codes);
}

// Accepts either a passkey or an authenticator code as proof. When both are sent the passkey is
// used and the code is neither read nor spent. On success the earlier recovery codes stop working
// at once.
errors::Result<std::vector<std::string>> MfaService::RegenerateRecoveryCodes(
    uint64_t user_id, std::string_view code, std::string_view credential_json,
    const Client& client) const {
  if (!credential_json.empty()) {
    auto owner = ClaimAssertion(credential_json, user_id, false, client);
    if (!owner) return Fail(owner.error());
  } else {
    if (code.empty()) return Fail(re::ErrMfaCodeRequired);
    if (auto ok = ClaimTotp(user_id, code); !ok) return Fail(ok.error());
  }
  return StoreNewRecoveryCodes(user_id, client);
}

// ---- passkeys ----

errors::Result<std::string> MfaService::NewChallenge(std::string_view purpose,
                                                     std::optional<uint64_t> user_id) const {
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  // Raw bytes, not hex: ConsumeChallenge expects exactly these 32 bytes back, and both sides hash
  // the same form. The callers encode them for the browser.
  auto challenge = crypto::RandomBytes(32);
  if (!challenge) return Fail(challenge.error());
  const auto now = Clock::now();
  (void)(*handle)->Exec("DELETE FROM orbo_webauthn_challenges WHERE expires_at < ? LIMIT " +
                            std::to_string(kPurgeBatch),
                        {now});
  // Challenges for adding a passkey belong to a signed-in customer and skip this bound, so a flood
  // of sign-in requests does not stop them here.
  if (!user_id) {
    // Anyone may ask for a sign-in challenge: past a bound on the live ones the server is busy
    // rather than a table that a flood fills for the challenges' lifetime.
    auto live = (*handle)->First(
        "SELECT COUNT(*) AS n FROM (SELECT 1 FROM orbo_webauthn_challenges WHERE expires_at >= ? "
        "LIMIT " +
            std::to_string(kMaxLiveChallenges) + ") AS live",
        {now});
    if (!live) return Fail(DbError(live.error()));
    // The inner LIMIT stops counting at the bound, so n is at most 10000 however many rows there
    // are: 9999 live challenges let this one in, 10000 refuse it.
    if (live->Int("n") >= kMaxLiveChallenges) return Fail(re::ErrServerBusy);
  }
  auto put = (*handle)->Exec(
      "INSERT INTO orbo_webauthn_challenges (challenge_hash, customer_id, purpose, expires_at) "
      "VALUES (?, ?, ?, ?)",
      {crypto::Sha256Hex(*challenge), sql::Value(user_id), std::string(purpose),
       now + kChallengeLifetime});
  if (!put) return Fail(DbError(put.error()));
  return std::move(*challenge);
}

// Spends a challenge that NewChallenge stored, with the same purpose and customer. The comparison
// with <=> treats two NULLs as equal, which sign-in challenges need because they have no customer;
// a plain = would match none of them.
errors::Status MfaService::ConsumeChallenge(std::string_view challenge, std::string_view purpose,
                                            std::optional<uint64_t> user_id) const {
  // Anything but the 32 bytes that NewChallenge makes cannot be in the table, so no query is spent
  // on it.
  if (challenge.size() != 32) return Fail(re::ErrPasskeyChallenge);
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  // The delete is the claim: a challenge answers one ceremony, of the purpose it was made for.
  auto used = (*handle)->Exec(
      "DELETE FROM orbo_webauthn_challenges WHERE challenge_hash = ? AND purpose = ? AND "
      "customer_id <=> ? AND expires_at >= ?",
      {crypto::Sha256Hex(challenge), std::string(purpose), sql::Value(user_id), Clock::now()});
  if (!used) return Fail(DbError(used.error()));
  if (used->affected_rows != 1) return Fail(re::ErrPasskeyChallenge);
  return errors::Ok();
}

// Returns the customer's stable WebAuthn handle as hex, creating it at the first need. It has to
// stay the same for all of an account's passkeys, as ClaimAssertion checks each one against this
// single row.
errors::Result<std::string> MfaService::UserHandle(uint64_t user_id) const {
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  // Two rounds are enough for a race: the first finds no row and loses the insert to another
  // request, the second reads the handle that the other one stored.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto row = (*handle)->FirstSynced(
        "SELECT user_handle FROM orbo_webauthn_users WHERE customer_id = ?", {user_id});
    if (row) return row->Text("user_handle");
    if (!errors::Is(row.error(), sql::ErrRecordNotFound)) return Fail(DbError(row.error()));
    // Random, never derived from the address or the row id; a racing insert wins and is read.
    auto fresh = crypto::RandomHex(32);
    if (!fresh) return Fail(fresh.error());
    auto put =
        (*handle)->Exec("INSERT INTO orbo_webauthn_users (customer_id, user_handle) VALUES (?, ?)",
                        {user_id, *fresh});
    if (put) return std::move(*fresh);
    if (sql::ErrorNumber(put.error()) != kDuplicateKey) return Fail(DbError(put.error()));
  }
  // Reached only if both inserts collided and yet neither read found a row.
  return Fail(DbError(errors::Error::New("no user handle")));
}

// Tells the customer by mail of a change to the account's security. Failures are logged and not
// returned, so callers cannot rely on delivery. With tx the mail is queued inside that
// transaction, and the caller wakes the sender after its commit.
void MfaService::Notice(uint64_t user_id, std::string_view change, const Client& client,
                        sql::Session* tx) const {
  auto c = auth_.GetUserByID(user_id);
  if (!c) return;
  const std::time_t now = Clock::to_time_t(Clock::now());
  std::tm utc{};
  // The variant that fills the caller's own struct, because gmtime shares one buffer between
  // threads.
  gmtime_r(&now, &utc);
  char when[32];
  // The text is 20 characters plus the closing zero, well within the 32 bytes for years of four
  // digits.
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &utc);
  templ::emails::SecurityNotice n;
  n.LangID = emailService::GetLangID(c->Lang);
  n.Change = std::string(change);
  n.When = when;
  n.IP = client.ip;
  n.UserAgent = client.user_agent;
  const std::string subject = utils::i18n::T3(n.LangID, "email.email_security_subject");
  // An exception leaving this block would abort a caller whose change is already made or is about
  // to be committed, so it ends here as a log line.
  try {
    const std::string body = templ::emails::SecurityNoticeDocument(n);
    if (auto sent = tx ? email_.SendEmail(*tx, c->Email, subject, body)
                       : email_.SendEmail(c->Email, subject, body);
        !sent && !errors::Is(sent.error(), emailService::ErrEmailDisabled))
      logging::Println("mfa: the security notice to customer " + std::to_string(user_id) +
                       " was not sent: " + sent.error().Text());
  } catch (const fiber::Failure& f) {
    // The change is made; only its notice could not wait its turn.
    logging::Println("mfa: the security notice to customer " + std::to_string(user_id) +
                     " was not sent: " + f.Error().Text());
  }
}

namespace {

// A stored user handle's bytes ("" for text that is not hex, which the server never writes).
std::string HexToBytes(std::string_view hex) { return crypto::HexDecode(hex).value_or(""); }

}  // namespace

// Builds the JSON a browser needs to create a passkey. The challenge stored on the way is tied to
// this customer and must come back through RegisterPasskey before it expires.
errors::Result<std::string> MfaService::RegistrationOptions(uint64_t user_id) const {
  auto c = auth_.GetUserByID(user_id);
  if (!c) return Fail(c.error());
  auto user_handle = UserHandle(user_id);
  if (!user_handle) return Fail(user_handle.error());
  // Dereferenced without a check because UserHandle has just succeeded, which it cannot do without
  // a database.
  auto existing = (*Database())
                      ->Query(
                          "SELECT credential_id FROM orbo_webauthn_credentials WHERE customer_id = "
                          "? ORDER BY id",
                          {user_id});
  if (!existing) return Fail(DbError(existing.error()));
  auto challenge = NewChallenge(kPurposeRegister, user_id);
  if (!challenge) return Fail(challenge.error());
  const std::string display = c->FullName().empty() ? c->Email : c->FullName();
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("publicKey").BeginObject();
  w.Key("rp")
      .BeginObject()
      .Key("id")
      .String(rp_.id)
      .Key("name")
      .String(config_->App.Name)
      .EndObject();
  w.Key("user").BeginObject();
  // The handle is stored as hex but sent as base64url of its 32 bytes. ClaimAssertion decodes the
  // stored hex in the same way, so what the authenticator returns can be compared byte for byte.
  w.Key("id").String(crypto::Base64UrlEncode(HexToBytes(*user_handle)));
  w.Key("name").String(c->Email).Key("displayName").String(display).EndObject();
  w.Key("challenge").String(crypto::Base64UrlEncode(*challenge));
  w.Key("pubKeyCredParams").BeginArray();
  // The list is in order of preference, so ES256 is offered before RS256.
  for (const int alg : {kCoseEs256, kCoseRs256})
    w.BeginObject().Key("type").String("public-key").Key("alg").Int(alg).EndObject();
  w.EndArray();
  // The same lifetime as the stored challenge, so the browser does not keep waiting past the point
  // where the answer would be refused.
  w.Key("timeout").Int(std::chrono::milliseconds(kChallengeLifetime).count());
  // Lets an authenticator that already holds a passkey of this account decline, instead of
  // creating a second one.
  w.Key("excludeCredentials").BeginArray();
  for (const auto& row : *existing)
    w.BeginObject()
        .Key("type")
        .String("public-key")
        .Key("id")
        .String(row.Text("credential_id"))
        .EndObject();
  w.EndArray();
  w.Key("authenticatorSelection")
      .BeginObject()
      .Key("residentKey")
      .String("preferred")
      .Key("requireResidentKey")
      .Bool(false)
      .Key("userVerification")
      .String("preferred")
      .EndObject();
  w.Key("attestation").String("none");
  w.EndObject().EndObject();
  return out;
}

errors::Result<Passkey> MfaService::RegisterPasskey(uint64_t user_id,
                                                    std::string_view credential_json,
                                                    std::string_view name,
                                                    const Client& client) const {
  // Checked before the challenge is consumed, so that a name that is too long does not cost the
  // user the ceremony.
  const auto clean_name = PasskeyName(name);
  if (!clean_name) return Fail(re::ErrPasskeyNameInvalid);
  auto reg = ParseRegistration(credential_json);
  if (!reg) {
    // The precise reason goes to the log only; the client gets one general error for every
    // malformed or unverifiable credential.
    logging::Println("mfa: passkey registration refused: " + reg.error().Text());
    return Fail(re::ErrPasskeyInvalid);
  }
  // Spent before the verification, so a credential that fails it cannot be tried again with the
  // same challenge.
  if (auto ok = ConsumeChallenge(reg->challenge, kPurposeRegister, user_id); !ok)
    return Fail(ok.error());
  auto cred = VerifyRegistration(rp_, reg->challenge, *reg, false);
  if (!cred) {
    logging::Println("mfa: passkey registration refused: " + cred.error().Text());
    return Fail(re::ErrPasskeyInvalid);
  }
  auto public_id = crypto::RandomHex(16);
  if (!public_id) return Fail(public_id.error());
  const auto now = Clock::now();
  // The credential id is stored twice: encoded, to be listed and compared, and hashed, which is
  // what ClaimAssertion looks it up by. last_used_at starts as NULL.
  auto put =
      (*Database())
          ->Exec(
              "INSERT INTO orbo_webauthn_credentials (public_id, customer_id, credential_id, "
              "credential_hash, alg, public_key, sign_count, name, created_at, last_used_at) "
              "VALUES (?, "
              "?, ?, ?, ?, ?, ?, ?, ?, NULL)",
              {*public_id, user_id, crypto::Base64UrlEncode(cred->id), crypto::Sha256Hex(cred->id),
               cred->alg, crypto::Base64UrlEncode(cred->public_key), cred->sign_count, *clean_name,
               now});
  if (!put) {
    // The same authenticator credential registered twice (here or on another account).
    if (sql::ErrorNumber(put.error()) == kDuplicateKey) return Fail(re::ErrPasskeyInvalid);
    return Fail(DbError(put.error()));
  }
  (void)events_.Record(user_id, eventService::kPasskeyAdded, client);
  Notice(user_id, eventService::kPasskeyAdded, client);
  return Passkey{*public_id, *clean_name, now, std::nullopt};
}

// Asks for no customer and names none, so the answer gives nothing away about accounts. The
// challenge has no owner, which is why ClaimAssertion consumes it with an empty user id even when
// the customer is known.
errors::Result<std::string> MfaService::LoginOptions() const {
  auto challenge = NewChallenge(kPurposeLogin, std::nullopt);
  if (!challenge) return Fail(challenge.error());
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("publicKey").BeginObject();
  w.Key("challenge").String(crypto::Base64UrlEncode(*challenge));
  w.Key("rpId").String(rp_.id);
  w.Key("timeout").Int(std::chrono::milliseconds(kChallengeLifetime).count());
  // An empty list leaves the choice to the authenticator, which offers the passkeys it has stored
  // for this relying party.
  w.Key("allowCredentials").BeginArray().EndArray();
  w.Key("userVerification").String("preferred");
  w.EndObject().EndObject();
  return out;
}

// Verifies a signed passkey answer and returns the account it belongs to. With user_id the passkey
// must be that account's; without it the credential itself tells who signs in. The challenge is
// spent first, whatever the outcome of the later checks.
errors::Result<uint64_t> MfaService::ClaimAssertion(std::string_view credential_json,
                                                    std::optional<uint64_t> user_id,
                                                    bool require_uv, const Client& client) const {
  auto assertion = ParseAssertion(credential_json);
  if (!assertion) {
    logging::Println("mfa: passkey assertion refused: " + assertion.error().Text());
    return Fail(re::ErrPasskeyInvalid);
  }
  if (auto ok = ConsumeChallenge(assertion->challenge, kPurposeLogin, std::nullopt); !ok)
    return Fail(ok.error());
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  sql::DB& db = **handle;
  // The join also brings the account's handle, so a credential without a row in
  // orbo_webauthn_users is treated as unknown. UserHandle creates that row before a registration
  // starts.
  auto row = db.FirstSynced(
      "SELECT c.id, c.customer_id, c.credential_id, c.alg, c.public_key, c.sign_count, "
      "u.user_handle FROM orbo_webauthn_credentials c JOIN orbo_webauthn_users u ON "
      "u.customer_id = c.customer_id WHERE c.credential_hash = ?",
      {crypto::Sha256Hex(assertion->credential_id)});
  if (!row) {
    if (errors::Is(row.error(), sql::ErrRecordNotFound)) return Fail(re::ErrPasskeyInvalid);
    return Fail(DbError(row.error()));
  }
  const uint64_t owner = row->Uint("customer_id");
  // Another account's credential answers nothing for this one.
  if (user_id && owner != *user_id) return Fail(re::ErrPasskeyInvalid);
  // A passkey sign-in names its user: the handle must be there.
  if (require_uv && !assertion->user_handle) return Fail(re::ErrPasskeyInvalid);
  StoredCredential stored;
  stored.id = crypto::Base64UrlDecode(row->Text("credential_id")).value_or("");
  stored.user_handle = HexToBytes(row->Text("user_handle"));
  stored.alg = static_cast<int>(row->Int("alg"));
  stored.public_key = crypto::Base64UrlDecode(row->Text("public_key")).value_or("");
  stored.sign_count = static_cast<std::uint32_t>(row->Uint("sign_count"));
  auto verified = VerifyAssertion(rp_, assertion->challenge, *assertion, stored, require_uv);
  if (!verified) {
    // Singled out because the signature counter should only grow, so a lower one may mean a copied
    // key. The owner is told by event and mail, while the client gets the same error as for any
    // bad assertion.
    if (errors::Is(verified.error(), ErrSignCountWentBack())) {
      (void)events_.Record(owner, eventService::kPasskeyCounterRegression, client);
      Notice(owner, eventService::kPasskeyCounterRegression, client);
      logging::Println("mfa: customer " + std::to_string(owner) +
                       ": a passkey's signature counter went back (a cloned authenticator?); "
                       "sign-in refused");
    } else {
      logging::Println("mfa: passkey assertion refused: " + verified.error().Text());
    }
    return Fail(re::ErrPasskeyInvalid);
  }
  // The counter advances only from the value checked: of two assertions racing, one wins.
  auto advanced = db.Exec(
      "UPDATE orbo_webauthn_credentials SET sign_count = ?, last_used_at = ? WHERE id = ? AND "
      "sign_count = ?",
      {verified->sign_count, Clock::now(), row->Uint("id"), stored.sign_count});
  if (!advanced) return Fail(DbError(advanced.error()));
  // Stored 7 and reported 8: the first update changes 7 to 8, a second one still expecting 7
  // changes no row and is refused. Authenticators without a counter report 0 each time; then an
  // unchanged row is no sign of a race, and the consumed challenge already keeps the answer from
  // being used twice.
  if (advanced->affected_rows != 1 && verified->sign_count != 0) return Fail(re::ErrPasskeyInvalid);
  return owner;
}

// A passkey here stands for the whole sign-in, without a password or a further step, so user
// verification and a user handle are required, which Verify does not ask for.
errors::Result<TokenPair> MfaService::PasskeyLogin(std::string_view credential_json,
                                                   const Client& client) const {
  auto owner = ClaimAssertion(credential_json, std::nullopt, true, client);
  if (!owner) return Fail(owner.error());
  return auth_.IssueSignIn(*owner, client);
}

errors::Result<std::vector<Passkey>> MfaService::ListPasskeys(uint64_t user_id) const {
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  // The id settles the order of passkeys created at the same moment, so the list does not shuffle
  // between calls.
  auto rows = (*handle)->Query("SELECT " + std::string(kPasskeyColumns) +
                                   " FROM orbo_webauthn_credentials WHERE customer_id = ? ORDER "
                                   "BY created_at DESC, id DESC",
                               {user_id});
  if (!rows) return Fail(DbError(rows.error()));
  std::vector<Passkey> out;
  for (const auto& row : *rows) out.push_back(PasskeyFromRow(row));
  return out;
}

errors::Result<Passkey> MfaService::RenamePasskey(uint64_t user_id, std::string_view id,
                                                  std::string_view name,
                                                  const Client& client) const {
  if (!IsPublicId(id)) return Fail(re::ErrPasskeyNotFound);
  const auto clean_name = PasskeyName(name);
  if (!clean_name) return Fail(re::ErrPasskeyNameInvalid);
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  auto changed = (*handle)->Exec(
      "UPDATE orbo_webauthn_credentials SET name = ? WHERE public_id = ? AND customer_id = ?",
      {*clean_name, std::string(id), user_id});
  if (!changed) return Fail(DbError(changed.error()));
  // Read back whatever the update reported: zero rows changed can mean no such passkey or a name
  // equal to the old one, and only this read tells them apart.
  auto row = (*handle)->FirstSynced("SELECT " + std::string(kPasskeyColumns) +
                                        " FROM orbo_webauthn_credentials WHERE public_id = ? AND "
                                        "customer_id = ?",
                                    {std::string(id), user_id});
  if (!row) {
    if (errors::Is(row.error(), sql::ErrRecordNotFound)) return Fail(re::ErrPasskeyNotFound);
    return Fail(DbError(row.error()));
  }
  // Giving a passkey the name it already has succeeds without an event or a mail, as nothing
  // changed.
  if (changed->affected_rows == 1) {
    (void)events_.Record(user_id, eventService::kPasskeyRenamed, client);
    Notice(user_id, eventService::kPasskeyRenamed, client);
  }
  return PasskeyFromRow(*row);
}

errors::Status MfaService::DeletePasskey(uint64_t user_id, std::string_view id,
                                         const Client& client) const {
  if (!IsPublicId(id)) return Fail(re::ErrPasskeyNotFound);
  auto handle = Database();
  if (!handle) return Fail(handle.error());
  // The customer id in the condition is the ownership check: another account's passkey matches no
  // row and is answered as not found, just like one that does not exist.
  auto gone = (*handle)->Exec(
      "DELETE FROM orbo_webauthn_credentials WHERE public_id = ? AND customer_id = ?",
      {std::string(id), user_id});
  if (!gone) return Fail(DbError(gone.error()));
  if (gone->affected_rows != 1) return Fail(re::ErrPasskeyNotFound);
  (void)events_.Record(user_id, eventService::kPasskeyRemoved, client);
  Notice(user_id, eventService::kPasskeyRemoved, client);
  return errors::Ok();
}

}  // namespace brevalo::service::mfaService
