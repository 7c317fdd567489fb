// Sessions and security events over HTTP: one sign-in per device, kept through rotation,
// listed, ended one by one or all but the current one, and the activity they leave.
#include <atomic>

#include "tests/integration/account_server_test.hpp"

namespace {

using namespace authit;
using AccountSessions = AccountServer;

// Two devices with awkward agent strings are signed in, and the list, a rotation and a sign-out
// are then checked against the same phone session. The list runs newest first, so the laptop,
// signed in second, is entry 0.
TEST_F(AccountSessions, EachSignInIsASessionKeptThroughRotation) {
  Insert("s@example.com", "G00dPassword");
  // The byte 0xFF cannot occur in UTF-8, so this agent tests the replacement expected below, the
  // three bytes EF BF BD; its <b> tests the escaping.
  Device phone = SignIn("s@example.com", "G00dPassword", "Phone <b>&\xFF");
  Device laptop = SignIn("s@example.com", "G00dPassword", std::string(400, 'L'));

  auto list = Sessions(laptop);
  ASSERT_EQ(list.size(), 2u);
  const auto& newest = list[0].as_object();
  const auto& older = list[1].as_object();
  EXPECT_TRUE(newest.at("current").as_bool());
  EXPECT_FALSE(older.at("current").as_bool());
  EXPECT_EQ(Str(newest, "user_agent"), std::string(256, 'L'));    // bounded to 256 bytes
  EXPECT_EQ(Str(older, "user_agent"), "Phone <b>&\xEF\xBF\xBD");  // stored as text
  EXPECT_EQ(Str(older, "ip"), "127.0.0.1");
  const std::string phone_id = Str(older, "id");
  EXPECT_EQ(phone_id.size(), 32u);
  // The id must not give away the token: the first 16 characters of the refresh token may not
  // appear anywhere in it.
  EXPECT_EQ(phone_id.find(phone.refresh.substr(0, 16)), std::string::npos);
  // The answer is escaped as JSON text, never markup.
  auto raw = Get("/api/v1/public/auth/sessions", laptop.Cookies());
  // This looks at the unparsed body because parsing would turn an escaped < back into the
  // character itself.
  EXPECT_EQ(raw.body.find("<b>"), std::string::npos);

  // A rotation keeps the session's id and stamps its use.
  ASSERT_EQ(Refresh(phone), 200);
  // Refresh has put the new cookies into phone, so this call already uses the rotated pair. The
  // phone is still entry 1: using a session does not move it up the list.
  list = Sessions(phone);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Str(list[1].as_object(), "id"), phone_id);
  EXPECT_TRUE(list[1].as_object().at("current").as_bool());

  // Signing out ends the session: it is no longer listed.
  auto out = Post("/api/v1/public/auth/logout", "", phone.Cookies());
  ASSERT_EQ(out.status, 200);
  list = Sessions(laptop);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(Str(list[0].as_object(), "id"), phone_id);
}

// Ending a session takes both a signed-in caller and an id that belongs to that caller's account;
// the first half tries ids that don't, the second half a real one.
TEST_F(AccountSessions, EndingASessionRevokesItsChainAndOnlyTheOwnersIds) {
  Insert("a@example.com", "G00dPassword");
  Insert("b@example.com", "G00dPassword");
  Device a1 = SignIn("a@example.com", "G00dPassword");
  Device a2 = SignIn("a@example.com", "G00dPassword");
  Device b1 = SignIn("b@example.com", "G00dPassword");
  // Account b has a single session, so its own list gives the id at entry 0.
  const std::string b_id = Str(Sessions(b1)[0].as_object(), "id");
  std::string a2_id;
  // Seen from a1, the entry that is not current must be a2.
  for (const auto& s : Sessions(a1))
    if (!s.as_object().at("current").as_bool()) a2_id = Str(s.as_object(), "id");
  ASSERT_EQ(a2_id.size(), 32u);

  // Another account's id and an unknown one get the same 404, and end nothing.
  auto theirs = Delete("/api/v1/public/auth/sessions/" + b_id, a1.Cookies());
  auto unknown = Delete("/api/v1/public/auth/sessions/" + std::string(32, 'a'), a1.Cookies());
  // Decoded, the path ends in a quote followed by OR 1=1; it must be treated as one more id that
  // matches nothing.
  auto garbage = Delete("/api/v1/public/auth/sessions/%27%20OR%201=1", a1.Cookies());
  for (const auto* r : {&theirs, &unknown, &garbage}) {
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, ErrorBody("error.err_session_not_found"));
  }
  // A successful Refresh updates b1, so the listing after it goes out with the new cookies.
  EXPECT_EQ(Refresh(b1), 200);
  EXPECT_EQ(Sessions(b1).size(), 1u);

  // Ending a2 from a1: a2's refresh token stops working, a1's goes on.
  auto ended = Delete("/api/v1/public/auth/sessions/" + a2_id, a1.Cookies());
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(ended.body, R"({"message":")" + En("auth.auth_session_ended") + "\"}");
  EXPECT_EQ(Refresh(a2), 401);
  EXPECT_EQ(Refresh(a1), 200);
  EXPECT_EQ(Sessions(a1).size(), 1u);
  const auto types = EventTypes(a1);
  ASSERT_FALSE(types.empty());
  // Events come newest first. The refused refresh of a2 and the good one of a1 both came after the
  // end, and neither puts an event in front of it.
  EXPECT_EQ(types.front(), "session_ended");
}

