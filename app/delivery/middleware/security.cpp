/*
 * Puts the browser protection headers on an answer in two steps around the rest of the chain.
 * Those that fit any content type go on first; once the handler has succeeded, the Content-Type it
 * chose decides whether the framing and content policy headers follow. The default policy text is
 * built once, when the middleware is made, and its requests share it read-only.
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
  // The character after "text/html" must end the media type: "text/html; charset=utf-8" passes,
  // "text/htmlx" does not. The size test comes first and keeps the index inside the view.
  return content_type.size() == kHtml.size() || content_type[kHtml.size()] == ';' ||
         content_type[kHtml.size()] == ' ';
}

}  // namespace

std::string ContentSecurityPolicy(std::string_view script_sources, std::string_view style_sources) {
  std::string csp = "default-src 'none'; script-src 'self'";
  const auto add = [&csp](std::string_view sources) {
    // An empty list adds not even the space, so two empty lists give "script-src 'self'; style-src
    // 'self'".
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
  // CSP wants the standard alphabet with padding, not the URL-safe one.
  return "'sha256-" + crypto::Base64Encode(crypto::Sha256(text)) + "'";
}

void SetProtectionHeaders(::web::Ctx& ctx, bool production) {
  ctx.SetHeader("X-Content-Type-Options", "nosniff");
  ctx.SetHeader("Referrer-Policy", "strict-origin-when-cross-origin");
  if (production) {
    ctx.SetHeader("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  }
}

::web::Handler SecurityHeadersMiddleware(const config::Config& cfg) {
  auto page_policy = std::make_shared<const std::string>(ContentSecurityPolicy("", ""));
  const bool production = cfg.App.Environment == "production";
  return [page_policy, production](::web::Ctx& ctx) -> errors::Status {
    // Set before the chain runs, so they survive a handler that resets its answer.
    SetProtectionHeaders(ctx, production);
    auto result = ctx.Next();
    if (!result) return result;  // answered later as JSON by the error handler
    if (IsHtml(ctx.ResponseHeader("Content-Type"))) {
      ctx.SetHeader("X-Frame-Options", "DENY");
      // Tested after the chain, since only then can a policy set by the handler be seen.
      if (ctx.ResponseHeader("Content-Security-Policy").empty()) {
        ctx.SetHeader("Content-Security-Policy", *page_policy);
      }
    }
    return result;
  };
}

}  // namespace brevalo::delivery::middleware
