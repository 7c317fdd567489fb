// Request framing and the server's memory bounds, against the real server on a loopback port
// driven with raw sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/web/framing.hpp"
#include "lib/web/web.hpp"
#include "tests/unit/web/client.hpp"

using namespace std::chrono_literals;

namespace {

using webtest::Client;

// A request that would be answered if it were ever parsed: after a framing error it must not.
const std::string kSmuggled = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";

// Runs a real server for the length of one test. Listen occupies a thread of its own, and port 0
// lets the system pick a free port, which the constructor waits for so that clients can connect as
// soon as it returns. /echo answers with the number of body bytes, so a chunked "abc" gives "3"
// when the framing has been removed.
class Served {
 public:
  explicit Served(web::Settings s) : app_(std::make_unique<web::App>(std::move(s))) {
    app_->Get("/hello", [](web::Ctx& c) { return c.Send("hi"); });
    app_->Post("/echo", [](web::Ctx& c) { return c.Send(std::to_string(c.Body().size())); });
    listener_ = std::thread([this] { (void)app_->Listen("127.0.0.1", 0); });
    // Port() stays 0 until the server is listening. The wait is bounded at 500 sleeps of 5 ms,
    // about 2.5 s.
    for (int i = 0; i < 500 && app_->Port() == 0; ++i) std::this_thread::sleep_for(5ms);
  }
  ~Served() {
    (void)app_->Shutdown(5s);
    // Must follow Shutdown: the thread sits in Listen until the server is told to stop, so joining
    // first would wait forever.
    listener_.join();
  }
  int port() const { return app_->Port(); }

