// The network side: listener, one coroutine per connection on its I/O thread's own io_context,
// handler chains as fibers on that thread or on a worker pool, graceful shutdown. The only file
// of the project that includes Beast and Asio.
#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_set>

#include "lib/fiber/fiber.hpp"
#include "lib/fiber/reactor.hpp"
#include "lib/web/framing.hpp"
#include "lib/web/internal.hpp"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

errors::Error DeadlineExceeded() {
  static const errors::Error e = errors::Error::New("context deadline exceeded");
  return e;
}

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

// What Shutdown needs to see of a connection. Touched only on the connection's thread, apart
// from the registry set itself.
struct SessionState {
  asio::any_io_executor strand;
  beast::tcp_stream* stream = nullptr;  // null once the session has ended
  bool idle = true;                     // waiting for a next request, nothing buffered
};

// The handler pool: a plain queue whose workers, once out of work, keep looking for a short
// while before they sleep. Under load the next request usually arrives within that window, so
// handing a request over costs no thread wake-up, which is the dominant cost of a hop.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  explicit WorkerPool(unsigned n) {
    for (unsigned i = 0; i < std::max(1u, n); ++i) threads_.emplace_back([this] { Work(); });
  }
  ~WorkerPool() { Join(); }
  void Submit(Task t) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(t));
      pending_.store(queue_.size(), std::memory_order_release);
      wake = sleeping_ > 0 && spinning_.load(std::memory_order_acquire) == 0;
    }
    if (wake) cv_.notify_one();
  }
  // Runs what was queued, then ends the workers.
  void Join() {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        Task t = std::move(queue_.front());
        queue_.pop_front();
        pending_.store(queue_.size(), std::memory_order_release);
        lock.unlock();
        t();
        t = nullptr;
        lock.lock();
        continue;
      }
      if (done_) return;
      // Out of work: a few workers look again for a little while before sleeping; the rest
      // sleep at once, so that a large pool (for handlers waiting on the database) costs no
      // processor time while idle.
      if (spinning_.load(std::memory_order_acquire) >= kMaxSpinning) {
        ++sleeping_;
        cv_.wait(lock, [this] { return !queue_.empty() || done_; });
        --sleeping_;
        continue;
      }
      spinning_.fetch_add(1, std::memory_order_acq_rel);
      lock.unlock();
      bool found = false;
      for (int i = 0; i < kSpins && !found; ++i) {
        found = pending_.load(std::memory_order_acquire) > 0;
        if (!found) __builtin_ia32_pause();
      }
      lock.lock();
      spinning_.fetch_sub(1, std::memory_order_acq_rel);
      if (found || !queue_.empty() || done_) continue;
      ++sleeping_;
      cv_.wait(lock, [this] { return !queue_.empty() || done_; });
      --sleeping_;
    }
  }

  static constexpr int kSpins = 4000;  // a few tens of microseconds
  static constexpr int kMaxSpinning = 4;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<int> spinning_{0};
  int sleeping_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// Runs fn on the pool and resumes the awaiting coroutine on its own executor afterwards.
