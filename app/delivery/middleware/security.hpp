#pragma once
// Protection headers for browsers: what a page may load, whether it may be framed, whether a
// body may be sniffed as another type, and what the Referer of its outgoing requests shows.
#include <string>
#include <string_view>

#include "app/config/config.hpp"
#include "lib/web/web.hpp"

namespace brevalo::delivery::middleware {

// Every answer gets "X-Content-Type-Options: nosniff" and
// "Referrer-Policy: strict-origin-when-cross-origin" (another origin never sees a path, so
// never the token of an e-mailed link; the server's own forms keep their Origin), and, when
// the environment is exactly "production", Strict-Transport-Security. An HTML answer also gets
// "X-Frame-Options: DENY" and the Content-Security-Policy of ContentSecurityPolicy("", ""),
// unless its handler set its own. Never answers a request itself and never blocks, so it may
// run on the I/O thread.
::web::Handler SecurityHeadersMiddleware(const config::Config& cfg);

// The headers of every answer that SecurityHeadersMiddleware sets before the chain runs, for
// answers made without the chain (requests the framework refused before routing).
void SetProtectionHeaders(::web::Ctx& ctx, bool production);

// The page policy: scripts, styles, images, fonts and API calls from the server's own origin
// only (images also as data: addresses), no plugins, no framing, forms posted only to the
// origin. script_sources and style_sources are appended to script-src and style-src, e.g.
// "'sha256-...'" for a hashed inline script or style element; empty for none.
std::string ContentSecurityPolicy(std::string_view script_sources, std::string_view style_sources);

// The CSP source expression "'sha256-<base64 of the SHA-256 of text>'" that admits exactly the
// inline script or style element whose content is text.
std::string HashSource(std::string_view text);

}  // namespace brevalo::delivery::middleware
