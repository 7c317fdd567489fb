/*
 * Exercises static file serving at two levels. A table test passes raw request paths straight to
 * the path cleaner, then fixture tests send in-process requests through an app whose root is a
 * throwaway directory tree on disk. In the fixture app a static handler is registered ahead of a
 * catch-all on the same pattern, so a body of "fallback" shows that the static handler declined
 * the request. Other tests build their own small apps over the same tree to check single-file
 * sending and exact routes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/web/web.hpp"

namespace fs = std::filesystem;

namespace {

TEST(CleanStaticPath, TraversalCorpus) {
  struct Case {
    std::string in;
    // An empty string and nullopt differ: "" is an accepted path naming the root itself, while
    // nullopt means the input is refused, as with a NUL byte, a malformed escape or an encoded
    // backslash.
    std::optional<std::string> want;
  };
  // Climbing above the root is dropped, not refused, so 2000 "../" steps must still reduce to
  // "etc/passwd".
  const std::string long_climb = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "../";
    return s + "etc/passwd";
  }();
  const std::string long_deep = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "a/";
    return s;
  }();
  // Escapes are expected to be undone twice: "%252e%252e" becomes "%2e%2e", then "..", which is
  // dropped. A raw backslash acts as a separator, yet one that appears through decoding makes the
  // whole path nullopt.
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"index.html", "index.html"},
      {"/assets//app.js", "assets/app.js"},
      {"./a/./b/", "a/b"},
      {"a/../b", "b"},
      {"../../etc/passwd", "etc/passwd"},
      {"%2e%2e/%2e%2e/etc/passwd", "etc/passwd"},
      {"%252e%252e/%252e%252e/secret", "secret"},
      {"..%2f..%2fsecret", "secret"},
      {"..%252f..%252fsecret", "secret"},
      {"..\\..\\secret", "secret"},
      {"a%5c..%5csecret", std::nullopt},
      {"a%255c..%255csecret", std::nullopt},
      {"file%00.html", std::nullopt},
      {"file%2500.html", std::nullopt},
      {"bad%zzescape", std::nullopt},
      {"trailing%2", std::nullopt},
      {"a%20b.txt", "a b.txt"},
      {"img/favicon.ico", "img/favicon.ico"},
      {"./assets/public/dist/index.html", "assets/public/dist/index.html"},
      {long_climb, "etc/passwd"},
      {long_deep, long_deep.substr(0, long_deep.size() - 1)},
  };
  for (const Case& c : cases) {
    // Cuts the label to 80 characters, since the climbing input alone is 6010 long.
    SCOPED_TRACE(c.in.substr(0, 80));
    EXPECT_EQ(web::CleanStaticPath(c.in), c.want);
  }
}

// A root with a few files, a sibling directory holding a secret, and a symlink pointing out.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's trees.
    base_ = fs::temp_directory_path() / ("web_static_" + std::to_string(::getpid()));
    // Clears leftovers first, because creating a symlink throws if the name already exists.
    fs::remove_all(base_);
    fs::create_directories(base_ / "root/sub");
    fs::create_directories(base_ / "root/noindex");
    fs::create_directories(base_ / "outside");
    Write("root/index.html", "<h1>home</h1>");
    Write("root/app.js", "console.log(1)");
    Write("root/sub/index.html", "sub home");
    Write("root/data.bin", "bin");
    Write("outside/secret.txt", "SECRET");
    fs::create_symlink(base_ / "outside/secret.txt", base_ / "root/link.txt");
    fs::create_directory_symlink(base_ / "outside", base_ / "root/outlink");

    web::StaticOptions opts;
    opts.max_age_seconds = 2592000;
    // Order matters: the static handler must come before the catch-all to get the first chance at
    // each request.
    app_.Get("/*", web::Static(base_ / "root", opts));
    app_.Get("/*", [](web::Ctx& c) { return c.Send("fallback"); });
  }
  void TearDown() override { fs::remove_all(base_); }
  void Write(const std::string& rel, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // any request. The parent directory must already exist, as a failed open would go unnoticed
    // here.
    std::ofstream(base_ / rel) << content;
  }

  fs::path base_;
  web::App app_;
};

TEST_F(StaticFiles, ServesFilesAndIndexesWithCacheHeaders) {
  struct Case {
    const char* target;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/APP.JS", "fallback", ""},  // files are looked up as named
      {"/", "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/sub", "sub home", "text/html; charset=utf-8"},
      {"/sub/", "sub home", "text/html; charset=utf-8"},
      {"/data.bin", "bin", "application/octet-stream"},
      {"/noindex", "fallback", ""},
      {"/missing.txt", "fallback", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = app_.Test("GET", c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
    // An empty type marks a fallback row. Status is 200 either way, so body and headers tell the
    // two outcomes apart.
    if (*c.type) {
      EXPECT_EQ(res.Header("Content-Type"), c.type);
      EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=2592000");
      EXPECT_FALSE(res.Header("Last-Modified").empty());
    } else {
      EXPECT_EQ(res.Header("Cache-Control"), "");
    }
  }
}

TEST_F(StaticFiles, NeverServesAnythingOutsideTheRoot) {
  // The two link entries contain no dots or escapes, so cleaning the text cannot stop them; where
  // the link leads has to be checked too.
  const char* attacks[] = {
      "/../outside/secret.txt",
      "/%2e%2e/outside/secret.txt",
      "/%252e%252e/outside/secret.txt",
      "/..%2foutside%2fsecret.txt",
      "/..%5coutside%5csecret.txt",
      "/link.txt",
      "/outlink/secret.txt",
      "/sub/../../outside/secret.txt",
      "/app.js%00.html",
  };
  for (const char* a : attacks) {
    SCOPED_TRACE(a);
    auto res = app_.Test("GET", a);
    EXPECT_EQ(res.body, "fallback");
    EXPECT_EQ(res.body.find("SECRET"), std::string::npos);
  }
  // SendFile obeys the same rule.
  web::App app;
  app.Get("/f", [&](web::Ctx& c) { return c.SendFile(base_ / "root", "../outside/secret.txt"); });
  auto res = app.Test("GET", "/f");
  // Unlike the static handler, which passes a miss on, SendFile answers 404 itself and repeats the
  // path as it was given.
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":"sendfile: file ../outside/secret.txt not found"})");
}

TEST_F(StaticFiles, ConditionalGetHeadAndOtherMethods) {
  auto first = app_.Test("GET", "/app.js");
  std::string lm = first.Header("Last-Modified");
  ASSERT_FALSE(lm.empty());

  // Sending back the server's own timestamp must count as unchanged, giving 304 with no body.
  auto again = app_.Test("GET", "/app.js", {{"If-Modified-Since", lm}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  auto stale =
      app_.Test("GET", "/app.js", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);

  auto head = app_.Test("HEAD", "/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD still reports the length GET would send: "console.log(1)" is 14 bytes.
  EXPECT_EQ(head.Header("Content-Length"), "14");

  web::App app;
  app.Add("POST", "/*", web::Static(base_ / "root"));
  app.Post("/*", [](web::Ctx& c) { return c.Send("next"); });
  // Even when mounted for POST on an existing file, the static handler yields to the next one.
  EXPECT_EQ(app.Test("POST", "/app.js").body, "next");
}

TEST_F(StaticFiles, SendFileAndExactRouteServingTheRootIndex) {
  web::App app;
  app.Get("/favicon.ico", [&](web::Ctx& c) { return c.SendFile(base_ / "root", "app.js"); });
  app.Get("/missing", [&](web::Ctx& c) { return c.SendFile(base_ / "root", "img/favicon.ico"); });
  app.Get("/docs", web::Static(base_ / "root/sub"));
  auto res = app.Test("GET", "/favicon.ico");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "console.log(1)");
  EXPECT_EQ(res.Header("Cache-Control"), "");

  res = app.Test("GET", "/missing");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":"sendfile: file img/favicon.ico not found"})");

  // With no wildcard in the route, the root's own index is served, and the trailing slash still
  // matches "/docs".
  EXPECT_EQ(app.Test("GET", "/docs/").body, "sub home");
}

}  // namespace