 private:
  std::unique_ptr<web::App> app_;
  std::thread listener_;
};

// Both time-outs are shorter than the 10 s receive time-out of Client, so the server gives up on a
// stalled connection before the client does.
web::Settings Small() {
  web::Settings s;
  s.io_threads = 1;
  s.workers = 2;
  s.fibers = true;
  s.read_timeout = 3s;
  s.idle_timeout = 5s;
  return s;
}

// A request of exactly `size` bytes of head (final empty line included).
std::string HeadOfSize(std::size_t size) {
  const std::string start = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  // The 4 is the closing "\r\n\r\n". The start is 37 bytes, so a size of 4096 gets 4055 bytes of
  // padding: 37 + 4055 + 4. A size below 41 would wrap the unsigned subtraction.
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

// The coding goes into the header as given, so malformed lists can be built too. The default body
// is one chunk of three bytes and the closing empty chunk.
std::string Chunked(std::string_view te, std::string_view body = "3\r\nabc\r\n0\r\n\r\n") {
  return "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + std::string(te) + "\r\n\r\n" +
         std::string(body);
}

TEST(Framing, RefusedRequestsAreAnsweredOnceAndTheConnectionCloses) {
  // The refusal hook sees each refusal once, after its answer; the end-of-request hook never.
  std::atomic<int> refused_calls{0}, refusal_status{0}, answer_status{0}, end_calls{0};
  web::Settings s = Small();
  s.on_refused = [&](web::Ctx& c, const errors::Error& e) {
    refusal_status = e.HttpStatus().value_or(0);
    answer_status = c.StatusCode();
    ++refused_calls;
  };
  s.on_request_end = [&](web::Ctx&, const errors::Error*) { ++end_calls; };
  Served srv(std::move(s));
  struct Case {
    const char* name;
    std::string request;  // followed by kSmuggled
    int status;
  };
  // An unsupported coding anywhere in the list gives 501, while a wrong use of chunked itself,
  // such as twice, with a parameter or beside a Content-Length, gives 400.
  const Case cases[] = {
      {"version x.y not digits", "GET /hello HTTP/1.x\r\nHost: t\r\n\r\n", 400},
      {"version too long", "GET /hello HTTP/1.10\r\nHost: t\r\n\r\n", 400},
      {"version lower case", "GET /hello http/1.1\r\nHost: t\r\n\r\n", 400},
      {"no version", "GET /hello\r\nHost: t\r\n\r\n", 400},
      {"two spaces", "GET  /hello HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"trailing space", "GET /hello HTTP/1.1 \r\nHost: t\r\n\r\n", 400},
      {"four tokens", "GET /hello x HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bare LF", "GET /hello HTTP/1.1\nHost: t\n\n", 400},
      {"bare CR", "GET /hello HTTP/1.1\rHost: t\r\n\r\n", 400},
      {"gzip", Chunked("gzip"), 501},
      {"xchunked", Chunked("xchunked"), 501},
      {"identity", Chunked("identity"), 501},
      {"chunked then gzip", Chunked("chunked, gzip"), 501},
      {"gzip then chunked", Chunked("gzip, chunked"), 501},
      {"chunked twice", Chunked("chunked, chunked"), 400},
      {"chunked on two lines",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"chunked with a parameter", Chunked("chunked;q=1"), 400},
      {"empty coding", Chunked(""), 400},
      {"coding and length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"coding in HTTP/1.0",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"obs-fold", "GET /hello HTTP/1.1\r\nHost: t\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"obs-fold by tab", "GET /hello HTTP/1.1\r\nHost: t\r\nX-A: a\r\n\tb\r\n\r\n", 400},
      {"chunk extension past the bound",
       Chunked("chunked", "3;x=" + std::string(10 * 1024, 'e') + "\r\nabc\r\n0\r\n\r\n"), 400},
      {"many chunk extensions",
       Chunked("chunked",
               [] {
                 // Each extension is about as long as the one accepted in
                 // WellFormedRequestsAtTheEdgesStayOpen, but forty of them make over 40,000 bytes.
                 // The bound therefore has to cover their total, not each chunk line alone.
                 std::string b;
                 for (int i = 0; i < 40; ++i) b += "1;x=" + std::string(1000, 'e') + "\r\na\r\n";
                 return b + "0\r\n\r\n";
               }()),
       400},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two Host", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Host in HTTP/1.0", "GET /hello HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"head of 4,097 bytes", HeadOfSize(4097), 431},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The hooks serve all cases through one server, so the counters start again for each.
    refused_calls = refusal_status = answer_status = 0;
    Client c(srv.port());
    ASSERT_TRUE(c.connected());
    // The result is ignored because the server may refuse and close before it has taken in
    // everything.
    c.Send(k.request + kSmuggled);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    EXPECT_NE(r->head.find("Connection: close"), std::string::npos);
    // Closed after the one answer: the smuggled request never gets its own.
    EXPECT_TRUE(c.Closed());
    // Read after waiting for the close: the hook runs after the answer, so a check straight after
    // Read could still see 0.
    EXPECT_EQ(refused_calls.load(), 1);
    EXPECT_EQ(refusal_status.load(), k.status);
    EXPECT_EQ(answer_status.load(), k.status);
  }
  EXPECT_EQ(end_calls.load(), 0);
}

// A lone CR or LF anywhere in a head (past 16-byte block edges, first, last, in a head still
// arriving) is a bad line ending, and a CRLF pair anywhere is not: ScanHead against the rule
// written out byte by byte.
TEST(Framing, BareCrOrLfIsRefusedWhereverItStands) {
  const auto crlf_only = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] != '\n') return false;
    }
    return true;
  };
  const std::string base =
      "GET /hello HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(50, 'v') + "\r\n\r\n";
  std::size_t bad = 0;
  for (std::size_t at = 0; at <= base.size(); ++at) {
    for (const char* insert : {"\r", "\n", "\r\n", "\n\r"}) {
      for (const bool replace : {false, true}) {
        std::string head = base;
        if (replace && at < head.size()) {
          head.replace(at, 1, insert);
        } else {
          head.insert(at, insert);
        }
        for (const std::size_t cut : {head.size(), at + 1}) {  // whole, or still arriving
          const std::string data = head.substr(0, cut);
          const web::HeadScan scan = web::ScanHead(data, 4096);
          const bool refused_for_it = scan.state == web::HeadScan::State::kRefused &&
                                      scan.refusal->Text() == "bad line ending";
          // Only the head is looked at: what follows its end belongs to the body or the next
          // request.
          const std::size_t end = data.find("\r\n\r\n");
          const std::string_view own = std::string_view(data).substr(
              0, end == std::string::npos ? std::string::npos : end + 4);
          EXPECT_EQ(refused_for_it, !crlf_only(own))
              << "at " << at << " cut " << cut << ": " << testing::PrintToString(data);
          bad += refused_for_it ? 1 : 0;
        }
      }
    }
  }
  EXPECT_GT(bad, 0u);
}

TEST(Framing, RefusedRequestLineIsAnsweredBeforeTheHeadEnds) {
  Served srv(Small());
  // The first start is a complete but invalid line; the other two have no line end, so the refusal
  // must come from the bytes alone.
  for (std::string_view start :
       {"GET /hello HTTP/1.x\r\n", "GET /hello HTTP/1.1x", "\x16\x03\x01"}) {
    SCOPED_TRACE(start);
    Client c(srv.port());
    c.Send(start);  // and nothing more: the answer must not wait for the rest or a time-out
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.Closed());
  }
}

