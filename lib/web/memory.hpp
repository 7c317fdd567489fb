#pragma once
// Keeps the epoll reactor's per-descriptor records packed together, so that the memory of a
// crowd of connections can go back to the system once they have gone.
//
// Asio's reactor makes one record (about 170 bytes) for each descriptor it watches and never
// frees it: a closed descriptor's record waits in the reactor's pool for the next one. Made one
// at a time as connections arrive, each record lands between that connection's own blocks
// (frames, buffers, session state). When the crowd leaves those blocks are freed, but nearly
// every page still holds one record, so the allocator can give none of them back: 5,000
// connections left about 13 MB pinned that way. A reserve makes the records ahead of need, in
// batches, next to each other; connections then take them from the pool.
#include <cstddef>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace web {

class DescriptorReserve {
 public:
  explicit DescriptorReserve(boost::asio::io_context& io) : io_(&io) {}
  // Call before a descriptor is registered with io's reactor, with about how many of its
  // descriptors are open now. Grows the pool in a batch when it may soon run out; a few
  // descriptors are left to the reactor alone. Callable from any thread, but from one at a
  // time.
  void Before(std::size_t open);
  // Records made here so far.
  std::size_t Reserved() const { return reserved_; }

 private:
  boost::asio::io_context* io_;
  std::size_t reserved_ = 0;
};

}  // namespace web
