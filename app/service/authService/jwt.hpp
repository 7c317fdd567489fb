#pragma once
// The HS256 JWT codec of the access tokens: what AuthService signs and checks, apart from the
// service's flows.
#include <string>
#include <string_view>

#include "app/service/authService/auth.hpp"

namespace brevalo::service::authService {

// header.payload.signature: {"alg":"HS256","typ":"JWT"}, ClaimsJSON(claims), the HMAC-SHA256
// of the two under secret, each base64url without padding.
errors::Result<std::string> SignJWT(const JWTClaims& claims, std::string_view secret);

// The claims of a token signed with secret (HS256, HS384 or HS512 only: "none" and public-key
// algorithms are refused), checked against `now` (seconds since the Unix epoch, no leeway):
// ErrTokenExpired once exp is reached, ErrInvalidToken for anything else that is wrong.
errors::Result<JWTClaims> VerifyJWT(std::string_view token, std::string_view secret, double now);

}  // namespace brevalo::service::authService
