#pragma once
// The state of one Listen call shared by its accept loop, its sessions and Shutdown.
// Includes Asio/Beast: only lib/web's own .cpp files include it (the compile firewall).
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "lib/web/asio.hpp"
#include "lib/web/internal.hpp"
#include "lib/web/io_loop.hpp"
#include "lib/web/memory.hpp"
#include "lib/web/peers.hpp"
#include "lib/web/worker_pool.hpp"

namespace web {

// What Shutdown needs to see of a connection. Touched only on the connection's thread, apart
// from the registry set itself.
struct SessionState {
  asio::any_io_executor strand;
  tcp::socket* socket = nullptr;  // null once the session has ended
  bool idle = true;               // waiting for a next request, nothing buffered
};

// One io_context per I/O thread, each run by that thread alone: a connection lives on one
// context for its whole life, so its reads, writes and timers never cross threads and need
// neither a strand nor the shared scheduler's locks and wake-ups. The acceptor (on the first
// context) hands connections to the contexts in turn.
// Member order matters for destruction: the io_contexts go before the registry, because
// destroying them destroys suspended session coroutines that unregister themselves.
struct ServerState {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  ServerState(const App::Impl& a, unsigned io_threads, unsigned workers)
      : app(a),
        contexts(MakeContexts(io_threads)),
        acceptor(*contexts[0]),
        pool(a.settings.fibers ? nullptr : std::make_unique<WorkerPool>(workers)) {
    for (auto& c : contexts) {
      guards.emplace_back(c->get_executor());
      loops.push_back(std::make_unique<IoLoop>(*c));
      reserves.emplace_back(*c);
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
  PeerTable peers;                                  // by peer address, while connected
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<SessionState>> sessions;
  std::atomic<bool> stopping{false};

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Guard> guards;     // keeps contexts without connections running until stopped
  std::size_t next_context = 0;  // touched by the accept loop only
  tcp::acceptor acceptor;
  std::unique_ptr<WorkerPool> pool;  // handler chains when fibers are off; null with fibers
  std::vector<std::unique_ptr<IoLoop>> loops;  // loops[i] runs on contexts[i]
  std::vector<DescriptorReserve> reserves;     // for contexts[i]; used by the accept loop
};

}  // namespace web
