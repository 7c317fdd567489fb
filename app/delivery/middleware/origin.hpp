#pragma once
// Refuses state changes that a page of another site makes a browser send: a signed-in
// visitor's browser would attach its cookies, or take the answer's cookies (login CSRF).
#include <string>
#include <string_view>
#include <vector>

#include "lib/web/web.hpp"

namespace brevalo::delivery::middleware {

// "scheme://host[:port]" of a URL, scheme and host lower-cased, the scheme's default port
// dropped, anything after the authority cut off; "" when url has no scheme or host.
std::string OriginOf(std::string_view url);

// Whether a POST with these headers may pass: an Origin naming the server itself (the origin
// of `host`, over http or https) or one of `allowed` (normalised by OriginOf) passes; another
// Origin does not; "Origin: null" passes only with "Sec-Fetch-Site: same-origin"; without
// Origin, only "Sec-Fetch-Site: cross-site" is refused.
bool SameSitePost(std::string_view origin, std::string_view sec_fetch_site, std::string_view host,
                  const std::vector<std::string>& allowed);

// The guard for a group of endpoints: a POST, PATCH, PUT or DELETE that SameSitePost refuses
// gets 403 with the translated ErrCrossSiteRequest before any handler runs; other methods
// pass untouched. allowed: the
// front end's address (APP_BASE_URL) and any further origins, as URLs.
::web::Handler OriginGuard(const std::vector<std::string>& allowed);

}  // namespace brevalo::delivery::middleware
