// The front end's files under hashed names: the page names them and is asked for again each
// time, the hashed names are cached for good, and a file changed on disk gets a new name
// without a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/support.hpp"

namespace {

using support::Http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kPage =
    "<!DOCTYPE html>\n<html><head>\n"
    "  <link rel=\"stylesheet\" href=\"/css/app.css\">\n"
    "  <script type=\"module\" src=\"/js/main.js\"></script>\n"
    "</head><body></body></html>\n";

class FrontEndRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = support::FreshDir("brevalo-release");
    fs::create_directories(dir_ / "assets/public/dist/js");
    fs::create_directories(dir_ / "assets/public/dist/css");
    Write("index.html", kPage);
    Write("js/main.js", "import { x } from \"./dep.js\";\nconsole.log(x);\n");
    Write("js/dep.js", "export const x = 1;\n");
    Write("css/app.css", "body { color: red; }\n");
    support::ServerProcess::Options opts;
    opts.workdir = dir_;
    auto srv = support::ServerProcess::Start(opts);
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
  }
  void TearDown() override {
    srv_.reset();
    fs::remove_all(dir_);
  }
  // Replaced as a deployment does: a new file renamed over the old.
  void Write(const std::string& rel, const std::string& content) {
    const fs::path target = dir_ / "assets/public/dist" / rel;
    std::ofstream(target.string() + ".new", std::ios::binary) << content;
    fs::rename(target.string() + ".new", target);
  }
  support::Response Get(const std::string& path,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    support::Request r;
    r.url = srv_->BaseURL() + path;
    r.headers = std::move(headers);
    auto res = Http::Do(r);
    EXPECT_TRUE(res) << res.error().Text();
    return res ? *res : support::Response{};
  }
  // The hashed name that the page gives the plain name ("/js/dep.js" → "/js/dep.<hash>.js").
  static std::string NameIn(const std::string& page, const std::string& plain) {
    const auto dot = plain.rfind('.');
    const std::regex re(std::regex_replace(plain.substr(0, dot), std::regex("[.]"), "\\.") +
                        "\\.[0-9a-f]{12}\\" + plain.substr(dot));
    std::smatch m;
    return std::regex_search(page, m, re) ? m.str() : "";
  }

  fs::path dir_;
  std::unique_ptr<support::ServerProcess> srv_;
};

TEST_F(FrontEndRelease, PageNamesHashedFilesCachedForGood) {
  auto page = Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Header("Content-Security-Policy").find("script-src 'self' 'sha256-"),
            std::string::npos);
  const std::string main_js = NameIn(page.body, "/js/main.js");
  const std::string dep_js = NameIn(page.body, "/js/dep.js");
  const std::string css = NameIn(page.body, "/css/app.css");
  ASSERT_FALSE(main_js.empty() || dep_js.empty() || css.empty()) << page.body;
  EXPECT_NE(page.body.find("<link rel=\"stylesheet\" href=\"" + css + "\">"), std::string::npos);
  EXPECT_NE(page.body.find("<script type=\"module\" src=\"" + main_js + "\">"), std::string::npos);
  // The import map sends main.js's import of ./dep.js to the hashed name.
  EXPECT_NE(page.body.find("\"/js/dep.js\":\"" + dep_js + "\""), std::string::npos);

  struct Case {
    std::string path;
    std::string body;
    const char* type;
  };
  const Case files[] = {
      {main_js, "import { x } from \"./dep.js\";\nconsole.log(x);\n",
       "text/javascript; charset=utf-8"},
      {dep_js, "export const x = 1;\n", "text/javascript; charset=utf-8"},
      {css, "body { color: red; }\n", "text/css; charset=utf-8"},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=31536000, immutable");
  }

  // Every address of the page is the same page, revalidated with its ETag.
  for (const char* path : {"/index.html", "/en/account", "/api/v1/nowhere"}) {
    SCOPED_TRACE(path);
    auto r = Get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, page.body);
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.Header("ETag"), page.Header("ETag"));
  }
  ASSERT_FALSE(page.Header("ETag").empty());
  auto again = Get("/en/account", {{"If-None-Match", page.Header("ETag")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  // The plain names stay, for pages from before a release, but are asked for again each time.
  auto plain = Get("/js/dep.js");
  EXPECT_EQ(plain.body, "export const x = 1;\n");
  EXPECT_EQ(plain.Header("Cache-Control"), "no-cache");
  // A hashed name of no file, and a made-up hash of a file that is not hashed (the page).
  EXPECT_EQ(Get("/js/nothing.0123456789ab.js").body, page.body);
  EXPECT_EQ(Get("/index.0123456789ab.html").body, page.body);
}

TEST_F(FrontEndRelease, ChangedFileGetsNewNameWithoutRestart) {
  const auto first = Get("/");
  const std::string old_dep = NameIn(first.body, "/js/dep.js");
  const std::string main_js = NameIn(first.body, "/js/main.js");
  ASSERT_FALSE(old_dep.empty());
  Write("js/dep.js", "export const x = 2;\n");

  // The folder is looked at again at most a second after the last look; more for a slow machine.
  std::string page;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    page = Get("/").body;
    if (NameIn(page, "/js/dep.js") != old_dep) break;
    std::this_thread::sleep_for(100ms);
  }
  const std::string new_dep = NameIn(page, "/js/dep.js");
  ASSERT_NE(new_dep, old_dep);
  EXPECT_EQ(NameIn(page, "/js/main.js"), main_js);  // unchanged files keep their names
  EXPECT_NE(Get("/").Header("ETag"), first.Header("ETag"));
  auto fresh = Get(new_dep);
  EXPECT_EQ(fresh.body, "export const x = 2;\n");
  EXPECT_EQ(fresh.Header("Cache-Control"), "public, max-age=31536000, immutable");
  // An old page's name gets today's file, but not for keeps.
  auto stale = Get(old_dep);
  EXPECT_EQ(stale.body, "export const x = 2;\n");
  EXPECT_EQ(stale.Header("Cache-Control"), "no-cache");
}

}  // namespace
