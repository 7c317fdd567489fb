#include "app/delivery/middleware/auth.hpp"

#include <cstdint>

#include "app/service/authService/auth.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "app/view/auth.hpp"

namespace brevalo::delivery::middleware {

namespace {

// The header form is exactly "Bearer", one blank, the token (which may be empty). The HTTP
// layer drops trailing white space from field values, so "Bearer " with no token arrives as
// the bare scheme: that is the empty token, not a malformed header.
std::optional<std::string_view> BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "Bearer ";
  if (header == kScheme.substr(0, kScheme.size() - 1)) return std::string_view();
  if (!header.starts_with(kScheme)) return std::nullopt;
  std::string_view token = header.substr(kScheme.size());
  if (token.find(' ') != std::string_view::npos) return std::nullopt;
  return token;
}

}  // namespace

::web::Handler AuthMiddleware(service::authService::AuthService service) {
  return [svc = std::move(service)](::web::Ctx& ctx) -> errors::Status {
    using utils::responseErrors::SendErrorText;
    std::string token;
    const std::string_view header = ctx.Header("Authorization");
    if (!header.empty()) {
      // A header that is present is never combined with the cookie.
      auto bearer = BearerToken(header);
      if (!bearer) return SendErrorText(ctx, 401, "invalid authorization header format");
      token = *bearer;
    } else {
      token = ctx.CookieValue("access_token").value_or("");
      if (token.empty()) return SendErrorText(ctx, 401, "authorization token required");
    }
    auto claims = svc.ValidateToken(token);
    if (!claims) return SendErrorText(ctx, 401, "invalid or expired token");
    // Everything else comes from the row, so role or name changes apply at once.
    auto customer = svc.GetUserByID(claims->UserID);
    if (!customer) return SendErrorText(ctx, 401, "user not found");
    if (!customer->IsActive) return SendErrorText(ctx, 403, "user account is inactive");
    ctx.SetLocal("user", customer->ToSession());
    ctx.SetLocal("userID", customer->ID);
    return ctx.Next();
  };
}

}  // namespace brevalo::delivery::middleware
