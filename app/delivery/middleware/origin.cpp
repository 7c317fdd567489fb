/*
 * Compares the origin a browser reports with a list of accepted origins and refuses state-changing
 * requests that fail the test. OriginGuard feeds the request's headers to SameSitePost, which uses
 * OriginOf to bring both sides to one spelling. ListenOrigins derives entries for such a list from
 * the listening address.
 */
#include "app/delivery/middleware/origin.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "app/utils/responseErrors/responseErrors.hpp"
#include "lib/text/ascii.hpp"

namespace brevalo::delivery::middleware {

std::string OriginOf(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  const std::string scheme = text::AsciiStrToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return {};
  std::string authority = text::AsciiStrToLower(rest);
  if ((scheme == "http" && authority.ends_with(":80")) ||
      (scheme == "https" && authority.ends_with(":443")))
    authority.erase(authority.rfind(':'));
  return scheme + "://" + authority;
}

bool SameSitePost(std::string_view origin, std::string_view sec_fetch_site,
                  const std::vector<std::string>& own) {
  if (origin.empty()) return !text::EqualsIgnoreCase(sec_fetch_site, "cross-site");
  // A page whose referrer policy hides its origin (a page still cached with "no-referrer")
  // posts "Origin: null"; the browser's own Sec-Fetch-Site, which no page can set, still
  // tells that the request comes from this origin.
  if (origin == "null") return text::EqualsIgnoreCase(sec_fetch_site, "same-origin");
  const std::string from = OriginOf(origin);
  if (from.empty()) return false;  // garbage
  // The entries of own are normalised here on each call, so one with capitals or a path still
  // matches; an entry without a scheme gives "" and matches nothing.
  return std::any_of(own.begin(), own.end(), [&](const std::string& a) {
    const std::string o = OriginOf(a);
    return !o.empty() && o == from;
  });
}

std::vector<std::string> ListenOrigins(std::string_view host, int64_t port) {
  const std::string suffix = ":" + std::to_string(port);
  std::vector<std::string> out;
  // A concrete address yields just its own origin; localhost is not added to it.
  if (!host.empty() && host != "0.0.0.0") {
    out.push_back("http://" + std::string(host) + suffix);
    return out;
  }
  out.push_back("http://localhost" + suffix);
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, localhost and the loopback address still make a usable
  // list.
  if (::getifaddrs(&list) != 0) {
    out.push_back("http://127.0.0.1" + suffix);
    return out;
  }
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may report an interface with a null address, so that is tested before the family
    // is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
      out.push_back("http://" + std::string(text) + suffix);
  }
  ::freeifaddrs(list);
  return out;
}

::web::Handler OriginGuard(std::vector<std::string> own) {
  return [own = std::move(own)](::web::Ctx& ctx) -> errors::Status {
    // Every method that changes state; GET, HEAD and OPTIONS change nothing.
    const std::string_view m = ctx.Method();
    if (m != "POST" && m != "PATCH" && m != "PUT" && m != "DELETE") return ctx.Next();
    if (!SameSitePost(ctx.Header("Origin"), ctx.Header("Sec-Fetch-Site"), own))
      return utils::responseErrors::SendError(ctx, utils::responseErrors::ErrCrossSiteRequest);
    return ctx.Next();
  };
}

}  // namespace brevalo::delivery::middleware