template <class Fn>
auto OnPool(WorkerPool& pool, Fn fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool](auto handler, Fn f) {
        auto ex = asio::get_associated_executor(handler);
        pool.Submit([h = std::move(handler), f = std::move(f), ex]() mutable {
          f();
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable, std::move(fn));
}

// The fiber side of one I/O thread: handler chains run as fibers on it, their socket waits go
// to its reactor and their blocking work to the pool.
class IoLoop final : public fiber::Loop {
 public:
  IoLoop(asio::io_context& io, WorkerPool& pool) : io_(io), pool_(pool) {}
  void Post(std::move_only_function<void()> fn) override { asio::post(io_, std::move(fn)); }
  void Offload(std::move_only_function<void()> fn) override { pool_.Submit(std::move(fn)); }

  int WaitFd(int fd, int events, int timeout_ms) override {
    return reactor_.WaitFd(fd, events, timeout_ms);
  }
  std::unique_ptr<fiber::Watch> WatchFd(int fd) override { return reactor_.WatchFd(fd); }

 private:
  asio::io_context& io_;
  WorkerPool& pool_;
  fiber::Reactor reactor_{io_};
};

// Runs fn as a fiber on the connection's own thread and resumes the awaiting coroutine once
// it has ended.
template <class Fn>
auto InFiber(IoLoop& loop, Fn fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&loop](auto handler, Fn f) {
        auto ex = asio::get_associated_executor(handler);
        fiber::Start(loop, std::move(f),
                     [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
      },
      asio::use_awaitable, std::move(fn));
}

// One io_context per I/O thread, each run by that thread alone: a connection lives on one
// context for its whole life, so its reads, writes and timers never cross threads and need
// neither a strand nor the shared scheduler's locks and wake-ups. The acceptor (on the first
// context) hands connections to the contexts in turn.
// Member order matters for destruction: the io_contexts go before the registry, because
// destroying them destroys suspended session coroutines that unregister themselves.
struct ServerState {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  ServerState(const App::Impl& a, unsigned io_threads, unsigned workers)
      : app(a), contexts(MakeContexts(io_threads)), acceptor(*contexts[0]), pool(workers) {
    for (auto& c : contexts) {
      guards.emplace_back(c->get_executor());
      loops.push_back(std::make_unique<IoLoop>(*c, pool));
    }
  }
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(unsigned n) {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (unsigned i = 0; i < std::max(1u, n); ++i)
      v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }
  asio::io_context& Main() { return *contexts[0]; }
  void StopAll() {
    for (auto& c : contexts) c->stop();
  }

  const App::Impl& app;
  std::size_t max_connections = 1;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> peak_connections{0};     // since memory was last given back
  std::atomic<std::size_t> body_bytes{0};           // request bodies held, across connections
  std::atomic<std::size_t> released_body_bytes{0};  // since memory was last given back
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<SessionState>> sessions;
  std::atomic<bool> stopping{false};

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Guard> guards;     // keeps contexts without connections running until stopped
  std::size_t next_context = 0;  // touched by the accept loop only
  tcp::acceptor acceptor;
  WorkerPool pool;
  std::vector<std::unique_ptr<IoLoop>> loops;  // loops[i] runs on contexts[i]
};

namespace {

// One open connection counted against max_connections, for as long as its session lives.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(ServerState& srv) : srv_(&srv) {
    const std::size_t now = srv.connections.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t peak = srv.peak_connections.load(std::memory_order_relaxed);
    while (now > peak && !srv.peak_connections.compare_exchange_weak(peak, now)) {
    }
  }
  ConnectionSlot(ConnectionSlot&& o) noexcept : srv_(std::exchange(o.srv_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (srv_) srv_->connections.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  ServerState* srv_;
};

// A request's body bytes counted against body_memory_limit, given back when the request is
// done (its body freed) or refused.
class BodyReservation {
 public:
  explicit BodyReservation(ServerState& srv) : srv_(srv) {}
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() {
    if (held_ == 0) return;
    srv_.body_bytes.fetch_sub(held_, std::memory_order_relaxed);
    srv_.released_body_bytes.fetch_add(held_, std::memory_order_relaxed);
  }
  // Raises the reservation to n bytes; false, and nothing changed, when that would pass the
  // limit.
  bool GrowTo(std::size_t n) {
    if (n <= held_) return true;
    const std::size_t more = n - held_;
    const std::size_t limit = srv_.app.settings.body_memory_limit;
    std::size_t cur = srv_.body_bytes.load(std::memory_order_relaxed);
    do {
      if (cur > limit || more > limit - cur) return false;
    } while (!srv_.body_bytes.compare_exchange_weak(cur, cur + more, std::memory_order_relaxed));
    held_ = n;
    return true;
  }

 private:
  ServerState& srv_;
  std::size_t held_ = 0;
};

// Refuses chunk extensions past their bounds: the parser buffers a chunk's whole header line
// before it looks at it, and nothing here uses extensions.
struct ChunkExtensionLimit {
  std::size_t total = 0;
  template <class View>
  void operator()(std::uint64_t, View ext, error_code& ec) {
    total += ext.size();
    if (ext.size() > kMaxChunkExtension || total > kMaxChunkExtensions)
      ec = http::error::bad_chunk_extension;
  }
};

// The single place where I/O errors end a connection. End of stream, cancellation by our own
// close or timer, and resets by the peer are the normal ways a connection ends; anything else
// also just ends it, as there is no one left to answer.
bool Harmless(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::bad_descriptor || ec == beast::error::timeout ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

bool SupportedMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",   "HEAD",    "POST",    "PUT",  "DELETE",
                                                  "PATCH", "OPTIONS", "CONNECT", "TRACE"};
  for (std::string_view k : kMethods)
    if (k == m) return true;
  return false;
}

// Go's wording: strerror text starting in lower case.
std::string GoText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

// The Date header text, formatted once per second per thread.
std::string_view DateText() {
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    text = HttpDate(std::chrono::system_clock::from_time_t(now));
  }
  return text;
}

