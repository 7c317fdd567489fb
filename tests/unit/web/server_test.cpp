// The real server on an ephemeral loopback port, driven with raw sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/fiber/fiber.hpp"
#include "lib/web/web.hpp"
#include "tests/unit/web/client.hpp"

using namespace std::chrono_literals;

namespace {

using webtest::Client;

// Far more than a loopback socket's buffers take at once, with no two neighbouring 8-byte
// pieces alike: bytes lost, repeated or reordered show.
const std::string& BigBody() {
  static const std::string body = [] {
    std::string b;
    for (int i = 0; b.size() < 16 * 1024 * 1024; ++i) {
      char piece[16];
      std::snprintf(piece, sizeof piece, "%07x,", i);
      b += piece;
    }
    return b;
  }();
  return body;
}

// Every case runs with handler chains on the worker pool and as fibers on the I/O thread.
class ServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    web::Settings s;
    s.io_threads = 1;
    s.workers = 4;
    s.fibers = GetParam();
    s.read_timeout = 2s;
    s.idle_timeout = 5s;
    app_ = std::make_unique<web::App>(s);
    app_->Get("/hello", [](web::Ctx& c) { return c.Send("hi"); });
    app_->Post("/echo", [](web::Ctx& c) { return c.Send(std::to_string(c.Body().size())); });
    app_->Get("/header", [](web::Ctx& c) {
      c.SetHeader("X-Echo", c.Query("v").value_or(""));
      c.SetHeader("content-length", "999");  // the server frames the answer itself
      return c.Send("ok");
    });
    app_->Get("/header-between", [](web::Ctx& c) {
      c.SetHeader("X-Before", "1");
      // pad: the value behind 5,000 bytes, past the 4,080 the server counts in one round.
      const std::string pad = c.Query("pad") ? std::string(5000, 'a') : "";
      c.AddHeader(c.Query("n").value_or("X-Name"), pad + c.Query("v").value_or(""));
      c.SetHeader("X-After", "2");
      return c.Send("ok");
    });
    app_->Get("/many", [](web::Ctx& c) {
      c.SetHeader("X-Gone", std::string(300, 'g'));
      c.Send("dropped", "text/html");
      c.ResetResponse();  // takes both away again
      c.SetHeader("X-One", "1");
      c.AddHeader("Set-Cookie", "a=1");
      c.AddHeader("Set-Cookie", "b=2");
      c.SetHeader("X-Long", std::string(1000, 'l'));
      c.SetHeader("X-Mid", "m");
      c.SetHeader("x-one", "one");       // in place
      c.SetHeader("set-cookie", "c=3");  // in place of the first, the second goes
      c.AddHeader("X-Last", "z");
      return c.Send("many");
    });
    app_->Get("/big", [](web::Ctx& c) { return c.Send(BigBody()); });
    app_->Get("/sleep", [this](web::Ctx& c) {
      sleeping_ = true;
      fiber::Blocking([] { std::this_thread::sleep_for(1500ms); });
      slept_ = true;
      return c.Send("slept");
    });
    listener_ = std::thread([this] { listen_result_ = app_->Listen("127.0.0.1", 0); });
    for (int i = 0; i < 500 && app_->Port() == 0; ++i) std::this_thread::sleep_for(5ms);
    port_ = app_->Port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (listener_.joinable()) {
      (void)app_->Shutdown(5s);
      listener_.join();
    }
  }

  std::unique_ptr<web::App> app_;
  std::thread listener_;
  errors::Status listen_result_;
  // Atomic because the handler sets them on a server thread while the test thread polls.
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> slept_{false};
  int port_ = 0;
};

