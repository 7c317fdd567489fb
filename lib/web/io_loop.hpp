#pragma once
// One I/O thread seen from lib/fiber: the loop its handler fibers run on.
// Includes Asio/Beast: only lib/web's own .cpp files include it (the compile firewall).
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>

#include "lib/fiber/fiber.hpp"
#include "lib/fiber/reactor.hpp"
#include "lib/web/asio.hpp"

namespace web {

// The fiber side of one I/O thread: handler chains run as fibers on it and their socket waits
// go to its reactor (their blocking work goes to lib/fiber's threads of its kind).
class IoLoop final : public fiber::Loop {
 public:
  explicit IoLoop(asio::io_context& io) : io_(io) {}
  void Post(std::move_only_function<void()> fn) override { asio::post(io_, std::move(fn)); }

  int WaitFd(int fd, int events, int timeout_ms) override;
  // A descriptor kept registered with this thread's reactor between waits (a pooled database
  // connection's socket).
  std::unique_ptr<fiber::Watch> WatchFd(int fd) override;

 private:
  asio::io_context& io_;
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

}  // namespace web