// Header names and values must not smuggle line breaks into the answer.
void AppendClean(std::string& out, std::string_view s) {
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
}

bool FramingHeader(std::string_view name) {
  return IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding") ||
         IEquals(name, "Connection") || IEquals(name, "Date");
}

// Serialises the status line and headers into `out` (reused between requests).
void WriteHead(std::string& out, Ctx::Impl& c, bool keep_alive, bool http10) {
  if (c.status < 100 || c.status > 999) c.status = 500;
  std::string_view reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(c.status)));
  if (http::int_to_status(static_cast<unsigned>(c.status)) == http::status::unknown)
    reason = "Unknown";
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(c.status);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& [k, v] : c.res_headers) {
    if (FramingHeader(k)) continue;
    AppendClean(out, k);
    out += ": ";
    AppendClean(out, v);
    out += "\r\n";
  }
  out += "Date: ";
  out += DateText();
  out += "\r\n";
  bool bodiless = c.status < 200 || c.status == 204 || c.status == 304;
  if (!bodiless) {
    out += "Content-Length: ";
    out += std::to_string(c.BodySize());
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// Unregisters the session however its coroutine ends (also when the io_context is destroyed
// with the coroutine suspended).
struct Registration {
  ServerState& srv;
  std::shared_ptr<SessionState> state;
  Registration(ServerState& s, std::shared_ptr<SessionState> st) : srv(s), state(std::move(st)) {
    std::lock_guard lock(srv.mu);
    srv.sessions.insert(state);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    state->stream = nullptr;
    {
      std::lock_guard lock(srv.mu);
      srv.sessions.erase(state);
    }
    srv.cv.notify_all();
  }
};

// After an error answer: stop sending, then read and discard what the client is still
// sending for a short while, so that closing does not reset the connection before the client
// has read the answer.
asio::awaitable<void> LingeringClose(beast::tcp_stream& stream, std::chrono::seconds limit) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::min<std::chrono::seconds>(limit, std::chrono::seconds(2)));
  std::array<char, 16384> sink;
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
    if (rec) break;
  }
}

bool IsInline(const Settings& settings, std::string_view method) {
  for (const auto& m : settings.inline_methods)
    if (m == method) return true;
  return false;
}

// Frees a buffer that grew large (a big file, a big upload) instead of keeping its capacity.
void ReleaseLarge(std::string& s) {
  if (s.capacity() > 16 * 1024) std::string().swap(s);
}

// Runs fn (a handler chain) where the application wants it: as a fiber on this thread, or on
// the worker pool.
template <class Fn>
asio::awaitable<void> RunChain(ServerState& srv, IoLoop& loop, Fn fn) {
  if (srv.app.settings.fibers) {
    co_await InFiber(loop, std::move(fn));
  } else {
    co_await OnPool(srv.pool, std::move(fn));
  }
}

using RequestParser = http::request_parser<http::string_body>;

// Reads until the buffer holds a whole request head that passes the framing checks. Returns
// the I/O error that ended the wait, or the refusal to answer, or neither.
using HeadOutcome = std::pair<error_code, std::optional<errors::Error>>;
asio::awaitable<HeadOutcome> ReadHead(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      std::size_t limit) {
  for (;;) {
    // Empty lines before a request line are allowed, and dropped.
    auto text = [&] {
      return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    };
    while (text().starts_with("\r\n")) buffer.consume(2);
    HeadScan scan = ScanHead(text(), limit);
    if (scan.state == HeadScan::State::kComplete) co_return HeadOutcome{};
    if (scan.state == HeadScan::State::kRefused)
      co_return HeadOutcome{error_code{}, std::move(scan.refusal)};
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), kAwait);
    if (ec) co_return HeadOutcome{ec, std::nullopt};
    buffer.commit(n);
  }
}

