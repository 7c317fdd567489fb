// Graceful shutdown: stop accepting, close idle connections until none is open or the
// deadline passes.
#include <boost/asio/post.hpp>
#include <chrono>

#include "lib/web/server_state.hpp"

namespace web {

// Closes the acceptor, then repeatedly asks idle sessions to close until the registry is empty or
// time runs out. Sockets are closed by work posted to their own executors, never directly from
// here. Sessions unregister under srv->mu and signal cv, which ends the wait early.
errors::Error DeadlineExceeded() {
  static const errors::Error e = errors::Error::New("context deadline exceeded");
  return e;
}

namespace {

// Asks every idle connection (or every connection, when forced) to close, on its own thread.
void CloseConnections(ServerState& srv, bool force) {
  std::lock_guard lock(srv.mu);
  for (const auto& st : srv.sessions) {
    asio::post(st->strand, [st, force] {
      // Checked when the posted task runs: the session may have ended or begun a request since.
      // The captured st keeps the state alive until then.
      if (st->socket && (force || st->idle)) {
        error_code ec;
        st->socket->close(ec);
      }
    });
  }
}

}  // namespace

errors::Status App::Shutdown(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::shared_ptr<ServerState> srv;
  {
    std::lock_guard lock(impl_->server_mu);
    impl_->closed = true;
    srv = impl_->server;
  }
  if (!srv) return errors::Ok();
  // Busy sessions see this flag when writing their answer and drop keep-alive.
  srv->stopping = true;
  asio::post(srv->Main(), [s = srv.get()] {
    error_code ec;
    s->acceptor.close(ec);
  });
  for (;;) {
    // Repeated each round because a busy connection may have turned idle.
    CloseConnections(*srv, false);
    auto now = std::chrono::steady_clock::now();
    // A 250 ms deadline gives waits of about 100, 100 and 50 ms.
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
