// The HS256 JWT codec: the claims' JSON, signing, and the checks a presented token must pass.
#include "app/service/authService/jwt.hpp"

#include <boost/json.hpp>
#include <cmath>

#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/writer.hpp"

namespace brevalo::service::authService {

namespace re = utils::responseErrors;
using errors::Fail;

namespace {

// SignJWT encodes these bytes as they stand, so its tokens all begin with the same first segment.
// The alg named here must stay in step with the hash SignJWT passes to Hmac, because VerifyJWT
// chooses its hash from this field.
constexpr std::string_view kHeaderJSON = R"({"alg":"HS256","typ":"JWT"})";

// The match is exact and case-sensitive: "hs256" gives nullopt, which VerifyJWT answers with
// ErrInvalidToken.
std::optional<crypto::Algo> HmacAlgo(std::string_view alg) {
  if (alg == "HS256") return crypto::Algo::kSha256;
  if (alg == "HS384") return crypto::Algo::kSha384;
  if (alg == "HS512") return crypto::Algo::kSha512;
  return std::nullopt;
}

// The object lives in `storage`, which must outlive it.
errors::Result<boost::json::object> DecodeSegment(std::string_view segment,
                                                  const boost::json::storage_ptr& storage) {
  auto bytes = crypto::Base64UrlDecode(segment);
  if (!bytes) return Fail(errors::Error::New("token segment is not base64url"));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*bytes, ec, storage);
  // Malformed JSON is reported through ec; well-formed JSON of another kind, such as [1] or 42, is
  // stopped by the second test, since as_object below needs an object.
  if (ec || !v.is_object()) return Fail(errors::Error::New("token segment is not a JSON object"));
  // The move keeps the value's memory resource, so the returned object still points into the
  // caller's storage rather than into a copy.
  return std::move(v.as_object());
}

// Text claims: a string, or null / absent for the empty text.
bool ReadText(const boost::json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  // A missing or null claim succeeds and leaves out untouched, so the field keeps the value the
  // caller initialised it with.
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().as_string());
  return true;
}

// Unlike ReadText, this keeps absence apart from emptiness: a missing or null claim leaves the
// optional unset, while "" sets it to an empty string.
bool ReadOptText(const boost::json::object& o, std::string_view key,
                 std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().as_string());
  return true;
}

// NumericDate: any JSON number of seconds.
bool ReadDate(const boost::json::object& o, std::string_view key, std::optional<double>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  const auto& v = it->value();
  // The parser stores a number by how it was written: 1700000000 arrives as int64, 1700000000.5 as
  // double, and uint64 appears only above the int64 range. A non-finite double is refused, since
  // an infinite exp would never be reached.
  if (v.is_int64())
    out = static_cast<double>(v.as_int64());
  else if (v.is_uint64())
    out = static_cast<double>(v.as_uint64());
  else if (v.is_double() && std::isfinite(v.as_double()))
    out = v.as_double();
  else
    return false;
  return true;
}

// Problems are gathered in ok and reported as one error. After the first one the remaining reads
// are skipped, and the half-filled claims are dropped.
errors::Result<JWTClaims> ParseClaims(const boost::json::object& o) {
  JWTClaims c;
  bool ok = true;
  if (auto it = o.find("user_id"); it != o.end() && !it->value().is_null()) {
    const auto& v = it->value();
    // An ordinary id such as 42 is parsed as int64, so the second branch is the usual one; the
    // first takes ids beyond the int64 range. -1, 42.0 and "42" are all refused.
    if (v.is_uint64())
      c.UserID = v.as_uint64();
    else if (v.is_int64() && v.as_int64() >= 0)
      c.UserID = static_cast<uint64_t>(v.as_int64());
    else
      ok = false;
  }
  ok = ok && ReadText(o, "email", c.Email) && ReadText(o, "username", c.Username) &&
       ReadText(o, "customer_role", c.Role) && ReadText(o, "first_name", c.FirstName) &&
       ReadText(o, "last_name", c.LastName) && ReadOptText(o, "iss", c.Issuer) &&
       ReadOptText(o, "sub", c.Subject) && ReadOptText(o, "jti", c.ID) &&
       ReadDate(o, "exp", c.ExpiresAt) && ReadDate(o, "nbf", c.NotBefore) &&
       ReadDate(o, "iat", c.IssuedAt);
  // The audience may be one string or an array of strings, so "a" and ["a"] give the same single
  // entry. One element of another type refuses the whole token.
  if (auto it = o.find("aud"); ok && it != o.end() && !it->value().is_null()) {
    const auto& v = it->value();
    if (v.is_string()) {
      c.Audience.emplace_back(v.as_string());
    } else if (v.is_array()) {
      for (const auto& a : v.as_array()) {
        if (!a.is_string()) {
          ok = false;
          break;
        }
        c.Audience.emplace_back(a.as_string());
      }
    } else {
      ok = false;
    }
  }
  if (!ok) return Fail(errors::Error::New("token claims are malformed"));
  return c;
}

