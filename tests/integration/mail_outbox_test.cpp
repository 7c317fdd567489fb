// Mail goes through the outbox: requests are answered while the relay is down, waiting mail
// survives a restart, any instance delivers it, and each message reaches the relay once.
#include <set>

#include "tests/integration/auth_server_test.hpp"

namespace authit {
namespace {

constexpr const char* kPassword = "G00dPassword";

class MailOutbox : public AuthServer {
 protected:
  void SetUp() override {}

  // What Boot gives a server, for further instances on the same database.
  support::ServerProcess::Options Instance(int relay_port, int admin_port) {
    support::ServerProcess::Options o;
    o.env = db_->ServerEnv();
    const std::map<std::string, std::string> env = {
        {"AUTH_JWT_SECRET", kJwtSecret},
        {"AUTH_JWT_EXPIRATION", "900"},
        {"AUTH_REFRESH_EXPIRATION", "86400"},
        {"APP_BASE_URL", kBaseURL},
        {"EMAIL_ENABLED", "true"},
        {"EMAIL_SMTP_HOST", "127.0.0.1"},
        {"EMAIL_SMTP_PORT", std::to_string(relay_port)},
        {"EMAIL_SMTP_USER", "mailer"},
        {"EMAIL_SMTP_PASSWORD", kSmtpPassword},
        {"EMAIL_FROM", "noreply@brevalo.test"},
        {"EMAIL_ADMIN", "admin@brevalo.test"},
        {"EMAIL_TIMEOUT", "5"},
        {"EMAIL_RETRY_BACKOFF", "1s"},
        {"SERVER_ADMIN_PORT", std::to_string(admin_port)}};
    for (const auto& [k, v] : env) o.env[k] = v;
    return o;
  }

  int64_t Rows(const std::string& where) {
    auto r = db_->Sql().First("SELECT COUNT(*) AS n FROM orbo_mail_outbox WHERE " + where);
    return r ? r->Int("n") : -1;
  }

  // Polls until pred holds (20 s at most); whether it did.
  template <class Pred>
  bool WaitFor(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::string Metrics(int admin_port) {
    auto r = support::Http::Get("http://127.0.0.1:" + std::to_string(admin_port) + "/metrics");
    return r ? r->body : std::string();
  }

  int Register(support::ServerProcess& server, const std::string& email) {
    boost::json::object o;
    o["email"] = email;
    o["password"] = kPassword;
    o["confirm_password"] = kPassword;
    o["first_name"] = "F";
    o["last_name"] = "L";
    auto r = support::Http::Post(server.BaseURL() + "/api/v1/public/auth/register",
                                 boost::json::serialize(o));
    return r ? static_cast<int>(r->status) : 0;
  }
};

TEST_F(MailOutbox, NoMailIsLostOrSentTwiceAcrossARelayOutageAndARestart) {
  const int relay_port = support::FreePort();  // nothing listens there yet: the relay is down
  const int admin = support::FreePort();
  Boot({{"EMAIL_SMTP_PORT", std::to_string(relay_port)},
        {"EMAIL_RETRY_BACKOFF", "1s"},
        {"SERVER_ADMIN_PORT", std::to_string(admin)}});
  ASSERT_TRUE(server_);
  // Answered while the relay is down, each account's mail waiting with the relay's error.
  const std::vector<std::string> people = {"ann@example.com", "ben@example.com", "cat@example.com"};
  for (const auto& p : people) EXPECT_EQ(Register(*server_, p), 201) << p;
  EXPECT_EQ(Rows("state = 0"), 3);
  EXPECT_TRUE(
      WaitFor([&] { return Rows("state = 0 AND attempts >= 1 AND last_error <> ''") == 3; }));
  EXPECT_TRUE(WaitFor([&] {
    const std::string m = Metrics(admin);
    return m.find("\nbrevalo_mail_outbox_waiting 3\n") != std::string::npos &&
           m.find("\nbrevalo_mail_send_failures_total 0\n") == std::string::npos &&
           m.find("\nbrevalo_mail_send_failures_total ") != std::string::npos;
  })) << Metrics(admin);

  // A restart loses nothing; two instances then share the waiting mail.
  ASSERT_TRUE(server_->Stop());
  EXPECT_EQ(Rows("state = 0"), 3);
  const int admin2 = support::FreePort(), admin3 = support::FreePort();
  auto second = support::ServerProcess::Start(Instance(relay_port, admin2));
  auto third = support::ServerProcess::Start(Instance(relay_port, admin3));
  ASSERT_TRUE(second && third);

  // The relay comes back: every mail arrives, and none twice.
  auto relay = Relay::Start({"--port", std::to_string(relay_port)});
  ASSERT_TRUE(relay);
  EXPECT_TRUE(WaitFor([&] { return Rows("state = 1") == 3; })) << Rows("state = 0");
  EXPECT_TRUE(WaitFor([&] { return relay->Count() >= 3; }));
  // One more mail, delivered after every earlier one: had any gone out again, it would have
  // reached the relay before this one.
  EXPECT_EQ(Register(**second, "dan@example.com"), 201);
  EXPECT_TRUE(WaitFor([&] { return relay->Count() >= 4; }));
  EXPECT_TRUE(WaitFor([&] { return Rows("state = 1") == 4; }));
  EXPECT_EQ(relay->Count(), 4);
  std::set<std::string> to;
  for (int n = 1; n <= relay->Count(); ++n) {
    auto m = relay->Message(n);
    ASSERT_TRUE(m);
    for (const auto& r : m->at("rcpt_tos").as_array()) to.insert(std::string(r.as_string()));
  }
  EXPECT_EQ(to, (std::set<std::string>{"ann@example.com", "ben@example.com", "cat@example.com",
                                       "dan@example.com"}));
  EXPECT_TRUE(WaitFor([&] {
    return Metrics(admin2).find("\nbrevalo_mail_outbox_waiting 0\n") != std::string::npos;
  }));
}

TEST_F(MailOutbox, TheMailIsWrittenWithTheChangeThatCausesIt) {
  Boot();
  const uint64_t id = Insert("eve@example.com", kPassword);
  boost::json::object o;
  o["email"] = "eve@example.com";
  EXPECT_EQ(Post("/api/v1/public/auth/forgot-password", boost::json::serialize(o)).status, 200);
  auto row = db_->Sql().First("SELECT password_reset_token FROM orbo_customers WHERE id = ?", {id});
  ASSERT_TRUE(row);
  const std::string token = row->Text("password_reset_token");
  ASSERT_EQ(token.size(), 64u);
  // The queued message carries the token that was committed with it.
  auto queued =
      db_->Sql().First("SELECT recipient, message FROM orbo_mail_outbox ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->Text("recipient"), "eve@example.com");
  EXPECT_NE(queued->Text("message").find(token), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return relay_->Count() == 1; }));
}

}  // namespace
}  // namespace authit
