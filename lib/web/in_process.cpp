// App::Test: a request answered in-process, without a socket, through the same dispatch as a
// connection's, for tests of routes and middleware.
#include <string>
#include <utility>
#include <vector>

#include "lib/text/ascii.hpp"
#include "lib/web/internal.hpp"

namespace web {

std::string App::TestResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::EqualsIgnoreCase(k, name)) return v;
  return {};
}

App::TestResponse App::Test(std::string_view method, std::string_view target,
                            std::vector<std::pair<std::string, std::string>> headers,
                            std::string body) {
  Ctx::Impl impl;
  impl.owned_method = std::string(method);
  impl.owned_target = std::string(target);
  impl.owned_headers = std::move(headers);
  impl.method = impl.owned_method;
  impl.SetTarget(impl.owned_target);
  impl.owned_raw_head = impl.owned_method + " " + impl.owned_target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : impl.owned_headers) {
    impl.headers.emplace_back(k, v);
    impl.owned_raw_head += k;
    impl.owned_raw_head += ": ";
    impl.owned_raw_head += v;
    impl.owned_raw_head += "\r\n";
  }
  impl.owned_raw_head += "\r\n";
  impl.raw_head = impl.owned_raw_head;
  impl.body = std::move(body);
  impl.ip = "0.0.0.0";
  HandleRequest(*impl_, impl);

  TestResponse out;
  out.status = impl.status;
  out.headers = impl.res_headers.Take();
  bool bodiless = impl.status == 204 || impl.status == 304 || impl.status < 200;
  if (!bodiless) out.headers.emplace_back("Content-Length", std::to_string(impl.BodySize()));
  if (method != "HEAD" && !bodiless) {
    out.body = std::move(impl.res_body);
    for (const auto& c : impl.res_chunks) {
      if (!c.IsFile()) {
        out.body += c.bytes;
      } else if (!AppendFilePart(out.body, c)) {
        break;  // the file ended early: the body stops short, as the connection would
      }
    }
  }
  return out;
}

}  // namespace web
