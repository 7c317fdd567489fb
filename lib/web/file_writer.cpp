// The writer of answers with file parts: sendmsg for the bytes in memory, sendfile for each
// file part, straight on the non-blocking socket.
#include "lib/web/file_writer.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <climits>

namespace web {

// Sends one answer over a non-blocking socket in the order head, body, parts. Bytes in memory are
// only gathered in iov_ as pointers, so head and ctx must stay unchanged until the coroutine ends;
// a file part first flushes what was gathered, then goes out by itself. One deadline, fixed at the
// start, serves the waits of both senders. Once a step returns false, part of the answer may
// already be out.
asio::awaitable<bool> FileAnswerWriter::Write(tcp::socket& socket, std::string_view head,
                                              const Ctx::Impl& ctx, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!non_blocking_) {
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) co_return false;
    non_blocking_ = true;
  }
  // A send that failed leaves its entries behind, and they point into an earlier answer.
  iov_.clear();
  auto add = [this](std::string_view b) {
    if (!b.empty()) iov_.push_back({const_cast<char*>(b.data()), b.size()});
  };
  add(head);
  add(ctx.res_body);
  for (const auto& part : ctx.res_chunks) {
    if (!part.IsFile()) {
      add(part.bytes);
      continue;
    }
    // Flushing first keeps the bytes in order; with nothing gathered, as between two adjacent file
    // parts, this makes no system call.
    if (!co_await SendBuffers(socket, deadline, true)) co_return false;
    if (!co_await SendFilePart(socket, part, deadline)) co_return false;
  }
  co_return co_await SendBuffers(socket, deadline, false);
}

asio::awaitable<bool> FileAnswerWriter::SendBuffers(tcp::socket& socket,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    bool more) {
  const int fd = socket.native_handle();
  std::size_t first = 0;
  while (first < iov_.size()) {
    msghdr msg{};
    msg.msg_iov = iov_.data() + first;
    // The kernel refuses more than IOV_MAX buffers in one call, so a longer list goes out over
    // several rounds.
    msg.msg_iovlen = std::min<std::size_t>(iov_.size() - first, IOV_MAX);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      if (!co_await AwaitWritable(socket, deadline)) co_return false;
      continue;
    }
    // A send may stop inside a buffer: with buffers of 100 and 50 bytes and n = 120, the first is
    // passed over and the second resumes 20 bytes in, with 30 left.
    auto left = static_cast<std::size_t>(n);
    while (first < iov_.size() && left >= iov_[first].iov_len) left -= iov_[first++].iov_len;
    if (left > 0) {
      iov_[first].iov_base = static_cast<char*>(iov_[first].iov_base) + left;
      iov_[first].iov_len -= left;
    }
  }
  iov_.clear();
  co_return true;
}

asio::awaitable<bool> FileAnswerWriter::SendFilePart(
    tcp::socket& socket, const BodyPart& part, std::chrono::steady_clock::time_point deadline) {
  const int fd = socket.native_handle();
  auto offset = static_cast<off_t>(part.offset);
  std::size_t left = part.length;
  while (left > 0) {
    // sendfile advances offset itself and leaves the descriptor's own position alone, so answers
    // sharing an open file don't disturb each other.
    const ssize_t n = ::sendfile(fd, part.file->fd, &offset, std::min<std::size_t>(left, 1u << 30));
    if (n > 0) {
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) co_return false;  // the file ended before the part did
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    if (!co_await AwaitWritable(socket, deadline)) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> FileAnswerWriter::AwaitWritable(
    tcp::socket& socket, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), deadline);
  // Whichever wait ends first cancels the other. Index 0 is the socket's, and its error must be
  // clear too, since closing the socket also ends that wait.
  auto done =
      co_await (socket.async_wait(tcp::socket::wait_write, kAwait) || timer.async_wait(kAwait));
  co_return done.index() == 0 && !std::get<0>(std::get<0>(done));
}

}  // namespace web
