// Content codings: Accept-Encoding's q-values, the types that compress, If-None-Match, and the
// kept forms decoding back to the identity bytes.
#include "lib/web/encoding.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace web {
namespace {

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip wrapper, so a bare zlib
  // or deflate stream fails.
  inflateInit2(&z, 15 + 16);
  // Z_FINISH needs the whole result to fit in one call. Content over 1 MiB would end without
  // Z_STREAM_END and come back as "<bad gzip>", so this bound must grow if the test bodies do.
  std::string out(1 << 20, '\0');
  // next_in may be declared without const, but inflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

std::string Unbrotli(const std::string& in) {
  std::string out(1 << 20, '\0');
  // Goes in as the capacity of out and comes back as the number of bytes written, which the resize
  // then uses.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return "<bad brotli>";
  out.resize(size);
  return out;
}

TEST(AcceptEncoding, QValuesAndWildcard) {
  using C = ContentCoding;
  struct Case {
    const char* value;
    C best;       // with both forms present
    C no_brotli;  // with only the gzip form
    bool asks;
  };
  // A coding without a q-value counts as 1, so "br;q=0.5, gzip" picks gzip; on a tie brotli wins.
  // The star covers codings not named in the list: "gzip;q=0, *" allows brotli but not gzip,
  // leaving identity when there is no brotli form. asks is true when gzip or brotli is accepted
  // with a q above 0. "identity;q=0" alone still yields identity, as no other coding was accepted.
  // A q may have at most three decimals, so 0.1234 is malformed.
  const Case cases[] = {
      {"", C::kIdentity, C::kIdentity, false},
      {"gzip", C::kGzip, C::kGzip, true},
      {"br", C::kBrotli, C::kIdentity, true},
      {"gzip, br", C::kBrotli, C::kGzip, true},
      {"br;q=0.5, gzip", C::kGzip, C::kGzip, true},
      {"br;q=0.9, gzip;q=0.8", C::kBrotli, C::kGzip, true},
      {" gzip ; q = 0.5 , br ; q=0.25", C::kGzip, C::kGzip, true},
      {"*", C::kBrotli, C::kGzip, true},
      {"*;q=0", C::kIdentity, C::kIdentity, false},
      {"gzip;q=0, *", C::kBrotli, C::kIdentity, true},
      {"x-gzip", C::kGzip, C::kGzip, true},
      {"GZip;Q=1.000", C::kGzip, C::kGzip, true},
      {"identity", C::kIdentity, C::kIdentity, false},
      {"identity;q=0", C::kIdentity, C::kIdentity, false},
      {"identity;q=0, gzip;q=0.1", C::kGzip, C::kGzip, true},
      {"deflate, compress", C::kIdentity, C::kIdentity, false},
      // Malformed q-values count as 0; empty elements and stray text are skipped.
      {"gzip;q=1.5", C::kIdentity, C::kIdentity, false},
      {"gzip;q=0.1234", C::kIdentity, C::kIdentity, false},
      {"gzip;q=abc, br;q=", C::kIdentity, C::kIdentity, false},
      {",,;q=1, gzip", C::kGzip, C::kGzip, true},
      {"gzip;level=9", C::kGzip, C::kGzip, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const AcceptedCodings a = ParseAcceptEncoding(c.value);
    // The arguments say which forms exist, gzip first and then brotli. With neither, the answer is
    // identity whatever the client accepts.
    EXPECT_EQ(a.Best(true, true), c.best);
    EXPECT_EQ(a.Best(true, false), c.no_brotli);
    EXPECT_EQ(a.Best(false, false), C::kIdentity);
    EXPECT_EQ(a.asks, c.asks);
  }
}

TEST(Compressible, TextTypesOnly) {
  // The type is compared without its parameters and regardless of case. "application/jsonx" guards
  // against a prefix match, and the svg and png rows show that image types are not treated alike.
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Text/HTML; charset=utf-8", true},
      {"text/javascript; charset=utf-8", true},
      {"text/css; charset=utf-8", true},
      {"image/svg+xml", true},
      {"image/png", false},
      {"font/woff2", false},
      {"application/octet-stream", false},
      {"application/jsonx", false},
      {"", false},
  };
  for (const auto& [type, want] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Compressible(type), want);
  }
}

