#include "lib/net/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <string>
#include <type_traits>

#include "lib/fiber/fiber.hpp"
#include "lib/text/ascii.hpp"

namespace net {
namespace {

// libcurl and the libraries it brings (GnuTLS, Kerberos, LDAP, SSH, ...) add about 3 MB to
// every process that maps them, and the portal needs them only for Google sign-in: the
// library is opened on first use instead of at start-up.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_escape) easy_escape;
  decltype(&curl_free) free;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_strnequal) strnequal;
};

struct Loaded {
  Curl lib{};
  std::string error;  // empty when every symbol was found
};

Loaded Load() {
  Loaded out;
  void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);  // stays open for the process
  if (h == nullptr) {
    const char* e = dlerror();
    out.error = e ? e : "cannot load libcurl.so.4";
    return out;
  }
  auto sym = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
    if (fn == nullptr && out.error.empty())
      out.error = std::string("libcurl.so.4: no symbol ") + name;
  };
  sym(out.lib.global_init, "curl_global_init");
  sym(out.lib.easy_init, "curl_easy_init");
  sym(out.lib.easy_cleanup, "curl_easy_cleanup");
  sym(out.lib.easy_setopt, "curl_easy_setopt");
  sym(out.lib.easy_perform, "curl_easy_perform");
  sym(out.lib.easy_getinfo, "curl_easy_getinfo");
  sym(out.lib.easy_strerror, "curl_easy_strerror");
  sym(out.lib.easy_escape, "curl_easy_escape");
  sym(out.lib.free, "curl_free");
  sym(out.lib.slist_append, "curl_slist_append");
  sym(out.lib.slist_free_all, "curl_slist_free_all");
  sym(out.lib.strnequal, "curl_strnequal");
  return out;
}

const Loaded& Library() {
  static const Loaded loaded = Load();
  return loaded;
}

// Only called once GlobalInit has succeeded (every handle comes from NewHandle).
const Curl& C() { return Library().lib; }

struct EasyDeleter {
  void operator()(CURL* h) const { C().easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { C().slist_free_all(l); }
};
struct CurlFree {
  void operator()(char* p) const { C().free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

errors::Error Fail(std::string text) { return errors::Error::New("net: " + std::move(text)); }

// curl_global_init is not thread-safe and must run once before any handle exists.
errors::Status GlobalInit() {
  if (!Library().error.empty()) return errors::Fail(Fail(Library().error));
  static const CURLcode code = C().global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return errors::Fail(Fail(C().easy_strerror(code)));
  return errors::Ok();
}

errors::Result<Easy> NewHandle() {
  if (auto st = GlobalInit(); !st) return errors::Fail(st.error());
  Easy h(C().easy_init());
  if (!h) return errors::Fail(Fail("curl_easy_init failed"));
  return h;
}

std::string Escape(CURL* h, std::string_view s) {
  std::unique_ptr<char, CurlFree> out(C().easy_escape(h, s.data(), static_cast<int>(s.size())));
  return out ? std::string(out.get()) : std::string();
}

std::string EncodeWith(CURL* h, const Fields& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) out.push_back('&');
    out += Escape(h, name);
    out.push_back('=');
    out += Escape(h, value);
  }
  return out;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<HttpResponse*>(user)->body.append(data, size * n);
  return size * n;
}

// A header line's name or value: optional whitespace before, and the line end after.
std::string_view Trim(std::string_view s) {
  return text::TrimRight(text::TrimLeft(s, text::kSpaceTab), " \t\r\n");
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* resp = static_cast<HttpResponse*>(user);
  const std::string_view line(data, size * n);
  // A status line starts a new response (after "100 Continue"): keep only the last one's headers.
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    resp->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                               std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

errors::Result<HttpResponse> Perform(CURL* h, std::string_view url, const Fields& headers,
                                     std::chrono::milliseconds timeout, bool form_post) {
  // A line break in a header would let a value (a token, say) inject headers of its own.
  for (const auto& [name, value] : headers) {
    if (HasLineBreak(name) || HasLineBreak(value) || name.empty() ||
        name.find(':') != std::string::npos)
      return errors::Fail(Fail("invalid header field"));
  }
  if (HasLineBreak(url)) return errors::Fail(Fail("invalid URL"));

  List list;
  // curl_slist_append returns the list's new head, or null (the old list intact) when out of
  // memory.
  auto append = [&list](const char* line) {
    curl_slist* next = C().slist_append(list.get(), line);
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    if (C().strnequal(name.c_str(), "Content-Type", 13)) has_content_type = true;
    std::string line = name;
    line += ": ";
    line += value;
    if (!append(line.c_str())) return errors::Fail(Fail("out of memory"));
  }
  if (form_post) {
    if (!has_content_type && !append("Content-Type: application/x-www-form-urlencoded"))
      return errors::Fail(Fail("out of memory"));
    // "Expect:" stops curl from waiting for a 100 Continue that small forms do not need.
    if (!append("Expect:")) return errors::Fail(Fail("out of memory"));
  }

  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url_text(url);
  C().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  C().easy_setopt(h, CURLOPT_URL, url_text.c_str());
  C().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  C().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS time-outs
  C().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  C().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  C().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  C().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  C().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  C().easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  C().easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  C().easy_setopt(h, CURLOPT_WRITEDATA, &resp);
  C().easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  C().easy_setopt(h, CURLOPT_HEADERDATA, &resp);

  // The transfer blocks on the network: a fiber hands it to a blocking thread.
  const auto performed = fiber::Run(fiber::Kind::kHttp, [h] { return C().easy_perform(h); });
  if (!performed) return errors::Fail(performed.error());
  const CURLcode code = *performed;
  if (code != CURLE_OK) {
    std::string text = C().easy_strerror(code);
    if (errbuf[0] != '\0') {
      text += ": ";
      text += errbuf;
    }
    return errors::Fail(Fail(std::move(text)));
  }
  C().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace

errors::Result<HttpResponse> PostForm(std::string_view url, const Fields& form,
                                      const Fields& headers, std::chrono::milliseconds timeout) {
  auto h = NewHandle();
  if (!h) return errors::Fail(h.error());
  const std::string body = EncodeWith(h->get(), form);
  C().easy_setopt(h->get(), CURLOPT_POST, 1L);
  C().easy_setopt(h->get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  C().easy_setopt(h->get(), CURLOPT_POSTFIELDS, body.c_str());
  return Perform(h->get(), url, headers, timeout, true);
}

errors::Result<HttpResponse> Get(std::string_view url, const Fields& headers,
                                 std::chrono::milliseconds timeout) {
  auto h = NewHandle();
  if (!h) return errors::Fail(h.error());
  C().easy_setopt(h->get(), CURLOPT_HTTPGET, 1L);
  return Perform(h->get(), url, headers, timeout, false);
}

}  // namespace net
