// Message composition: see message.hpp.
#include "lib/mail/message.hpp"

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>

#include "lib/crypto/crypto.hpp"
#include "lib/text/ascii.hpp"

namespace mail {

namespace {

bool IsPrintableAscii(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return false;
  }
  return true;
}

// Bytes of the UTF-8 sequence that starts with lead (1 for a stray byte, which is then kept
// alone rather than glued to its neighbours).
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc2) return 2;
  return 1;
}

// A display name and its address: the name as atoms when it holds nothing special, quoted
// when it does, encoded-words when it goes beyond printable ASCII.
std::string FormatAddress(std::string_view name, std::string_view address) {
  std::string out;
  if (name.empty()) return std::string(address);
  if (!IsPrintableAscii(name)) {
    out = EncodeHeaderText(name);
  } else if (name.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos) {
    out.push_back('"');
    for (char c : name) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  } else {
    out = name;
  }
  out += " <";
  out += address;
  out += '>';
  return out;
}

// LF or CR LF (or a bare CR) as CR LF.
std::string WithCrlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] == '\n') {
      out += "\r\n";
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Decodes the entity at the start of s ("&amp;", "&#39;", "&#x2013;") into out; returns the
// characters it took, 0 when s holds no entity this knows (the '&' is then kept as it is).
std::size_t DecodeEntity(std::string_view s, std::string& out) {
  const std::size_t semi = s.find(';');
  if (semi == std::string_view::npos || semi > 10) return 0;
  const std::string_view name = s.substr(1, semi - 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNamed{
      {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}}};
  for (const auto& [n, v] : kNamed) {
    if (name == n) {
      out += v;
      return semi + 1;
    }
  }
  if (name.size() < 2 || name[0] != '#') return 0;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  uint32_t cp = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return 0;
    cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    if (cp > 0x10ffff) cp = 0x110000;  // kept out of range, replaced below
  }
  AppendUtf8(out, cp);
  return semi + 1;
}

// The value of attribute `name` inside a tag's text (between the tag name and '>').
std::string Attribute(std::string_view tag, std::string_view name) {
  std::size_t at = 0;
  while ((at = text::AsciiStrToLower(tag).find(name, at)) != std::string::npos) {
    std::size_t p = at + name.size();
    const bool starts = at == 0 || tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n';
    while (p < tag.size() && tag[p] == ' ') ++p;
    if (!starts || p >= tag.size() || tag[p] != '=') {
      at = p;
      continue;
    }
    ++p;
    while (p < tag.size() && tag[p] == ' ') ++p;
    if (p >= tag.size()) return {};
    std::string_view raw;
    if (tag[p] == '"' || tag[p] == '\'') {
      const std::size_t end = tag.find(tag[p], p + 1);
      raw = tag.substr(p + 1, end == std::string_view::npos ? std::string_view::npos : end - p - 1);
    } else {
      raw = tag.substr(p, tag.find_first_of(" \t\n>", p) - p);
    }
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const std::size_t took = raw[i] == '&' ? DecodeEntity(raw.substr(i), value) : 0;
      if (took == 0) value.push_back(raw[i]);
      i += took == 0 ? 0 : took - 1;
    }
    return value;
  }
  return {};
}

// Builds the plain text: words with single blanks, line and paragraph breaks asked for by
// the markup and written only once words follow.
class TextOut {
 public:
  void Word(std::string_view text) {
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        blank_ = true;
        continue;
      }
      if (!out_.empty() && breaks_ > 0) {
        out_.append(static_cast<std::size_t>(breaks_), '\n');
      } else if (blank_ && !out_.empty() && out_.back() != '\n') {
        out_.push_back(' ');
      }
      breaks_ = 0;
      blank_ = false;
      out_.push_back(c);
    }
  }
  // A line break (1) or a paragraph break (2) before the next word.
  void Break(int n) {
    if (n > breaks_) breaks_ = n;
    blank_ = false;
  }
  const std::string& Text() const { return out_; }
  std::string Take() {
    if (!out_.empty()) out_.push_back('\n');
    return std::move(out_);
  }

 private:
  std::string out_;
  int breaks_ = 0;
  bool blank_ = false;
};

