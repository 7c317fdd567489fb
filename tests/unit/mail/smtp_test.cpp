// Drives the SMTP client against tests/support/smtp_relay.py on loopback, with a
// throw-away CA and server certificates made by the openssl command at test time.
#include "lib/mail/smtp.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/src.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::ReadFile;

// One relay process, stopped when the object goes.
class Relay {
 public:
  // Starts the script and waits until it has written its port to the ready file. The script path
  // is relative, so the tests must run from the directory that holds tests/.
  Relay(const fs::path& dir, std::vector<std::string> options) : out_(dir / "out") {
    const fs::path ready = dir / "ready";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     "tests/support/smtp_relay.py",
                                     "--port",
                                     "0",
                                     "--out",
                                     out_.string(),
                                     "--ready-file",
                                     ready.string()};
    // Extra options follow the fixed ones.
    argv.insert(argv.end(), options.begin(), options.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      // execv finds the end of the arguments by this null pointer.
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
      // from the test process, which exit would run and flush a second time.
      _exit(127);
    }
    // Waits up to 10 seconds, 400 steps of 25 ms, and goes on as soon as the file is there.
    for (int i = 0; i < 400 && !fs::exists(ready); ++i) std::this_thread::sleep_for(25ms);
    // Port 0 stands for a relay that never became ready; Start reports it.
    port_ = fs::exists(ready) ? std::stoi(ReadFile(ready)) : 0;
  }
  ~Relay() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child and holds until it has ended, so nothing writes to the directory when the
      // fixture removes it.
      waitpid(pid_, nullptr, 0);
    }
  }
  // Two copies would both signal and reap the same process.
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int Port() const { return port_; }
  bool HasMessage(int n) const { return fs::exists(out_ / (std::to_string(n) + ".json")); }
  // For use once SendMail has succeeded, as it does not wait for the file. Numbering starts at 1
  // for each relay.
  boost::json::object Message(int n) const {
    return boost::json::parse(ReadFile(out_ / (std::to_string(n) + ".json"))).as_object();
  }
  // Shows whether credentials reached the relay at all, even when no message followed.
  bool SawAuth() const { return fs::exists(out_ / "auth.jsonl"); }
  // The bytes the client sent on its n-th connection, once that connection has closed.
  std::string Wire(int n) const {
    const fs::path p = out_ / ("session-" + std::to_string(n) + ".txt");
    // The file may appear a little after SendMail returns, so up to 2 seconds are allowed. A
    // session that never shows up gives an empty string, which fails the callers' searches for
    // text.
    for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(p) ? ReadFile(p) : std::string();
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Certificates are made once for the suite, as key generation and signing are slow, while each
// test gets a directory of its own. Tests start relays through Start and point a client at them
// with Settings.
class Smtp : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/smtp_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    certs_ = tmpl;
    const std::string d = certs_.string();
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Makes a self-signed CA, then for each of the two names a key, a request and a certificate
    // signed by that CA with the name as subjectAltName. The exit inside the loop carries a
    // failure out of the subshell, since a loop would otherwise report just its last round.
    const std::string cmd = "(cd " + d + " && openssl req -x509" + key +
                            " -keyout ca.key -out ca.pem -days 1 -subj '/CN=Brevalo Test CA' &&"
                            " for n in localhost other.example; do"
                            " openssl req" +
                            key +
                            " -keyout $n.key -out $n.csr -subj /CN=$n &&"
                            " printf 'subjectAltName=DNS:%s\\n' $n > $n.ext &&"
                            " openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                            " -days 1 -extfile $n.ext -out $n.pem || exit 1; done) >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { fs::remove_all(certs_); }

  void SetUp() override {
    char tmpl[] = "/tmp/smtp_relay.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The relays are locals of the test body, so they have been stopped by the time this runs.
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Relay> Start(std::vector<std::string> options) {
    // Each relay gets a numbered directory. A second relay in the same test would otherwise find
    // the ready file of the first and take its port.
    const fs::path dir = dir_ / std::to_string(++relays_);
    fs::create_directories(dir);
    auto relay = std::make_unique<Relay>(dir, std::move(options));
    // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
    // returns one.
    EXPECT_NE(relay->Port(), 0) << "relay did not start";
    return relay;
  }
  // The name must be one that SetUpTestSuite made a certificate for: "localhost" or
  // "other.example".
  std::vector<std::string> StartTls(const std::string& name) const {
    return {"--starttls", (certs_ / (name + ".pem")).string(), (certs_ / (name + ".key")).string()};
  }
  // ca_file is left at its default, so a test that wants the suite's CA accepted has to set it.
  mail::SmtpSettings Settings(const std::string& host, const Relay& relay) const {
    mail::SmtpSettings s;
    s.host = host;
    s.port = relay.Port();
    s.user = "mailer";
    s.password = "s3cret";
    s.timeout = 5s;
    return s;
  }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static inline fs::path certs_;
  fs::path dir_;
  int relays_ = 0;
};