TEST(Framing, WellFormedRequestsAtTheEdgesStayOpen) {
  Served srv(Small());
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  // The 4,096-byte head is the counterpart of the 4,097-byte one refused with 431. In ", CHUNKED"
  // the empty list element is skipped, whereas a list with nothing else in it is refused above.
  const Case cases[] = {
      {"head of exactly 4,096 bytes", HeadOfSize(4096), "hi"},
      {"HTTP/1.0 keep-alive without Host", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "hi"},
      {"chunked", Chunked("chunked"), "3"},
      {"chunked in capitals after an empty element", Chunked(", CHUNKED"), "3"},
      {"chunk extension within the bound",
       Chunked("chunked", "3;x=" + std::string(1000, 'e') + "\r\nabc\r\n0\r\n\r\n"), "3"},
      {"empty lines before the request line", "\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n",
       "hi"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(srv.port());
    c.Send(k.request + kSmuggled);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, k.body);
    // The next request on the connection is answered too.
    auto next = c.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hi");
  }
}

TEST(Limits, ConnectionsPastTheCapAreClosedAtOnce) {
  web::Settings s = Small();
  s.max_connections = 2;
  Served srv(s);
  // Held by pointer so that the test can close this connection midway with reset().
  auto a = std::make_unique<Client>(srv.port());
  Client b(srv.port());
  a->Send(kSmuggled);
  b.Send(kSmuggled);
  // Both answers are awaited before the third client connects, which proves that the server has
  // already taken on the first two connections.
  ASSERT_TRUE(a->Read());
  ASSERT_TRUE(b.Read());
  Client over(srv.port());
  EXPECT_TRUE(over.Closed());
  // A freed place is taken again (the server notices the close on its own time).
  a.reset();
  bool served = false;
  // An attempt that comes too early is closed by the server, so Read returns nothing and the loop
  // tries again after 20 ms.
  for (int i = 0; i < 100 && !served; ++i) {
    Client again(srv.port());
    again.Send(kSmuggled);
    auto r = again.Read();
    served = r && r->body == "hi";
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(Limits, BodiesPastTheMemoryBudgetGet503AndAClose) {
  web::Settings s = Small();
  // 1,048,576 bytes: room for one body of 600,000, not for two.
  s.body_memory_limit = 1024 * 1024;
  Served srv(s);
  const std::string post600k = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 600000\r\n\r\n";

  // One body held half-sent takes 600 kB of the budget: the next one would pass it.
  Client holder(srv.port());
  // Only half the body is sent, yet the whole declared length must count. If just the received
  // 300,000 bytes did, another 600,000 would still fit and no case below would be refused.
  holder.Send(post600k + std::string(300000, 'a'));
  struct Case {
    const char* name;
    std::string request;
  };
  // The chunk size is hexadecimal: 80000 is 524,288 bytes, which fits alone but reaches 1,124,288
  // with the held 600,000. In the Expect case Read returns the first response it finds, so a 100
  // Continue sent before the refusal would fail the status check.
  const Case cases[] = {
      {"declared length", post600k + std::string(600000, 'b')},
      {"declared length, waiting to continue",
       "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 600000\r\n\r\n"},
      {"chunked, growing past it",
       Chunked("chunked", "80000\r\n" + std::string(0x80000, 'c') + "\r\n0\r\n\r\n")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(srv.port());
    c.Send(k.request + kSmuggled);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, R"({"error":"Service Unavailable"})");
    EXPECT_TRUE(c.Closed());
  }
  // Once the held body is done, its share is given back.
  holder.Send(std::string(300000, 'a'));
  auto r = holder.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "600000");
  Client after(srv.port());
  // A second full body fits only if the first one's 600,000 bytes have been released, although
  // holder is still connected.
  after.Send(post600k + std::string(600000, 'b'));
  r = after.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Limits, PortOutsideTheRangeIsRefusedNotNarrowed) {
  // Narrowing would turn each of these into a usable number: 4294990323 is 2^32 + 23027, and in 16
  // bits 65536 becomes 0 and -1 becomes 65535.
  for (std::int64_t port : {std::int64_t{4294990323}, std::int64_t{65536}, std::int64_t{-1}}) {
    SCOPED_TRACE(port);
    web::App app;
    // Called on the test's own thread, since a refused port must make Listen return instead of
    // serving.
    auto st = app.Listen("127.0.0.1", port);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "listen tcp: address " + std::to_string(port) + ": invalid port");
    EXPECT_EQ(app.Port(), 0);
  }
}

}  // namespace
