// Locals resolved on first use: the resolver runs once, only when one of its keys is touched,
// and never carries over to another request.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <string_view>

#include "lib/web/web.hpp"

namespace {

constexpr std::string_view kKeys[] = {"langID", "lang"};

class LazyLocals : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Use([this](web::Ctx& ctx) {
      ctx.SetLazyLocals(kKeys, [this](web::Ctx& c) {
        ++runs_;
        // Reading its own key from inside the resolver must not recurse.
        EXPECT_EQ(c.Local("langID"), nullptr);
        c.SetLocal("langID", uint64_t{7});
        c.SetLocal("lang", std::string("seven"));
      });
      return ctx.Next();
    });
  }
  static std::string Id(const web::Ctx& ctx) {
    const std::any* v = ctx.Local("langID");
    return v ? std::to_string(std::any_cast<uint64_t>(*v)) : "none";
  }

  web::App app_;
  int runs_ = 0;
};

TEST_F(LazyLocals, RunsOnceOnFirstReadOfItsKeysOnly) {
  app_.Get("/untouched", [](web::Ctx& c) { return c.Send("x"); });
  app_.Get("/other",
           [](web::Ctx& c) { return c.Send(c.Local("user") == nullptr ? "no user" : "user"); });
  app_.Get("/twice", [](web::Ctx& c) {
    std::string out = Id(c);
    out += ' ';
    out += Id(c);
    out += ' ';
    out += std::any_cast<std::string>(*c.Local("lang"));
    return c.Send(out);
  });
  struct Case {
    const char* path;
    const char* body;
    int runs;
  };
  const Case cases[] = {
      {"/untouched", "x", 0},
      {"/other", "no user", 0},  // a key the resolver does not provide
      {"/twice", "7 7 seven", 1},
      {"/twice", "7 7 seven", 1},  // each request resolves for itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    runs_ = 0;
    EXPECT_EQ(app_.Test("GET", c.path).body, c.body);
    EXPECT_EQ(runs_, c.runs);
  }
}

TEST_F(LazyLocals, ValueSetByALaterLayerOverridesTheResolvedOne) {
  app_.Get("/set", [](web::Ctx& c) {
    c.SetLocal("langID", uint64_t{9});
    std::string out = Id(c);
    out += ' ';
    out += std::any_cast<std::string>(*c.Local("lang"));
    return c.Send(out);
  });
  EXPECT_EQ(app_.Test("GET", "/set").body, "9 seven");
  EXPECT_EQ(runs_, 1);
}

TEST_F(LazyLocals, ErrorHandlerReadingTheKeysResolvesThem) {
  web::Settings s;
  s.error_handler = [](web::Ctx& c, const errors::Error&) { return c.Send("err " + Id(c)); };
  web::App app(s);
  int runs = 0;
  app.Use([&](web::Ctx& ctx) {
    ctx.SetLazyLocals(kKeys, [&](web::Ctx& c) {
      ++runs;
      c.SetLocal("langID", uint64_t{3});
    });
    return ctx.Next();
  });
  app.Get("/fail", [](web::Ctx&) { return errors::Fail(errors::Error::New("boom")); });
  EXPECT_EQ(app.Test("GET", "/fail").body, "err 3");
  EXPECT_EQ(app.Test("GET", "/missing").body, "err 3");  // 404 from the framework
  EXPECT_EQ(runs, 2);
}

}  // namespace
