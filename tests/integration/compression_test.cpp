// Compressed answers from the real binary: every kept answer that compresses (the front end's
// page and hashed files, files from disk held in memory and sent from an open file, the
// translations, the OpenAPI document) comes in gzip and brotli as the client's Accept-Encoding
// asks, decompresses to exactly the identity bytes, carries Vary and an ETag per coding, and
// answers If-None-Match, HEAD and Range per coding; a client that sends no Accept-Encoding gets
// what it always got.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/support.hpp"

namespace {

using support::Http;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string Gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<not one whole gzip stream>";
}

std::string Unbrotli(const std::string& in) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  std::size_t avail_in = in.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buf[65536];
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(s);
  return rc == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0 ? out : "<not one brotli stream>";
}

class Compression : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = support::TestDb::Create();
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db).release();
    // The usual working directory, and a Swagger UI bundle of its own: a file past what the
    // file cache holds in memory, sent from the open file when it goes out as it is.
    dir_ = support::FreshDir("brevalo-compression");
    for (const char* d : {"assets", "app", "db"})
      std::filesystem::create_directory_symlink(support::RepoRoot() / d, dir_ / d);
    const auto ui = dir_ / "node_modules/swagger-ui-dist";
    std::filesystem::create_directories(ui);
    std::ofstream bundle(ui / "swagger-ui-bundle.js", std::ios::binary);
    for (int i = 0; i < 8000; ++i) bundle << "var part" << i << " = \"" << i * 7919 << "\";\n";
    bundle.close();
    support::ServerProcess::Options opts;
    opts.workdir = dir_;
    opts.env = db_->ServerEnv();
    auto srv = support::ServerProcess::Start(opts);
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv).release();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
    delete db_;
    db_ = nullptr;
    std::filesystem::remove_all(dir_);
  }
  static support::Response Do(const std::string& path, Headers headers = {},
                              std::string method = "GET") {
    support::Request r;
    r.method = std::move(method);
    r.url = srv_->BaseURL() + path;
    r.headers = std::move(headers);
    auto res = Http::Do(r);
    EXPECT_TRUE(res) << res.error().Text();
    return res ? *res : support::Response{};
  }
  // Every address whose answer is kept and compresses; the hashed file's name comes from the
  // page.
  static std::vector<std::string> Paths() {
    std::vector<std::string> paths = {"/",
                                      "/index.html",
                                      "/css/app.css",
                                      "/js/texts.js",
                                      "/api/v1/translations",
                                      "/api/v1/translations?lang_id=2",
                                      "/openapi.json",
                                      "/swagger/index.html",
                                      "/swagger/ui/swagger-ui-bundle.js"};
    const std::string page = Do("/").body;
    std::smatch m;
    if (std::regex_search(page, m, std::regex("/js/main\\.[0-9a-f]{12}\\.js")))
      paths.push_back(m.str());
    EXPECT_EQ(paths.size(), 10u) << "no hashed main.js in the page:\n" << page;
    return paths;
  }

  static std::filesystem::path dir_;
  static support::TestDb* db_;
  static support::ServerProcess* srv_;
};

std::filesystem::path Compression::dir_;
support::TestDb* Compression::db_ = nullptr;
support::ServerProcess* Compression::srv_ = nullptr;

