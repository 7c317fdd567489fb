#pragma once
// The two line loggers, both on standard error, in Go's log layout (see lib/README.md):
//   plain:   "2006/01/02 15:04:05 message"
//   leveled: "2006/01/02 15:04:05 ERROR message name=value ..."
// or, with Format::kJSON, every line one JSON object for a log shipper:
//   {"time":"2006-01-02T15:04:05.000Z","level":"ERROR","msg":"message","name":"value",...}
// with the current request's id and trace id (RequestScope) after "msg".
// Each line is written with one call, so lines from different threads never interleave.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/json/writer.hpp"

namespace logging {

// ---- the format of every line ----
enum class Format { kText, kJSON };
// Set once at start, before other threads log.
void SetFormat(Format format);
Format CurrentFormat();
// "text" or "json"; nothing for anything else.
std::optional<Format> ParseFormat(std::string_view name);

// ---- the request a line belongs to ----
// Ids of the request being served: the JSON lines written while it is current carry them as
// "request_id" and "trace_id" (an empty one is left out). The texts must outlive the scope.
struct RequestFields {
  std::string_view request_id;
  std::string_view trace_id;
};
// Makes fields current for the code running now, through its fiber's waits and the blocking
// work it hands over (see fiber::Ambient), until the scope ends.
class RequestScope {
 public:
  explicit RequestScope(RequestFields fields);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  RequestFields fields_;
  void* before_;
};
// The current request's fields; null outside a RequestScope.
const RequestFields* CurrentRequest();

// ---- JSON lines ----
// One JSON log line: "time" (RFC 3339, UTC, milliseconds), "level", "msg", the request's ids,
// then the members added, in that order. Texts are escaped as lib/json does (control
// characters as six-character escapes), so a line is always one line.
class JSONLine {
 public:
  JSONLine(std::string_view level, std::string_view msg,
           const RequestFields* request = CurrentRequest());
  JSONLine(const JSONLine&) = delete;
  JSONLine& operator=(const JSONLine&) = delete;

  JSONLine& Str(std::string_view key, std::string_view value);
  JSONLine& Int(std::string_view key, int64_t value);
  JSONLine& Uint(std::string_view key, uint64_t value);
  // Milliseconds with three decimals (microseconds).
  JSONLine& Millis(std::string_view key, std::chrono::nanoseconds value);
  // "error" with the error's text, and "code" when the error or one of its causes has one.
  JSONLine& Err(const errors::Error& err);
  // The line, closed, with its line feed.
  std::string Done();

 private:
  std::string line_;
  json::Writer w_;
};

// The first code in err's chain (the error's own, else its causes'), if any.
std::optional<unsigned> CodeOf(const errors::Error& err);

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Writes all of s to fd, finishing writes the kernel cut short; a failed write is dropped
// (the log itself is what failed: there is nowhere to report it).
void WriteAll(int fd, std::string_view s);

// Plain logger. A message that already ends in a line feed gets no second one. Control
// characters inside the message are escaped (see text::EscapeControls): a line is one line.
void Println(std::string_view message);
// Println for a block of several lines that the program itself wrote (the version text); never
// for text that comes from a request.
void PrintlnVerbatim(std::string_view message);
// Plain logger, then exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// A failure on the plain logger: the text line is prefix followed directly by the error's
// text ("Register error: " + text), the JSON line has `level`, "msg" the prefix without its
// closing ":" and blanks, and the error's text and code (JSONLine::Err).
void PrintlnError(std::string_view level, std::string_view prefix, const errors::Error& err);
// PrintlnError at level "FATAL", then exit status 1.
[[noreturn]] void FatalError(std::string_view prefix, const errors::Error& err);

// Leveled logger; the message's control characters are escaped. Attribute values are written quoted
// (Go's %q style) when they hold blanks, quotes, "=" or control characters, or are empty; otherwise
// as they are.
void Error(std::string_view message, const Attrs& attrs = {});
void Warn(std::string_view message, const Attrs& attrs = {});
void Info(std::string_view message, const Attrs& attrs = {});
// Error with the attribute error=<the error's text>; the JSON line also has its code.
void Error(std::string_view message, const errors::Error& err);

}  // namespace logging
