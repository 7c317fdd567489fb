// Request framing checks on the raw head (see framing.hpp).
#include "lib/web/framing.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/text/ascii.hpp"
#include "lib/web/internal.hpp"

namespace web {

namespace {

using errors::Error;

// The parser's own texts for the faults it shares with these checks.
Error BadRequest(std::string text) { return Error::Http(400, std::move(text)); }

bool IsTchar(char c) {
  if (text::IsAsciiAlnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTchar(c)) return false;
  return true;
}

// Visible ASCII and bytes of UTF-8 sequences: what a request target may hold.
bool IsTargetChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u > 0x20 && u < 0x7f) || u >= 0x80;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimOws(std::string_view s) { return text::Trim(s, text::kSpaceTab); }

// Line ends are CRLF only: every CR is followed by LF (or is the last byte received so far),
// and every LF is preceded by CR.
bool CrlfOnly(std::string_view s) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // 16 bytes at a time: the LF positions must be exactly the CR positions moved on by one,
  // a CR in a block's last byte carried into the next block's first.
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  unsigned carry = 0;
  for (; s.size() - i >= 16; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, cr)));
    const auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, lf)));
    if (lfs != (((crs << 1) | carry) & 0xffffU)) return false;
    carry = crs >> 15;
  }
  // The rest byte by byte, from the last byte of the blocks on: a CR there still needs its LF.
  if (i > 0) --i;
#endif
  for (; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] != '\n') return false;
  }
  return true;
}

}  // namespace

namespace {

// The request line, or while `partial` the part of it received so far: refused as soon as a
// byte shows that it cannot become method SP target SP HTTP/DIGIT.DIGIT.
std::optional<errors::Error> CheckLine(std::string_view line, bool partial) {
  const std::size_t sp1 = line.find(' ');
  const std::string_view method = line.substr(0, sp1);
  for (char c : method)
    if (!IsTchar(c)) return BadRequest("bad method");
  if (sp1 == std::string_view::npos) {
    if (partial) return std::nullopt;
    return BadRequest("bad method");
  }
  if (method.empty()) return BadRequest("bad method");
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  const std::string_view target =
      line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
  for (char c : target)
    if (!IsTargetChar(c)) return BadRequest("bad target");
  if (sp2 == std::string_view::npos) {
    if (partial) return std::nullopt;
    return BadRequest(target.empty() ? "bad target" : "bad version");
  }
  if (target.empty()) return BadRequest("bad target");
  const std::string_view version = line.substr(sp2 + 1);
  static constexpr std::string_view kForm = "HTTP/0.0";  // '0' stands for any digit
  if (version.size() > kForm.size() || (!partial && version.size() != kForm.size()))
    return BadRequest("bad version");
  for (std::size_t i = 0; i < version.size(); ++i) {
    const bool ok = kForm[i] == '0' ? IsDigit(version[i]) : version[i] == kForm[i];
    if (!ok) return BadRequest("bad version");
  }
  return std::nullopt;
}

}  // namespace

std::optional<errors::Error> CheckRequestLine(std::string_view line) {
  return CheckLine(line, false);
}

