#include "app/delivery/middleware/auth.hpp"

#include <cstdint>

#include "app/service/authService/auth.hpp"
#include "app/utils/responseErrors/responseErrors.hpp"
#include "app/view/auth.hpp"

namespace brevalo::delivery::middleware {

namespace {

// The guard's answers: fixed English texts, each with a key of its own for X-Error-Code.
struct Refusal {
  int status;
  std::string_view text;
  std::string_view key;
};
constexpr Refusal kBadHeader{401, "invalid authorization header format",
                             "error.err_invalid_authorization_header"};
constexpr Refusal kNoToken{401, "authorization token required",
                           "error.err_authorization_token_required"};
constexpr Refusal kBadToken{401, "invalid or expired token", "error.err_invalid_or_expired_token"};
constexpr Refusal kNoUser{401, "user not found", "error.err_user_not_found"};
constexpr Refusal kInactive{403, "user account is inactive", "error.err_user_inactive"};

errors::Status Refuse(::web::Ctx& ctx, const Refusal& r) {
  return utils::responseErrors::SendErrorText(ctx, r.status, r.text, r.key);
}

}  // namespace

std::optional<std::string_view> BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!header.starts_with(kScheme)) return std::nullopt;
  std::string_view token = header.substr(kScheme.size());
  if (token.find(' ') != std::string_view::npos) return std::nullopt;
  return token;
}

::web::Handler AuthMiddleware(service::authService::AuthService service) {
  return [svc = std::move(service)](::web::Ctx& ctx) -> errors::Status {
    std::string token;
    // As sent: the parser drops trailing blanks, which would make "Bearer " and "Bearer" one.
    const std::string_view header = ctx.RawHeader("Authorization");
    if (!header.empty()) {
      // A header that is present is never combined with the cookie.
      auto bearer = BearerToken(header);
      if (!bearer) return Refuse(ctx, kBadHeader);
      token = *bearer;
    } else {
      token = ctx.CookieValue("access_token").value_or("");
      if (token.empty()) return Refuse(ctx, kNoToken);
    }
    auto claims = svc.ValidateToken(token);
    if (!claims) return Refuse(ctx, kBadToken);
    // Everything else comes from the row, so role or name changes apply at once.
    auto customer = svc.GetUserByID(claims->UserID);
    if (!customer) return Refuse(ctx, kNoUser);
    if (!customer->IsActive) return Refuse(ctx, kInactive);
    ctx.SetLocal("user", customer->ToSession());
    ctx.SetLocal("userID", customer->ID);
    return ctx.Next();
  };
}

}  // namespace brevalo::delivery::middleware