// Reads one request (head, then body) into parser. Returns the refusal to answer, if any, or
// the I/O error that ended the connection (ec set, nothing to answer).
asio::awaitable<std::optional<errors::Error>> ReadRequest(
    ServerState& srv, beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
    BodyReservation& reservation, error_code& ec) {
  const Settings& settings = srv.app.settings;
  auto [hec, refusal] = co_await ReadHead(stream, buffer, settings.header_limit);
  if (hec || refusal) {
    ec = hec;
    co_return std::move(refusal);
  }
  // The head is all there and checked: the parser only needs to take it apart. Its own limit
  // stays above ours, which counts differently.
  parser.header_limit(static_cast<std::uint32_t>(2 * settings.header_limit + 1024));
  parser.body_limit(settings.body_limit);
  std::size_t n = 0;
  std::tie(ec, n) = co_await http::async_read_header(stream, buffer, parser, kAwait);
  if (!ec && !SupportedMethod(parser.get().method_string()))
    co_return errors::Error::Http(501, "Not Implemented");
  if (!ec && !parser.is_done()) {
    // A declared length is held in full from the start (the body reserves it); a chunked body
    // grows, and is counted as it grows.
    if (!reservation.GrowTo(parser.content_length().value_or(0)))
      co_return errors::Error::Http(503, "Service Unavailable");
    // Clients such as curl hold a large body back until they are told to go on.
    if (IEquals(parser.get()["Expect"], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(kContinue), kAwait);
    }
    while (!ec && !parser.is_done()) {
      std::tie(ec, n) = co_await http::async_read_some(stream, buffer, parser, kAwait);
      if (!ec && !reservation.GrowTo(parser.get().body().capacity()))
        co_return errors::Error::Http(503, "Service Unavailable");
    }
  }
  if (!ec) co_return std::nullopt;
  if (Harmless(ec)) co_return std::nullopt;
  if (ec == http::error::header_limit)
    co_return errors::Error::Http(431, "Request Header Fields Too Large");
  if (ec == http::error::body_limit) co_return errors::Error::Http(413, "Request Entity Too Large");
  co_return errors::Error::Http(400, ec.message());
}

asio::awaitable<void> Session(ServerState& srv, IoLoop& loop, tcp::socket socket,
                              [[maybe_unused]] ConnectionSlot slot) {
  const Settings& settings = srv.app.settings;
  beast::tcp_stream stream(std::move(socket));
  auto state = std::make_shared<SessionState>();
  state->strand = stream.get_executor();
  state->stream = &stream;
  Registration reg(srv, state);

  // Bounded: past a whole head, only an unfinished chunk header or trailer accumulates here.
  beast::flat_buffer buffer(std::max<std::size_t>(64 * 1024, settings.header_limit + 4096));
  Ctx::Impl ctx;
  std::string head;
  std::vector<asio::const_buffer> bufs;
  {
    error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) ctx.ip = ep.address().to_string();
  }

  for (;;) {
    if (srv.stopping) break;
    // Keep-alive wait: only here is the connection idle, so only here may Shutdown close it.
    if (buffer.size() == 0) {
      state->idle = true;
      stream.expires_after(settings.idle_timeout);
      // Start small: the parser grows the buffer when a request needs more.
      buffer.shrink_to_fit();
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), kAwait);
      state->idle = false;
      if (ec) break;
      buffer.commit(n);
    }
    state->idle = false;

    // The whole request must arrive within read_timeout, however slowly it trickles in.
    stream.expires_after(settings.read_timeout);
    BodyReservation reservation(srv);
    ChunkExtensionLimit extensions;
    std::optional<RequestParser> parser;
    parser.emplace();
    parser->on_chunk_header(extensions);
    error_code ec;
    std::optional<errors::Error> reject =
        co_await ReadRequest(srv, stream, buffer, *parser, reservation, ec);
    if (ec && !reject) break;
    stream.expires_never();

    if (reject) {
      // Answered through the application's error handler, then the connection is closed: the
      // rest of the stream cannot be trusted to start at a request boundary, so nothing more
      // from it is parsed.
      ctx.Reset();
      parser.reset();
      co_await RunChain(srv, loop, [&] { HandleError(srv.app, ctx, *reject); });
      WriteHead(head, ctx, false, false);
      stream.expires_after(settings.idle_timeout);
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(ctx.res_body)};
      auto [wec, wn] = co_await asio::async_write(stream, bufs, kAwait);
      if (!wec) co_await LingeringClose(stream, settings.read_timeout);
      break;
    }

    auto& req = parser->get();
    ctx.Reset();
    ctx.method = req.method_string();
    ctx.SetTarget(req.target());
    for (const auto& f : req) ctx.headers.emplace_back(f.name_string(), f.value());
    ctx.body = std::move(req.body());
    bool keep_alive = req.keep_alive();
    bool http10 = req.version() == 10;
    bool head_request = ctx.method == "HEAD";

    // Handlers wait for the database, bcrypt or mail: they run as a fiber here or on the pool,
    // then the answer goes out from this thread. Methods the application declared
    // non-blocking run right here.
    if (IsInline(settings, ctx.method)) {
      HandleRequest(srv.app, ctx);
    } else {
      co_await RunChain(srv, loop, [&] {
        fiber::WatchPeer(stream.socket().native_handle());  // work for a gone client is dropped
        HandleRequest(srv.app, ctx);
      });
    }

    if (srv.stopping) keep_alive = false;
    WriteHead(head, ctx, keep_alive, http10);
    stream.expires_after(settings.idle_timeout);
    bufs.clear();
    bufs.push_back(asio::buffer(head));
    if (!head_request) {
      bufs.push_back(asio::buffer(ctx.res_body));
      for (const auto& c : ctx.res_chunks) bufs.push_back(asio::buffer(*c));
    }
    auto [wec, wn] = co_await asio::async_write(stream, bufs, kAwait);
    if (wec || !keep_alive) break;
    // An idle keep-alive connection holds as little as possible: the last request's values and
    // any large body go now, not when the next request arrives.
    ctx.Reset();
    ReleaseLarge(ctx.res_body);
    ReleaseLarge(ctx.body);
  }
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

