/*
 * Turns messages into log lines on standard error, either as text with a local-time stamp or as
 * one JSON object with a UTC time. The logging functions choose the form from one process-wide
 * setting, build the line in a string and pass it to WriteLine. A JSONLine is opened by its
 * constructor, extended by chained calls and closed by Done, which must come last. Request ids
 * reach it through the fiber's ambient pointer, which RequestScope sets and later puts back.
 */
#include "lib/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/fiber/fiber.hpp"
#include "lib/text/strconv.hpp"
#include "lib/text/zone.hpp"

namespace logging {
namespace {

// Relaxed access is enough because no other data is published through this value.
std::atomic<Format> g_format{Format::kText};

// "2006-01-02T15:04:05.000Z". The text up to the seconds is kept per thread for the second it
// was made in: lines come many to a second.
std::string_view Timestamp(char (&out)[32], std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // No time from 1970 on matches -1, so a thread's first call fills its cache.
  thread_local std::time_t cached_second = -1;
  thread_local char cached[64];  // room for any int, as the format checker asks
  const auto since = now.time_since_epoch();
  const std::time_t second = static_cast<std::time_t>(duration_cast<seconds>(since).count());
  if (second != cached_second) {
    std::tm tm{};
    gmtime_r(&second, &tm);
    std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = second;
  }
  // The cache holds whole seconds, so the milliseconds are worked out on each call: 1234567 ms
  // since the epoch gives 567.
  const auto ms = duration_cast<milliseconds>(since).count() % 1000;
  // With a four-digit year the cached text is 19 characters and ".567Z" adds 5, hence the 24
  // below. The view returned points into out and lives no longer than it.
  std::memcpy(out, cached, 19);
  std::snprintf(out + 19, sizeof out - 19, ".%03dZ", static_cast<int>(ms));
  return std::string_view(out, 24);
}

// The message of a failure's JSON line: its text prefix without the closing ":" and blanks.
std::string_view TrimPrefix(std::string_view prefix) {
  while (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == ':')) prefix.remove_suffix(1);
  return prefix;
}

// "YYYY/MM/DD HH:MM:SS " in local time.
void AppendStamp(std::string& line) {
  const std::tm tm = text::LocalTime(std::time(nullptr));
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A negative n means formatting failed; cast to size_t it would become a huge length.
  if (n > 0) line.append(buf, static_cast<std::size_t>(n));
}

// One write per line.
void WriteLine(const std::string& line) { WriteAll(STDERR_FILENO, line); }

// A value needs quotes when it could not be read back unambiguously as one name=value token.
bool NeedsQuoting(std::string_view s) {
  // Unquoted, an empty value would leave nothing after the "=".
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    std::size_t w = 1;
    const char32_t r = text::DecodeRune(s, i, w);
    // Beyond ASCII, the replacement character, blanks and unprintable characters call for quotes;
    // other letters, such as "é", stay bare.
    if (r == 0xFFFD || text::IsSpace(r) || !text::IsPrint(r)) return true;
    i += w;
  }
  return false;
}

// Leveled uses this for names as well as values, so a name holding a blank or "=" is quoted too.
void AppendToken(std::string& line, std::string_view s) {
  if (NeedsQuoting(s)) {
    text::AppendQuoted(line, s);
  } else {
    line += s;
  }
}

void Leveled(std::string_view level, std::string_view message, const Attrs& attrs) {
  if (CurrentFormat() == Format::kJSON) {
    JSONLine line(level, message);
    // Attributes become JSON members here, so the quoting rules of AppendToken do not apply.
    for (const auto& [key, value] : attrs) line.Str(key, value);
    WriteLine(line.Done());
    return;
  }
  std::string line;
  line.reserve(32 + message.size() + attrs.size() * 16);
  AppendStamp(line);
  line += level;
  line += ' ';
  text::AppendEscapedControls(line, message);
  for (const auto& [key, value] : attrs) {
    line += ' ';
    AppendToken(line, key);
    line += '=';
    AppendToken(line, value);
  }
  // Added after the escaping, so this feed stays a real line end while those inside the message do
  // not.
  line += '\n';
  WriteLine(line);
}

}  // namespace

void WriteAll(int fd, std::string_view s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted write has taken no bytes, so the same range is tried again; with any other
      // error the rest of the line is given up.
      if (errno == EINTR) continue;
      return;
    }
    // If 60 of 100 bytes were taken, the next round starts at byte 60 with 40 left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Println(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  if (CurrentFormat() == Format::kJSON) {
    // The plain logger has no level of its own; its JSON lines count as INFO.
    WriteLine(JSONLine("INFO", message).Done());
    return;
  }
  std::string line;
  line.reserve(32 + message.size());
  AppendStamp(line);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  text::AppendEscapedControls(line, message);
  line += '\n';
  WriteLine(line);
}

void PrintlnVerbatim(std::string_view message) {
  if (CurrentFormat() == Format::kJSON) {
    // The closing line feeds make the text form end in an empty line; in JSON they are noise.
    while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    WriteLine(JSONLine("INFO", message).Done());
    return;
  }
  std::string line;
  line.reserve(32 + message.size());
  AppendStamp(line);
  // Not escaped, so line feeds inside the block stay real and the stamp stands before its first
  // line only.
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  WriteLine(line);
}

