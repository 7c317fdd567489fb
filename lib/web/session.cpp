// One connection's life: read a request, hand it to the application, write the answer.
#include "lib/web/session.hpp"

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace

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

}  // namespace web