asio::awaitable<void> AcceptLoop(ServerState& srv) {
  for (;;) {
    const std::size_t index = srv.next_context++ % srv.contexts.size();
    auto [ec, socket] = co_await srv.acceptor.async_accept(*srv.contexts[index], kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !srv.acceptor.is_open()) co_return;
      // Out of descriptors or a transient failure: back off instead of spinning.
      asio::steady_timer t(srv.Main(), std::chrono::milliseconds(50));
      co_await t.async_wait(kAwait);
      continue;
    }
    error_code oec;
    // Past the cap a connection costs nothing but this: each one held open holds a
    // descriptor, buffers and a session.
    if (srv.connections.load(std::memory_order_relaxed) >= srv.max_connections) {
      socket.close(oec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), oec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, Session(srv, *srv.loops[index], std::move(socket), ConnectionSlot(srv)),
                   asio::detached);
  }
}

// Gives freed memory back to the system once a crowd of connections or large bodies has gone:
// the allocator keeps what each thread freed in that thread's arena, so after a flood the
// process would otherwise stay at its peak. The trim runs on the pool, off the I/O threads.
asio::awaitable<void> GiveBackMemory(ServerState& srv) {
  static constexpr std::size_t kConnectionsGone = 256;
  static constexpr std::size_t kBodyBytesGone = 32 * 1024 * 1024;
  asio::steady_timer timer(srv.Main());
  for (;;) {
    timer.expires_after(std::chrono::seconds(5));
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec || srv.stopping) co_return;
    const std::size_t now = srv.connections.load(std::memory_order_relaxed);
    const std::size_t peak = srv.peak_connections.exchange(now, std::memory_order_relaxed);
    const std::size_t freed = srv.released_body_bytes.exchange(0, std::memory_order_relaxed);
    if (peak >= now + kConnectionsGone || freed >= kBodyBytesGone)
      srv.pool.Submit([] { malloc_trim(0); });
  }
}

// Open connections at most by default: the descriptor limit less what everything else needs.
std::size_t DefaultMaxConnections(std::size_t reserved) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  const auto limit = static_cast<std::size_t>(rl.rlim_cur);
  return limit > reserved + 16 ? limit - reserved : 16;
}

// Asks every idle connection (or every connection, when forced) to close, on its own thread.
void CloseConnections(ServerState& srv, bool force) {
  std::lock_guard lock(srv.mu);
  for (const auto& st : srv.sessions) {
    asio::post(st->strand, [st, force] {
      if (st->stream && (force || st->idle)) {
        error_code ec;
        st->stream->socket().close(ec);
      }
    });
  }
}

}  // namespace

