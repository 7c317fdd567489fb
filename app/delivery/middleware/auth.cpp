#include "app/delivery/middleware/auth.hpp"

#include <cstdint>

#include "app/service/authService/auth.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "app/view/auth.hpp"

namespace brevalo::delivery::middleware {

std::optional<std::string_view> BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!header.starts_with(kScheme)) return std::nullopt;
  std::string_view token = header.substr(kScheme.size());
  if (token.find(' ') != std::string_view::npos) return std::nullopt;
  return token;
}

::web::Handler AuthMiddleware(service::authService::AuthService service) {
  return [svc = std::move(service)](::web::Ctx& ctx) -> errors::Status {
    namespace re = utils::responseErrors;
    std::string token;
    // As sent: the parser drops trailing blanks, which would make "Bearer " and "Bearer" one.
    const std::string_view header = ctx.RawHeader("Authorization");
    if (!header.empty()) {
      // A header that is present is never combined with the cookie.
      auto bearer = BearerToken(header);
      if (!bearer) return re::SendError(ctx, re::ErrAuthHeaderFormat);
      token = *bearer;
    } else {
      token = ctx.CookieValue("access_token").value_or("");
      if (token.empty()) return re::SendError(ctx, re::ErrAuthTokenRequired);
    }
    auto claims = svc.ValidateToken(token);
    if (!claims) return re::SendError(ctx, re::ErrAuthTokenInvalid);
    // Everything else comes from the row, so role or name changes apply at once.
    auto customer = svc.GetUserByID(claims->UserID);
    if (!customer) return re::SendError(ctx, re::ErrAuthUserNotFound);
    if (!customer->IsActive) return re::SendError(ctx, re::ErrAuthUserInactive);
    ctx.SetLocal("user", customer->ToSession());
    ctx.SetLocal("userID", customer->ID);
    // When the token was issued: a change without a password to confirm it (a Google
    // account's) needs a recent sign-in.
    if (claims->IssuedAt) ctx.SetLocal("tokenIssuedAt", *claims->IssuedAt);
    return ctx.Next();
  };
}

}  // namespace brevalo::delivery::middleware
