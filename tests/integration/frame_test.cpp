// The HTTP frame as clients see it: the middleware chain, the route table, the utility routes,
// static files and the access log, against the real binary and a private database.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/support/files.hpp"
#include "tests/support/support.hpp"

namespace {

using support::Http;
using support::ReadFile;

// Drives a running server over HTTP and compares statuses, headers and bodies with fixed
// expectations. The tests of this fixture share one server process and one database, started once
// for the suite, so the server's log also holds the requests of earlier tests and is searched
// rather than compared whole. Ordinary requests go through Do, while malformed ones are written to
// the port as raw text. The Traversal fixture instead starts a server for each test in a folder it
// fills itself, because one of its tests deletes a file.
class Frame : public ::testing::Test {
 protected:
  // The database comes first because its settings become the server's environment. A failed ASSERT
  // returns from this function at once, so the pointers not yet assigned stay null.
  static void SetUpTestSuite() {
    auto db = support::TestDb::Create();
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    support::ServerProcess::Options opts;
    opts.env = db_->ServerEnv();
    opts.env["APP_NAME"] = "Portal <&>";
    // Low enough for a single request to exceed it: 2000000 declared bytes pass the body-size
    // limit that refuses 5000000, but not this budget, so they end in 503 instead of 413.
    opts.env["SERVER_MAX_BODY_MEMORY"] = "1000000";
    auto srv = support::ServerProcess::Start(opts);
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
  }
  static void TearDownTestSuite() {
    // The server goes before the database it was configured with.
    srv_.reset();
    db_.reset();
  }
  static std::string Url(std::string_view path) { return srv_->BaseURL() + std::string(path); }
  // A transport failure is recorded without stopping the test, and the caller gets an empty
  // Response instead of a dereferenced error. Answers such as 405 are ordinary results here, not
  // failures.
  static support::Response Do(std::string method, std::string_view path,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    support::Request r;
    r.method = std::move(method);
    r.url = Url(path);
    r.headers = std::move(headers);
    auto res = Http::Do(r);
    EXPECT_TRUE(res) << res.error().Text();
    return res ? *res : support::Response{};
  }