TEST_F(AccountSessions, RevokeOthersKeepsOnlyTheCurrentSession) {
  Insert("r@example.com", "G00dPassword");
  Device current = SignIn("r@example.com", "G00dPassword");
  Device other1 = SignIn("r@example.com", "G00dPassword");
  Device other2 = SignIn("r@example.com", "G00dPassword");
  auto r = Post("/api/v1/public/auth/sessions/revoke-others", "", current.Cookies());
  ASSERT_EQ(r.status, 200) << r.body;
  // The count covers other1 and other2 but not the session that made the call.
  EXPECT_EQ(r.body, R"({"revoked":2})");
  EXPECT_EQ(Refresh(other1), 401);
  EXPECT_EQ(Refresh(other2), 401);
  EXPECT_EQ(Refresh(current), 200);
  auto list = Sessions(current);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].as_object().at("current").as_bool());
  EXPECT_EQ(EventTypes(current, "?limit=1"), std::vector<std::string>{"other_sessions_ended"});
}

// A session ended while its token is being rotated: once the end has answered, no token of
// that session works, whichever finished first.
TEST_F(AccountSessions, EndingASessionDuringItsRotationLeavesNoWorkingToken) {
  Insert("race@example.com", "G00dPassword");
  Device keeper = SignIn("race@example.com", "G00dPassword");
  // Which request finishes first varies with timing, so the race is run 20 times to meet both
  // orders.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Each round ends its victim, so each needs a new sign-in, while keeper stays signed in
    // throughout to send the deletes.
    Device victim = SignIn("race@example.com", "G00dPassword");
    std::string victim_id;
    for (const auto& s : Sessions(victim))
      if (s.as_object().at("current").as_bool()) victim_id = Str(s.as_object(), "id");
    ASSERT_FALSE(victim_id.empty());
    // Refresh overwrites the device it is given. With a copy, victim keeps the old token and
    // rotated may get a new one, so both can be tried afterwards; it also keeps the thread off the
    // object the main thread uses.
    Device rotated = victim;
    // The flag holds the thread back until the main thread is about to send its delete, so that
    // the two requests overlap.
    std::atomic<bool> go{false};
    std::thread refresher([&] {
      while (!go.load()) std::this_thread::yield();
      (void)Refresh(rotated);
    });
    go = true;
    auto ended = Delete("/api/v1/public/auth/sessions/" + victim_id, keeper.Cookies());
    // The join must come before rotated is read, since the thread writes to it.
    refresher.join();
    ASSERT_EQ(ended.status, 200) << ended.body;
    // If the refresh won, rotated holds a newly issued token; if the delete won, it still equals
    // victim. Both must be refused.
    EXPECT_EQ(Refresh(rotated), 401);
    EXPECT_EQ(Refresh(victim), 401);
  }
}