void Fatal(std::string_view message) {
  if (CurrentFormat() == Format::kJSON) {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    WriteLine(JSONLine("FATAL", message).Done());
  } else {
    // The text form carries no level word; FATAL shows only in JSON.
    Println(message);
  }
  // Like Go's os.Exit: no static destructors while other threads may still run, but
  // buffered standard output is not lost.
  std::fflush(nullptr);
  std::_Exit(1);
}

void PrintlnError(std::string_view level, std::string_view prefix, const errors::Error& err) {
  if (CurrentFormat() == Format::kJSON) {
    WriteLine(JSONLine(level, TrimPrefix(prefix)).Err(err).Done());
    return;
  }
  // The prefix keeps its closing ": " here, since it separates the two texts; level goes unused in
  // this form.
  std::string message(prefix);
  message += err.Text();
  Println(message);
}

void FatalError(std::string_view prefix, const errors::Error& err) {
  // Does not go through Fatal, which takes plain text and could not pass on the error's code.
  PrintlnError("FATAL", prefix, err);
  std::fflush(nullptr);
  std::_Exit(1);
}

void Error(std::string_view message, const Attrs& attrs) { Leveled("ERROR", message, attrs); }
void Error(std::string_view message, const errors::Error& err) {
  if (CurrentFormat() == Format::kJSON) {
    WriteLine(JSONLine("ERROR", message).Err(err).Done());
    return;
  }
  // The text form gives the error's text but not its code.
  Leveled("ERROR", message, {{"error", err.Text()}});
}
void Warn(std::string_view message, const Attrs& attrs) { Leveled("WARN", message, attrs); }
void Info(std::string_view message, const Attrs& attrs) { Leveled("INFO", message, attrs); }

void SetFormat(Format format) { g_format.store(format, std::memory_order_relaxed); }

Format CurrentFormat() { return g_format.load(std::memory_order_relaxed); }

std::optional<Format> ParseFormat(std::string_view name) {
  // The match is exact: "JSON" or "Text" gives nothing.
  if (name == "text") return Format::kText;
  if (name == "json") return Format::kJSON;
  return std::nullopt;
}

// The ambient pointer refers to this object's own copy of the fields, so the scope must stay where
// it is while current. before_ is read before the body replaces the pointer.
RequestScope::RequestScope(RequestFields fields) : fields_(fields), before_(fiber::Ambient()) {
  fiber::SetAmbient(&fields_);
}

// Puts back the enclosing scope's fields, or null; nested scopes must therefore end in reverse
// order.
RequestScope::~RequestScope() { fiber::SetAmbient(before_); }

const RequestFields* CurrentRequest() {
  // The ambient pointer is untyped: the cast holds only while whatever is set there is a
  // RequestFields.
  return static_cast<const RequestFields*>(fiber::Ambient());
}

JSONLine::JSONLine(std::string_view level, std::string_view msg, const RequestFields* request)
    : w_(line_) {
  // Room for the fixed members and ids, to spare regrowth; a longer line still grows.
  line_.reserve(160 + msg.size());
  char time[32];
  w_.BeginObject().Key("time").String(Timestamp(time, std::chrono::system_clock::now()));
  w_.Key("level").String(level).Key("msg").String(msg);
  if (request != nullptr) {
    if (!request->request_id.empty()) w_.Key("request_id").String(request->request_id);
    if (!request->trace_id.empty()) w_.Key("trace_id").String(request->trace_id);
  }
}

JSONLine& JSONLine::Str(std::string_view key, std::string_view value) {
  w_.Key(key).String(value);
  return *this;
}

JSONLine& JSONLine::Int(std::string_view key, int64_t value) {
  w_.Key(key).Int(value);
  return *this;
}

JSONLine& JSONLine::Uint(std::string_view key, uint64_t value) {
  w_.Key(key).Uint(value);
  return *this;
}

JSONLine& JSONLine::Millis(std::string_view key, std::chrono::nanoseconds value) {
  char buf[32];
  // Rounds to the nearest microsecond: 1234567 ns gives 1.235, and 2000000 ns gives 2.000.
  const int n = std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(value.count()) / 1e6);
  // Written raw so that the value is a JSON number, not a string.
  w_.Key(key).Raw(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
  return *this;
}

JSONLine& JSONLine::Err(const errors::Error& err) {
  w_.Key("error").String(err.Text());
  // Tests for presence, not value, so a code of 0 is written as well.
  if (auto code = CodeOf(err)) w_.Key("code").Uint(*code);
  return *this;
}

std::string JSONLine::Done() {
  w_.EndObject();
  line_ += '\n';
  // The text is moved out, so the object must not be used after this call.
  return std::move(line_);
}

std::optional<unsigned> CodeOf(const errors::Error& err) {
  // Walks from the outermost error inwards and stops at the first code: a wrapper without one
  // around a cause with 404 gives 404, while a wrapper with 500 hides it.
  std::optional<errors::Error> e = err;
  while (e) {
    if (auto code = e->Code()) return code;
    e = e->Cause();
  }
  return std::nullopt;
}

}  // namespace logging
