#include "app/delivery/middleware/origin.hpp"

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

bool SameSitePost(std::string_view origin, std::string_view sec_fetch_site, std::string_view host,
                  const std::vector<std::string>& allowed) {
  if (origin.empty()) return !text::EqualsIgnoreCase(sec_fetch_site, "cross-site");
  // A page whose referrer policy hides its origin (a page still cached with "no-referrer")
  // posts "Origin: null"; the browser's own Sec-Fetch-Site, which no page can set, still
  // tells that the request comes from this origin.
  if (origin == "null") return text::EqualsIgnoreCase(sec_fetch_site, "same-origin");
  const std::string from = OriginOf(origin);
  if (from.empty()) return false;  // garbage
  if (!host.empty()) {
    const std::string host_text(host);
    if (from == OriginOf("http://" + host_text) || from == OriginOf("https://" + host_text))
      return true;
  }
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
    const std::string o = OriginOf(a);
    return !o.empty() && o == from;
  });
}

::web::Handler OriginGuard(const std::vector<std::string>& allowed) {
  return [allowed](::web::Ctx& ctx) -> errors::Status {
    // Every method that changes state; GET, HEAD and OPTIONS change nothing.
    const std::string_view m = ctx.Method();
    if (m != "POST" && m != "PATCH" && m != "PUT" && m != "DELETE") return ctx.Next();
    if (!SameSitePost(ctx.Header("Origin"), ctx.Header("Sec-Fetch-Site"), ctx.Header("Host"),
                      allowed))
      return utils::responseErrors::SendError(ctx, utils::responseErrors::ErrCrossSiteRequest);
    return ctx.Next();
  };
}

}  // namespace brevalo::delivery::middleware
