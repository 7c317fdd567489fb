// One connection's life: read a request, hand it to the application, write the answer.
#include "lib/web/session.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "lib/web/deadline.hpp"
#include "lib/web/file_writer.hpp"
#include "lib/web/read_request.hpp"
#include "lib/web/response_head.hpp"

namespace web {

namespace {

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
    state->socket = nullptr;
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
asio::awaitable<void> LingeringClose(tcp::socket& socket, Deadline& deadline,
                                     std::chrono::seconds limit) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  deadline.After(std::min<std::chrono::seconds>(limit, std::chrono::seconds(2)));
  std::array<char, 16384> sink;
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink), kAwait);
    if (rec) break;
  }
}

bool IsInline(const Settings& settings, std::string_view method, std::string_view path) {
  for (const auto& m : settings.inline_methods)
    if (m == method) return true;
  if (method != "GET" && method != "HEAD") return false;
  for (const auto& p : settings.inline_paths)
    if (p == path) return true;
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
    co_await OnPool(*srv.pool, std::move(fn));
  }
}

// One request and its answer: the parser (whose message the context's request views point
// into), the body bytes it holds against the memory cap, and how the answer must end.
// Pinned in place: the parser keeps a reference to the chunk-extension limit.
struct Exchange {
  Exchange(ServerState& srv, PeerUse* peer) : reservation(srv, peer) {
    parser.emplace();
    parser->on_chunk_header(extensions);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  BodyReservation reservation;
  ChunkExtensionLimit extensions;
  std::optional<RequestParser> parser;
  std::optional<errors::Error> refusal;  // the framework refused the request: answer this
  std::size_t head_fields = 0;           // the head's fields; trailer fields come after them
  bool keep_alive = false;
  bool http10 = false;
  bool head_request = false;
};

// One client connection: the socket and its deadline, its registration for Shutdown, and what is
// reused from one request to the next (buffer, context, head text, write list).
class Connection {
 public:
  Connection(ServerState& srv, IoLoop& loop, tcp::socket socket)
      : srv_(srv),
        settings_(srv.app.settings),
        loop_(loop),
        socket_(std::move(socket)),
        deadline_(socket_),
        state_(NewState(socket_)),
        registration_(srv, state_),
        // Bounded: past a whole head, only an unfinished chunk header or trailer accumulates.
        buffer_(std::max<std::size_t>(64 * 1024, settings_.header_limit + 4096)) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) ctx_.ip = ep.address().to_string();
    head_deadline_ = std::chrono::steady_clock::now() + settings_.head_timeout;
  }

  // The keep-alive wait, until the first bytes of a next request are buffered; false when
  // the connection ended instead. Only here is the connection idle, so only here may
  // Shutdown close it.
  asio::awaitable<bool> AwaitRequest() {
    if (buffer_.size() == 0) {
      state_->idle = true;
      // A new connection has head_timeout for its whole first head, waiting included: idle
      // sockets that never send one must not hold places for a minute.
      if (answered_)
        deadline_.After(settings_.idle_timeout);
      else
        deadline_.At(head_deadline_);
      // Start small: the parser grows the buffer when a request needs more.
      buffer_.shrink_to_fit();
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(1024), kAwait);
      state_->idle = false;
      if (ec) co_return false;
      buffer_.commit(n);
    }
    state_->idle = false;
    if (answered_) head_deadline_ = std::chrono::steady_clock::now() + settings_.head_timeout;
    co_return true;
  }

  // Reads the whole request into ex: the head by its deadline, the body within read_timeout
  // however slowly it trickles in; false when the connection ended with nothing to answer.
  asio::awaitable<bool> Read(Exchange& ex) {
    deadline_.At(head_deadline_);
    error_code ec;
    ex.refusal = co_await ReadRequest(srv_, socket_, deadline_, buffer_, *ex.parser, ex.reservation,
                                      raw_head_, ex.head_fields, ec);
    if (ec && !ex.refusal) co_return false;
    deadline_.Never();
    co_return true;
  }

  // Answers a refused request through the application's error handler, then closes: the
  // rest of the stream cannot be trusted to start at a request boundary, so nothing more
  // from it is parsed.
  asio::awaitable<void> Refuse(Exchange& ex) {
    ctx_.Reset();
    ex.parser.reset();
    co_await RunChain(srv_, loop_, [&] { HandleError(srv_.app, ctx_, *ex.refusal); });
    WriteHead(head_, ctx_, false, false);
    deadline_.After(settings_.idle_timeout);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(ctx_.res_body)};
    auto [wec, wn] = co_await asio::async_write(socket_, bufs, kAwait);
    if (!wec) co_await LingeringClose(socket_, deadline_, settings_.read_timeout);
  }

  // Hands the request to the application. Handlers wait for the database, bcrypt or mail:
  // they run as a fiber here or on the pool, then the answer goes out from this thread.
  // Methods the application declared non-blocking run right here.
  asio::awaitable<void> Handle(Exchange& ex) {
    TakeRequest(ex);
    if (IsInline(settings_, ctx_.method, ctx_.path)) {
      HandleRequest(srv_.app, ctx_);
      co_return;
    }
    co_await RunChain(srv_, loop_, [&] {
      fiber::WatchPeer(socket_.native_handle());  // work for a gone client is dropped
      HandleRequest(srv_.app, ctx_);
    });
  }

  // Writes the answer; false when the write failed, or when a file part could not be sent
  // whole (the connection must then end: the client was promised more bytes).
  asio::awaitable<bool> Write(Exchange& ex) {
    if (srv_.stopping) ex.keep_alive = false;
    WriteHead(head_, ctx_, ex.keep_alive, ex.http10);
    bool has_file = false;
    if (!ex.head_request)
      for (const auto& c : ctx_.res_chunks) has_file = has_file || c.IsFile();
    if (has_file)
      co_return co_await file_writer_.Write(socket_, head_, ctx_, settings_.idle_timeout);
    deadline_.After(settings_.idle_timeout);
    bufs_.clear();
    bufs_.emplace_back(asio::buffer(head_));
    if (!ex.head_request) {
      bufs_.emplace_back(asio::buffer(ctx_.res_body));
      for (const auto& c : ctx_.res_chunks) bufs_.push_back(asio::buffer(c.bytes));
    }
    if (!SendNow()) co_return false;
    if (bufs_.empty()) co_return true;
    auto [wec, wn] = co_await asio::async_write(socket_, bufs_, kAwait);
    co_return !wec;
  }

  // An idle keep-alive connection holds as little as possible: the last request's values and
  // any large body go now, not when the next request arrives.
  void ReleaseIdle() {
    answered_ = true;
    ctx_.Reset();
    ReleaseLarge(ctx_.res_body);
    ReleaseLarge(ctx_.body);
  }

  void Close() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  static std::shared_ptr<SessionState> NewState(tcp::socket& socket) {
    auto state = std::make_shared<SessionState>();
    state->strand = socket.get_executor();
    state->socket = &socket;
    return state;
  }

  // Sends what the socket takes at once of bufs_ and drops it from bufs_; false when the socket
  // failed. An answer that fits in the socket's buffer (nearly all) is then out without an
  // asynchronous write, whose completion would be posted and cost a turn of the event loop.
  bool SendNow() {
    iov_.clear();
    for (const auto& b : bufs_) {
      if (iov_.size() == IOV_MAX) break;
      if (b.size() > 0) iov_.push_back({const_cast<void*>(b.data()), b.size()});
    }
    if (iov_.empty()) {
      bufs_.clear();
      return true;
    }
    msghdr msg{};
    msg.msg_iov = iov_.data();
    msg.msg_iovlen = iov_.size();
    ssize_t n;
    do {
      n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    auto left = static_cast<std::size_t>(n);
    std::size_t first = 0;
    while (first < bufs_.size() && left >= bufs_[first].size()) left -= bufs_[first++].size();
    bufs_.erase(bufs_.begin(), bufs_.begin() + static_cast<std::ptrdiff_t>(first));
    if (left > 0) bufs_.front() += left;
    return true;
  }

  // Points the context at the parsed request (its views stay valid while ex lives).
  void TakeRequest(Exchange& ex) {
    auto& req = ex.parser->get();
    ctx_.Reset();
    ctx_.method = req.method_string();
    ctx_.SetTarget(req.target());
    // Only the head's fields: trailer fields (RFC 9110 section 6.5.1) may not stand in for
    // headers (an Authorization or Origin added after the body is none of the request's).
    std::size_t taken = 0;
    for (const auto& f : req) {
      if (taken++ == ex.head_fields) break;
      ctx_.headers.emplace_back(f.name_string(), f.value());
    }
    ctx_.raw_head = raw_head_;
    ctx_.body = std::move(req.body());
    ex.keep_alive = req.keep_alive();
    ex.http10 = req.version() == 10;
    ex.head_request = ctx_.method == "HEAD";
  }

  ServerState& srv_;
  const Settings& settings_;
  IoLoop& loop_;
  tcp::socket socket_;
  Deadline deadline_;  // when it passes, the socket is closed
  std::shared_ptr<SessionState> state_;
  Registration registration_;  // after socket_: unregisters before the socket goes
  beast::flat_buffer buffer_;
  Ctx::Impl ctx_;
  std::string head_;
  std::string raw_head_;  // the request head as received, for Ctx::RawHeader
  std::vector<asio::const_buffer> bufs_;
  std::vector<iovec> iov_;        // bufs_ as sendmsg takes them
  FileAnswerWriter file_writer_;  // answers with file parts
  bool answered_ = false;         // a request has been answered on this connection
  std::chrono::steady_clock::time_point head_deadline_;  // the next head is complete by then
};

}  // namespace

// Set a timeout, read, hand over, write, and again while keep-alive holds.
asio::awaitable<void> Session(ServerState& srv, IoLoop& loop, tcp::socket socket,
                              [[maybe_unused]] ConnectionSlot slot, PeerSlot peer) {
  Connection conn(srv, loop, std::move(socket));
  while (!srv.stopping) {
    if (!co_await conn.AwaitRequest()) break;
    Exchange ex(srv, peer.Use());
    if (!co_await conn.Read(ex)) break;
    if (ex.refusal) {
      co_await conn.Refuse(ex);
      break;
    }
    co_await conn.Handle(ex);
    if (!co_await conn.Write(ex) || !ex.keep_alive) break;
    conn.ReleaseIdle();
  }
  conn.Close();
}

}  // namespace web
