// The access log: its line layouts (coloured text and JSON) and the clock text the lines start
// with.
#include "app/delivery/web/access_log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lib/log/log.hpp"
#include "lib/text/format.hpp"
#include "lib/text/strconv.hpp"

namespace brevalo::delivery::web {

namespace {

// "HH:MM:SS" of the local time, packed into one word.
uint64_t PackClock() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Eight characters and the terminator snprintf writes. Only the eight are copied, filling the
  // word exactly; AccessClock::Text copies them back out in the same memory order, so the byte
  // order of the machine does not matter.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  uint64_t v = 0;
  std::memcpy(&v, buf, 8);
  return v;
}

std::string_view StatusColor(int status) {
  if (status >= 200 && status < 300) return "\x1b[92m";
  if (status >= 300 && status < 400) return "\x1b[94m";
  if (status >= 400 && status < 500) return "\x1b[93m";
  // Whatever is left is red: 500 and up, but also anything below 200.
  return "\x1b[91m";
}

std::string_view MethodColor(std::string_view m) {
  if (m == "GET") return "\x1b[96m";
  if (m == "POST") return "\x1b[92m";
  if (m == "PUT") return "\x1b[93m";
  if (m == "DELETE") return "\x1b[91m";
  if (m == "PATCH") return "\x1b[97m";
  if (m == "HEAD") return "\x1b[95m";
  if (m == "OPTIONS") return "\x1b[94m";
  return "\x1b[0m";
}

void PadLeft(std::string& out, std::string_view s, std::size_t width) {
  if (s.size() < width) out.append(width - s.size(), ' ');
  out.append(s);
}

void PadRight(std::string& out, std::string_view s, std::size_t width) {
  out.append(s);
  if (s.size() < width) out.append(width - s.size(), ' ');
}

}  // namespace

// The first text is packed before the thread starts, so Text has a real time to give from the
// first request on.
AccessClock::AccessClock() : packed_(PackClock()) {
  ticker_ = std::jthread([this](const std::stop_token& stop) {
    // Local to the thread: the mutex guards no shared data and is here only because the wait needs
    // a lock.
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    // Woken early only by the clock's end.
    for (;;) {
      // The predicate is never true, so a spurious wake-up goes back to waiting; the stop token is
      // what lets the destructor's join return without sitting out the 500 ms.
      wake.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
      if (stop.stop_requested()) return;
      // Relaxed order is enough, as the word is the whole message and no other data is published
      // with it.
      packed_.store(PackClock(), std::memory_order_relaxed);
    }
  });
}

std::string_view AccessClock::Text(std::array<char, 8>& out) const {
  const uint64_t packed = packed_.load(std::memory_order_relaxed);
  std::memcpy(out.data(), &packed, out.size());
  // The view points into the caller's array, so it is valid only as long as that array is.
  return std::string_view(out.data(), out.size());
}

void AppendAccessLine(std::string& line, std::string_view clock, int status,
                      std::chrono::nanoseconds elapsed, std::string_view ip,
                      std::string_view method, std::string_view path, std::size_t path_width,
                      const errors::Error* err) {
  // The padded columns and colour codes take under 100 bytes, so 128 covers them; a long error
  // text or many escapes can still make the line grow.
  line.reserve(line.size() + 128 + std::max(path.size(), path_width));
  line.append(clock);
  line.append(" |");
  line.append(StatusColor(status));
  line.push_back(' ');
  PadLeft(line, std::to_string(status), 3);
  line.append(" \x1b[0m| ");
  PadLeft(line, text::DurationString(elapsed), 13);
  line.append(" | ");
  PadLeft(line, ip, 15);
  line.append(" |");
  line.append(MethodColor(method));
  line.push_back(' ');
  PadRight(line, method, 7);
  line.append(" \x1b[0m| ");
  // The path and the error may carry anything a client sent.
  const std::size_t path_at = line.size();
  text::AppendEscapedControls(line, path);
  // Measured after escaping, because an escaped control character takes more room than the
  // original. With path_width 20 and 14 bytes written, 6 spaces follow.
  const std::size_t written = line.size() - path_at;
  if (written < path_width) line.append(path_width - written, ' ');
  line.push_back(' ');
  if (err != nullptr) {
    line.append("\x1b[91m | ");
    text::AppendEscapedControls(line, err->Text());
    line.append("\x1b[0m");
  }
  line.push_back('\n');
}

std::string FormatAccessLine(std::string_view clock, int status, std::chrono::nanoseconds elapsed,
                             std::string_view ip, std::string_view method, std::string_view path,
                             std::size_t path_width, const errors::Error* err) {
  std::string line;
  AppendAccessLine(line, clock, status, elapsed, ip, method, path, path_width, err);
  return line;
}

std::string FormatAccessJSON(const AccessRecord& r) {
  // The level stays INFO for a failed request too; the failure shows in the status and the error
  // fields.
  logging::JSONLine line("INFO", "request", nullptr);
  // An absent id leaves its key out, whereas route is written even when empty.
  if (!r.request_id.empty()) line.Str("request_id", r.request_id);
  if (!r.trace_id.empty()) line.Str("trace_id", r.trace_id);
  line.Str("method", r.method)
      .Str("path", r.path)
      .Str("route", r.route)
      .Int("status", r.status)
      .Millis("duration_ms", r.elapsed)
      .Uint("bytes_in", r.bytes_in)
      .Uint("bytes_out", r.bytes_out)
      .Str("client", r.client);
  if (r.err != nullptr) line.Err(*r.err);
  return line.Done();
}

}  // namespace brevalo::delivery::web
