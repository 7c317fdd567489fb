/*
 * Formats log lines and puts them on standard error. Each logger builds its whole line in a local
 * string, stamp first and line feed last, then passes it through WriteLine to WriteAll, which
 * loops on write(2). Nothing is buffered or locked between calls.
 */
#include "lib/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "lib/text/strconv.hpp"
#include "lib/text/zone.hpp"

namespace logging {
namespace {

// "YYYY/MM/DD HH:MM:SS " in local time.
void AppendStamp(std::string& line) {
  const std::tm tm = text::LocalTime(std::time(nullptr));
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // snprintf returns the length without the closing NUL: 20 for a four-digit year, so the trailing
  // blank is kept and the NUL stays out of the line.
  if (n > 0) line.append(buf, static_cast<std::size_t>(n));
}

// One write per line.
void WriteLine(const std::string& line) { WriteAll(STDERR_FILENO, line); }

// A value needs quotes when it could not be read back unambiguously as one name=value token.
bool NeedsQuoting(std::string_view s) {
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
    if (r == 0xFFFD || text::IsSpace(r) || !text::IsPrint(r)) return true;
    i += w;
  }
  return false;
}

void AppendToken(std::string& line, std::string_view s) {
  if (NeedsQuoting(s)) {
    text::AppendQuoted(line, s);
  } else {
    line += s;
  }
}

// With level WARN, message slow and an attribute path of "/a b", the text after the stamp is: WARN
// slow path="/a b". The message is escaped but not quoted; keys follow the same quoting rule as
// values.
void Leveled(std::string_view level, std::string_view message, const Attrs& attrs) {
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
      // An interrupted call wrote nothing, so p and left still stand and the same range is tried
      // again.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Println(std::string_view message) {
  std::string line;
  line.reserve(32 + message.size());
  AppendStamp(line);
  // The feed goes before escaping, which would otherwise make it visible text. Only one is taken:
  // in "a\n\n" the first feed remains and is escaped.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  text::AppendEscapedControls(line, message);
  line += '\n';
  WriteLine(line);
}

void PrintlnVerbatim(std::string_view message) {
  std::string line;
  line.reserve(32 + message.size());
  AppendStamp(line);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  WriteLine(line);
}

void Fatal(std::string_view message) {
  Println(message);
  // Like Go's os.Exit: no static destructors while other threads may still run, but
  // buffered standard output is not lost.
  std::fflush(nullptr);
  std::_Exit(1);
}

void Error(std::string_view message, const Attrs& attrs) { Leveled("ERROR", message, attrs); }
void Warn(std::string_view message, const Attrs& attrs) { Leveled("WARN", message, attrs); }
void Info(std::string_view message, const Attrs& attrs) { Leveled("INFO", message, attrs); }

}  // namespace logging
