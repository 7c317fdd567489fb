/*
 * Builds a web::App for each case and sends requests through app.Test, without calling Listen, to
 * pin down how layers are matched, ordered and answered. Middleware and routes share one stack in
 * registration order: a layer either answers and stops there, or returns c.Next() to hand the
 * request to the next match. What a test observes is a log vector written by the handlers, the
 * response, or both. When no layer answers, or one fails, the request ends in the error handler or
 * the framework's default answer, and the last tests check how the two combine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/fiber/fiber.hpp"
#include "lib/web/web.hpp"

namespace {

// A layer that records its name and passes the request on.
web::Handler Probe(std::vector<std::string>& log, std::string name) {
  // The log is held by reference, so it must outlive the app; the tests declare it before the app
  // for that reason. The name is copied because the handler runs after this function has returned.
  return [&log, name](web::Ctx& c) {
    log.push_back(name);
    return c.Next();
  };
}

// A route that answers with its name and the params it saw.
web::Handler Answer(std::string name) {
  return [name](web::Ctx& c) {
    std::string body = name;
    // An empty param is left out, so a wildcard that matched nothing adds no text: /users/42/files
    // gives "files id=42", with no "*=" part.
    for (const char* p : {"id", "*"}) {
      if (!c.Param(p).empty()) body += std::string(" ") + p + "=" + std::string(c.Param(p));
    }
    return c.Send(body);
  };
}

TEST(Router, PrefixMiddlewareMatchesAtSegmentBoundary) {
  std::vector<std::string> log;
  web::App app;
  app.Use("/api", Probe(log, "api"));
  app.Use("/", Probe(log, "root"));
  app.Use("", Probe(log, "empty"));
  // Catches all the paths below, so the status is 200 whichever middleware ran.
  app.Get("/*", Answer("spa"));

  struct Case {
    const char* path;
    bool api;
  };
  // The prefix has to end at a slash or at the end of the path: /apix fails for that reason, and
  // the encoded slash in /api%2Fx does not count as a boundary. Case is ignored.
  const Case cases[] = {
      {"/api", true}, {"/api/", true},  {"/api/x/y", true},  {"/API", true},    {"/Api/x", true},
      {"/ap", false}, {"/apix", false}, {"/api%2Fx", false}, {"/x/api", false}, {"/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The log is shared by all cases, so entries of the previous request must go first.
    log.clear();
    auto res = app.Test("GET", c.path);
    EXPECT_EQ(res.status, 200);
    std::vector<std::string> want;
    // The order follows registration, api before root before empty. Both "/" and "" match every
    // path, so only the first entry depends on the case.
    if (c.api) want.push_back("api");
    want.push_back("root");
    want.push_back("empty");
    EXPECT_EQ(log, want);
  }
}

TEST(Router, RoutesMatchCaseAndTrailingSlashInsensitivelyWithParams) {
  web::App app;
  app.Get("/health", Answer("health"));
  app.Get("/users/:id", Answer("user"));
  app.Get("/users/:id/files/*", Answer("files"));
  app.Get("/", Answer("root"));

  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // One trailing slash is ignored but two are not. A named param needs at least one character, so
  // /users/ is a 404, while the wildcard also accepts nothing. The query takes no part in
  // matching.
  const Case cases[] = {
      {"/health", 200, "health"},
      {"/HEALTH", 200, "health"},
      {"/health/", 200, "health"},
      {"/health?x=1", 200, "health"},
      {"/health//", 404, ""},
      {"/healthz", 404, ""},
      {"/users/42", 200, "user id=42"},
      {"/users/42/", 200, "user id=42"},
      {"/users/", 404, ""},
      {"/users/42/files", 200, "files id=42"},
      {"/users/42/files/a/b.txt", 200, "files id=42 *=a/b.txt"},
      {"/", 200, "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = app.Test("GET", c.target);
    EXPECT_EQ(res.status, c.status);
    // The empty bodies in the 404 rows are not compared.
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

TEST(Router, RegistrationOrderAndNextRunTheStackInOrder) {
  std::vector<std::string> log;
  web::App app;
  app.Use(Probe(log, "mw1"));
  app.Get("/a", [&](web::Ctx& c) {
    log.push_back("route1");
    return c.Next();
  });
  app.Use("/a", Probe(log, "mw2"));  // registered after route1: runs only for later layers
  app.Get("/a", [&](web::Ctx& c) {
    log.push_back("route2");
    return c.Send("second");
  });
  // Stays out of the log because route2 answers without calling Next.
  app.Get("/a", Probe(log, "never"));

  auto res = app.Test("GET", "/a");
  EXPECT_EQ(res.body, "second");
  EXPECT_EQ(log, (std::vector<std::string>{"mw1", "route1", "mw2", "route2"}));
}

TEST(Router, GroupsShareTheStackAndEmptySubPrefixGuardsLaterRoutesOnly) {
  std::vector<std::string> log;
  web::App app;
  web::Group api = app.MakeGroup("/api/v1");
  web::Group auth = api.MakeGroup("/auth");
  auth.Post("/login", Answer("login"));
  // The empty sub-prefix gives the guard the same path as the auth group, so it covers login's
  // path too. Login still gets through because it was registered earlier and answers without
  // calling Next.
  web::Group guarded = auth.MakeGroup("", [&](web::Ctx& c) -> errors::Status {
    // Logged before the header check, so a refused request leaves an entry as well.
    log.push_back("guard");
    if (c.Header("Authorization").empty()) return errors::Fail(errors::Error::Http(401, "no"));
    return c.Next();
  });
  guarded.Get("/me", Answer("me"));
  web::Group restricted = api.MakeGroup("/restricted", Probe(log, "restricted"));
  restricted.Get("/thing", Answer("thing"));

  EXPECT_EQ(app.Test("POST", "/api/v1/auth/login").body, "login");
  EXPECT_TRUE(log.empty());

  EXPECT_EQ(app.Test("GET", "/api/v1/auth/me").status, 401);
  EXPECT_EQ(app.Test("GET", "/api/v1/auth/me", {{"Authorization", "x"}}).body, "me");
  // One entry from the 401 and one from the accepted request.
  EXPECT_EQ(log, (std::vector<std::string>{"guard", "guard"}));

  log.clear();
  EXPECT_EQ(app.Test("GET", "/api/v1/restricted/thing").body, "thing");
  EXPECT_EQ(log, std::vector<std::string>{"restricted"});

  EXPECT_EQ(app.RoutePaths(), (std::vector<std::string>{"/api/v1/auth/login", "/api/v1/auth/me",
                                                        "/api/v1/restricted/thing"}));
}

TEST(Router, HeadUsesGetRoutesWithoutBody) {
  web::App app;
  app.Get("/page", [](web::Ctx& c) { return c.Send("hello", "text/plain"); });
  auto res = app.Test("HEAD", "/page");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // The length is that of "hello", the body a GET would have received.
  EXPECT_EQ(res.Header("Content-Length"), "5");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain");
}

TEST(Router, UnmatchedMethodGives405WithAllowElse404) {
  web::App app;
  app.Use([](web::Ctx& c) {
    c.SetHeader("X-Mw", "1");
    return c.Next();
  });
  app.Get("/thing", Answer("get"));
  // The method is given in lower case, yet the Allow header below lists it as PUT.
  app.Add("put", "/thing", Answer("put"));
  app.Post("/other", Answer("post"));

  auto res = app.Test("DELETE", "/thing/");
  EXPECT_EQ(res.status, 405);
  // HEAD is listed because a GET route also serves it; /other below has only POST, so HEAD is
  // absent there.
  EXPECT_EQ(res.Header("Allow"), "GET, HEAD, PUT");
  // Middleware runs even when no route takes the method, and its headers stay on the error answer.
  EXPECT_EQ(res.Header("X-Mw"), "1");
  EXPECT_EQ(res.body, R"({"error":"Method Not Allowed"})");
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");

  res = app.Test("GET", "/other");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.Header("Allow"), "POST");

  res = app.Test("GET", "/missing");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.Header("Allow"), "");
  EXPECT_EQ(res.body, R"({"error":"Not Found"})");
}

TEST(Router, ErrorHandlerAnswersErrorsAndItsOwnFailureGives500) {
  web::Settings s;
  std::string seen;
  s.error_handler = [&](web::Ctx& c, const errors::Error& e) -> errors::Status {
    seen = e.Text();
    // Failing inside the error handler itself makes the framework answer with a plain 500 and its
    // own text.
    if (e.Text() == "boom") return errors::Fail(e);
    // The router's own error carries 404; an error without an HTTP status, such as the one from
    // the thrown exception, falls back to 500.
    c.Status(e.HttpStatus().value_or(500));
    return c.Send("handled");
  };
  web::App app(s);
  app.Get("/fail",
          [](web::Ctx&) -> errors::Status { return errors::Fail(errors::Error::New("boom")); });
  app.Get("/throw", [](web::Ctx&) -> errors::Status { throw std::runtime_error("thrown"); });

  auto res = app.Test("GET", "/nope");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "handled");

  res = app.Test("GET", "/fail");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error");

  res = app.Test("GET", "/throw");
  EXPECT_EQ(seen, "thrown");
  EXPECT_EQ(res.status, 500);
}

TEST(Router, ResetResponseKeepsHeadersOfEarlierLayers) {
  web::App app;
  app.Use([](web::Ctx& c) {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    return c.Next();
  });
  app.Get("/*", [](web::Ctx& c) {
    c.Status(404).SetHeader("X-Mine", "1");
    (void)c.Send("partial", "text/html");
    // Drops the 404, X-Mine, the partial body and its HTML type, but keeps the header set by the
    // layer before this one. The next route therefore starts from status 200 and the default
    // content type.
    c.ResetResponse();
    return c.Next();
  });
  app.Get("/*", [](web::Ctx& c) { return c.Send("final"); });

  auto res = app.Test("GET", "/x");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "final");
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.Header("X-Mine"), "");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
}

// The end-of-request hook runs after the error handler has answered, with the error that
// reached the framework (returned, thrown as fiber::Failure, or the router's own 404).
TEST(Router, RequestEndHookSeesTheFinalAnswerAndTheError) {
  const errors::Error teapot = errors::Error::Http(418, "teapot");
  const errors::Error busy = errors::Error::Http(503, "busy");
  struct Seen {
    int status = 0;
    std::optional<errors::Error> err;
    std::chrono::steady_clock::time_point started;
    int calls = 0;
  } seen;
  web::Settings s;
  s.error_handler = [](web::Ctx& c, const errors::Error& e) {
    return c.Status(e.HttpStatus().value_or(500)).Send("handled: " + e.Text());
  };
  s.on_request_end = [&seen](web::Ctx& c, const errors::Error* e) {
    seen.status = c.StatusCode();
    // The pointer is null when the request ended without an error. The error is copied so that it
    // can be compared after app.Test returns.
    seen.err = e ? std::optional<errors::Error>(*e) : std::nullopt;
    seen.started = c.Started();
    ++seen.calls;
  };
  web::App app(s);
  app.Get("/ok", [](web::Ctx& c) { return c.Send("ok"); });
  app.Get("/fail", [&](web::Ctx&) -> errors::Status { return errors::Fail(teapot); });
  app.Get("/throw", [&](web::Ctx&) -> errors::Status { throw fiber::Failure(busy); });

  struct Case {
    const char* path;
    int status;
    const char* body;
    const errors::Error* err;  // nullptr: no error; &any: some error
  };
  // Only the address of this object matters: it marks a row where some error is expected but its
  // identity is not checked.
  const errors::Error any = errors::Error::New("any");
  const Case cases[] = {
      {"/ok", 200, "ok", nullptr},
      {"/fail", 418, "handled: teapot", &teapot},
      {"/throw", 503, "handled: busy", &busy},
      {"/missing", 404, "handled: Not Found", &any},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts the count again, so calls == 1 means the hook ran exactly once for this request.
    seen = {};
    const auto before = std::chrono::steady_clock::now();
    auto r = app.Test("GET", c.path);
    EXPECT_GE(seen.started, before);  // taken for this request, before the hook ran
    EXPECT_LE(seen.started, std::chrono::steady_clock::now());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, c.status);  // the hook saw the answer the error handler made
    // Stops the test on a mismatch, so the dereference of seen.err below is reached only when it
    // holds a value.
    ASSERT_EQ(seen.err.has_value(), c.err != nullptr);
    if (c.err && c.err != &any) {
      EXPECT_TRUE(errors::Is(*seen.err, *c.err));
    }
  }
}

}  // namespace