TEST_P(ServerTest, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  // Three requests go out in one write. The server has to take exactly five body bytes for the
  // POST, or the GET after it would be misread.
  ASSERT_TRUE(
      c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n"
             "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde"
             "GET /HELLO/ HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The true argument is for answers without a body: this HEAD answer announces 2 bytes that do
  // not follow.
  auto r1 = c.Read(true);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_NE(r1->head.find("Content-Length: 2\r\n"), std::string::npos);
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "5");
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "hi");

  // The same connection still serves, then honours Connection: close.
  ASSERT_TRUE(c.Send("GET /nope HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto r4 = c.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->status, 404);
  EXPECT_EQ(r4->body, R"({"error":"Not Found"})");
  EXPECT_NE(r4->head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.Closed());
}

// An answer the socket cannot take at once goes out whole, the rest as the client reads, and
// the connection then serves the request that waited behind it.
TEST_P(ServerTest, AnAnswerLargerThanTheSocketTakesGoesOutWhole) {
  Client c(port_, 64 * 1024);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto big = c.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_TRUE(big->body == BigBody()) << big->body.size() << " bytes";
  auto hello = c.Read();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hi");
}

// A header value carrying line breaks (here from the query) cannot add headers of its own,
// and the framing headers are the server's alone.
TEST_P(ServerTest, AnswerHeadersCannotBeSplitOrReframed) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(
      c.Send("GET /header?v=a%0D%0AX-Evil:%201%0Ab HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET /header?v=plain HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  // The query decodes to "a", CR LF, "X-Evil: 1", LF, "b". The line breaks are dropped and the
  // rest is joined, so it stays one value: "aX-Evil: 1b".
  EXPECT_NE(r->head.find("\r\nX-Echo: aX-Evil: 1b\r\n"), std::string::npos) << r->head;
  EXPECT_EQ(r->head.find("\r\nX-Evil"), std::string::npos) << r->head;
  EXPECT_NE(r->head.find("\r\nContent-Length: 2\r\n"), std::string::npos) << r->head;
  // The handler's lower-case content-length must not appear beside the server's own, which is 2
  // for "ok".
  EXPECT_EQ(r->head.find("999"), std::string::npos) << r->head;
  EXPECT_EQ(r->body, "ok");
  auto plain = c.Read();
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->head.find("\r\nX-Echo: plain\r\n"), std::string::npos) << plain->head;
}

// Line breaks in a name or a value, alone or in pairs, between clean headers on the same
// connection: each is taken out where it stands, and the headers around it are left as they are.
TEST_P(ServerTest, LineBreaksInAnswerHeaderNamesAndValuesAreTakenOut) {
  struct Case {
    std::string query;
    std::string line;  // the header's line as sent, between X-Before and X-After
  };
  const std::string pad(5000, 'a');
  const Case cases[] = {
      {"pad=1&v=%0D%0Ab", "X-Name: " + pad + "b"},
      {"pad=1&v=%0A", "X-Name: " + pad},
      {"pad=1&v=b", "X-Name: " + pad + "b"},
      {"n=X-A%0D%0AX-Evil&v=1", "X-AX-Evil: 1"},
      {"v=%0D", "X-Name: "},
      {"v=a%0A%0Ab", "X-Name: ab"},
      {"v=%0D%0A%0D%0AHTTP/1.1%20200%20OK", "X-Name: HTTP/1.1 200 OK"},
      {"n=%0AX-Name%0D&v=x%0D", "X-Name: x"},
      {"v=plain", "X-Name: plain"},
  };
  Client c(port_);
  ASSERT_TRUE(c.connected());
  for (const Case& tc : cases) {
    ASSERT_TRUE(c.Send("GET /header-between?" + tc.query +
                       " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.query;
    EXPECT_NE(r->head.find(std::string("\r\nX-Before: 1\r\n") + tc.line + "\r\nX-After: 2\r\n"),
              std::string::npos)
        << tc.query << "\n" << r->head;
    EXPECT_EQ(r->head.find("\r\n\r\n"), r->head.size() - 4) << tc.query << "\n" << r->head;
    EXPECT_EQ(r->body, "ok") << tc.query;
  }
}

// A connection reuses its answer-header storage from one request to the next: every answer
// on a long keep-alive connection has the head a fresh connection gets for the same request,
// nothing left over from a larger answer before it, nothing missing after a smaller one.
TEST_P(ServerTest, KeepAliveAnswersHaveTheHeadsOfFreshConnections) {
  const auto without_date = [](std::string head) {
    const std::size_t at = head.find("\r\nDate: ");
    if (at != std::string::npos) head.erase(at, head.find("\r\n", at + 2) - at);
    return head;
  };
  const std::string targets[] = {"/many", "/hello", "/many", "/header-between?pad=1&v=b",
                                 "/header?v=x", "/many", "/hello"};
  std::map<std::string, std::string> fresh;
  for (const std::string& t : targets) {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET " + t + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << t;
    fresh[t] = without_date(r->head);
  }
  EXPECT_EQ(fresh["/many"],
            "HTTP/1.1 200 OK\r\nX-One: one\r\nSet-Cookie: c=3\r\nX-Long: " +
                std::string(1000, 'l') +
                "\r\nX-Mid: m\r\nX-Last: z\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: 4\r\n\r\n");
  Client c(port_);
  ASSERT_TRUE(c.connected());
  for (int round = 0; round < 3; ++round) {
    for (const std::string& t : targets) {
      ASSERT_TRUE(c.Send("GET " + t + " HTTP/1.1\r\nHost: t\r\n\r\n"));
      auto r = c.Read();
      ASSERT_TRUE(r) << t;
      EXPECT_EQ(without_date(r->head), fresh[t]) << t << " in round " << round;
    }
  }
}

TEST_P(ServerTest, ExpectContinueGetsTheGoAheadBeforeTheBody) {
  Client c(port_);
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
             "Expect: 100-continue\r\n\r\n"));
  // The body is held back until this interim answer arrives, so a server that waited for the body
  // first would fail here. The final answer to the same request is read separately below.
  auto go = c.Read(true);
  ASSERT_TRUE(go);
  EXPECT_EQ(go->status, 100);
  ASSERT_TRUE(c.Send("xyz"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3");
}

TEST_P(ServerTest, MalformedAndOversizedRequestsGetAnErrorAndAClose) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // substring
  };
  // The requests are std::string because one holds a NUL byte, which is why its length, 16, is
  // given explicitly. The large body is really sent, and 5 × 1024 × 1024 equals the declared
  // 5242880. Where the error text is left open, only the start of the JSON is compared.
  const Case cases[] = {
      {"header too large",
       "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431,
       R"({"error":"Request Header Fields Too Large"})"},
      {"body too large",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5242880\r\n\r\n" +
           std::string(5 * 1024 * 1024, 'b'),
       413, R"({"error":"Request Entity Too Large"})"},
      {"garbage", std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 16), 400, R"({"error":")"},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: t\r\n\r\n", 501,
       R"({"error":"Not Implemented"})"},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400,
       R"({"error":")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case needs a new connection, since the server closes it after the error.
    Client c(port_);
    ASSERT_TRUE(c.connected());
    c.Send(k.request);  // the server may stop reading early; the answer must still arrive
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_NE(r->body.find(k.body), std::string::npos) << r->body;
    EXPECT_NE(r->head.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
    EXPECT_TRUE(c.Closed());
  }
  // The server is still fine afterwards.
  Client ok(port_);
  ok.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi");
}

