// The e-mail/password account flows: sign-in, registration and its completion, password reset.
// Mail goes out after the database work; its result never changes a flow's outcome.
#include <chrono>

#include "app/service/authService/auth.hpp"
#include "app/service/emailService/outbox.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/sql/sql.hpp"

namespace brevalo::service::authService {

namespace re = utils::responseErrors;
using errors::Fail;
using Clock = std::chrono::system_clock;
using std::chrono::hours;

namespace {

constexpr auto kVerificationLifetime = hours(24);
constexpr auto kResetLifetime = hours(1);
constexpr auto kResetSpacing = hours(1);

// A mail queued with the change that causes it: mail switched off is no failure of the change.
errors::Status MailQueued(errors::Status queued) {
  if (!queued && errors::Is(queued.error(), emailService::ErrEmailDisabled)) return errors::Ok();
  return queued;
}

}  // namespace

errors::Result<std::string> AuthService::GenerateVerificationToken() const {
  return crypto::RandomHex(32);
}

errors::Result<TokenPair> AuthService::Login(const model::LoginRequest& req,
                                             const Client& client) const {
  auto c = FindCustomer(model::CustomerBy::kEmail, req.Email, re::ErrInvalidCredentials);
  if (!c) {
    // An unknown address costs what a wrong password costs.
    if (c.error() == re::ErrInvalidCredentials) {
      if (auto spent = SpendPasswordComparison(req.Password); !spent) return Fail(spent.error());
    }
    return Fail(c.error());
  }
  if (!c->IsActive) return Fail(re::ErrUserInactive);
  if (!c->EmailVerified) return Fail(re::ErrEmailNotVerified);
  if (!IsPasswordHash(c->Password)) {
    // An account without a password (a Google one) as well.
    if (auto spent = SpendPasswordComparison(req.Password); !spent) return Fail(spent.error());
    (void)events_.Record(c->ID, eventService::kSignInFailed, client);
    return Fail(re::ErrInvalidCredentials);
  }
  auto same = CompareHashAndPassword(c->Password, req.Password);
  if (!same) return Fail(same.error());
  if (!*same) {
    (void)events_.Record(c->ID, eventService::kSignInFailed, client);
    return Fail(re::ErrInvalidCredentials);
  }
  // An account with a second factor gets the step, and no token, until it is answered.
  if (second_factor_) {
    auto step = second_factor_(*c);
    if (!step) return Fail(step.error());
    if (*step) return TokenPair{{}, {}, std::move(**step)};
  }
  // The comparison takes long enough for a reset, a deactivation or a role change to land
  // meanwhile: the pair is issued for the row as it stands afterwards, and only while it still
  // holds the hash that was compared.
  const std::string compared = c->Password;
  auto pair = StartSession(
      c->ID,
      [&compared](const model::Customer& now) -> errors::Status {
        if (!now.IsActive) return Fail(re::ErrUserInactive);
        if (!now.EmailVerified) return Fail(re::ErrEmailNotVerified);
        if (now.Password != compared) return Fail(re::ErrInvalidCredentials);
        return errors::Ok();
      },
      re::ErrInvalidCredentials, true, client);
  if (pair) (void)events_.Record(c->ID, eventService::kSignIn, client);
  return pair;
}

void AuthService::RecordThrottledSignIn(std::string_view email, const Client& client) const {
  auto c = FindCustomer(model::CustomerBy::kEmail, email, sql::ErrRecordNotFound);
  if (c) (void)events_.Record(c->ID, eventService::kSignInThrottled, client);
}

errors::Status AuthService::Register(const model::RegisterRequest& req,
                                     const Client& client) const {
  auto handle = Database();
  if (handle) {
    // Any lookup failure counts as "no such account"; the unique index has the last word.
    if (model::FindCustomer(**handle, model::CustomerBy::kEmail, req.Email))
      return Fail(re::ErrEmailExists);
  }
  if (req.Password != req.ConfirmPassword) return Fail(re::ErrPasswordsDoNotMatch);
  if (!ValidatePassword(req.Password)) return Fail(re::ErrInvalidPassword);
  auto hash = HashPassword(req.Password);
  if (!hash) {
    if (fiber::DidNotRun(hash.error())) return Fail(hash.error());
    return Fail(errors::Wrap("failed to hash password", hash.error()));
  }
  auto token = GenerateVerificationToken();
  if (!token) return Fail(errors::Wrap("failed to generate verification token", token.error()));
  if (!handle) return Fail(errors::Wrap("failed to create user", handle.error()));

  model::Customer c;
  c.Email = req.Email;
  c.FirstName = req.FirstName;
  c.LastName = req.LastName;
  c.Lang = req.Lang;
  c.Password = std::move(*hash);
  c.Role = model::kRoleUser;
  c.Provider = model::kProviderLocal;
  c.EmailVerificationToken = *token;
  c.EmailVerificationExpires = Clock::now() + kVerificationLifetime;
  // An address that only collates equal to an existing account's is refused by the unique
  // index here, like a registration that raced this one.
  // The account and its verification mail commit together: the mail goes out after the
  // answer (the sender delivers it), and never exists without the account or the other way
  // round. The mail service reads an empty language as English.
  auto tx = (*handle)->Begin();
  if (!tx) return Fail(errors::Wrap("failed to create user", tx.error()));
  if (auto created = model::CreateCustomer(*tx, c); !created)
    return Fail(errors::Wrap("failed to create user", created.error()));
  if (auto queued = MailQueued(
          email_.SendVerificationEmail(*tx, req.Email, *token, config_->App.BaseURL, req.Lang));
      !queued)
    return Fail(errors::Wrap("failed to create user", queued.error()));
  if (auto ev = events_.Record(*tx, c.ID, eventService::kAccountCreated, client); !ev)
    return Fail(errors::Wrap("failed to create user", ev.error()));
  if (auto done = tx->Commit(); !done)
    return Fail(errors::Wrap("failed to create user", done.error()));
  emailService::WakeMailSender();
  return errors::Ok();
}

errors::Result<TokenPair> AuthService::CompleteRegistration(
    const model::CompleteRegistrationRequest& req, const Client& client) const {
  // Only the form the server issues reaches the database: every verified account holds an
  // empty token, and blanks or other case must never find them.
  if (!IsIssuedToken(req.Token)) return Fail(re::ErrInvalidVerificationToken);
  auto c = FindCustomer(model::CustomerBy::kEmailVerificationToken, req.Token,
                        re::ErrInvalidVerificationToken);
  if (!c) return Fail(c.error());
  if (c->EmailVerificationToken != req.Token) return Fail(re::ErrInvalidVerificationToken);
  if (c->EmailVerificationExpires && *c->EmailVerificationExpires < Clock::now())
    return Fail(re::ErrVerificationTokenExpired);
  // The update is the claim on the token: of two completions only one still finds it. The
  // administrator's notice commits with it.
  auto tx = (*Database())->Begin();
  if (!tx) return Fail(errors::Wrap("failed to update user", tx.error()));
  auto changed = model::UpdateCustomer(*tx, c->ID,
                                       {{"is_active", true},
                                        {"email_verified", true},
                                        {"email_verification_token", ""},
                                        {"email_verification_expires", nullptr}},
                                       "email_verification_token = BINARY ?", {req.Token});
  if (!changed) return Fail(errors::Wrap("failed to update user", changed.error()));
  if (*changed != 1) return Fail(re::ErrInvalidVerificationToken);
  if (auto queued = MailQueued(
          email_.SendNewUserAdminNotification(*tx, c->Email, c->FullName(), config_->App.BaseURL));
      !queued)
    return Fail(errors::Wrap("failed to update user", queued.error()));
  if (auto ev = events_.Record(*tx, c->ID, eventService::kEmailVerified, client); !ev)
    return Fail(errors::Wrap("failed to update user", ev.error()));
  if (auto done = tx->Commit(); !done)
    return Fail(errors::Wrap("failed to update user", done.error()));
  emailService::WakeMailSender();
  c->IsActive = true;
  c->EmailVerified = true;
  c->EmailVerificationToken.clear();
  c->EmailVerificationExpires.reset();
  auto session = sessions_.Start(c->ID, client);
  if (!session) return Fail(errors::Wrap("failed to create refresh token", session.error()));
  auto pair = IssueTokenPair(*c, *session);
  if (pair) (void)events_.Record(c->ID, eventService::kSignIn, client);
  return pair;
}

errors::Status AuthService::RequestPasswordReset(std::string_view address) const {
  // No such account is answered like a sent mail.
  auto c = FindCustomer(model::CustomerBy::kEmail, address, sql::ErrRecordNotFound);
  if (!c) {
    if (c.error() == sql::ErrRecordNotFound) return errors::Ok();
    return Fail(c.error());
  }
  const auto now = Clock::now();
  const bool spaced =
      !c->LastPasswordResetRequest || now - *c->LastPasswordResetRequest >= kResetSpacing;
  if (!c->IsActive || !c->EmailVerified || c->Provider != model::kProviderLocal || !spaced)
    return errors::Ok();
  auto token = GenerateVerificationToken();
  if (!token) return Fail(errors::Wrap("failed to generate reset token", token.error()));
  // Written only while the last request is still the one read: of two requests at once only
  // one issues a token and a mail, as the spacing means.
  const sql::Value last_request =
      c->LastPasswordResetRequest ? sql::Value(*c->LastPasswordResetRequest) : sql::Value();
  // The token and its mail commit together; the request is answered without waiting for the
  // relay, so an existing address costs what an unknown one costs, give or take a write.
  auto tx = (*Database())->Begin();
  if (!tx) return Fail(errors::Wrap("failed to save reset token", tx.error()));
  auto changed = model::UpdateCustomer(*tx, c->ID,
                                       {{"password_reset_token", *token},
                                        {"password_reset_expires", now + kResetLifetime},
                                        {"last_password_reset_request", now}},
                                       "last_password_reset_request <=> ?", {last_request});
  if (!changed) return Fail(errors::Wrap("failed to save reset token", changed.error()));
  if (*changed != 1) return errors::Ok();
  if (auto queued = MailQueued(
          email_.SendPasswordResetEmail(*tx, c->Email, *token, config_->App.BaseURL, c->Lang));
      !queued)
    return Fail(errors::Wrap("failed to save reset token", queued.error()));
  if (auto done = tx->Commit(); !done)
    return Fail(errors::Wrap("failed to save reset token", done.error()));
  emailService::WakeMailSender();
  return errors::Ok();
}

errors::Status AuthService::ResetPassword(std::string_view token, std::string_view password,
                                          const Client& client) const {
  if (!IsIssuedToken(token)) return Fail(re::ErrInvalidResetToken);
  auto c = FindCustomer(model::CustomerBy::kPasswordResetToken, token, re::ErrInvalidResetToken);
  if (!c) return Fail(c.error());
  if (c->PasswordResetToken != token) return Fail(re::ErrInvalidResetToken);
  if (!c->PasswordResetExpires || *c->PasswordResetExpires < Clock::now())
    return Fail(re::ErrResetTokenExpired);
  if (!ValidatePassword(password)) return Fail(re::ErrInvalidPassword);
  auto hash = HashPassword(password);
  if (!hash) {
    if (fiber::DidNotRun(hash.error())) return Fail(hash.error());
    return Fail(errors::Wrap("failed to hash password", hash.error()));
  }
  // The update is the claim on the token: a token used once (or replaced) no longer matches.
  auto changed = model::UpdateCustomer(
      **Database(), c->ID,
      {{"password", *hash}, {"password_reset_token", ""}, {"password_reset_expires", nullptr}},
      "password_reset_token = BINARY ?", {std::string(token)});
  if (!changed) return Fail(errors::Wrap("failed to update password", changed.error()));
  if (*changed != 1) return Fail(re::ErrInvalidResetToken);
  // After the password: a sign-in that compared the old one either sees the new hash or
  // stored its refresh token before this delete.
  RevokeAllRefreshTokens(c->ID);
  (void)events_.Record(c->ID, eventService::kPasswordReset, client);
  return errors::Ok();
}

}  // namespace brevalo::service::authService
