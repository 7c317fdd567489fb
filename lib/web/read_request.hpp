#pragma once
// Reading one request off a connection: the head checked by the framing rules, then the body
// within its caps.
// Includes Asio/Beast: only lib/web's own .cpp files include it (the compile firewall).
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/web/asio.hpp"
#include "lib/web/caps.hpp"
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

using RequestParser = http::request_parser<http::string_body>;

// Reads one request (head, then body) into parser, and a copy of the head's bytes as received
// into raw_head (the parser keeps only trimmed field values). Returns the refusal to answer, if
// any, or the I/O error that ended the connection (ec set, nothing to answer). head_fields: how
// many of the message's fields came in the head; a chunked body's trailer fields follow them in
// the parser's message and are no headers of the request.
asio::awaitable<std::optional<errors::Error>> ReadRequest(
    ServerState& srv, beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
    BodyReservation& reservation, std::string& raw_head, std::size_t& head_fields, error_code& ec);

}  // namespace web