TEST_F(Compression, EachCodingDecompressesToTheIdentityAnswer) {
  for (const std::string& path : Paths()) {
    SCOPED_TRACE(path);
    const auto plain = Do(path);
    ASSERT_EQ(plain.status, 200);
    ASSERT_GE(plain.body.size(), 1024u);
    // Without Accept-Encoding nothing of this shows.
    EXPECT_FALSE(plain.HasHeader("Vary"));
    EXPECT_FALSE(plain.HasHeader("Content-Encoding"));
    EXPECT_EQ(plain.Header("Content-Length"), std::to_string(plain.body.size()));

    std::map<std::string, std::string> etags;
    for (const std::string coding : {"gzip", "br"}) {
      SCOPED_TRACE(coding);
      // Twice: the second answer comes from the kept form.
      for (int round = 0; round < 2; ++round) {
        const auto r = Do(path, {{"Accept-Encoding", coding}});
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("Content-Encoding"), coding);
        EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
        EXPECT_EQ(r.Header("Content-Type"), plain.Header("Content-Type"));
        EXPECT_EQ(r.Header("Cache-Control"), plain.Header("Cache-Control"));
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_LT(r.body.size(), plain.body.size());
        EXPECT_EQ(coding == "gzip" ? Gunzip(r.body) : Unbrotli(r.body), plain.body);
        ASSERT_FALSE(r.Header("ETag").empty());
        if (round == 1) {
          EXPECT_EQ(r.Header("ETag"), etags[coding]);
        }
        etags[coding] = r.Header("ETag");
      }
      EXPECT_NE(etags[coding], plain.Header("ETag"));
    }
    EXPECT_NE(etags["gzip"], etags["br"]);

    // If-None-Match per coding: its own tag is current, the other coding's is not.
    const auto same = Do(path, {{"Accept-Encoding", "br"}, {"If-None-Match", etags["br"]}});
    EXPECT_EQ(same.status, 304);
    EXPECT_TRUE(same.body.empty());
    EXPECT_EQ(same.Header("ETag"), etags["br"]);
    EXPECT_EQ(same.Header("Vary"), "Accept-Encoding");
    const auto other = Do(path, {{"Accept-Encoding", "br"}, {"If-None-Match", etags["gzip"]}});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(Unbrotli(other.body), plain.body);
    const auto listed =
        Do(path, {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"x\", W/" + etags["gzip"]}});
    EXPECT_EQ(listed.status, 304);

    // HEAD: the headers of the compressed GET, no body.
    const auto gz = Do(path, {{"Accept-Encoding", "gzip"}});
    const auto head = Do(path, {{"Accept-Encoding", "gzip"}}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(gz.body.size()));
    EXPECT_EQ(head.Header("ETag"), etags["gzip"]);

    // A Range request gets the identity form (ranges name its bytes), with Vary.
    const auto ranged = Do(path, {{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=0-9"}});
    EXPECT_FALSE(ranged.HasHeader("Content-Encoding"));
    EXPECT_EQ(ranged.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(ranged.body, plain.body);
  }
}

TEST_F(Compression, AcceptEncodingChoosesByQValue) {
  const auto plain = Do("/openapi.json");
  struct Case {
    const char* accept;
    const char* coding;  // "" for identity
    bool vary;
  };
  const Case cases[] = {
      {"gzip, deflate, br", "br", true},
      {"gzip;q=1.0, br;q=0.5", "gzip", true},
      {"br;q=0, *", "gzip", true},
      {"*", "br", true},
      {"x-gzip", "gzip", true},
      {"GZIP;Q=0.001", "gzip", true},
      {"gzip;q=0, br;q=0", "", false},
      {"*;q=0", "", false},
      {"identity", "", false},
      {"deflate, compress", "", false},
      // Nothing acceptable but the refused identity: identity all the same.
      {"identity;q=0", "", false},
      {"gzip;q=2", "", false},  // a malformed q-value counts as 0
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    const auto r = Do("/openapi.json", {{"Accept-Encoding", c.accept}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Encoding"), c.coding);
    EXPECT_EQ(r.HasHeader("Vary"), c.vary);
    if (std::string_view(c.coding).empty()) {
      EXPECT_EQ(r.body, plain.body);
    } else {
      EXPECT_EQ(std::string_view(c.coding) == "gzip" ? Gunzip(r.body) : Unbrotli(r.body),
                plain.body);
    }
  }
}

TEST_F(Compression, SmallOrIncompressibleAnswersStayAsTheyAre) {
  // /health is under 1 KB, the icon is no text, /api/v1/langs is built per request.
  for (const char* path : {"/health", "/img/favicon.ico", "/api/v1/langs"}) {
    SCOPED_TRACE(path);
    const auto plain = Do(path);
    const auto r = Do(path, {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(r.status, plain.status);
    EXPECT_FALSE(r.HasHeader("Content-Encoding"));
    EXPECT_FALSE(r.HasHeader("Vary"));
    EXPECT_EQ(r.body, plain.body);
  }
}

}  // namespace