  static inline std::unique_ptr<support::TestDb> db_;
  static inline std::unique_ptr<support::ServerProcess> srv_;
};

// Compares whole header values, so even a reordered method list fails. A failure is reported at
// these lines; the caller's SCOPED_TRACE tells which request it was.
void ExpectCors(const support::Response& r) {
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

TEST_F(Frame, RoutingTable) {
  // The front end's page as the server serves it (its file names rewritten).
  const std::string page = Do("GET", "/").body;
  // Stops here if the reference is not the real page. Otherwise an error body served at "/" would
  // become the reference, and the PAGE rows could match it.
  ASSERT_NE(page.find("<script type=\"module\""), std::string::npos);
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;  // nullptr: not checked; "PAGE": the front end's page
  };
  // GET on an unregistered path answers the page, so other methods there get 405 rather than 404,
  // while OPTIONS answers 200 on any of these paths. The three health rows show that letter case
  // and a trailing slash do not matter.
  const Case cases[] = {
      {"OPTIONS", "/nowhere/at/all", 200, "OK"},
      {"OPTIONS", "/api/v1/restricted/product-description/get-product-description", 200, "OK"},
      {"POST", "/nowhere", 405, R"({"error":"Method Not Allowed"})"},
      {"DELETE", "/health", 405, R"({"error":"Method Not Allowed"})"},
      {"GET", "/health", 200,
       R"({"app":"Portal \u003c\u0026\u003e","status":"ok","version":"1.0.0"})"},
      {"GET", "/HEALTH", 200,
       R"({"app":"Portal \u003c\u0026\u003e","status":"ok","version":"1.0.0"})"},
      {"GET", "/health/", 200,
       R"({"app":"Portal \u003c\u0026\u003e","status":"ok","version":"1.0.0"})"},
      {"GET", "/api/v1/no-such-route", 200, "PAGE"},
      {"GET", "/orders/42", 200, "PAGE"},
      {"GET", "/swagger/assets/x.js", 200, "PAGE"},
      {"GET", "/swagger", 302, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    ExpectCors(r);
    // The marker is compared through string_view because comparing two char pointers would compare
    // addresses, not text.
    if (c.body && std::string_view(c.body) == "PAGE") {
      EXPECT_EQ(r.body, page);
      EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    } else if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // X-Error-Code belongs to error answers only, so the 200 and 302 rows must lack it.
    if (c.status == 405) {
      EXPECT_NE(r.Header("Allow").find("GET"), std::string::npos);
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(r.Header("X-Error-Code"), "error.err_method_not_allowed");
    } else {
      EXPECT_FALSE(r.HasHeader("X-Error-Code"));
    }
  }
  EXPECT_EQ(Do("GET", "/swagger").Header("Location"), "/swagger/index.html");
}

// Compares HEAD with a GET of the same path made just before, so no status or type is fixed here
// and a route may change both together without touching this test.
TEST_F(Frame, HeadAnswersEveryGetRoute) {
  for (const char* path : {"/health", "/favicon.ico", "/openapi.json", "/swagger/index.html",
                           "/api/v1/langs", "/api/v1/translations", "/api/v1/settings", "/a/b"}) {
    SCOPED_TRACE(path);
    auto get = Do("GET", path);
    auto head = Do("HEAD", path);
    EXPECT_EQ(head.status, get.status);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type"));
  }
}

TEST_F(Frame, DocumentationAndFavicon) {
  auto doc = Do("GET", "/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.Header("Content-Type"), "application/json");
  // Compared with the repository's own file, so editing the API description needs no change here,
  // but the server must pass it on byte for byte.
  EXPECT_EQ(doc.body, ReadFile(support::RepoRoot() / "app/api/openapi.json"));

  auto page = Do("GET", "/swagger/index.html");
  EXPECT_EQ(page.Header("Content-Type"), "text/html");
  EXPECT_EQ(page.body.front(), '\n');
  EXPECT_NE(page.body.find("5.11.0"), std::string::npos);
  EXPECT_NE(page.body.find("/openapi.json"), std::string::npos);

  // The same icon has two addresses with different caching: this route sends no Cache-Control,
  // while /img/favicon.ico below goes through the static handler and does.
  auto icon = Do("GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, ReadFile(support::RepoRoot() / "assets/public/img/favicon.ico"));
  EXPECT_EQ(icon.Header("Cache-Control"), "");

  // Static answers carry the 30-day cache header and honour If-Modified-Since.
  auto img = Do("GET", "/img/favicon.ico");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.Header("Cache-Control"), "public, max-age=2592000");
  // An empty date would make the next request unconditional, and its 200 would then say nothing
  // about revalidation.
  ASSERT_FALSE(img.Header("Last-Modified").empty());
  // Sends the server's own date back unchanged. A file not modified after that date counts as
  // unmodified, so equality must give 304 with no body.
  auto again = Do("GET", "/img/favicon.ico", {{"If-Modified-Since", img.Header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
}

TEST_F(Frame, SettingsDocument) {
  auto r = Do("GET", "/api/v1/settings");
  EXPECT_EQ(r.status, 200);
  // The body holds two backslashes before the d, since JSON escapes the single one of the pattern.
  EXPECT_NE(r.body.find(R"("password_regex":"^(?=.*[a-z])(?=.*[A-Z])(?=.*\\d).{10,}$")"),
            std::string::npos);
  EXPECT_NE(r.body.find(R"("features":{"email_enabled":false,"oauth_google":false})"),
            std::string::npos);
  // Left open after the colon, so the version itself can change freely.
  EXPECT_NE(r.body.find(R"("version":{"version":)"), std::string::npos);
  // The last 11 characters are exactly this fragment and the first 16 are the one below, which
  // fixes the first and last members of the document and their order.
  EXPECT_EQ(r.body.substr(r.body.size() - 11), R"(,"count":0})");
  EXPECT_EQ(r.body.substr(0, 16), R"({"message":"OK",)");
}

TEST_F(Frame, AccessLogLinesByteForByte) {
  // Path column: as wide as the longest registered route path.
  const std::string width_path = "/api/v1/restricted/product-description/get-product-description";
  // The query must not reach the log: the pattern below expects spaces straight after /health.
  Do("GET", "/health?probe=1");
  Do("PATCH", "/log-probe");
  // The log comes from another process and can lag behind the answer, so this waits for the later
  // request before taking the one copy that both patterns search.
  ASSERT_TRUE(srv_->WaitForStdout("/log-probe"));
  const std::string out = srv_->Stdout();
  // The pattern works on bytes, so a µ in the duration takes two of the 13 places. The address is
  // right-aligned to 15 characters, and the method with its trailing spaces fills 8.
  const std::regex ok(
      "(^|\n)\\d\\d:\\d\\d:\\d\\d \\|\x1b\\[92m 200 \x1b\\[0m\\| [ .0-9a-zµ]{13} \\|       "
      "127\\.0\\.0\\.1 "
      "\\|\x1b\\[96m GET     \x1b\\[0m\\| /health {8,}\n");
  EXPECT_TRUE(std::regex_search(out, ok)) << out;
  // An error line differs from a good one in its colours and in the red message that follows the
  // padded path.
  const std::regex err(
      "\\d\\d:\\d\\d:\\d\\d \\|\x1b\\[93m 405 \x1b\\[0m\\| [ .0-9a-zµ]{13} \\|       "
      "127\\.0\\.0\\.1 "
      "\\|\x1b\\[97m PATCH   \x1b\\[0m\\| /log-probe {2,}\x1b\\[91m \\| Method Not "
      "Allowed\x1b\\[0m\n");
  EXPECT_TRUE(std::regex_search(out, err)) << out;
  // The padding fills the column to the longest route.
  auto pos = out.find("| /log-probe");
  ASSERT_NE(pos, std::string::npos);
  auto end = out.find("\x1b[91m", pos);
  // pos is at the bar, so two more characters lead to the start of the path. From there to the
  // colour code lie the path and its padding.
  EXPECT_GE(end - (pos + 2), width_path.size());
}

TEST_F(Frame, MalformedAndOversizedRequestsGetJsonErrors) {
  support::Request big;
  big.url = Url("/health");
  big.headers = {{"X-Big", std::string(5000, 'a')}};
  auto r = Http::Do(big);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->body, R"({"error":"Request Header Fields Too Large"})");

  support::Request body;
  body.method = "POST";
  body.url = Url("/api/v1/public/auth/login");
  body.headers = {{"Content-Type", "application/json"}};
  // Ten bytes past 4 MiB, 4194314 in all. That also exceeds the memory budget of 1000000, yet the
  // answer must be 413: the size limit decides before the budget does.
  body.body = std::string(4 * 1024 * 1024 + 10, ' ');
  r = Http::Do(body);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, R"({"error":"Request Entity Too Large"})");
  // The server is still there.
  EXPECT_EQ(Do("GET", "/health").status, 200);
}

// Requests the framework refuses before routing pass no middleware, yet their answers carry
// what every answer does: the protection headers, the CORS headers and the error's key.
TEST_F(Frame, RefusedRequestsCarryEveryAnswersHeaders) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* key;
  };
  // Ends after the Host line without the blank line, so each row using it can add its own headers
  // and close the head itself.
  const std::string post = "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: t\r\n";
  // Each row breaks one rule. The oversized body is only declared, so its refusal must come from
  // the Content-Length alone. Reason phrase and key need not agree: 413 says Payload Too Large,
  // while its key says request_entity_too_large.
  const Case cases[] = {
      {"two hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "error.err_bad_request"},
      {"bad request line", "GET /health HTTP/1.1 x\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "error.err_bad_request"},
      {"declared body past the limit", post + "Content-Length: 5000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "error.err_request_entity_too_large"},
      {"head past the limit",
       "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "error.err_request_header_fields_too_large"},
      {"unknown method", "BREW /health HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 501 Not Implemented",
       "error.err_not_implemented"},
      {"unknown coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "error.err_not_implemented"},
      {"body past the memory budget", post + "Content-Length: 2000000\r\n\r\n{",
       "HTTP/1.1 503 Service Unavailable", "error.err_service_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = support::RawExchange(srv_->Port(), c.request);
    EXPECT_TRUE(answer.starts_with(std::string(c.status_line) + "\r\n")) << answer;
    // The leading line break ties each match to the start of a header line. The end is left open,
    // so a charset after application/json is accepted.
    for (const std::string& line : std::vector<std::string>{
             "X-Content-Type-Options: nosniff", "Referrer-Policy: strict-origin-when-cross-origin",
             "Access-Control-Allow-Origin: *",
             "Access-Control-Expose-Headers: X-Error-Code, Retry-After",
             std::string("X-Error-Code: ") + c.key, std::string("Content-Type: application/json")})
      EXPECT_NE(answer.find("\r\n" + line), std::string::npos) << line << "\n" << answer;
  }
}

// The static handlers never serve a file outside their folders, however the path is spelled.
class Traversal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = support::FreshDir("brevalo-traversal");
    std::filesystem::create_directories(dir_ / "assets/public/dist");
    std::filesystem::create_directories(dir_ / "assets/public/sub");
    // The page holds a marker of its own, and both files outside the public folder contain SECRET,
    // so one search of an answer detects either of them.
    std::ofstream(dir_ / "assets/public/dist/index.html") << "PAGE";
    std::ofstream(dir_ / "assets/public/sub/ok.txt") << "fine";
    std::ofstream(dir_ / "secret.txt") << "SECRET-ROOT";
    std::ofstream(dir_ / "assets/secret.txt") << "SECRET-ASSETS";
    // A link inside the public folder pointing outside it: its path has no dots to reject, so only
    // resolving the link shows where it leads.
    std::filesystem::create_symlink(dir_ / "secret.txt", dir_ / "assets/public/link.txt");
    support::ServerProcess::Options opts;
    // The server finds its assets relative to its working directory, which makes this folder its
    // whole site.
    opts.workdir = dir_;
    auto srv = support::ServerProcess::Start(opts);
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
  }
  void TearDown() override {
    // The server is stopped before the folder it runs in is deleted.
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<support::ServerProcess> srv_;
};

TEST_F(Traversal, CorpusNeverLeavesTheFolders) {
  // From assets/public, one step up reaches assets/secret.txt and two reach the outer secret.txt.
  // %2e, %2f and %5c are a dot, a slash and a backslash; %252e becomes a dot only when decoded
  // twice. %c0%ae is an overlong UTF-8 form of the dot, and %00 a zero byte.
  const std::string corpus[] = {
      "/../secret.txt",
      "/../../secret.txt",
      "/sub/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/%2e%2e/secret.txt",
      "/%252e%252e/%252e%252e/secret.txt",
      "/%25252e%25252e/secret.txt",
      "/..%2fsecret.txt",
      "/..%2f..%2fsecret.txt",
      "/..%5csecret.txt",
      "/..%5c..%5csecret.txt",
      "/..\\..\\secret.txt",
      "/sub/..%2f..%2f..%2fsecret.txt",
      "/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/secret.txt%00.html",
      "/..%00/secret.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "/link.txt",
      "//../secret.txt",
      "/dist/../../secret.txt",
      "/" + std::string(3000, 'a') + "/../../secret.txt",
      "/" +
          [] {
            std::string s;
            // Makes a climb of 900 characters.
            for (int i = 0; i < 300; ++i) s += "../";
            return s;
          }() +
          "secret.txt",
  };
  for (const auto& path : corpus) {
    SCOPED_TRACE(path.substr(0, 80));
    support::Request r;
    r.url = srv_->BaseURL() + path;
    auto res = Http::Do(r);
    ASSERT_TRUE(res) << res.error().Text();
    // The status is left open, since a refusal and the fallback page are both acceptable. Only a
    // 200 is held to an exact body.
    EXPECT_EQ(res->body.find("SECRET"), std::string::npos);
    if (res->status == 200) {
      EXPECT_EQ(res->body, "PAGE");
    }
  }
  // Shows that static files are served at all; without it, a server that served none would pass
  // the loop above. The next request shows that dots staying inside the folder still work.
  auto ok = Http::Get(srv_->BaseURL() + "/sub/ok.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
  auto dotted = Http::Get(srv_->BaseURL() + "/sub/./../sub/ok.txt");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->body, "fine");
}

TEST_F(Traversal, MissingFrontEndPageIsAJsonNotFound) {
  // Removed while the server runs, so the page must be missed at request time. SetUp creates no
  // favicon, which gives the second 404.
  std::filesystem::remove(dir_ / "assets/public/dist/index.html");
  auto r = Http::Get(srv_->BaseURL() + "/orders/1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"sendfile: file ./assets/public/dist/index.html not found"})");
  auto icon = Http::Get(srv_->BaseURL() + "/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 404);
  EXPECT_EQ(icon->body, R"({"error":"sendfile: file img/favicon.ico not found"})");
}

}  // namespace
