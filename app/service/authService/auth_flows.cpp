// The e-mail/password account flows: sign-in, registration and its completion, password reset.
// Mail goes out after the database work; its result never changes a flow's outcome.
#include <chrono>

#include "app/service/authService/auth.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/sql/sql.hpp"

namespace authService {

namespace re = responseErrors;
using errors::Fail;
using Clock = std::chrono::system_clock;
using std::chrono::hours;

namespace {

constexpr auto kVerificationLifetime = hours(24);
constexpr auto kResetLifetime = hours(1);
constexpr auto kResetSpacing = hours(1);

std::string_view CodeOrEnglish(std::string_view lang) { return lang.empty() ? "en" : lang; }

const std::string& BaseURL() { return config::Get().App.BaseURL; }

}  // namespace

errors::Result<std::string> AuthService::generateVerificationToken() const {
  return crypto::RandomHex(32);
}

errors::Result<TokenPair> AuthService::Login(const model::LoginRequest& req) const {
  auto c = findCustomer(model::CustomerBy::Email, req.Email, re::ErrInvalidCredentials);
  if (!c) return Fail(c.error());
  if (!c->IsActive) return Fail(re::ErrUserInactive);
  if (!c->EmailVerified) return Fail(re::ErrEmailNotVerified);
  if (!CompareHashAndPassword(c->Password, req.Password)) return Fail(re::ErrInvalidCredentials);
  c->LastLoginAt = Clock::now();
  (void)model::SaveCustomer(**database(), *c);
  return IssueTokenPair(*c);
}

errors::Status AuthService::Register(const model::RegisterRequest& req) const {
  auto handle = database();
  if (handle) {
    // Any lookup failure counts as "no such account"; the unique index has the last word.
    if (model::FindCustomer(**handle, model::CustomerBy::Email, req.Email))
      return Fail(re::ErrEmailExists);
  }
  if (req.Password != req.ConfirmPassword) return Fail(re::ErrPasswordsDoNotMatch);
  if (!validatePassword(req.Password)) return Fail(re::ErrInvalidPassword);
  auto hash = HashPassword(req.Password);
  if (!hash) return Fail(errors::Wrap("failed to hash password", hash.error()));
  auto token = generateVerificationToken();
  if (!token) return Fail(errors::Wrap("failed to generate verification token", token.error()));
  if (!handle) return Fail(errors::Wrap("failed to create user", handle.error()));

  model::Customer c;
  c.Email = req.Email;
  c.FirstName = req.FirstName;
  c.LastName = req.LastName;
  c.Lang = req.Lang;
  c.Password = std::move(*hash);
  c.Role = model::RoleUser;
  c.Provider = model::ProviderLocal;
  c.EmailVerificationToken = *token;
  c.EmailVerificationExpires = Clock::now() + kVerificationLifetime;
  if (auto created = model::CreateCustomer(**handle, c); !created)
    return Fail(errors::Wrap("failed to create user", created.error()));

  (void)email.SendVerificationEmail(req.Email, *token, BaseURL(), CodeOrEnglish(req.Lang));
  return errors::Ok();
}

errors::Result<TokenPair> AuthService::CompleteRegistration(
    const model::CompleteRegistrationRequest& req) const {
  // Every verified account holds an empty token; an empty one must never find them.
  if (req.Token.empty()) return Fail(re::ErrInvalidVerificationToken);
  auto c = findCustomer(model::CustomerBy::EmailVerificationToken, req.Token,
                        re::ErrInvalidVerificationToken);
  if (!c) return Fail(c.error());
  if (c->EmailVerificationExpires && *c->EmailVerificationExpires < Clock::now())
    return Fail(re::ErrVerificationTokenExpired);
  c->IsActive = true;
  c->EmailVerified = true;
  c->EmailVerificationToken.clear();
  c->EmailVerificationExpires.reset();
  if (auto saved = model::SaveCustomer(**database(), *c); !saved)
    return Fail(errors::Wrap("failed to update user", saved.error()));

  (void)email.SendNewUserAdminNotification(c->Email, c->FullName(), BaseURL());
  return IssueTokenPair(*c);
}

errors::Status AuthService::RequestPasswordReset(std::string_view address) const {
  // No such account is answered like a sent mail.
  auto c = findCustomer(model::CustomerBy::Email, address, sql::ErrRecordNotFound);
  if (!c) {
    if (c.error() == sql::ErrRecordNotFound) return errors::Ok();
    return Fail(c.error());
  }
  const auto now = Clock::now();
  const bool spaced =
      !c->LastPasswordResetRequest || now - *c->LastPasswordResetRequest >= kResetSpacing;
  if (!c->IsActive || !c->EmailVerified || c->Provider != model::ProviderLocal || !spaced)
    return errors::Ok();
  auto token = generateVerificationToken();
  if (!token) return Fail(errors::Wrap("failed to generate reset token", token.error()));
  c->PasswordResetToken = *token;
  c->PasswordResetExpires = now + kResetLifetime;
  c->LastPasswordResetRequest = now;
  if (auto saved = model::SaveCustomer(**database(), *c); !saved)
    return Fail(errors::Wrap("failed to save reset token", saved.error()));

  (void)email.SendPasswordResetEmail(c->Email, *token, BaseURL(), CodeOrEnglish(c->Lang));
  return errors::Ok();
}

errors::Status AuthService::ResetPassword(std::string_view token, std::string_view password) const {
  if (token.empty()) return Fail(re::ErrInvalidResetToken);
  auto c = findCustomer(model::CustomerBy::PasswordResetToken, token, re::ErrInvalidResetToken);
  if (!c) return Fail(c.error());
  if (!c->PasswordResetExpires || *c->PasswordResetExpires < Clock::now())
    return Fail(re::ErrResetTokenExpired);
  if (!validatePassword(password)) return Fail(re::ErrInvalidPassword);
  auto hash = HashPassword(password);
  if (!hash) return Fail(errors::Wrap("failed to hash password", hash.error()));
  c->Password = std::move(*hash);
  c->PasswordResetToken.clear();
  c->PasswordResetExpires.reset();
  if (auto saved = model::SaveCustomer(**database(), *c); !saved)
    return Fail(errors::Wrap("failed to update password", saved.error()));
  RevokeAllRefreshTokens(c->ID);
  return errors::Ok();
}

}  // namespace authService