TEST_P(ServerTest, TricklingClientDoesNotBlockOthersAndIsCutOff) {
  Client slow(port_);
  ASSERT_TRUE(slow.connected());
  const std::string request = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(slow.Send(request.substr(0, 1)));

  std::atomic<bool> cut_off{false};
  // The request has 32 bytes, so sending the remaining 31 at one a second would take 31 s, far
  // past the 2 s read timeout. Single bytes arriving must not keep extending that limit.
  std::thread trickler([&] {
    for (std::size_t i = 1; i < request.size(); ++i) {
      std::this_thread::sleep_for(1s);
      // The cut-off can show up either as a closed connection or as a failed send.
      if (slow.ClosedNow() || !slow.Send(request.substr(i, 1))) {
        cut_off = true;
        return;
      }
    }
  });

  // A normal client is answered while the slow one is still mid-request.
  Client fast(port_);
  ASSERT_TRUE(fast.Send(request));
  auto r = fast.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi");
  // Shows that the fast answer came before the slow connection was dropped, not because of it.
  EXPECT_FALSE(cut_off);

  trickler.join();
  EXPECT_TRUE(cut_off) << "the slow request was read completely";
}

TEST_P(ServerTest, ShutdownClosesIdleConnectionsAndListenReturnsSuccess) {
  Client idle(port_);
  ASSERT_TRUE(idle.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  Client never_sent(port_);
  ASSERT_TRUE(never_sent.connected());

  // Neither connection has a request in progress, one being kept alive and the other unused, so
  // shutdown can succeed. Its 2 s limit is below the 5 s idle timeout, so the closing is not left
  // to that timeout.
  EXPECT_TRUE(app_->Shutdown(2s));
  // Joining makes the result readable and also tells TearDown that nothing is left to stop.
  listener_.join();
  EXPECT_TRUE(listen_result_);
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(never_sent.Closed());
  EXPECT_FALSE(Client(port_).connected());
  EXPECT_TRUE(app_->Listen("127.0.0.1", 0));  // after Shutdown, Listen returns at once
}

TEST_P(ServerTest, ShutdownPastItsDeadlineWhileAHandlerRuns) {
  Client c(port_);
  ASSERT_TRUE(c.Send("GET /sleep HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Without this wait, Shutdown could run before the request reached its handler and succeed.
  for (int i = 0; i < 400 && !sleeping_; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(sleeping_);
  // 300 ms runs out well within the handler's 1500 ms sleep. Shutdown then reports the deadline,
  // while Listen still ends with success.
  auto st = app_->Shutdown(300ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  listener_.join();
  EXPECT_TRUE(listen_result_);
}

// One I/O thread: a handler waiting on slow work must not hold up other connections.
TEST_P(ServerTest, ASlowHandlerDoesNotHoldUpOtherConnections) {
  Client slow(port_);
  ASSERT_TRUE(slow.Send("GET /sleep HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (int i = 0; i < 400 && !sleeping_; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(sleeping_);
  Client fast(port_);
  ASSERT_TRUE(fast.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = fast.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi");
  // The flag is still unset, so "/hello" was answered during the sleep rather than after it.
  EXPECT_FALSE(slept_);
  auto s = slow.Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "slept");
}

TEST_P(ServerTest, ListenOnATakenPortFailsWithGoStyleText) {
  web::App other;
  // The fixture's server holds this port, so Listen fails at once and can be called on the test
  // thread.
  auto st = other.Listen("127.0.0.1", port_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

INSTANTIATE_TEST_SUITE_P(HandlerThreads, ServerTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Fibers" : "WorkerPool"; });

// Short deadlines, each its own length, so that a close shows which deadline ended it.
class DeadlineTest : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr auto kHead = 1s;
  static constexpr auto kRead = 2s;
  static constexpr auto kIdle = 5s;
  void SetUp() override {
    web::Settings s;
    s.io_threads = 1;
    s.workers = 2;
    s.fibers = GetParam();
    s.head_timeout = kHead;
    s.read_timeout = kRead;
    s.idle_timeout = kIdle;
    app_ = std::make_unique<web::App>(s);
    app_->Get("/hello", [](web::Ctx& c) { return c.Send("hi"); });
    app_->Post("/echo", [](web::Ctx& c) { return c.Send(std::to_string(c.Body().size())); });
    app_->Get("/big", [](web::Ctx& c) { return c.Send(BigBody()); });
    listener_ = std::thread([this] { (void)app_->Listen("127.0.0.1", 0); });
    for (int i = 0; i < 500 && app_->Port() == 0; ++i) std::this_thread::sleep_for(5ms);
    port_ = app_->Port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    (void)app_->Shutdown(5s);
    listener_.join();
  }
  std::unique_ptr<web::App> app_;
  std::thread listener_;
  int port_ = 0;
};

// A connection that keeps sending requests outlives every deadline it has moved past: the
// first head's, many heads' and the keep-alive wait's, one request head in several pieces.
TEST_P(DeadlineTest, AConnectionInUseIsNeverCutOff) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  const auto until = std::chrono::steady_clock::now() + kIdle + 1500ms;
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\n"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.Send("Host: t\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << "cut off after " << answered << " answers";
    EXPECT_EQ(r->body, "hi");
    ++answered;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(c.ClosedNow());
}

// Each way of stalling is closed as its own deadline passes, not before and not much later,
// with all of them open at once on the one I/O thread: the deadlines move earlier and later
// than one another's and than the ones the connection had before.
TEST_P(DeadlineTest, AStalledConnectionIsClosedAsItsDeadlinePasses) {
  struct Case {
    const char* name;
    std::string answered;             // a request answered first ("": none)
    std::chrono::milliseconds pause;  // then this long idle
    std::string stalled;              // then these bytes, and nothing more
    std::chrono::milliseconds deadline;
  };
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  const Case cases[] = {
      // Past a head deadline of its own while idle: its timer waits for the idle deadline now,
      // later than the head deadline that comes next.
      {"kept alive, idle a while, then inside its next head", hello, 1500ms, "GET /hel", kHead},
      {"silent new connection", "", 0ms, "", kHead},
      {"new connection inside its head", "", 0ms, "GET /hello HTTP/1.1\r\nHo", kHead},
      {"kept alive, then inside its next head", hello, 0ms, "GET /hel", kHead},
      {"body stalled", "", 0ms, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nab",
       kRead},
      {"kept alive, idle", hello, 0ms, "", kIdle},
      {"kept alive twice, idle", hello + hello, 0ms, "", kIdle},
  };
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::chrono::steady_clock::time_point> stalled_at;
  for (const auto& k : cases) {
    auto& c = *clients.emplace_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(c.connected()) << k.name;
    if (!k.answered.empty()) {
      ASSERT_TRUE(c.Send(k.answered)) << k.name;
      for (std::size_t at = 0; (at = k.answered.find("GET", at)) != std::string::npos; at += 3) {
        ASSERT_TRUE(c.Read()) << k.name;
      }
    }
    std::this_thread::sleep_for(k.pause);
    if (!k.stalled.empty()) {
      ASSERT_TRUE(c.Send(k.stalled)) << k.name;
    }
    stalled_at.push_back(std::chrono::steady_clock::now());
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto rest = clients[i]->ReadUntilClosed();
    const auto after = std::chrono::steady_clock::now() - stalled_at[i];
    ASSERT_TRUE(rest) << cases[i].name << ": still open";
    EXPECT_EQ(*rest, "") << cases[i].name;
    EXPECT_GE(after, cases[i].deadline - 250ms) << cases[i].name;
    EXPECT_LE(after, cases[i].deadline + 1000ms) << cases[i].name;
  }
}

// An answer the client does not read is cut off as the write deadline passes (the keep-alive
// wait's length), the socket still full.
TEST_P(DeadlineTest, AnAnswerNeverReadIsCutOffAtItsDeadline) {
  Client c(port_, 64 * 1024);
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < 500 && app_->OpenConnections() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(app_->OpenConnections(), 1u);
  while (app_->OpenConnections() > 0 && std::chrono::steady_clock::now() < sent + 3 * kIdle)
    std::this_thread::sleep_for(10ms);
  const auto after = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(app_->OpenConnections(), 0u);
  EXPECT_GE(after, kIdle - 250ms);
  EXPECT_LE(after, kIdle + 1000ms);
}

INSTANTIATE_TEST_SUITE_P(HandlerThreads, DeadlineTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Fibers" : "WorkerPool"; });

// Inline paths run on the I/O thread for GET and HEAD of exactly that path; every other
// request keeps its fiber.
TEST(InlinePaths, OnlyGetAndHeadOfTheExactPathSkipTheFiber) {
  web::Settings s;
  s.io_threads = 1;
  s.fibers = true;
  s.inline_paths = {"/quick"};
  web::App app(s);
  auto where = [](web::Ctx& c) { return c.Send(fiber::InFiber() ? "fiber" : "inline"); };
  app.Get("/quick", where);
  app.Post("/quick", where);
  app.Get("/quick/more", where);
  app.Get("/slow", where);
  std::thread listener([&] { (void)app.Listen("127.0.0.1", 0); });
  for (int i = 0; i < 500 && app.Port() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_NE(app.Port(), 0);
  struct Case {
    const char* request;
    const char* where;
  };
  const Case cases[] = {
      {"GET /quick HTTP/1.1", "inline"}, {"GET /quick?x=1 HTTP/1.1", "inline"},
      {"POST /quick HTTP/1.1", "fiber"}, {"GET /QUICK HTTP/1.1", "fiber"},
      {"GET /quick/ HTTP/1.1", "fiber"}, {"GET /quick/more HTTP/1.1", "fiber"},
      {"GET /slow HTTP/1.1", "fiber"},
  };
  webtest::Client c(app.Port());
  ASSERT_TRUE(c.connected());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    ASSERT_TRUE(c.Send(std::string(k.request) + "\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, k.where);
  }
  (void)app.Shutdown(5s);
  listener.join();
}

}  // namespace