TEST(NoneMatch, ListsWeakTagsAndStar) {
  // A W/ prefix on the client's tag is ignored, but the quotes are part of the tag, so a bare a-br
  // does not match. The suffix counts too: a client holding the gzip form must not be told that
  // the brotli form is unchanged.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"\"a-br\"", "\"a-br\"", true},
      {"\"a-gzip\"", "\"a-br\"", false},
      {"\"x\", W/\"a-br\"", "\"a-br\"", true},
      {"*", "\"a-br\"", true},
      {"\"a\"", "\"a-br\"", false},
      {"a-br", "\"a-br\"", false},
      {"", "\"a-br\"", false},
  };
  for (const auto& [value, etag, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(NoneMatchNames(value, etag), want);
  }
}

TEST(Encoded, FormsDecodeToTheJoinedParts) {
  std::string text;
  // Numbered keys make each entry different, while the repeated text around them leaves plenty to
  // compress.
  for (int i = 0; text.size() < 50000; ++i) text += "{\"key_" + std::to_string(i) + "\":\"text\"},";
  const std::string_view parts[] = {"[", text, "]"};
  const auto e = Encoded::Make(parts, "application/json; charset=utf-8");
  ASSERT_NE(e, nullptr);
  const std::string whole = "[" + text + "]";
  ASSERT_NE(e->Form(ContentCoding::kGzip), nullptr);
  ASSERT_NE(e->Form(ContentCoding::kBrotli), nullptr);
  // The identity bytes are not kept as a form, so callers must be ready for null here.
  EXPECT_EQ(e->Form(ContentCoding::kIdentity), nullptr);
  EXPECT_EQ(Gunzip(*e->Form(ContentCoding::kGzip)), whole);
  EXPECT_EQ(Unbrotli(*e->Form(ContentCoding::kBrotli)), whole);
  EXPECT_GE(e->Held(),
            e->Form(ContentCoding::kGzip)->size() + e->Form(ContentCoding::kBrotli)->size());
  // Tags name the identity bytes and differ per coding; a given tag is used as it is.
  EXPECT_NE(e->ETag(ContentCoding::kGzip), e->ETag(ContentCoding::kBrotli));
  // Same parts under another content type give the same tag, so the type is not part of it.
  EXPECT_EQ(e->ETag(ContentCoding::kGzip),
            Encoded::Make(parts, "text/css")->ETag(ContentCoding::kGzip));
  // The change sits in the last part, so a tag computed from the leading parts alone would fail
  // here.
  const std::string_view changed[] = {"[", text, "1]"};
  EXPECT_NE(Encoded::Make(changed, "text/css")->ETag(ContentCoding::kBrotli),
            e->ETag(ContentCoding::kBrotli));
  EXPECT_EQ(Encoded::Make(parts, "text/css", "abc")->ETag(ContentCoding::kBrotli), "\"abc-br\"");
}

TEST(Encoded, NothingForSmallUntypedOrIncompressibleBodies) {
  // One byte under the threshold and exactly on it: the first gets no forms, the second does.
  const std::string small(kCompressFrom - 1, 'a');
  const std::string enough(kCompressFrom, 'a');
  std::string noise(4096, '\0');
  // A fixed seed yields the same bytes on each run, as the standard defines mt19937's sequence.
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string_view small_parts[] = {small};
  const std::string_view enough_parts[] = {enough};
  const std::string_view noise_parts[] = {noise};
  EXPECT_EQ(Encoded::Make(small_parts, "text/css"), nullptr);
  EXPECT_NE(Encoded::Make(enough_parts, "text/css"), nullptr);
  // The same body was accepted as text/css just above, so the refusal comes from the type alone.
  EXPECT_EQ(Encoded::Make(enough_parts, "image/png"), nullptr);
  // Random bytes get no smaller: neither form is kept.
  EXPECT_EQ(Encoded::Make(noise_parts, "text/css"), nullptr);
}

}  // namespace
}  // namespace web
