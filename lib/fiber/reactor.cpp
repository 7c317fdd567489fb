#include "lib/fiber/reactor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace fiber {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Parks the running fiber until sd is ready for `events` or timeout_ms passes.
int WaitOn(asio::io_context& io, asio::posix::stream_descriptor& sd, int events, int timeout_ms) {
  asio::steady_timer timer(io);
  int got = 0;
  int pending = 0;
  // Every wait started here completes (the first one cancels the others) before the fiber
  // resumes, so the handlers may refer to this frame. All of them run on this thread.
  Park([&](Resumer r) {
    auto finish = [&pending, r]() mutable {
      if (--pending == 0) r();
    };
    auto on_ready = [&, finish](int ev) mutable {
      return [&, ev, finish](const error_code& e) mutable {
        if (!e) {
          got |= ev;
          sd.cancel();
          timer.cancel();
        }
        finish();
      };
    };
    if (events & kRead) {
      ++pending;
      sd.async_wait(asio::posix::stream_descriptor::wait_read, on_ready(kRead));
    }
    if (events & kWrite) {
      ++pending;
      sd.async_wait(asio::posix::stream_descriptor::wait_write, on_ready(kWrite));
    }
    if (timeout_ms >= 0) {
      ++pending;
      timer.expires_after(std::chrono::milliseconds(timeout_ms));
      timer.async_wait([&, finish](const error_code& e) mutable {
        if (!e && got == 0) sd.cancel();
        finish();
      });
    }
    if (pending == 0) r();
  });
  return got ? got : kTimeout;
}

// WaitOn with fd registered for this one wait.
int WaitOnce(asio::io_context& io, int fd, int events, int timeout_ms) {
  asio::posix::stream_descriptor sd(io);
  error_code ec;
  sd.assign(fd, ec);
  if (ec) return events;  // not a pollable descriptor: let the caller try and fail itself
  const int got = WaitOn(io, sd, events, timeout_ms);
  sd.release();
  return got;
}

class AsioWatch;

}  // namespace

struct Reactor::State {
  explicit State(asio::io_context& c) : io(c) {}
  asio::io_context& io;
  std::mutex mu;  // watches are made and dropped on several threads
  bool closed = false;
  std::unordered_set<AsioWatch*> live;
};

namespace {

// The watch registers a duplicate of the descriptor, its own: the owner of the original may
// close it at any time (a driver does when the connection breaks), and the number may then be
// reused for a socket registered here, which removing the original's number would take off
// the reactor. The duplicate is removed and closed by the watch alone.
class AsioWatch final : public Watch {
 public:
  AsioWatch(std::shared_ptr<Reactor::State> state, int fd) : state_(std::move(state)), fd_(fd) {
    const int own = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (own < 0) return;  // no descriptor to spare: every wait registers the original
    sd_.emplace(state_->io);
    error_code ec;
    sd_->assign(own, ec);
    if (ec) {
      ::close(own);
      sd_.reset();
    }
  }
  ~AsioWatch() override {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;  // the reactor dropped it already
    state_->live.erase(this);
    Drop();
  }

  int Wait(int events, int timeout_ms) override {
    if (sd_) return WaitOn(state_->io, *sd_, events, timeout_ms);
    if (dropped_) return events;  // the reactor is gone; nothing waits here any more
    return WaitOnce(state_->io, fd_, events, timeout_ms);
  }
  bool Valid() const override { return !dropped_; }

  // Takes the duplicate off the reactor and closes it; with the state's lock held.
  void Drop() {
    dropped_ = true;
    if (!sd_) return;
    ::close(sd_->release());
    sd_.reset();  // the descriptor object refers to the context: it must not outlive it
  }

 private:
  std::shared_ptr<Reactor::State> state_;
  int fd_;
  std::optional<asio::posix::stream_descriptor> sd_;
  bool dropped_ = false;
};

}  // namespace

Reactor::Reactor(asio::io_context& io) : state_(std::make_shared<State>(io)) {}

Reactor::~Reactor() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  for (AsioWatch* w : state_->live) w->Drop();
  state_->live.clear();
}

int Reactor::WaitFd(int fd, int events, int timeout_ms) {
  return WaitOnce(state_->io, fd, events, timeout_ms);
}

std::unique_ptr<Watch> Reactor::WatchFd(int fd) {
  auto w = std::make_unique<AsioWatch>(state_, fd);
  std::lock_guard lock(state_->mu);
  state_->live.insert(w.get());
  return w;
}

}  // namespace fiber