errors::Status App::Listen(std::string_view host, std::int64_t port) {
  const std::string addr = std::string(host) + ":" + std::to_string(port);
  // Refused, not narrowed: 4294990323 would otherwise listen on 23027.
  if (port < 0 || port > 65535)
    return errors::Fail(
        errors::Error::New("listen tcp: address " + std::to_string(port) + ": invalid port"));
  auto fail = [&](std::string_view op, const error_code& ec) {
    return errors::Fail(
        errors::Error::New("listen tcp " + addr + ": " + std::string(op) + ": " + GoText(ec)));
  };
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  unsigned io_threads = impl_->settings.io_threads ? impl_->settings.io_threads : cores;
  // Handler chains on the pool: four per core, measured: enough handlers waiting on MariaDB or
  // bcrypt to keep the cores busy; twice that makes handlers queue for the database pool (100
  // connections) instead. With fibers the pool only takes the blocking pieces (bcrypt, mail,
  // outgoing HTTP): two per core keep the cores hashing while some wait on the network.
  unsigned workers = impl_->settings.workers  ? impl_->settings.workers
                     : impl_->settings.fibers ? 2 * cores
                                              : 4 * cores;

  std::shared_ptr<ServerState> srv;
  {
    std::lock_guard lock(impl_->server_mu);
    if (impl_->closed) return errors::Ok();
    if (impl_->server)
      return errors::Fail(errors::Error::New("listen tcp " + addr + ": server already listening"));
    srv = std::make_shared<ServerState>(*impl_, io_threads, workers);
    srv->max_connections = impl_->settings.max_connections
                               ? impl_->settings.max_connections
                               : DefaultMaxConnections(impl_->settings.reserved_descriptors);

    error_code ec;
    std::string h = host.empty() ? std::string("0.0.0.0") : std::string(host);
    auto address = asio::ip::make_address_v4(h, ec);
    if (ec) {
      tcp::resolver resolver(srv->Main());
      auto results = resolver.resolve(tcp::v4(), h, std::to_string(port), ec);
      if (ec || results.empty())
        return errors::Fail(errors::Error::New("listen tcp " + addr + ": lookup " + h + ": " +
                                               (ec ? GoText(ec) : "no such host")));
      address = results.begin()->endpoint().address().to_v4();
    }
    tcp::endpoint ep(address, static_cast<unsigned short>(port));
    srv->acceptor.open(tcp::v4(), ec);
    if (ec) return fail("socket", ec);
    srv->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return fail("setsockopt", ec);
    srv->acceptor.bind(ep, ec);
    if (ec) return fail("bind", ec);
    srv->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    impl_->server = srv;
    impl_->port = srv->acceptor.local_endpoint(ec).port();
  }

  asio::co_spawn(srv->Main(), AcceptLoop(*srv), asio::detached);
  asio::co_spawn(srv->Main(), GiveBackMemory(*srv), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < srv->contexts.size(); ++i)
    threads.emplace_back([&srv, i] { srv->contexts[i]->run(); });
  srv->Main().run();
  for (auto& t : threads) t.join();
  // Handlers cut off by a forced stop still finish before the connections' state goes away.
  srv->pool.Join();

  {
    std::lock_guard lock(impl_->server_mu);
    impl_->server.reset();
    impl_->port = 0;
  }
  return errors::Ok();
}

errors::Status App::Shutdown(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::shared_ptr<ServerState> srv;
  {
    std::lock_guard lock(impl_->server_mu);
    impl_->closed = true;
    srv = impl_->server;
  }
  if (!srv) return errors::Ok();
  srv->stopping = true;
  asio::post(srv->Main(), [s = srv.get()] {
    error_code ec;
    s->acceptor.close(ec);
  });
  for (;;) {
    CloseConnections(*srv, false);
    auto now = std::chrono::steady_clock::now();
    auto wait =
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), until - now);
    std::unique_lock lock(srv->mu);
    if (srv->cv.wait_for(lock, std::max(wait, std::chrono::steady_clock::duration::zero()),
                         [&] { return srv->sessions.empty(); })) {
      lock.unlock();
      srv->StopAll();
      return errors::Ok();
    }
    lock.unlock();
    if (std::chrono::steady_clock::now() >= until) {
      CloseConnections(*srv, true);
      srv->StopAll();
      return errors::Fail(DeadlineExceeded());
    }
  }
}

int App::Port() const { return impl_->port; }

std::size_t App::OpenConnections() const {
  std::shared_ptr<ServerState> srv;
  {
    std::lock_guard lock(impl_->server_mu);
    srv = impl_->server;
  }
  if (!srv) return 0;
  std::lock_guard lock(srv->mu);
  return srv->sessions.size();
}

}  // namespace web
