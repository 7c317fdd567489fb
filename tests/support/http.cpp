/*
 * Performs one blocking HTTP exchange per call through libcurl and offers lookups on the answer.
 * Get and Post fill in a Request and hand it to Do, which sets up a new curl handle, so no
 * connection or cookie carries over between calls. While the transfer runs, curl calls OnBody and
 * OnHeader, which fill the Response that Do returns. The header and cookie helpers then work on
 * that Response alone.
 */
#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <mutex>

#include "tests/support/support.hpp"

namespace support {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Compares ASCII names without regard to case. Sizes are checked first because the views need not
// end in a null byte, and strncasecmp must not read past either one.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Called once per received chunk, so it appends. Returning any count other than size * n would
// make curl abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Receives one header line per call, line ending included and without a terminating null. The
// blank line that ends the headers has no colon and is dropped.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new response (after a 1xx); keep only the last one's headers.
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

// Returns the first match. An absent header and an empty one both give ""; HasHeader tells them
// apart.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return "";
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return true;
  }
  return false;
}

std::vector<std::string> Response::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

// Splits each Set-Cookie line at semicolons: "sid=abc; Path=/; HttpOnly" gives name "sid", value
// "abc", and attrs "path" = "/" and "httponly" = "". Attribute names are lowercased for lookup,
// and a repeated attribute keeps its last value.
std::vector<Cookie> SetCookies(const Response& r) {
  std::vector<Cookie> out;
  for (const auto& line : r.Headers("Set-Cookie")) {
    Cookie c;
    c.line = line;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= line.size()) {
      std::size_t end = line.find(';', pos);
      if (end == std::string::npos) end = line.size();
      std::string piece = line.substr(pos, end - pos);
      while (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
      // Only the first '=' separates, so "t=YQ==" keeps the value "YQ==". Without one, substr(0,
      // npos) takes the whole piece as the name.
      const auto eq = piece.find('=');
      const std::string k = piece.substr(0, eq);
      const std::string v = eq == std::string::npos ? "" : piece.substr(eq + 1);
      if (first) {
        c.name = k;
        c.value = v;
        first = false;
      } else if (!k.empty()) {
        std::string lower = k;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        c.attrs[lower] = v;
      }
      pos = end + 1;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The pointer refers into the caller's vector, so that vector must outlive its use. Names match
// case-sensitively and the first match wins.
const Cookie* FindCookie(const std::vector<Cookie>& cookies, std::string_view name) {
  for (const auto& c : cookies)
    if (c.name == name) return &c;
  return nullptr;
}

std::string CookieOf(const Response& r, std::string_view name) {
  const auto cookies = SetCookies(r);
  const Cookie* c = FindCookie(cookies, name);
  return c ? c->value : "";
}

errors::Result<Response> Http::Do(const Request& req) {
  // Tests call this from several threads, so the global setup must run exactly once and finish
  // before a handle is created.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return errors::Fail(errors::Error::New("curl_easy_init failed"));
  CURL* c = curl.get();
  Response resp;
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Paths are sent exactly as written: tests probe dot segments and odd escapes.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // A redirect is returned as the response itself, so its status and Location stay visible to the
  // test.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // loopback only: never through a configured proxy
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);

  const bool head = SameName(req.method, "HEAD");
  // POST, PUT and PATCH count as having a body even when it is empty, so that curl sends a zero
  // length.
  const bool has_body = !req.body.empty() || SameName(req.method, "POST") ||
                        SameName(req.method, "PUT") || SameName(req.method, "PATCH");
  if (head) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // curl does not copy this buffer; req stays alive until the transfer has finished. The
    // explicit size lets the body contain null bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }
  // Replaces only the verb curl sends, which is how DELETE goes out without a body. HEAD is left
  // to NOBODY, because a custom verb alone would leave curl waiting for a body.
  if (!SameName(req.method, "GET") && !head) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* list = nullptr;
  bool content_type = false;
  for (const auto& [k, v] : req.headers) {
    if (SameName(k, "Content-Type")) content_type = true;
    // "Name;" is curl's way to send a header with an empty value.
    list = curl_slist_append(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  // No implicit form content type and no "Expect: 100-continue" round.
  if (!content_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  // curl keeps only the pointer to the list, so the owner must live past curl_easy_perform.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return errors::Fail(errors::Error::New(std::string("http ") + req.method + " " + req.url +
                                           ": " + curl_easy_strerror(rc)));
  }
  // A 404 or 500 is still a successful result; only a failed transfer, such as a timeout or
  // refused connection, returns an error.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

errors::Result<Response> Http::Get(const std::string& url,
                                   std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  return Do(r);
}

errors::Result<Response> Http::Post(const std::string& url, std::string body,
                                    std::string content_type,
                                    std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  r.headers = std::move(headers);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return Do(r);
}

}  // namespace support
