// Content codings: Accept-Encoding, the compressible types, and gzip (zlib) and brotli forms.
#include "lib/web/encoding.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "lib/crypto/crypto.hpp"
#include "lib/text/ascii.hpp"

namespace web {

namespace {

// Levels for answers compressed once and kept; the request that first needs a form makes it,
// so its cost must stay well below a second. Measured on the 1.4 MB Swagger UI bundle: brotli 9
// (window 22) 81 ms for 347 KB, brotli 11 1.6 s for 318 KB; gzip 9 35 ms for 390 KB, gzip 6
// 28 ms for 391 KB. On the 64 KB OpenAPI document: brotli 9 7 ms, gzip 9 1.6 ms.
constexpr int kBrotliQuality = 9;
constexpr int kBrotliWindow = 22;
constexpr int kGzipLevel = 9;

// A q-value: "0", "1", "0.5", "1.000" (RFC 9110 section 12.4.2), in thousandths; nothing when
// malformed.
std::optional<int> ParseQ(std::string_view s) {
  // Five characters are the longest valid form: a digit, the point and three decimals.
  if (s.empty() || s.size() > 5 || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  int value = (s[0] - '0') * 1000;
  if (s.size() == 1) return value;
  if (s[1] != '.') return std::nullopt;
  // The first decimal is worth 100 thousandths, the next 10, then 1: "0.25" gives 0 + 200 + 50 =
  // 250. "0." has no decimals to add and gives 0.
  int scale = 100;
  for (std::size_t i = 2; i < s.size(); ++i, scale /= 10) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value += (s[i] - '0') * scale;
  }
  // A leading 1 allows zeros alone after the point: "1.5" adds up to 1500 and is refused.
  if (value > 1000) return std::nullopt;
  return value;
}

}  // namespace

std::string_view CodingName(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::kGzip:
      return "gzip";
    case ContentCoding::kBrotli:
      return "br";
    case ContentCoding::kIdentity:
      break;
  }
  return "";
}

bool Compressible(std::string_view content_type) {
  // Parameters are cut off before the comparison, so "text/html; charset=utf-8" counts as
  // "text/html".
  const std::string_view media =
      text::Trim(content_type.substr(0, content_type.find(';')), text::kSpaceTab);
  static constexpr std::array<std::string_view, 6> kTypes{
      "application/json",       "text/html", "text/javascript",
      "application/javascript", "text/css",  "image/svg+xml"};
  for (std::string_view t : kTypes)
    if (text::EqualsIgnoreCase(media, t)) return true;
  return false;
}

AcceptedCodings ParseAcceptEncoding(std::string_view value) {
  // -1 while a coding is not named; identity needs no q-value: it is the answer whenever no
  // coding fits.
  int gzip = -1, brotli = -1, any = -1;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view name = text::Trim(item.substr(0, semi), text::kSpaceTab);
    // Empty list items, as in "gzip,,br", are skipped.
    if (name.empty()) continue;
    // A coding named without a q-value has full weight.
    int q = 1000;
    std::string_view params =
        semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    while (!params.empty()) {
      const std::size_t next = params.find(';');
      const std::string_view param = text::Trim(params.substr(0, next), text::kSpaceTab);
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      const std::size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      if (!text::EqualsIgnoreCase(text::Trim(param.substr(0, eq), text::kSpaceTab), "q")) continue;
      // A malformed q-value counts as 0, which refuses the coding rather than preferring it:
      // "gzip;q=x" turns gzip off.
      q = ParseQ(text::Trim(param.substr(eq + 1), text::kSpaceTab)).value_or(0);
    }
    if (text::EqualsIgnoreCase(name, "gzip") || text::EqualsIgnoreCase(name, "x-gzip")) {
      // gzip and x-gzip share one value, and the highest wins when a coding is named more than
      // once.
      gzip = std::max(gzip, q);
    } else if (text::EqualsIgnoreCase(name, "br")) {
      brotli = std::max(brotli, q);
    } else if (name == "*") {
      any = std::max(any, q);
    }
  }
  AcceptedCodings out;
  // "*" speaks just for codings not named: "gzip;q=0, *;q=0.5" gives gzip 0 and brotli 500. The
  // outer max turns the -1 of a coding nobody mentioned into 0.
  out.gzip = std::max(0, gzip < 0 ? any : gzip);
  out.brotli = std::max(0, brotli < 0 ? any : brotli);
  out.asks = out.gzip > 0 || out.brotli > 0;
  return out;
}

