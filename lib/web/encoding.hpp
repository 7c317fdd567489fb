#pragma once
// Content codings of answers: which one a request accepts (Accept-Encoding), which content
// types are worth compressing, and an answer's gzip and brotli forms, made once from its bytes
// and kept beside them by whoever keeps the answer. Plain types: zlib and brotli stay inside
// encoding.cpp.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace web {

enum class ContentCoding { kIdentity, kGzip, kBrotli };

// The Content-Encoding token of a coding ("gzip", "br"; "" for identity).
std::string_view CodingName(ContentCoding coding);

// Answers shorter than this are sent as they are: their compressed form saves less than a
// packet and costs a header of its own.
inline constexpr std::size_t kCompressFrom = 1024;

// Text types that compress: JSON, HTML, JavaScript, CSS and SVG (by the media type before any
// parameter, without regard to case).
bool Compressible(std::string_view content_type);

// What an Accept-Encoding value makes of the codings this server has: their q-values in
// thousandths (0: not acceptable; "*" stands for every coding the value does not name, "x-gzip"
// for gzip, a malformed q-value counts as 0). An empty value (no header) accepts identity only.
// Identity itself is always sent when no coding fits, even under "identity;q=0": the answer is
// then the one a client without the header gets.
struct AcceptedCodings {
  int gzip = 0;
  int brotli = 0;
  // The client would take some coding but identity: an answer that can come compressed then
  // carries Vary, whichever form it has.
  bool asks = false;
  // The acceptable coding of the highest q-value among those present (brotli on a tie);
  // identity when none.
  ContentCoding Best(bool have_gzip, bool have_brotli) const;
};
AcceptedCodings ParseAcceptEncoding(std::string_view value);

// Whether an If-None-Match value names etag (a quoted strong tag): "*", or one of its tags
// compared weakly (a "W/" prefix ignored).
bool NoneMatchNames(std::string_view value, std::string_view etag);

// One-shot compression of bytes; "" when the library fails.
std::string GzipCompress(std::string_view bytes);
std::string BrotliCompress(std::string_view bytes);

// An answer body's compressed forms and the tag that names its bytes in ETags. Immutable.
class Encoded {
 public:
  // The forms of parts (the identity body, one part after the other) when content_type
  // compresses and the body is at least kCompressFrom bytes; a form that would not be smaller
  // is left out, and null comes back when none is left. `tag` names the identity bytes ("" for
  // the first 16 hexadecimal characters of their SHA-256).
  static std::shared_ptr<const Encoded> Make(std::span<const std::string_view> parts,
                                             std::string_view content_type,
                                             std::string_view tag = "");

  // The form for coding; null for identity or a form left out.
  const std::shared_ptr<const std::string>& Form(ContentCoding coding) const;
  // The entity tag of the form for coding, quoted: "\"<tag>-gzip\"", "\"<tag>-br\"".
  std::string ETag(ContentCoding coding) const;
  // Bytes the forms hold, for the budgets of the caches that keep them.
  std::size_t Held() const { return held_; }

  Encoded(std::shared_ptr<const std::string> gzip, std::shared_ptr<const std::string> brotli,
          std::string tag);

 private:
  std::shared_ptr<const std::string> gzip_;
  std::shared_ptr<const std::string> brotli_;
  std::string tag_;
  std::size_t held_ = 0;
};

}  // namespace web
