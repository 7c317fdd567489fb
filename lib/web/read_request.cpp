// Reading one request off a connection: see read_request.hpp.
#include "lib/web/read_request.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <iterator>
#include <string_view>
#include <utility>

#include "lib/text/ascii.hpp"

namespace web {

namespace {

// The read errors that end a connection without an answer. End of stream, cancellation by our
// own close (Shutdown, a passed deadline), and resets by the peer are the normal ways a connection
// ends; the other errors of a read are answered (431, 413, 400) before the connection closes. (A
// failed write ends its connection where the session writes.)
bool Harmless(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::bad_descriptor || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

bool SupportedMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",   "HEAD",    "POST",    "PUT",  "DELETE",
                                                  "PATCH", "OPTIONS", "CONNECT", "TRACE"};
  for (std::string_view k : kMethods)
    if (k == m) return true;
  return false;
}

// Reads until the buffer holds a whole request head that passes the framing checks. Returns
// the I/O error that ended the wait, or the refusal to answer, or neither.
using HeadOutcome = std::pair<error_code, std::optional<errors::Error>>;
asio::awaitable<HeadOutcome> ReadHead(tcp::socket& socket, beast::flat_buffer& buffer,
                                      std::size_t limit, std::string& raw_head) {
  for (;;) {
    // Empty lines before a request line are allowed, and dropped.
    auto text = [&] {
      return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    };
    while (text().starts_with("\r\n")) buffer.consume(2);
    HeadScan scan = ScanHead(text(), limit);
    if (scan.state == HeadScan::State::kComplete) {
      raw_head.assign(text().substr(0, scan.size));
      co_return HeadOutcome{};
    }
    if (scan.state == HeadScan::State::kRefused)
      co_return HeadOutcome{error_code{}, std::move(scan.refusal)};
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(1024), kAwait);
    if (ec) co_return HeadOutcome{ec, std::nullopt};
    buffer.commit(n);
  }
}

}  // namespace

asio::awaitable<std::optional<errors::Error>> ReadRequest(
    ServerState& srv, tcp::socket& socket, Deadline& deadline, beast::flat_buffer& buffer,
    RequestParser& parser, BodyReservation& reservation, std::string& raw_head,
    std::size_t& head_fields, error_code& ec) {
  const Settings& settings = srv.app.settings;
  auto [hec, refusal] = co_await ReadHead(socket, buffer, settings.header_limit, raw_head);
  if (hec || refusal) {
    ec = hec;
    co_return std::move(refusal);
  }
  // The head is all there and checked: the parser only needs to take it apart. Its own limit
  // stays above ours, which counts differently.
  parser.header_limit(static_cast<std::uint32_t>(2 * settings.header_limit + 1024));
  parser.body_limit(settings.body_limit);
  std::size_t n = 0;
  // ReadHead left the whole head in the buffer: it is taken apart right here. The asynchronous
  // read would do the same without reading, then post its completion, which costs a turn of
  // the event loop (an epoll_wait) per request. Should the parser still want more, the
  // asynchronous read goes on from where it stopped.
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == http::error::need_more || (!ec && !parser.is_header_done())) {
    ec = {};
    std::tie(ec, n) = co_await http::async_read_header(socket, buffer, parser, kAwait);
  }
  head_fields = static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end()));
  if (!ec && !SupportedMethod(parser.get().method_string()))
    co_return errors::Error::Http(501, "Not Implemented");
  if (!ec && !parser.is_done()) {
    deadline.After(settings.read_timeout);
    // Only bytes received are counted, as they arrive: a declared length books nothing (64
    // heads declaring 4 MiB and sending nothing held the whole budget). A declared length that
    // cannot fit in what is free now is refused before it is read (before a 100 Continue).
    if (!reservation.Fits(parser.content_length().value_or(0)))
      co_return errors::Error::Http(503, "Service Unavailable");
    // Clients such as curl hold a large body back until they are told to go on.
    if (text::EqualsIgnoreCase(parser.get()["Expect"], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(kContinue), kAwait);
    }
    while (!ec && !parser.is_done()) {
      std::tie(ec, n) = co_await http::async_read_some(socket, buffer, parser, kAwait);
      if (!ec && !reservation.GrowTo(parser.get().body().capacity()))
        co_return errors::Error::Http(503, "Service Unavailable");
    }
  }
  if (!ec) co_return std::nullopt;
  if (Harmless(ec)) co_return std::nullopt;
  if (ec == http::error::header_limit)
    co_return errors::Error::Http(431, "Request Header Fields Too Large");
  if (ec == http::error::body_limit) co_return errors::Error::Http(413, "Request Entity Too Large");
  co_return errors::Error::Http(400, ec.message());
}

}  // namespace web
