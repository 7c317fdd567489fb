#include "lib/web/memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <vector>

namespace web {

namespace {
// Below this many open descriptors the reactor makes its records itself: they pin a few pages
// at most, and an idle server keeps its figure.
constexpr std::size_t kStart = 16;
// Records kept ready beyond those open; a batch also grows the reserve by at least half.
constexpr std::size_t kAhead = 64;
}  // namespace

void DescriptorReserve::Before(std::size_t open) {
  if (open < kStart || open + kAhead / 2 <= reserved_) return;
  const std::size_t target = std::max(reserved_ + reserved_ / 2, open + kAhead);
  // Each record comes from registering a descriptor, so the batch registers one descriptor
  // many times over and lets them all go again. /dev/null cannot be watched by epoll, so the
  // reactor makes the record without adding anything to its epoll set, and giving the
  // descriptor back (release, not close) touches neither the set nor the descriptor.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  {
    std::vector<boost::asio::posix::stream_descriptor> batch;
    batch.reserve(target - std::min(open, target));
    boost::system::error_code ec;
    while (batch.size() < batch.capacity()) {
      batch.emplace_back(*io_);
      batch.back().assign(fd, ec);
      if (ec) break;
    }
    for (auto& d : batch)
      if (d.is_open()) d.release();
  }
  ::close(fd);
  reserved_ = target;
}

}  // namespace web
