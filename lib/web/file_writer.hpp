#pragma once
// The writer of answers that hold file parts (memfd translations, static files). Includes
// Asio/Beast: only lib/web's own .cpp files include it (the compile firewall).
#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>
#include <vector>

#include "lib/web/asio.hpp"
#include "lib/web/internal.hpp"

namespace web {

// One per connection; its buffers are reused from one answer to the next.
class FileAnswerWriter {
 public:
  // Writes head and ctx's answer (body and parts) straight to the socket, made non-blocking
  // on first use: the head and the bytes in memory before a file part with sendmsg (MSG_MORE,
  // so that the head shares its first segment with the file's bytes), each file part with
  // sendfile, waiting for the socket whenever it is full. The whole answer must go out within
  // timeout. False when the socket failed or timed out, or when a file ended before its part
  // did (truncated under us): the connection must then end, the client was promised more.
  asio::awaitable<bool> Write(tcp::socket& socket, std::string_view head, const Ctx::Impl& ctx,
                              std::chrono::seconds timeout);

 private:
  // Sends and clears iov_; `more` when further bytes follow at once.
  asio::awaitable<bool> SendBuffers(tcp::socket& socket,
                                    std::chrono::steady_clock::time_point deadline, bool more);
  // Sends a file part whole.
  asio::awaitable<bool> SendFilePart(tcp::socket& socket, const BodyPart& part,
                                     std::chrono::steady_clock::time_point deadline);
  // Waits until the socket takes bytes again; false when the deadline passed first or the
  // socket was closed (Shutdown).
  asio::awaitable<bool> AwaitWritable(tcp::socket& socket,
                                      std::chrono::steady_clock::time_point deadline);

  std::vector<iovec> iov_;
  bool non_blocking_ = false;  // the socket's own mode set, for sendmsg and sendfile
};

}  // namespace web
