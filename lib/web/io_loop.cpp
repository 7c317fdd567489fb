// Socket waits of handler fibers on their I/O thread's reactor.
#include "lib/web/io_loop.hpp"

namespace web {

int IoLoop::WaitFd(int fd, int events, int timeout_ms) {
  return reactor_.WaitFd(fd, events, timeout_ms);
}

std::unique_ptr<fiber::Watch> IoLoop::WatchFd(int fd) { return reactor_.WatchFd(fd); }

}  // namespace web
