// Files answered from memory (small) or from the open file (large): the same bytes and headers
// as the disk holds, a changed file seen once its entry is older than the revalidation
// interval, and conditional requests on cached entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/web/web.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Large enough to be kept open rather than held.
std::string LargeText(char fill) {
  std::string s(300 * 1024, fill);
  for (std::size_t i = 0; i < s.size(); i += 1000) s[i] = static_cast<char>('a' + (i / 1000) % 26);
  return s;
}

class StaticCache : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("web_static_cache_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "root/dir");
    Write("small.js", "let a = 1;");
    Write("large.bin", LargeText('x'));
    Write("dir/index.html", "<p>index</p>");
    web::StaticOptions opts;
    opts.max_age_seconds = 60;
    opts.open_file_cache = 1s;
    app_.Get("/*", web::Static(base_ / "root", opts));
    app_.Get("/*", [](web::Ctx& c) { return c.Send("fallback"); });
  }
  void TearDown() override { fs::remove_all(base_); }
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(base_ / "root" / rel, std::ios::binary) << content;
  }
  // Writes a new file and renames it over the old one, as a deployment does.
  void Replace(const std::string& rel, const std::string& content) {
    Write(rel + ".new", content);
    fs::rename(base_ / "root" / (rel + ".new"), base_ / "root" / rel);
  }
  // Polls until target answers with want; false if it still does not after `limit`.
  bool ServedWithin(const std::string& target, const std::string& want,
                    std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (app_.Test("GET", target).body == want) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  fs::path base_;
  web::App app_;
};

TEST_F(StaticCache, HeldAndOpenFilesAnswerAsOnDisk) {
  struct Case {
    const char* target;
    std::string body;
    const char* type;
  };
  const Case cases[] = {
      {"/small.js", "let a = 1;", "text/javascript; charset=utf-8"},
      {"/large.bin", LargeText('x'), "application/octet-stream"},
      {"/dir/", "<p>index</p>", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    for (int round = 0; round < 2; ++round) {  // loaded, then from the cache
      auto res = app_.Test("GET", c.target);
      EXPECT_EQ(res.status, 200);
      EXPECT_TRUE(res.body == c.body) << res.body.size() << " bytes";
      EXPECT_EQ(res.Header("Content-Type"), c.type);
      EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=60");
      EXPECT_EQ(res.Header("Content-Length"), std::to_string(c.body.size()));
      const std::string lm = res.Header("Last-Modified");
      ASSERT_FALSE(lm.empty());

      auto head = app_.Test("HEAD", c.target);
      EXPECT_EQ(head.body, "");
      EXPECT_EQ(head.Header("Content-Length"), std::to_string(c.body.size()));

      auto same = app_.Test("GET", c.target, {{"If-Modified-Since", lm}});
      EXPECT_EQ(same.status, 304);
      EXPECT_EQ(same.body, "");
      EXPECT_EQ(same.Header("Last-Modified"), lm);
      EXPECT_EQ(same.Header("Content-Type"), "");
      auto later =
          app_.Test("GET", c.target, {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
      EXPECT_EQ(later.status, 304);
      auto older =
          app_.Test("GET", c.target, {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}});
      EXPECT_EQ(older.status, 200);
      EXPECT_EQ(older.body.size(), c.body.size());
    }
  }
}

TEST_F(StaticCache, ChangedFilesAreSeenOnceTheIntervalHasPassed) {
  ASSERT_EQ(app_.Test("GET", "/small.js").body, "let a = 1;");
  ASSERT_EQ(app_.Test("GET", "/large.bin").body.size(), LargeText('x').size());
  ASSERT_EQ(app_.Test("GET", "/dir").body, "<p>index</p>");

  Replace("small.js", "let a = 2; // replaced");
  Replace("large.bin", LargeText('y') + "tail");
  Write("dir/index.html", "<p>rewritten in place</p>");
  // The interval is 1 s; a second more allows for a slow machine.
  EXPECT_TRUE(ServedWithin("/small.js", "let a = 2; // replaced", 2s));
  EXPECT_TRUE(ServedWithin("/large.bin", LargeText('y') + "tail", 2s));
  EXPECT_TRUE(ServedWithin("/dir", "<p>rewritten in place</p>", 2s));
  EXPECT_EQ(app_.Test("GET", "/small.js").Header("Content-Length"), "22");

  fs::remove(base_ / "root/small.js");
  EXPECT_TRUE(ServedWithin("/small.js", "fallback", 2s));
  // A file that did not exist is served as soon as it appears: misses are not remembered.
  EXPECT_EQ(app_.Test("GET", "/new.txt").body, "fallback");
  Write("new.txt", "new");
  EXPECT_EQ(app_.Test("GET", "/new.txt").body, "new");
}

TEST_F(StaticCache, SendFileOfACachedFileKeepsItsRules) {
  web::App app;
  app.Get("/page", [&](web::Ctx& c) { return c.SendFile(base_ / "root", "dir/index.html"); });
  app.Get("/big", [&](web::Ctx& c) { return c.SendFile(base_ / "root", "large.bin"); });
  app.Get("/gone", [&](web::Ctx& c) { return c.SendFile(base_ / "root", "dir/none.html"); });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto page = app.Test("GET", "/page");
    EXPECT_EQ(page.body, "<p>index</p>");
    EXPECT_EQ(page.Header("Cache-Control"), "");
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(app.Test("GET", "/big").body == LargeText('x'));
    auto gone = app.Test("GET", "/gone");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"error":"sendfile: file dir/none.html not found"})");
  }
}

}  // namespace