bool IsBlock(std::string_view tag) {
  static constexpr std::array<std::string_view, 17> kBlocks{
      "p",  "div", "h1", "h2",    "h3", "h4", "h5",   "h6",        "li",
      "ul", "ol",  "tr", "table", "hr", "br", "body", "blockquote"};
  for (auto b : kBlocks)
    if (tag == b) return true;
  return false;
}

}  // namespace

std::string EncodeHeaderText(std::string_view text) {
  if (IsPrintableAscii(text)) return std::string(text);
  // 45 bytes give 60 base64 characters: with "=?UTF-8?B?" and "?=" a word of 72.
  constexpr std::size_t kChunk = 45;
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size()) {
      const std::size_t len =
          std::min(SequenceLength(static_cast<unsigned char>(text[end])), text.size() - end);
      if (end + len - at > kChunk) break;
      end += len;
    }
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?";
    out += crypto::Base64Encode(text.substr(at, end - at));
    out += "?=";
    at = end;
  }
  return out;
}

namespace {

// The UTF-8 text of one "=?UTF-8?B?...?=" word, when it is one and its text holds no control
// character.
std::optional<std::string> DecodeWord(std::string_view word) {
  constexpr std::string_view kOpen = "=?UTF-8?B?", kClose = "?=";
  if (!word.starts_with(kOpen) || !word.ends_with(kClose) ||
      word.size() < kOpen.size() + kClose.size())
    return std::nullopt;
  std::string b64(word.substr(kOpen.size(), word.size() - kOpen.size() - kClose.size()));
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  auto text = crypto::Base64UrlDecode(b64);
  if (!text) return std::nullopt;
  for (char c : *text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  return text;
}

// One header field's value (continuation lines included) with each run of encoded-words
// decoded: the folds and blanks between two words of a run go, as a reader drops them.
std::string DecodeValue(std::string_view value) {
  std::string out;
  bool last_was_word = false;
  std::string pending_space;  // what separated the last word from here
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t sep = value.find_first_not_of(" \t\r\n", i);
    const std::string_view space =
        value.substr(i, (sep == std::string_view::npos ? value.size() : sep) - i);
    if (sep == std::string_view::npos) {
      out.append(space);
      break;
    }
    const std::size_t end = std::min(value.find_first_of(" \t\r\n", sep), value.size());
    const std::string_view token = value.substr(sep, end - sep);
    const auto decoded = DecodeWord(token);
    if (!(decoded && last_was_word)) out.append(space);
    out += decoded ? *decoded : std::string(token);
    last_was_word = decoded.has_value();
    i = end;
  }
  return out;
}

}  // namespace

std::string Utf8Headers(std::string_view message) {
  const std::size_t end = message.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::string(message);
  std::string out;
  out.reserve(message.size());
  std::string_view head = message.substr(0, end + 2);
  while (!head.empty()) {
    // A field runs until a line that does not begin with a blank (a fold continues it).
    std::size_t stop = head.find("\r\n");
    while (stop != std::string_view::npos && stop + 2 < head.size() &&
           (head[stop + 2] == ' ' || head[stop + 2] == '\t'))
      stop = head.find("\r\n", stop + 2);
    const std::string_view field = head.substr(0, stop);
    head.remove_prefix(std::min(head.size(), stop + 2));
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || field.find("=?") == std::string_view::npos) {
      out.append(field);
    } else {
      out.append(field.substr(0, colon + 1));
      out += DecodeValue(field.substr(colon + 1));
    }
    out += "\r\n";
  }
  out.append(message.substr(end + 2));
  return out;
}

std::string FormatDate(std::chrono::system_clock::time_point t) {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long offset = tm.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return buf;
}

