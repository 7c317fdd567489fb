#pragma once
// Fiber waits on the reactor of an Asio io_context that one thread runs: the piece of a
// fiber::Loop built on Asio that parks a fiber until a descriptor is ready.
#include <memory>

#include "lib/fiber/fiber.hpp"

namespace boost::asio {
class io_context;
}

namespace fiber {

class Reactor {
 public:
  explicit Reactor(boost::asio::io_context& io);
  // Takes every watch still alive off the reactor (they wait no more): call it on the
  // context's thread or after the context has stopped, while the context still exists.
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Loop::WaitFd: registers fd for this one wait (two epoll_ctl calls).
  int WaitFd(int fd, int events, int timeout_ms);
  // Loop::WatchFd: fd stays registered until the watch goes.
  std::unique_ptr<Watch> WatchFd(int fd);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fiber
