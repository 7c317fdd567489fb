#pragma once
// Shared by the account self-service tests: signed-in devices (their cookies) and the calls a
// signed-in browser makes.
#include "tests/integration/auth_server_test.hpp"

namespace authit {

inline std::string Json(std::initializer_list<std::pair<const char*, std::string>> members) {
  boost::json::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return boost::json::serialize(o);
}

// One signed-in device: its cookies as a browser would send them back.
struct Device {
  std::string access, refresh;
  Headers Cookies() const {
    return {{"Cookie", "access_token=" + access + "; refresh_token=" + refresh}};
  }
};

class AccountServer : public AuthServer {
 protected:
  Device SignIn(const std::string& email, const std::string& password,
                const std::string& agent = "TestAgent/1.0") {
    boost::json::object o;
    o["email"] = email;
    o["password"] = password;
    auto r = Post("/api/v1/public/auth/login", boost::json::serialize(o), {{"User-Agent", agent}});
    EXPECT_EQ(r.status, 200) << r.body;
    return {CookieOf(r, "access_token"), CookieOf(r, "refresh_token")};
  }
  // The refresh of d: the new pair on success (d is updated), the status either way.
  long Refresh(Device& d) {
    auto r = Post("/api/v1/public/auth/refresh", "", {{"Cookie", "refresh_token=" + d.refresh}});
    if (r.status == 200) d = {CookieOf(r, "access_token"), CookieOf(r, "refresh_token")};
    return r.status;
  }
  boost::json::array Sessions(const Device& d) {
    auto r = Get("/api/v1/public/auth/sessions", d.Cookies());
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return boost::json::parse(r.body).as_object().at("sessions").as_array();
  }
  std::vector<std::string> EventTypes(const Device& d, const std::string& query = "") {
    auto r = Get("/api/v1/public/auth/me/events" + query, d.Cookies());
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    if (r.status != 200) return out;
    const boost::json::value body = boost::json::parse(r.body);
    for (const auto& e : body.as_object().at("events").as_array())
      out.push_back(Str(e.as_object(), "type"));
    return out;
  }
  // Any method with a JSON body (none when body is empty).
  support::Response Send(const std::string& method, const std::string& path, std::string body,
                         Headers headers) {
    support::Request req;
    req.method = method;
    req.url = URL(path);
    req.headers = std::move(headers);
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = std::move(body);
    }
    auto r = support::Http::Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : support::Response{};
  }
  support::Response Delete(const std::string& path, Headers headers) {
    support::Request req;
    req.method = "DELETE";
    req.url = URL(path);
    req.headers = std::move(headers);
    auto r = support::Http::Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : support::Response{};
  }
};

}  // namespace authit