const std::vector<std::string> kTo = {"to@example.com"};

TEST_F(Smtp, PlainExchangeDeliversMessageByteExact) {
  auto relay = Start({});
  // Longer than the 998 characters that mail standards allow a line; it has to arrive unsplit.
  const std::string long_line(2000, 'x');
  // Mixes LF with CR LF and has lines that start with a dot. The line holding just a dot would end
  // the message early if it were sent unstuffed.
  const std::string message =
      "From: Brevalo <from@example.com>\nSubject: Zażółć gęślą jaźń\r\n\n"
      ".starts with a dot\n..two dots\n.\n" +
      long_line + "\nlast\n";
  const std::vector<std::string> to = {"a@example.com", "b@example.com"};
  auto st = mail::SendMail(Settings("127.0.0.1", *relay), "from@example.com", to, message);
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  const auto m = relay->Message(1);
  EXPECT_EQ(m.at("mail_from").as_string(), "from@example.com");
  EXPECT_EQ(m.at("rcpt_tos"), (boost::json::array{"a@example.com", "b@example.com"}));
  // The breaks have become CR LF, and the dots are as written because the relay takes the stuffing
  // off again.
  EXPECT_EQ(std::string(m.at("data").as_string()),
            "From: Brevalo <from@example.com>\r\nSubject: Zażółć gęślą jaźń\r\n\r\n"
            ".starts with a dot\r\n..two dots\r\n.\r\n" +
                long_line + "\r\nlast\r\n");
  EXPECT_FALSE(m.at("tls").as_bool());
  EXPECT_TRUE(m.at("auth").as_bool());
  EXPECT_EQ(m.at("auth_login").as_string(), "mailer");
  EXPECT_EQ(m.at("auth_password").as_string(), "s3cret");
}

TEST_F(Smtp, EmptyCredentialsStillAuthenticateToLocalhost) {
  auto relay = Start({"--require-auth"});
  auto settings = Settings("localhost", *relay);
  // Empty credentials are not read as a wish to skip AUTH; the relay must see a login with two
  // empty strings.
  settings.user.clear();
  settings.password.clear();
  auto st = mail::SendMail(settings, "from@example.com", kTo, "Subject: x\r\n\r\nbody\r\n");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  const auto m = relay->Message(1);
  EXPECT_TRUE(m.at("auth").as_bool());
  EXPECT_EQ(m.at("auth_login").as_string(), "");
  EXPECT_EQ(m.at("auth_password").as_string(), "");
}

TEST_F(Smtp, StartTlsWithTrustedCertificateForHost) {
  auto relay = Start(StartTls("localhost"));
  auto settings = Settings("localhost", *relay);
  // Makes the suite's CA acceptable, so the handshake can succeed against a certificate it signed.
  settings.ca_file = (certs_ / "ca.pem").string();
  auto st = mail::SendMail(settings, "from@example.com", kTo, "Subject: x\r\n\r\nbody\r\n");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  const auto m = relay->Message(1);
  EXPECT_TRUE(m.at("tls").as_bool());
  EXPECT_TRUE(m.at("auth").as_bool());
  EXPECT_EQ(m.at("auth_password").as_string(), "s3cret");
}

TEST_F(Smtp, StartTlsRefusesCertificateThatDoesNotVerify) {
  struct Case {
    const char* what;
    const char* cert;
    bool test_ca;
    const char* reason;
  };
  // Each case has one defect. The first accepts the CA but presents another name; the second has
  // the right name but leaves the CA out of the settings.
  const Case cases[] = {
      {"certificate for another name", "other.example", true, "hostname mismatch"},
      {"issuer not in the system store", "localhost", false, "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto relay = Start(StartTls(c.cert));
    auto settings = Settings("localhost", *relay);
    if (c.test_ca) settings.ca_file = (certs_ / "ca.pem").string();
    auto st = mail::SendMail(settings, "from@example.com", kTo, "body\r\n");
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find(c.reason), std::string::npos) << st.error().Text();
    EXPECT_FALSE(relay->HasMessage(1));
    // The handshake has to fail before AUTH, so neither message nor password gets to the relay.
    EXPECT_FALSE(relay->SawAuth());
  }
}

TEST_F(Smtp, RelayWithoutAuthIsRefused) {
  auto relay = Start({"--no-auth"});
  auto st = mail::SendMail(Settings("127.0.0.1", *relay), "from@example.com", kTo, "body\r\n");
  ASSERT_FALSE(st.has_value());
  // The relay answered EHLO without AUTH, and the client gives up instead of sending
  // unauthenticated.
  EXPECT_EQ(st.error().Text(), "smtp: server doesn't support AUTH");
  EXPECT_FALSE(relay->HasMessage(1));
}