// Whole seconds are written as an integer, 1700000000.0 as 1700000000, while 1700000000.5 keeps
// its fraction. The 9e15 bound lies just under 2^53, where a double still holds whole numbers
// exactly and the cast to int64_t cannot overflow.
void WriteDate(json::Writer& w, std::string_view key, const std::optional<double>& v) {
  if (!v) return;
  w.Key(key);
  if (*v == std::floor(*v) && std::fabs(*v) < 9e15)
    w.Int(static_cast<int64_t>(*v));
  else
    w.Double(*v);
}

}  // namespace

// Keys are written in a fixed order. Text claims appear even when empty, whereas unset optionals
// and an empty audience are left out; ParseClaims accepts both shapes, so the claims can be read
// back.
std::string ClaimsJSON(const JWTClaims& c) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("user_id").Uint(c.UserID);
  w.Key("email").String(c.Email);
  w.Key("username").String(c.Username);
  w.Key("customer_role").String(c.Role);
  w.Key("first_name").String(c.FirstName);
  w.Key("last_name").String(c.LastName);
  if (c.Issuer) w.Key("iss").String(*c.Issuer);
  if (c.Subject) w.Key("sub").String(*c.Subject);
  if (!c.Audience.empty()) {
    w.Key("aud").BeginArray();
    for (const auto& a : c.Audience) w.String(a);
    w.EndArray();
  }
  WriteDate(w, "exp", c.ExpiresAt);
  WriteDate(w, "nbf", c.NotBefore);
  WriteDate(w, "iat", c.IssuedAt);
  if (c.ID) w.Key("jti").String(*c.ID);
  w.EndObject();
  return out;
}

// The MAC covers the encoded text "header.payload", not the JSON behind it. That exact text must
// go out in the token, because VerifyJWT hashes the bytes it receives without encoding anything
// again.
errors::Result<std::string> SignJWT(const JWTClaims& claims, std::string_view secret) {
  std::string signing_input = crypto::Base64UrlEncode(kHeaderJSON);
  signing_input += '.';
  signing_input += crypto::Base64UrlEncode(ClaimsJSON(claims));
  const auto sig = crypto::Hmac(crypto::Algo::kSha256, secret, signing_input);
  if (!sig) return Fail(errors::Error::New("signing the token failed"));
  return signing_input + "." + crypto::Base64UrlEncode(*sig);
}

// The claims are parsed before the signature is checked, but they are returned, and their dates
// judged, only after the MAC matches. A forged token that is also expired therefore gives
// ErrInvalidToken, not ErrTokenExpired.
errors::Result<JWTClaims> VerifyJWT(std::string_view token, std::string_view secret, double now) {
  const auto dot1 = token.find('.');
  // With no first dot, npos is passed on instead of searching from npos + 1, which would wrap
  // round to 0. Exactly two dots are required: "a.b.c" gives positions 1 and 3, while "a.b" and
  // "a.b.c.d" are refused.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Fail(re::ErrInvalidToken);
  // Both segments are parsed into one arena on the stack: a token's claims are a dozen keys
  // and strings, each of which would otherwise be an allocation of its own. A larger token
  // spills over to the heap.
  unsigned char arena[2048];
  // The resource is declared before the header and payload objects, so it is destroyed after them;
  // storage_ptr does not own it. ReadText and ReadOptText copy into std::string, so those texts
  // outlive the arena.
  boost::json::monotonic_resource resource(arena, sizeof arena);
  const boost::json::storage_ptr storage(&resource);
  auto header = DecodeSegment(token.substr(0, dot1), storage);
  if (!header) return Fail(re::ErrInvalidToken);
  auto payload = DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), storage);
  if (!payload) return Fail(re::ErrInvalidToken);
  auto claims = ParseClaims(*payload);
  if (!claims) return Fail(re::ErrInvalidToken);

  // Only the HMAC family is keyed with the secret; "none" and public-key names are refused.
  auto alg_it = header->find("alg");
  if (alg_it == header->end() || !alg_it->value().is_string()) return Fail(re::ErrInvalidToken);
  const auto algo = HmacAlgo(alg_it->value().as_string());
  if (!algo) return Fail(re::ErrInvalidToken);  // unexpected signing method

  auto sig = crypto::Base64UrlDecode(token.substr(dot2 + 1));
  if (!sig) return Fail(re::ErrInvalidToken);
  // A MAC that could not be computed verifies nothing, not even an empty signature.
  const auto expected = crypto::Hmac(*algo, secret, token.substr(0, dot2));
  if (!expected || !crypto::ConstantTimeEqual(*expected, *sig)) return Fail(re::ErrInvalidToken);

  // No leeway: a token whose exp is the current second has expired.
  if (claims->ExpiresAt && !(now < *claims->ExpiresAt)) return Fail(re::ErrTokenExpired);
  // The two bounds differ at equality: with now at 100, a token with nbf 100 is accepted and one
  // with exp 100 has expired.
  if (claims->NotBefore && now < *claims->NotBefore) return Fail(re::ErrInvalidToken);
  return claims;
}

}  // namespace brevalo::service::authService