std::optional<errors::Error> CheckTransferEncoding(std::string_view list) {
  std::size_t chunked = 0;
  std::size_t codings = 0;
  bool chunked_last = false;
  bool unknown = false;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = TrimOws(list.substr(0, comma));
    // Empty list elements are allowed and mean nothing.
    if (!item.empty()) {
      const std::size_t semi = item.find(';');
      const std::string_view name = TrimOws(item.substr(0, semi));
      if (!IsToken(name)) return BadRequest("bad Transfer-Encoding");
      ++codings;
      if (text::EqualsIgnoreCase(name, "chunked") && semi == std::string_view::npos) {
        ++chunked;
        chunked_last = true;
      } else if (text::EqualsIgnoreCase(name, "chunked")) {
        return BadRequest("bad Transfer-Encoding");  // chunked takes no parameters
      } else {
        unknown = true;
        chunked_last = false;
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (unknown) return Error::Http(501, "unsupported transfer encoding");
  if (codings == 0 || chunked != 1 || !chunked_last) return BadRequest("bad Transfer-Encoding");
  return std::nullopt;
}

namespace {

// CheckHead on a head whose request line (up to its first CRLF) has been checked already.
std::optional<errors::Error> CheckFields(std::string_view head) {
  std::size_t eol = head.find("\r\n");
  const std::string_view request_line = head.substr(0, eol);
  // "HTTP/x.y" ends the line (checked before); 1.1 and later need Host and may use a coding.
  const char major = request_line[request_line.size() - 3];
  const char minor = request_line[request_line.size() - 1];
  const bool before11 = major < '1' || (major == '1' && minor == '0');
  head.remove_prefix(eol + 2);

  std::size_t hosts = 0;
  bool content_length = false;
  bool transfer_encoding = false;
  std::string codings;
  while (!head.empty()) {
    eol = head.find("\r\n");
    if (eol == std::string_view::npos) return BadRequest("bad line ending");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (line.empty()) break;  // the end of the head
    if (line.front() == ' ' || line.front() == '\t') return BadRequest("bad obs-fold");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the parser refuses it with its own text
    const std::string_view name = line.substr(0, colon);
    if (text::EqualsIgnoreCase(name, "Host")) {
      ++hosts;
    } else if (text::EqualsIgnoreCase(name, "Content-Length")) {
      content_length = true;
    } else if (text::EqualsIgnoreCase(name, "Transfer-Encoding")) {
      // Several lines form one list.
      if (transfer_encoding) codings += ',';
      transfer_encoding = true;
      codings += line.substr(colon + 1);
    }
  }
  if (hosts > 1) return BadRequest("too many Host headers");
  if (hosts == 0 && !before11) return BadRequest("missing required Host header");
  if (transfer_encoding) {
    // An HTTP/1.0 peer may not understand chunked, and a length beside a coding is the classic
    // way to make two parsers disagree about where the body ends.
    if (before11 || content_length) return BadRequest("bad Transfer-Encoding");
    if (auto bad = CheckTransferEncoding(codings)) return bad;
  }
  return std::nullopt;
}

}  // namespace

std::optional<errors::Error> CheckHead(std::string_view head) {
  const std::size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return BadRequest("bad line ending");
  if (auto bad = CheckRequestLine(head.substr(0, eol))) return bad;
  return CheckFields(head);
}

HeadScan ScanHead(std::string_view data, std::size_t limit) {
  HeadScan out;
  const std::size_t end = data.find("\r\n\r\n");
  const std::string_view head = end == std::string_view::npos ? data : data.substr(0, end + 4);
  auto refuse = [&](errors::Error e) {
    out.state = HeadScan::State::kRefused;
    out.refusal = std::move(e);
    return out;
  };
  const std::string_view within = head.substr(0, std::min(head.size(), limit + 1));
  if (!CrlfOnly(within)) return refuse(BadRequest("bad line ending"));
  const std::size_t line_end = within.find("\r\n");
  const bool partial = line_end == std::string_view::npos;
  std::string_view line = within.substr(0, line_end);
  if (partial && line.ends_with('\r')) line.remove_suffix(1);
  if (auto bad = CheckLine(line, partial)) return refuse(std::move(*bad));
  if (end == std::string_view::npos || end + 4 > limit) {
    if (head.size() > limit) return refuse(Error::Http(431, "Request Header Fields Too Large"));
    return out;
  }
  // The whole head is within the limit, so `line` was all of the request line, checked above.
  if (auto bad = CheckFields(head)) return refuse(std::move(*bad));
  out.state = HeadScan::State::kComplete;
  out.size = end + 4;
  return out;
}

}  // namespace web
