/*
 * Exercises the request context and cookie formatting by registering small handlers on a web::App
 * and passing requests to them with App::Test. The handlers report what they saw either through
 * strings captured by reference or in the response body, and the tests compare that text. The
 * captured strings are read as soon as Test returns, so the handler must have finished by then.
 * Absent values get a marker of their own, which keeps them apart from values that are present but
 * empty.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/web/web.hpp"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs body binding for email/password through a real request and reports the outcome as text:
// "error" or "email=<v>|password=<v>" with "-" for an absent field.
std::string Bind(const std::string& content_type, const std::string& body) {
  // Each call builds its own App, so nothing carries over from one row to the next. If the handler
  // did not run, out would stay empty and match no row, since the wanted texts are non-empty.
  web::App app;
  std::string out;
  app.Post("/bind", [&](web::Ctx& c) {
    static constexpr std::string_view kFields[] = {"email", "password"};
    auto fields = c.BindBody(kFields);
    if (!fields) {
      out = "error";
    } else {
      for (std::string_view f : kFields) {
        // The separator depends on out being empty before the first field. kFields also fixes the
        // order of the report, whatever order the body used.
        if (!out.empty()) out += '|';
        auto it = fields->find(f);
        // A field that is present but empty prints nothing after the equals sign, as in
        // "email=|password=", while an absent one prints "-".
        out += std::string(f) + "=" + (it == fields->end() ? "-" : it->second);
      }
    }
    return c.Send("");
  });
  Headers h;
  // An empty type sends no header at all, which is how the tests cover a request without a
  // Content-Type.
  if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
  app.Test("POST", "/bind", h, body);
  return out;
}

TEST(BindBody, JsonStringsNullsAndWrongTypes) {
  const std::string json = "application/json";
  struct Case {
    std::string ct, body, want;
  };
  // An exact field name beats one that differs in case, wherever it stands. For a repeated name
  // the last value decides, type included: 1 then "s" is accepted, "s" then [1] is an error. With
  // Email, EMAIL and Email again the answer is b, the value of EMAIL, which comes first in byte
  // order though neither first nor last in the body. A null counts as absent, but a number, array
  // or boolean fails the whole binding.
  const Case cases[] = {
      {json, R"({"email":"a@b.c","password":"pw"})", "email=a@b.c|password=pw"},
      {"application/json; charset=utf-8", R"({"email":"x"})", "email=x|password=-"},
      {json, R"({"EMAIL":"upper","Password":"p"})", "email=upper|password=p"},
      {json, R"({"Email":"ci","email":"exact"})", "email=exact|password=-"},
      {json, R"({"email":null,"password":"p"})", "email=-|password=p"},
      {json, R"({"email":"a","other":[1,2,{"x":3}]})", "email=a|password=-"},
      {json, R"({"email":"\u00e9\n"})", "email=\xc3\xa9\n|password=-"},
      {json, R"({"email":42})", "error"},
      {json, R"({"email":["a"]})", "error"},
      {json, R"({"email":true})", "error"},
      {json, R"(["email"])", "error"},
      {json, R"("text")", "error"},
      {json, R"({"email":"a")", "error"},
      {json, "", "error"},
      // Read as a stream: the document's rules for duplicates, nesting and trailing bytes hold.
      {json, R"({"email":"first","email":"last"})", "email=last|password=-"},
      {json, R"({"email":1,"email":"s"})", "email=s|password=-"},
      {json, R"({"email":"s","email":[1]})", "error"},
      {json, R"({"Email":"a","EMAIL":"b","Email":"c"})", "email=b|password=-"},
      {json, R"({"x":{"email":"inner"},"email":"outer"})", "email=outer|password=-"},
      {json, R"({"x":[{"email":"inner"}]})", "email=-|password=-"},
      {json, R"({"email":"a\"b\\"})", "email=a\"b\\|password=-"},
      {json, R"({"email":"a"} x)", "error"},
      {json, std::string(40, '[') + std::string(40, ']'), "error"},
      {json, R"({"pad":")" + std::string(100000, 'x') + R"(","email":"big","password":"p"})",
       "email=big|password=p"},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes so that the row with 100,000 bytes of padding does not flood the failure
    // output.
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(Bind(c.ct, c.body), c.want);
  }
}

TEST(BindBody, FormsAndUnsupportedTypes) {
  const std::string form = "application/x-www-form-urlencoded";
  const std::string mp = "multipart/form-data; boundary=XyZ";
  // The name password occurs twice: the part with a filename is a file and must not supply the
  // value, the plain one must. The line break inside line1/line2 belongs to the value, but the one
  // before the next boundary belongs to the delimiter and is dropped.
  const std::string mp_body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"email\"\r\n\r\n"
      "a@b.c\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"password\"; filename=\"p.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "file content\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"password\"\r\n\r\n"
      "line1\r\nline2\r\n"
      "--XyZ--\r\n";
  struct Case {
    std::string ct, body, want;
  };
  // An empty form is valid and has no fields, unlike an empty JSON body, which is an error.
  // "password" without an equals sign is present and empty. One malformed escape such as %zz fails
  // the whole binding, and so does a multipart body without its closing boundary. The body is not
  // sniffed: JSON without a Content-Type is refused.
  const Case cases[] = {
      {form, "email=a%40b.c&password=p+w%21", "email=a@b.c|password=p w!"},
      {form, "Email=ci&email=exact&x=1", "email=exact|password=-"},
      {form, "email=&password", "email=|password="},
      {form, "", "email=-|password=-"},
      {form, "email=%zz", "error"},
      {mp, mp_body, "email=a@b.c|password=line1\r\nline2"},
      {"multipart/form-data; boundary=\"XyZ\"", mp_body, "email=a@b.c|password=line1\r\nline2"},
      {"multipart/form-data", mp_body, "error"},
      {mp, "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nunterminated", "error"},
      {"text/plain", "email=a", "error"},
      {"", R"({"email":"a"})", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ct + " / " + c.body);
    EXPECT_EQ(Bind(c.ct, c.body), c.want);
  }
}

TEST(FormatCookie, AttributesInFixedOrder) {
  using namespace std::chrono;
  // sys_days counts in UTC, so the expected "23:00:00 GMT" holds whatever time zone the tests run
  // in.
  auto t = sys_days{year{2009} / 11 / 10} + hours(23);
  web::Cookie c;
  c.name = "access_token";
  c.value = "tok";
  c.expires = t;
  c.http_only = true;
  c.secure = true;
  c.same_site = "Lax";
  EXPECT_EQ(web::FormatCookie(c),
            "access_token=tok; expires=Tue, 10 Nov 2009 23:00:00 GMT; path=/; HttpOnly; secure; "
            "SameSite=Lax");

  // Fields left alone show the defaults: no expires, HttpOnly or secure, and a path of "/".
  web::Cookie d;
  d.name = "is_authenticated";
  d.value = "1";
  d.domain = "example.com";
  d.same_site = "Strict";
  EXPECT_EQ(web::FormatCookie(d),
            "is_authenticated=1; domain=example.com; path=/; SameSite=Strict");

  // Setting the path to empty removes the attribute, and an empty value still keeps its equals
  // sign.
  web::Cookie e;
  e.name = "n";
  e.path = "";
  EXPECT_EQ(web::FormatCookie(e), "n=");
}

TEST(Ctx, QueryHeadersCookiesAndLocals) {
  web::App app;
  // Runs ahead of the route and passes control on with Next. The second SetLocal replaces the
  // first, so the route must see 8.
  app.Use([](web::Ctx& c) {
    c.SetLocal("langID", uint64_t{7});
    c.SetLocal("langID", uint64_t{8});
    return c.Next();
  });
  app.Get("/q", [](web::Ctx& c) {
    auto q = [&](std::string_view n) { return c.Query(n).value_or("<none>"); };
    std::string out = q("a") + "|" + q("b") + "|" + q("c") + "|" + q("missing") + "|" + q("bad");
    out += "|" + std::string(c.Header("x-custom")) + "|" + std::string(c.Header("absent"));
    out += "|" + c.CookieValue("lang_id").value_or("<none>");
    out += "|" + c.CookieValue("quoted").value_or("<none>");
    out += "|" + c.CookieValue("nope").value_or("<none>");
    const std::any* lang = c.Local("langID");
    // any_cast needs the exact type that was stored, which is why the middleware writes
    // uint64_t{7} rather than a plain 7. Local gives a null pointer for a name that was not set.
    out += "|" + std::to_string(lang ? std::any_cast<uint64_t>(*lang) : 0);
    out += c.Local("user") ? "|user" : "|no-user";
    out += "|" + std::string(c.Path()) + "|" + std::string(c.OriginalURL());
    return c.Send(out);
  });
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Custom", "v"}, {"Cookie", "other=1; lang_id=3;quoted=\"q v\""}};
  // The second query holds a malformed escape: the other keys must still decode.
  struct Case {
    const char* target;
    const char* want;
  };
  // Reading the first row: a is "x y!", b and c are present but empty, missing and bad are absent.
  // In the second row bad comes back undecoded as %zz, where a form body would have been refused.
  // The cookie part shows that the space after a semicolon is optional and that quotes around a
  // value are removed.
  const Case cases[] = {
      {"/q?a=x+y%21&b&c=", "x y!|||<none>|<none>|v||3|q v|<none>|8|no-user|/q|/q?a=x+y%21&b&c="},
      {"/q?a=x+y%21&b&c=&bad=%zz",
       "x y!|||<none>|%zz|v||3|q v|<none>|8|no-user|/q|/q?a=x+y%21&b&c=&bad=%zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(app.Test("GET", c.target, headers).body, c.want);
  }
}

TEST(Ctx, RedirectAndCookiesOut) {
  web::App app;
  app.Get("/r", [](web::Ctx& c) {
    for (const char* v : {"a=1", "b=2"}) {
      web::Cookie k;
      // Splits "a=1" by position: one character for the name, and the value from index 2, past the
      // equals sign.
      k.name = std::string(v, 1);
      k.value = std::string(v + 2);
      c.SetCookie(k);
    }
    return c.Redirect("/swagger/index.html");
  });
  auto res = app.Test("GET", "/r");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.Header("Location"), "/swagger/index.html");
  EXPECT_EQ(res.body, "");
  std::vector<std::string> cookies;
  // Walks the whole header list, because both cookies share one header name and each needs its own
  // line, in the order they were set.
  for (auto& [k, v] : res.headers)
    if (k == "Set-Cookie") cookies.push_back(v);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; path=/", "b=2; path=/"}));
}

}  // namespace

namespace {

TEST(JoinedHeader, JoinsEveryLineOfTheNameInOrder) {
  web::App app;
  // Overwritten by each request, so after the loop they hold what the last row produced.
  std::string joined, first;
  app.Get("/h", [&](web::Ctx& c) {
    joined = c.JoinedHeader("x-forwarded-for");
    first = std::string(c.Header("X-Forwarded-For"));
    return c.Send("");
  });
  struct Case {
    const char* name;
    Headers headers;
    std::string want;
  };
  // Lines are matched without regard to case and joined with a comma and a space, other headers
  // between them being skipped. In the last row an empty line followed by "a" gives ", a", so the
  // position of each line can still be counted.
  const Case cases[] = {
      {"absent", {{"Host", "t"}}, ""},
      {"one line", {{"X-Forwarded-For", "198.51.100.1, 10.0.0.1"}}, "198.51.100.1, 10.0.0.1"},
      {"a proxy's line after the client's",
       {{"X-Forwarded-For", "203.0.113.9"}, {"Host", "t"}, {"x-forwarded-for", "198.51.100.7"}},
       "203.0.113.9, 198.51.100.7"},
      {"an empty line keeps its place", {{"X-Forwarded-For", ""}, {"X-Forwarded-For", "a"}}, ", a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.Test("GET", "/h", c.headers);
    EXPECT_EQ(joined, c.want);
  }
  // The last row sent an empty line and then "a", so a Header that returned the last or the joined
  // lines would give "a" or ", a" here.
  EXPECT_EQ(first, "") << "Header still gives the first line";
}

}  // namespace
