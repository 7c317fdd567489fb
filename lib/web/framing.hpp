#pragma once
// The request framing rules checked on the raw bytes before the parser sees a request: the
// request line's form, line endings, obs-fold, Host, Transfer-Encoding and the head's size.
// Whatever these refuse is answered with an error and the connection is closed, because the
// rest of the stream can no longer be trusted to start at a request boundary. Free of Beast so
// that it can be tested on its own.
#include <cstddef>
#include <optional>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace web {

// Longest chunk extension accepted on one chunk, and in total on one body.
inline constexpr std::size_t kMaxChunkExtension = 1024;
inline constexpr std::size_t kMaxChunkExtensions = 16 * 1024;

// Where the bytes received so far stand.
struct HeadScan {
  enum class State { kNeedMore, kComplete, kRefused };
  State state = State::kNeedMore;
  std::size_t size = 0;                  // kComplete: the head's length, final CRLF CRLF included
  std::optional<errors::Error> refusal;  // kRefused: the answer's status and text
};

// Looks at the start of a connection's buffer (leading empty lines already dropped): refuses a
// malformed request line as soon as its line end has arrived, a bare CR or LF at once, and a
// head longer than `limit` bytes (final CRLF CRLF included); checks the whole head once it has
// arrived (see CheckHead).
HeadScan ScanHead(std::string_view data, std::size_t limit);

// The request line without its CRLF: method SP target SP HTTP/DIGIT.DIGIT, nothing else.
std::optional<errors::Error> CheckRequestLine(std::string_view line);

// A whole head (request line, fields, the final empty line): no obs-fold, exactly one Host for
// HTTP/1.1 (at most one otherwise), Transfer-Encoding (over all its lines) a list ending in
// exactly one "chunked" and holding no other coding, never with Content-Length or in HTTP/1.0.
std::optional<errors::Error> CheckHead(std::string_view head);

// The combined Transfer-Encoding list: nothing for chunked alone, 501 for a coding this server
// does not decode (every one but chunked), 400 for anything else.
std::optional<errors::Error> CheckTransferEncoding(std::string_view list);

}  // namespace web