TEST_F(AccountSessions, EventsListTheAccountsActivityNewestFirst) {
  Insert("e@example.com", "G00dPassword");
  // The failed attempt comes first, so it must be the older of the two events, at entry 1.
  ASSERT_EQ(Login("e@example.com", "wrong-password").status, 401);
  Device d = SignIn("e@example.com", "G00dPassword", "Agent/9");
  auto r = Get("/api/v1/public/auth/me/events", d.Cookies());
  ASSERT_EQ(r.status, 200) << r.body;
  // The array is copied out here, as auto drops the reference; a reference would dangle once the
  // parsed temporary is gone.
  const auto events = boost::json::parse(r.body).as_object().at("events").as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Str(events[0].as_object(), "type"), "sign_in");
  EXPECT_EQ(Str(events[0].as_object(), "user_agent"), "Agent/9");
  EXPECT_EQ(Str(events[0].as_object(), "ip"), "127.0.0.1");
  EXPECT_FALSE(Str(events[0].as_object(), "at").empty());
  EXPECT_EQ(Str(events[1].as_object(), "type"), "sign_in_failed");
  EXPECT_EQ(EventTypes(d, "?limit=1"), std::vector<std::string>{"sign_in"});
  // A bad limit is refused and not clamped or replaced by a default: 0, 101, a non-number and an
  // empty value all give 400.
  for (const char* bad : {"?limit=0", "?limit=101", "?limit=x", "?limit="}) {
    SCOPED_TRACE(bad);
    auto refused = Get(std::string("/api/v1/public/auth/me/events") + bad, d.Cookies());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, ErrorBody("error.err_invalid_limit"));
  }
  // Counted by type on the operations port is checked in ops_test; here: not for strangers.
  EXPECT_EQ(Get("/api/v1/public/auth/me/events").status, 401);
  EXPECT_EQ(Get("/api/v1/public/auth/sessions").status, 401);
}

// Each request carries valid cookies together with another site's Origin, so the 403 can only come
// from the cross-site check and not from a missing sign-in.
TEST_F(AccountSessions, TheCrossSiteGuardCoversEveryStateChangingMethod) {
  Insert("x@example.com", "G00dPassword");
  Device d = SignIn("x@example.com", "G00dPassword");
  Headers evil = d.Cookies();
  evil.emplace_back("Origin", "http://evil.example");
  // With the right origin this unknown id would give 404; a 403 shows that the guard answers
  // before the session is looked up.
  auto del = Delete("/api/v1/public/auth/sessions/" + std::string(32, 'a'), evil);
  EXPECT_EQ(del.status, 403);
  EXPECT_EQ(del.body, ErrorBody("error.err_cross_site_request"));
  for (const char* method : {"PATCH", "PUT"}) {
    SCOPED_TRACE(method);
    support::Request req;
    req.method = method;
    req.url = URL("/api/v1/public/auth/me");
    req.headers = evil;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = R"({"first_name":"Mallory"})";
    auto r = support::Http::Do(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
  }
  auto same = Post("/api/v1/public/auth/sessions/revoke-others", "",
                   {{"Cookie", "access_token=" + d.access}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(same.status, 403);
  EXPECT_EQ(Refresh(d), 200);  // nothing was ended
}

}  // namespace

namespace {

// Starts the server with an operations port of its own. The port is chosen before Boot, because it
// is passed in as a setting, and is kept for the test to build the metrics URL.
class AccountEventMetrics : public AccountServer {
 protected:
  void SetUp() override {
    admin_ = support::FreePort();
    Boot({{"SERVER_ADMIN_PORT", std::to_string(admin_)}});
  }
  int admin_ = 0;
};

TEST_F(AccountEventMetrics, TheOperationsPortCountsEventsByType) {
  Insert("m@example.com", "G00dPassword");
  ASSERT_EQ(Login("m@example.com", "wrong-password").status, 401);
  ASSERT_EQ(Login("m@example.com", "wrong-password").status, 401);
  SignIn("m@example.com", "G00dPassword");
  auto m = support::Http::Get("http://127.0.0.1:" + std::to_string(admin_) + "/metrics");
  ASSERT_TRUE(m);
  // The line break belongs to the search: a count of 20 would contain "} 2" but not "} 2" followed
  // by the end of the line.
  EXPECT_NE(m->body.find("brevalo_security_events_total{type=\"sign_in_failed\"} 2\n"),
            std::string::npos)
      << m->body;
  EXPECT_NE(m->body.find("brevalo_security_events_total{type=\"sign_in\"} 1\n"), std::string::npos);
}

}  // namespace
