#pragma once
// The two line loggers, both on standard error, in Go's log layout (see lib/README.md):
//   plain:   "2006/01/02 15:04:05 message"
//   leveled: "2006/01/02 15:04:05 ERROR message name=value ..."
// Each line is written with one call, so lines from different threads never interleave.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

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

// Leveled logger; the message's control characters are escaped. Attribute values are written quoted
// (Go's %q style) when they hold blanks, quotes, "=" or control characters, or are empty; otherwise
// as they are.
void Error(std::string_view message, const Attrs& attrs = {});
void Warn(std::string_view message, const Attrs& attrs = {});
void Info(std::string_view message, const Attrs& attrs = {});

}  // namespace logging
