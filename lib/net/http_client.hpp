#pragma once
// Outgoing HTTP(S) requests through libcurl, for calls to outside services such as an
// OAuth token endpoint. TLS peers are always verified and redirects are never followed.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.hpp"

namespace net {

using Fields = std::vector<std::pair<std::string, std::string>>;  // name, value

struct HttpResponse {
  long status = 0;
  std::string body;
  Fields headers;  // as received, in order; those of the final response only
};

// POSTs form as application/x-www-form-urlencoded. headers are added to the request
// (a "Content-Type" among them replaces the default one). timeout bounds the connect and,
// separately, the whole transfer. Any HTTP status is a response, not an error.
errors::Result<HttpResponse> PostForm(std::string_view url, const Fields& form,
                                      const Fields& headers = {},
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

errors::Result<HttpResponse> Get(std::string_view url, const Fields& headers = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace net
