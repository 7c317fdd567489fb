// Socket waits of handler fibers on their I/O thread's reactor.
#include "lib/web/io_loop.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace web {

int IoLoop::WaitFd(int fd, int events, int timeout_ms) {
  asio::posix::stream_descriptor sd(io_);
  error_code ec;
  sd.assign(fd, ec);
  if (ec) return events;  // not a pollable descriptor: let the caller try and fail itself
  asio::steady_timer timer(io_);
  int got = 0;
  int pending = 0;
  // Every wait started here completes (the first one cancels the others) before the fiber
  // resumes, so the handlers may refer to this frame. All of them run on this thread.
  fiber::Park([&](fiber::Resumer r) {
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
    if (events & fiber::kRead) {
      ++pending;
      sd.async_wait(asio::posix::stream_descriptor::wait_read, on_ready(fiber::kRead));
    }
    if (events & fiber::kWrite) {
      ++pending;
      sd.async_wait(asio::posix::stream_descriptor::wait_write, on_ready(fiber::kWrite));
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
  sd.release();
  return got ? got : fiber::kTimeout;
}

}  // namespace web
