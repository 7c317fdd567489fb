#pragma once
// Reading one request off a connection: the head checked by the framing rules, then the body
// within its caps.
// Includes Asio/Beast: only lib/web's own .cpp files include it (the compile firewall).
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/web/asio.hpp"
#include "lib/web/caps.hpp"
#include "lib/web/deadline.hpp"
#include "lib/web/framing.hpp"

namespace web {

// Refuses chunk extensions past their bounds: the parser buffers a chunk's whole header line
// before it looks at it, and nothing here uses extensions.
struct ChunkExtensionLimit {
  std::size_t total = 0;
  template <class View>
  void operator()(std::uint64_t, View ext, error_code& ec) {
    total += ext.size();
    if (ext.size() > kMaxChunkExtension || total > kMaxChunkExtensions)
      ec = http::error::bad_chunk_extension;
  }
};

// A request body in a std::string that grows with the bytes received. Beast's string_body
// reserves a declared Content-Length in full before a byte of it has arrived, so that an
// announced 4 MiB costs 4 MiB at once; this one holds only what came (growing geometrically).
struct ReceivedBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length) declared_ = static_cast<std::size_t>(*length);
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      const std::size_t n = beast::buffer_bytes(buffers);
      const std::size_t need = body_.size() + n;
      // Doubling, but never past a declared length: the capacity is what the memory caps
      // count, and a body that doubled past its length would count up to twice its size.
      if (need > body_.capacity()) {
        std::size_t target = 2 * body_.capacity();
        if (declared_ > 0) target = std::min(target, declared_);
        // A fresh string takes exactly what it reserves (reserve on a grown one may double).
        std::string grown;
        grown.reserve(std::max(need, target));
        grown.append(body_);
        body_.swap(grown);
      }
      for (auto b : beast::buffers_range_ref(buffers))
        body_.append(static_cast<const char*>(b.data()), b.size());
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t declared_ = 0;  // the Content-Length, 0 for a chunked body
  };
};

using RequestParser = http::request_parser<ReceivedBody>;

// Reads one request (head, then body) into parser: the head within the deadline as the caller
// set it, the body within read_timeout from the head's end; and a copy of the head's bytes
// as received into raw_head (the parser keeps only trimmed field values). Returns the refusal to
// answer, if any, or the I/O error that ended the connection (ec set, nothing to answer).
// head_fields: how many of the message's fields came in the head; a chunked body's trailer
// fields follow them in the parser's message and are no headers of the request.
asio::awaitable<std::optional<errors::Error>> ReadRequest(
    ServerState& srv, tcp::socket& socket, Deadline& deadline, beast::flat_buffer& buffer,
    RequestParser& parser, BodyReservation& reservation, std::string& raw_head,
    std::size_t& head_fields, error_code& ec);

}  // namespace web
