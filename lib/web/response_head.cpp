// The status line and headers of an answer, as sent.
#include "lib/web/response_head.hpp"

#include <boost/beast/http/status.hpp>
#include <ctime>

#include "lib/text/ascii.hpp"

namespace web {

namespace http = boost::beast::http;

namespace {

// The Date header text, formatted once per second per thread.
std::string_view DateText() {
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    text = HttpDate(std::chrono::system_clock::from_time_t(now));
  }
  return text;
}

// Header names and values must not smuggle line breaks into the answer.
void AppendClean(std::string& out, std::string_view s) {
  // Two scans for one byte each: find_first_of with a set costs a memchr per character.
  if (s.find('\r') == std::string_view::npos && s.find('\n') == std::string_view::npos) {
    out.append(s);
    return;
  }
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
}

bool FramingHeader(std::string_view name) {
  if (name.empty()) return false;
  const char first = static_cast<char>(name[0] | 0x20);
  if (first != 'c' && first != 't' && first != 'd') return false;
  return text::EqualsIgnoreCase(name, "Content-Length") ||
         text::EqualsIgnoreCase(name, "Transfer-Encoding") ||
         text::EqualsIgnoreCase(name, "Connection") || text::EqualsIgnoreCase(name, "Date");
}

}  // namespace

void WriteHead(std::string& out, Ctx::Impl& c, bool keep_alive, bool http10) {
  if (c.status < 100 || c.status > 999) c.status = 500;
  std::string_view reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(c.status)));
  if (http::int_to_status(static_cast<unsigned>(c.status)) == http::status::unknown)
    reason = "Unknown";
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(c.status);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& [k, v] : c.res_headers) {
    if (FramingHeader(k)) continue;
    AppendClean(out, k);
    out += ": ";
    AppendClean(out, v);
    out += "\r\n";
  }
  out += "Date: ";
  out += DateText();
  out += "\r\n";
  bool bodiless = c.status < 200 || c.status == 204 || c.status == 304;
  if (!bodiless) {
    out += "Content-Length: ";
    out += std::to_string(c.BodySize());
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

}  // namespace web
