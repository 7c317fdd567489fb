#pragma once
// The account self-service endpoints under /api/v1/public/auth. Public (before the guard):
// POST /resend-verification, POST /confirm-email. Behind the guard: POST /change-password,
// PATCH /me, POST /change-email, DELETE /me, GET /me/export.
#include "app/config/config.hpp"
#include "app/delivery/web/deps.hpp"
#include "app/service/accountService/accountService.hpp"
#include "lib/web/web.hpp"

namespace brevalo::delivery::web::api::public_ {

class AuthHandler;

class AccountHandler {
 public:
  // tokens: the handler whose cookies and token answers a password change sends.
  AccountHandler(service::accountService::AccountService accounts, const config::Config& config,
                 std::shared_ptr<const AuthHandler> tokens);

  errors::Status ResendVerification(::web::Ctx& ctx) const;
  errors::Status ConfirmEmail(::web::Ctx& ctx) const;
  errors::Status ChangePassword(::web::Ctx& ctx) const;
  errors::Status UpdateMe(::web::Ctx& ctx) const;
  errors::Status ChangeEmail(::web::Ctx& ctx) const;
  errors::Status DeleteMe(::web::Ctx& ctx) const;
  errors::Status Export(::web::Ctx& ctx) const;

 private:
  service::accountService::Client ClientOf(const ::web::Ctx& ctx) const;

  service::accountService::AccountService accounts_;
  [[maybe_unused]] const config::Config* config_;  // held for handlers to come
  std::shared_ptr<const AuthHandler> tokens_;
};

// The handler over start-up's database, auth service, throttle, configuration and languages.
std::shared_ptr<const AccountHandler> NewAccountHandler(const delivery::web::Deps& deps,
                                                        std::shared_ptr<const AuthHandler> tokens);
// The two public routes, on the auth group before its guard.
void AccountPublicRoutes(::web::Group& auth, const std::shared_ptr<const AccountHandler>& h);
// The guarded routes, on the group behind the guard.
void AccountGuardedRoutes(::web::Group& guarded, const std::shared_ptr<const AccountHandler>& h);

}  // namespace brevalo::delivery::web::api::public_
