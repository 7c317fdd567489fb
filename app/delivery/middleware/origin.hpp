#pragma once
// Refuses state changes that a page of another site makes a browser send: a signed-in
// visitor's browser would attach its cookies, or take the answer's cookies (login CSRF).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/web/web.hpp"

namespace brevalo::delivery::middleware {

// "scheme://host[:port]" of a URL, scheme and host lower-cased, the scheme's default port
// dropped, anything after the authority cut off; "" when url has no scheme or host.
std::string OriginOf(std::string_view url);

// Whether a POST with these headers may pass: an Origin equal to one of `own` (the server's
// own origins and the ones allowed to post, as URLs normalised by OriginOf) passes; another
// Origin (also the right host over the wrong scheme) does not; "Origin: null" passes only with
// "Sec-Fetch-Site: same-origin"; without Origin, only "Sec-Fetch-Site: cross-site" is refused.
// The request's Host plays no part: a page on any name that resolves to the server would
// otherwise be its own.
bool SameSitePost(std::string_view origin, std::string_view sec_fetch_site,
                  const std::vector<std::string>& own);

// The origins of the listening address: "http://host:port", and for the wildcard address
// (0.0.0.0 or empty) the same for localhost and for every IPv4 address of this machine's
// interfaces. The server speaks plain HTTP, so only the http scheme is its own here.
std::vector<std::string> ListenOrigins(std::string_view host, int64_t port);

// The guard for a group of endpoints: a POST, PATCH, PUT or DELETE that SameSitePost refuses
// gets 403 with the translated ErrCrossSiteRequest before any handler runs; other methods
// pass untouched. own: the front end's address (APP_BASE_URL), further allowed origins and the
// listening origins, as URLs.
::web::Handler OriginGuard(std::vector<std::string> own);

}  // namespace brevalo::delivery::middleware