TEST_F(Smtp, NonLocalHostWithoutTlsNeverReceivesCredentials) {
  // 127.0.0.2 is loopback, but not one of the names the client treats as local.
  auto relay = Start({"--host", "127.0.0.2"});
  auto st = mail::SendMail(Settings("127.0.0.2", *relay), "from@example.com", kTo, "body\r\n");
  ASSERT_FALSE(st.has_value());
  // The relay is started without a certificate, so there is no STARTTLS to use, and the client
  // stops before AUTH.
  EXPECT_EQ(st.error().Text(), "unencrypted connection");
  EXPECT_FALSE(relay->SawAuth());
  EXPECT_FALSE(relay->HasMessage(1));
}

TEST_F(Smtp, HeloServerGetsMessageWithoutAuth) {
  auto relay = Start({"--no-ehlo"});
  auto st = mail::SendMail(Settings("127.0.0.1", *relay), "from@example.com", kTo, "body\r\n");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // HELO brings no list of extensions, so the client cannot learn of AUTH and sends without it,
  // although the settings hold a user and password. Compare RelayWithoutAuthIsRefused, where EHLO
  // works and the lack of AUTH is an error.
  EXPECT_FALSE(relay->Message(1).at("auth").as_bool());
  EXPECT_FALSE(relay->SawAuth());
}

TEST_F(Smtp, RejectedRecipientReportsServerReply) {
  auto relay = Start({"--reject-rcpt", "gone@example.com"});
  // The accepted recipient comes first, to show that one later refusal ends the send for both.
  const std::vector<std::string> to = {"ok@example.com", "gone@example.com"};
  auto st = mail::SendMail(Settings("127.0.0.1", *relay), "from@example.com", to, "body\r\n");
  ASSERT_FALSE(st.has_value());
  // The error is the relay's reply, code included, with nothing put in front.
  EXPECT_EQ(st.error().Text(), "550 5.1.1 Mailbox unavailable");
  EXPECT_FALSE(relay->HasMessage(1));
}

// The relay on the wire: a bare CR cannot end the message early, a 251 is an acceptance, and
// the raw UTF-8 body is declared 8BITMIME (SMTPUTF8 only for an address that needs it).
TEST_F(Smtp, WireFormAndDeclarations) {
  // The member relay holds the options the relay is started with; options are the parameters
  // expected on MAIL FROM, in order.
  struct Case {
    std::string name;
    std::vector<std::string> relay;
    std::string to;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"251 accepted",
       {"--rcpt-reply", "251 2.1.5 User not local; will forward"},
       "to@example.com",
       {"BODY=8BITMIME"}},
      {"utf-8 address", {"--smtputf8"}, "zażółć@example.com", {"BODY=8BITMIME", "SMTPUTF8"}},
      {"ascii address", {"--smtputf8"}, "to@example.com", {"BODY=8BITMIME"}},
  };
  // The dot stands after a bare CR and before CR LF. A receiver that took the CR as a line end
  // would see the end of the data there and read QUIT as a command.
  const std::string message = "Subject: Zażółć\r\n\r\nname\r.\r\nQUIT\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = Start(c.relay);
    const std::vector<std::string> to = {c.to};
    auto st = mail::SendMail(Settings("127.0.0.1", *relay), "from@example.com", to, message);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    const auto m = relay->Message(1);
    std::vector<std::string> options;
    for (const auto& o : m.at("mail_options").as_array()) options.emplace_back(o.as_string());
    EXPECT_EQ(options, c.options);
    EXPECT_EQ(std::string(m.at("data").as_string()),
              "Subject: Zażółć\r\n\r\nname\r\n.\r\nQUIT\r\n");
    const std::string wire = relay->Wire(1);
    // The bare CR has become CR LF and the dot after it is doubled, so the single dot at the end
    // is the one that closes the data.
    EXPECT_NE(wire.find("\r\n\r\nname\r\n..\r\nQUIT\r\n.\r\n"), std::string::npos) << wire;
    // Looks at the whole session, commands included. A CR as the very last byte gives a
    // one-character substring and fails as well.
    for (std::size_t i = wire.find('\r'); i != std::string::npos; i = wire.find('\r', i + 1))
      ASSERT_EQ(wire.substr(i, 2), "\r\n") << "a bare CR reached the wire at " << i;
  }
}

