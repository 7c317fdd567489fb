// Listening: the acceptor, the accept loop, the I/O threads and the memory give-back.
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "lib/fiber/fiber.hpp"
#include "lib/text/ascii.hpp"
#include "lib/web/caps.hpp"
#include "lib/web/server_state.hpp"
#include "lib/web/session.hpp"

namespace web {

namespace {

// Go's wording (see lib/README.md): strerror text starting in lower case.
std::string GoText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = text::AsciiLower(m[0]);
  return m;
}

asio::awaitable<void> AcceptLoop(ServerState& srv) {
  for (;;) {
    const std::size_t index = srv.next_context++ % srv.contexts.size();
    srv.reserves[index].Before(srv.connections.load(std::memory_order_relaxed) /
                               srv.contexts.size());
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
    // One address's crowd of idle sockets must not take every place.
    const auto peer = socket.remote_endpoint(oec);
    if (oec) {
      socket.close(oec);
      continue;
    }
    std::string address = peer.address().to_string();
    auto use = srv.peers.Enter(address, srv.app.settings);
    if (!use) {
      socket.close(oec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), oec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex,
                   Session(srv, *srv.loops[index], std::move(socket), ConnectionSlot(srv),
                           PeerSlot(srv.peers, std::move(address), std::move(use))),
                   asio::detached);
  }
}

// Gives freed memory back to the system once a crowd of connections or large bodies has gone:
// the allocator keeps what each thread freed in that thread's arena, so after a flood the
// process would otherwise stay at its peak. The trim runs on a blocking thread, off the I/O
// threads.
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
      (void)fiber::Detach(fiber::Kind::kOther, [] { malloc_trim(0); });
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
  const unsigned cores = fiber::Cores();
  unsigned io_threads = impl_->settings.io_threads ? impl_->settings.io_threads : cores;
  // Handler chains on the pool (fibers off): four per core, measured: enough handlers waiting
  // on MariaDB or bcrypt to keep the cores busy; twice that makes handlers queue for the
  // database pool (100 connections) instead. With fibers no pool is started: blocking work
  // goes to lib/fiber's threads of its kind.
  unsigned workers = impl_->settings.workers ? impl_->settings.workers : 4 * cores;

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
  // Connections that arrive from here on wait in the backlog until the accept loop runs.
  if (impl_->settings.on_listening) impl_->settings.on_listening();

  asio::co_spawn(srv->Main(), AcceptLoop(*srv), asio::detached);
  asio::co_spawn(srv->Main(), GiveBackMemory(*srv), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < srv->contexts.size(); ++i)
    threads.emplace_back([&srv, i] { srv->contexts[i]->run(); });
  srv->Main().run();
  for (auto& t : threads) t.join();
  // Handlers cut off by a forced stop still finish before the connections' state goes away.
  if (srv->pool) srv->pool->Join();

  {
    std::lock_guard lock(impl_->server_mu);
    impl_->server.reset();
    impl_->port = 0;
  }
  return errors::Ok();
}

int App::Port() const { return impl_->port; }

}  // namespace web