std::string PlainTextOf(std::string_view html) {
  TextOut out;
  std::string href;           // of the open link
  std::size_t link_from = 0;  // where the open link's text began in the output
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '&') {
      std::string decoded;
      const std::size_t took = DecodeEntity(html.substr(i), decoded);
      out.Word(took ? std::string_view(decoded) : std::string_view("&"));
      i += took ? took : 1;
      continue;
    }
    // A '<' that starts no tag (a letter, '/' or '!' must follow) is text.
    const bool tag_start =
        c == '<' && i + 1 < html.size() &&
        (text::IsAsciiAlpha(html[i + 1]) || html[i + 1] == '/' || html[i + 1] == '!');
    if (!tag_start) {
      const std::size_t next = html.find_first_of("<&", i + 1);
      out.Word(html.substr(i, next - i));
      i = next == std::string_view::npos ? html.size() : next;
      continue;
    }
    if (html.substr(i, 4) == "<!--") {
      const std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    const std::size_t close = html.find('>', i);
    if (close == std::string_view::npos) break;
    std::string_view tag = html.substr(i + 1, close - i - 1);
    i = close + 1;
    const bool ending = !tag.empty() && tag.front() == '/';
    if (ending) tag.remove_prefix(1);
    const std::string name = text::AsciiStrToLower(tag.substr(0, tag.find_first_of(" \t\n/")));
    if (!ending && (name == "head" || name == "style" || name == "script" || name == "title")) {
      // Their content is no text of the message.
      const std::size_t end = text::AsciiStrToLower(html.substr(i)).find("</" + name);
      i = end == std::string::npos ? html.size() : i + end;
      continue;
    }
    if (name == "br") {
      out.Break(1);
    } else if (IsBlock(name)) {
      out.Break(2);
    } else if (name == "a" && !ending) {
      href = Attribute(tag.substr(1), "href");
      out.Word(" ");
      link_from = out.Text().size();
    } else if (name == "a" && ending) {
      // The address follows its text on a line of its own, unless the text is the address.
      const std::string_view shown = std::string_view(out.Text()).substr(link_from);
      if (!href.empty() && shown.find(href) == std::string_view::npos) {
        out.Break(1);
        out.Word(href);
      }
      href.clear();
      out.Word(" ");
    }
  }
  return out.Take();
}

std::string Compose(const Message& m, std::chrono::system_clock::time_point date,
                    std::string_view unique) {
  const std::size_t at = m.from_address.rfind('@');
  const std::string_view domain = at == std::string::npos
                                      ? std::string_view("localhost")
                                      : std::string_view(m.from_address).substr(at + 1);
  const std::string boundary = "=_alt_" + std::string(unique);
  std::string msg;
  msg.reserve(m.html.size() + m.text.size() + 1024);
  const auto header = [&msg](std::string_view name, std::string_view value) {
    msg += name;
    msg += ": ";
    msg += value;
    msg += "\r\n";
  };
  header("From", FormatAddress(m.from_name, m.from_address));
  header("To", m.to);
  header("Subject", EncodeHeaderText(m.subject));
  header("Date", FormatDate(date));
  header("Message-ID", "<" + std::string(unique) + "@" + std::string(domain) + ">");
  header("MIME-Version", "1.0");
  header("Content-Type", "multipart/alternative; boundary=\"" + boundary + "\"");
  msg += "\r\n";
  const auto part = [&](std::string_view type, std::string_view body) {
    msg += "--" + boundary + "\r\n";
    header("Content-Type", type);
    header("Content-Transfer-Encoding", "8bit");
    msg += "\r\n";
    msg += body;
    // This line break belongs to the boundary line that follows, not to the part.
    msg += "\r\n";
  };
  part("text/plain; charset=utf-8", WithCrlf(m.text));
  part("text/html; charset=utf-8", m.html);
  msg += "--" + boundary + "--\r\n";
  return msg;
}

}  // namespace mail