ContentCoding AcceptedCodings::Best(bool have_gzip, bool have_brotli) const {
  const int b = have_brotli ? brotli : 0;
  const int g = have_gzip ? gzip : 0;
  // A form that does not exist weighs 0, and brotli wins ties: "gzip, br" picks brotli, while
  // "gzip, br;q=0.5" picks gzip by 1000 to 500.
  if (b > 0 && b >= g) return ContentCoding::kBrotli;
  if (g > 0) return ContentCoding::kGzip;
  return ContentCoding::kIdentity;
}

// etag must come with its quotes, as Encoded::ETag makes it. An empty value names nothing and
// gives false.
bool NoneMatchNames(std::string_view value, std::string_view etag) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view tag = text::Trim(value.substr(0, comma), text::kSpaceTab);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (tag == "*") return true;
    // If-None-Match compares weakly, so the weak mark is ignored: W/"abc-gzip" matches "abc-gzip".
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

std::string GzipCompress(std::string_view bytes) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room for
  // the whole stream.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = z.total_out;
  deflateEnd(&z);
  // Anything but Z_STREAM_END means the stream is incomplete; the empty result makes Encoded::Make
  // drop this form.
  if (rc != Z_STREAM_END) return {};
  out.resize(written);
  return out;
}

std::string BrotliCompress(std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  // The encoder reports 0 when the bound does not fit in size_t.
  if (size == 0) return {};
  std::string out(size, '\0');
  // size goes in as the room available and comes back as the bytes written, which the resize below
  // relies on.
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindow, BROTLI_MODE_TEXT, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

Encoded::Encoded(std::shared_ptr<const std::string> gzip, std::shared_ptr<const std::string> brotli,
                 std::string tag)
    : gzip_(std::move(gzip)), brotli_(std::move(brotli)), tag_(std::move(tag)) {
  // Counts capacity rather than size, as that is what the strings occupy; Make shrinks them
  // beforehand.
  if (gzip_) held_ += gzip_->capacity();
  if (brotli_) held_ += brotli_->capacity();
}

std::shared_ptr<const Encoded> Encoded::Make(std::span<const std::string_view> parts,
                                             std::string_view content_type, std::string_view tag) {
  // The cheap tests come first: neither an unsuitable type nor a body under kCompressFrom bytes
  // costs a copy or a compression. Null tells the caller that there is no compressed form to
  // offer.
  if (!Compressible(content_type)) return nullptr;
  std::size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  if (total < kCompressFrom) return nullptr;
  std::string joined;
  std::string_view bytes;
  if (parts.size() == 1) {
    // A single part is compressed where it lies; several are joined first, and joined must then
    // outlive bytes.
    bytes = parts[0];
  } else {
    joined.reserve(total);
    for (std::string_view p : parts) joined.append(p);
    bytes = joined;
  }
  auto kept = [&](std::string form) -> std::shared_ptr<const std::string> {
    // Drops a failed compression, which comes back empty, and a form that saves nothing: 1000
    // bytes that compress to 1000 are not kept.
    if (form.empty() || form.size() >= bytes.size()) return nullptr;
    // The buffer was allocated for the worst case, and this form is kept, so the spare room is
    // given back.
    form.shrink_to_fit();
    return std::make_shared<const std::string>(std::move(form));
  };
  auto gzip = kept(GzipCompress(bytes));
  auto brotli = kept(BrotliCompress(bytes));
  if (!gzip && !brotli) return nullptr;
  // Without a tag from the caller, the first 16 hex digits of the plain bytes' SHA-256 serve, so
  // equal content gets an equal tag. Both forms share it, and ETag adds the coding.
  std::string name = tag.empty() ? crypto::Sha256Hex(bytes).substr(0, 16) : std::string(tag);
  return std::make_shared<const Encoded>(std::move(gzip), std::move(brotli), std::move(name));
}

const std::shared_ptr<const std::string>& Encoded::Form(ContentCoding coding) const {
  // The function returns a reference, so the null result must be an object that outlives the call.
  static const std::shared_ptr<const std::string> kNone;
  switch (coding) {
    case ContentCoding::kGzip:
      return gzip_;
    case ContentCoding::kBrotli:
      return brotli_;
    case ContentCoding::kIdentity:
      break;
  }
  return kNone;
}

// The tag "abc" with gzip gives "abc-gzip", the quotes being part of the result.
std::string Encoded::ETag(ContentCoding coding) const {
  std::string out = "\"";
  out += tag_;
  out += '-';
  out += CodingName(coding);
  out += '"';
  return out;
}

}  // namespace web
