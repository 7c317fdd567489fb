// Google sign-in handlers; they answer 500 until Google sign-in is wired in.
#include "app/delivery/web/api/public/auth.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"

namespace public_ {

namespace {
const errors::Error& ErrGoogleUnavailable() {
  static const errors::Error err = errors::Error::New("google sign-in is not available");
  return err;
}
}  // namespace

errors::Status AuthHandler::GoogleLogin(web::Ctx& ctx) const {
  return responseErrors::SendError(ctx, ErrGoogleUnavailable());
}

errors::Status AuthHandler::GoogleCallback(web::Ctx& ctx) const {
  return responseErrors::SendError(ctx, ErrGoogleUnavailable());
}

}  // namespace public_