// Encoded-word headers go out as UTF-8 only in a message sent with SMTPUTF8.
TEST_F(Smtp, EncodedSubjectIsUtf8OnlyWhenSentWithSmtpUtf8) {
  const std::string message =
      "Subject: =?UTF-8?B?WnJlc2V0dWogaGFzxYJv?=\r\nMIME-Version: 1.0\r\n\r\nbody\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> relay;
    std::string to;
    const char* subject;
  };
  // Both relays offer SMTPUTF8, so the recipient's address alone decides whether the subject is
  // decoded.
  const Case cases[] = {
      {"utf-8 address, offered", {"--smtputf8"}, "łucja@example.com", "Subject: Zresetuj hasło"},
      {"ascii address, offered",
       {"--smtputf8"},
       "to@example.com",
       "Subject: =?UTF-8?B?WnJlc2V0dWogaGFzxYJv?="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = Start(c.relay);
    const std::vector<std::string> to = {c.to};
    auto st = mail::SendMail(Settings("127.0.0.1", *relay), "from@example.com", to, message);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    // Copied into a string because Message returns a temporary object that is gone after this
    // statement.
    const std::string data(relay->Message(1).at("data").as_string());
    EXPECT_EQ(data.substr(0, data.find("\r\n")), c.subject);
    // The body is the same in both cases, whatever was done to the header.
    EXPECT_TRUE(data.ends_with("\r\n\r\nbody\r\n")) << data;
  }
}

// A relay elsewhere that refuses EHLO may be a machine in the middle hiding STARTTLS: the send
// ends there. Only a relay on this host is spoken to with HELO.
TEST_F(Smtp, RefusedEhloFallsBackToHeloOnlyOnThisHost) {
  auto relay = Start({"--no-ehlo", "--host", "127.0.0.2"});
  auto st = mail::SendMail(Settings("127.0.0.2", *relay), "from@example.com", kTo, "body\r\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "502 5.5.2 Command not recognized");
  // Wire waits for the connection to close, so the client's commands are complete when searched.
  const std::string wire = relay->Wire(1);
  EXPECT_NE(wire.find("EHLO"), std::string::npos) << wire;
  // "HELO" does not occur within "EHLO", so this search cannot be misled by the first command.
  EXPECT_EQ(wire.find("HELO"), std::string::npos) << wire;
  EXPECT_FALSE(relay->HasMessage(1));
}

TEST_F(Smtp, LineBreakInAddressRefusedBeforeConnecting) {
  // Port 1 on loopback has no listener: any connection attempt would fail differently.
  mail::SmtpSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 1;
  const std::pair<std::string, std::string> cases[] = {
      {"from@example.com", "to@example.com\r\nRCPT TO:<evil@example.com>"},
      {"from@example.com", "to@example.com\n"},
      {"from@example.com\r", "to@example.com"},
  };
  for (const auto& [from, rcpt] : cases) {
    SCOPED_TRACE(from + "|" + rcpt);
    // A good address stands first, so the check has to cover the whole list before the client
    // connects.
    const std::vector<std::string> to = {"fine@example.com", rcpt};
    auto st = mail::SendMail(settings, from, to, "body\r\n");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "smtp: A line must not contain CR or LF");
  }
  // The same settings with clean addresses get as far as dialling and fail there. This shows that
  // the refusals above came before any connection.
  auto st = mail::SendMail(settings, "from@example.com", kTo, "body\r\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("dial tcp 127.0.0.1:1: "), std::string::npos)
      << st.error().Text();
}

TEST_F(Smtp, SilentServerTimesOut) {
  auto relay = Start({"--blackhole"});
  auto settings = Settings("127.0.0.1", *relay);
  // Shorter than the usual 5 seconds, since the test has to sit through the whole wait.
  settings.timeout = 1s;
  auto st = mail::SendMail(settings, "from@example.com", kTo, "body\r\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("i/o timeout"), std::string::npos) << st.error().Text();
}

TEST(SmtpData, EncodeData) {
  // An empty message is just the closing dot. In ".\n..x\nmid.dot\n" the first two lines gain a
  // dot each, while a dot inside a line is left alone. "a\r\rb\r" has two separate line ends after
  // the a, hence an empty line before the b, and text with no final break gets one before the
  // closing dot.
  const std::pair<std::string, std::string> cases[] = {
      {"", ".\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"no final break", "no final break\r\n.\r\n"},
      {".\n..x\nmid.dot\n", "..\r\n...x\r\nmid.dot\r\n.\r\n"},
      {".first", "..first\r\n.\r\n"},
      // A bare CR or LF is a line end like CR LF, and the line after it is dot-stuffed.
      {"lone\rcr\n.x", "lone\r\ncr\r\n..x\r\n.\r\n"},
      {"\r.\r\nQ", "\r\n..\r\nQ\r\n.\r\n"},
      {"a\r\rb\r", "a\r\n\r\nb\r\n.\r\n"},
      {"a\n\r\n.", "a\r\n\r\n..\r\n.\r\n"},
      {"\n\n", "\r\n\r\n.\r\n"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(mail::EncodeData(in), out);
  }
}

}  // namespace
