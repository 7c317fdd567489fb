// The status line and headers of an answer, as sent.
#include "lib/web/response_head.hpp"

#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <ctime>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// CR and LF bytes in s, counted 16 bytes at a time: a few instructions per block, where a search
// per name and value costs two library calls each.
std::size_t LineBreaks(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  while (s.size() - i >= 16) {
    // Per-byte counters (a match is -1, subtracted) hold up to 255 blocks before they are added up.
    __m128i counts = _mm_setzero_si128();
    for (int blocks = 0; blocks < 255 && s.size() - i >= 16; ++blocks, i += 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(b, cr));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(b, lf));
    }
    // 255 blocks of 16 bytes give at most 255 per byte counter: a byte holds it.
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < s.size(); ++i) n += static_cast<std::size_t>(s[i] == '\r' || s[i] == '\n');
  return n;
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
  // Written as they are, then checked in one pass over all of them: a line break inside a name
  // or value shows as more CR and LF bytes than the lines' own ends. Only then is the block
  // written again with the line breaks taken out, so every answer is the same as if each name
  // and value had been cleaned on its own.
  const std::size_t fields = out.size();
  std::size_t lines = 0;
  std::size_t bytes = 0;
  for (const auto& [k, v] : c.res_headers) {
    if (FramingHeader(k)) continue;
    bytes += k.size() + v.size() + 4;
    ++lines;
  }
  // Sized once and copied into, rather than grown by four appends a line.
  out.resize_and_overwrite(fields + bytes, [&](char* p, std::size_t) {
    char* at = p + fields;
    for (const auto& [k, v] : c.res_headers) {
      if (FramingHeader(k)) continue;
      at = std::copy(k.begin(), k.end(), at);
      *at++ = ':';
      *at++ = ' ';
      at = std::copy(v.begin(), v.end(), at);
      *at++ = '\r';
      *at++ = '\n';
    }
    return fields + bytes;
  });
  if (LineBreaks(std::string_view(out).substr(fields)) != 2 * lines) {
    out.resize(fields);
    for (const auto& [k, v] : c.res_headers) {
      if (FramingHeader(k)) continue;
      AppendClean(out, k);
      out += ": ";
      AppendClean(out, v);
      out += "\r\n";
    }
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
