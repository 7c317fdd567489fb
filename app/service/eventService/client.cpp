// BoundText: what of a client's texts is stored.
#include "app/service/eventService/client.hpp"

#include <algorithm>
#include <cstdint>

namespace brevalo::service::eventService {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at the start of s, 0 when it is not one.
std::size_t SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string BoundText(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  while (!text.empty()) {
    std::size_t n = SequenceLength(text);
    const auto b0 = static_cast<unsigned char>(text[0]);
    // C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
    const bool control = (n == 1 && (b0 < 0x20 || b0 == 0x7F)) ||
                         (n == 2 && b0 == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0);
    std::string_view piece = (n == 0 || control) ? kReplacement : text.substr(0, n);
    if (out.size() + piece.size() > limit) break;
    out += piece;
    text.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

}  // namespace brevalo::service::eventService
