#include "lib/log/batched.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <utility>

#include "lib/log/log.hpp"

namespace logging {

namespace {

std::atomic<std::uint64_t> g_next_id{1};

struct Entry {
  std::uint64_t id;
  std::weak_ptr<void> buffer;
};
// The buffers this thread writes to, one per writer it has used.
thread_local std::vector<Entry> t_buffers;

}  // namespace

BatchedLines::BatchedLines(int fd, std::chrono::milliseconds delay, std::size_t flush_bytes)
    : fd_(fd), delay_(delay), flush_bytes_(flush_bytes), id_(g_next_id.fetch_add(1)) {
  flusher_ = std::thread([this] { Run(); });
}

BatchedLines::~BatchedLines() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  flusher_.join();
  Flush();
}

BatchedLines::Buffer& BatchedLines::Mine() {
  for (auto it = t_buffers.begin(); it != t_buffers.end();) {
    if (it->id == id_) {
      if (auto b = it->buffer.lock()) return *static_cast<Buffer*>(b.get());
    }
    // A writer that is gone leaves an entry that can go.
    if (it->buffer.expired()) {
      it = t_buffers.erase(it);
    } else {
      ++it;
    }
  }
  auto b = std::make_shared<Buffer>();
  {
    std::lock_guard lock(mu_);
    buffers_.push_back(b);
  }
  t_buffers.push_back(Entry{id_, b});
  return *b;
}

void BatchedLines::WriteOut(Buffer& b) const {
  if (b.bytes.empty()) return;
  WriteAll(fd_, b.bytes);
  b.bytes.clear();
  if (b.bytes.capacity() > 4 * flush_bytes_) std::string().swap(b.bytes);
}

void BatchedLines::Write(std::string_view line) {
  Buffer& b = Mine();
  bool first = false;
  {
    std::lock_guard lock(b.mu);
    first = b.bytes.empty();
    b.bytes.append(line);
    if (b.bytes.size() >= flush_bytes_) {
      WriteOut(b);
      first = false;
    }
  }
  if (first) {
    {
      std::lock_guard lock(mu_);
      if (pending_) return;
      pending_ = true;
    }
    cv_.notify_one();
  }
}

void BatchedLines::Flush() {
  std::vector<std::shared_ptr<Buffer>> all;
  {
    std::lock_guard lock(mu_);
    all = buffers_;
  }
  for (auto& b : all) {
    std::lock_guard lock(b->mu);
    WriteOut(*b);
  }
}

BatchedLines& StandardOutput() {
  // Never destroyed: threads may still write while the process exits.
  static BatchedLines* out = [] {
    auto* b = new BatchedLines(STDOUT_FILENO);
    std::atexit([] { StandardOutput().Flush(); });
    return b;
  }();
  return *out;
}

void BatchedLines::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return pending_ || stop_; });
    if (stop_) return;
    // Lines come in bursts: let the round's buffers fill for a while, then write them out.
    cv_.wait_for(lock, delay_, [this] { return stop_; });
    pending_ = false;
    lock.unlock();
    Flush();
    lock.lock();
  }
}

}  // namespace logging
