/*
 * Puts protection headers around the rest of the chain: the fixed ones before the handlers run,
 * the page-only ones afterwards, once the content type is known. A handler whose page has inline
 * scripts or styles can build its own policy from HashSource and ContentSecurityPolicy, and the
 * middleware then leaves that policy in place.
 */
#include "app/delivery/middleware/security.hpp"

#include <memory>

#include "lib/crypto/crypto.hpp"
#include "lib/text/ascii.hpp"

namespace brevalo::delivery::middleware {

namespace {

bool IsHtml(std::string_view content_type) {
  constexpr std::string_view kHtml = "text/html";
  if (!text::StartsWithIgnoreCase(content_type, kHtml)) return false;
  // The type must end here: "text/html; charset=utf-8" passes, "text/htmlx" does not. The size
  // test comes first, so the index stays in range.
  return content_type.size() == kHtml.size() || content_type[kHtml.size()] == ';' ||
         content_type[kHtml.size()] == ' ';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return c - 'a' + 10;  // Sha256Hex writes lower case
}

}  // namespace

// Starts from 'none', so a kind of resource without its own directive is refused. The sources go
// in verbatim, so a ";" inside them would begin a new directive.
std::string ContentSecurityPolicy(std::string_view script_sources, std::string_view style_sources) {
  std::string csp = "default-src 'none'; script-src 'self'";
  const auto add = [&csp](std::string_view sources) {
    if (sources.empty()) return;
    csp.push_back(' ');
    csp.append(sources);
  };
  add(script_sources);
  csp.append("; style-src 'self'");
  add(style_sources);
  csp.append(
      "; img-src 'self' data:; font-src 'self'; connect-src 'self'; manifest-src 'self'; "
      "base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  return csp;
}

std::string HashSource(std::string_view text) {
  const std::string hex = crypto::Sha256Hex(text);
  std::string digest;
  digest.reserve(hex.size() / 2);
  // Two hex digits make one byte: "4f" gives 4 * 16 + 15 = 79. The 64 digits become 32 bytes,
  // which take 43 base64 characters and one "=".
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    digest.push_back(static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1])));
  }
  // CSP wants the standard alphabet with padding, not the URL-safe one.
  std::string b64 = crypto::Base64UrlEncode(digest);
  for (char& c : b64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (b64.size() % 4 != 0) b64.push_back('=');
  return "'sha256-" + b64 + "'";
}

::web::Handler SecurityHeadersMiddleware(const config::Config& cfg) {
  // Built once and shared by all requests.
  auto page_policy = std::make_shared<const std::string>(ContentSecurityPolicy("", ""));
  const bool production = cfg.App.Environment == "production";
  return [page_policy, production](::web::Ctx& ctx) -> errors::Status {
    // Set before the chain runs, so they survive a handler that resets its answer.
    ctx.SetHeader("X-Content-Type-Options", "nosniff");
    ctx.SetHeader("Referrer-Policy", "no-referrer");
    if (production) {
      ctx.SetHeader("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    }
    auto result = ctx.Next();
    if (!result) return result;  // answered later as JSON by the error handler
    if (IsHtml(ctx.ResponseHeader("Content-Type"))) {
      ctx.SetHeader("X-Frame-Options", "DENY");
      if (ctx.ResponseHeader("Content-Security-Policy").empty()) {
        ctx.SetHeader("Content-Security-Policy", *page_policy);
      }
    }
    return result;
  };
}

}  // namespace brevalo::delivery::middleware
