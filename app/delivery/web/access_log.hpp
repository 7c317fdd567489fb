#pragma once
// The access log: the line of each request, coloured text or JSON (LOG_FORMAT), and the clock
// text the text lines start with.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "lib/errors/errors.hpp"

namespace brevalo::delivery::web {

// "HH:MM:SS", refreshed every 500 ms by a thread of its own and read by every request. Eight
// characters fit one atomic word, so readers never see a torn text. The thread ends with the
// clock.
class AccessClock {
 public:
  AccessClock();
  AccessClock(const AccessClock&) = delete;
  AccessClock& operator=(const AccessClock&) = delete;
  // The current text, written into out.
  std::string_view Text(std::array<char, 8>& out) const;

 private:
  std::atomic<uint64_t> packed_;
  std::jthread ticker_;  // last: stopped and joined before packed_ goes
};

// One access-log line, as the end-of-request hook writes it (exposed for tests).
// AppendAccessLine puts the same line at the end of `line` (the hook reuses one buffer per
// thread).
void AppendAccessLine(std::string& line, std::string_view clock, int status,
                      std::chrono::nanoseconds elapsed, std::string_view ip,
                      std::string_view method, std::string_view path, std::size_t path_width,
                      const errors::Error* err);
std::string FormatAccessLine(std::string_view clock, int status, std::chrono::nanoseconds elapsed,
                             std::string_view ip, std::string_view method, std::string_view path,
                             std::size_t path_width, const errors::Error* err);

// What the JSON access line holds.
struct AccessRecord {
  int status = 200;
  std::chrono::nanoseconds elapsed{0};
  std::string_view client, method, path, route;  // route: the matched pattern, "" for none
  std::size_t bytes_in = 0, bytes_out = 0;       // request and answer body bytes
  std::string_view request_id, trace_id;
  const errors::Error* err = nullptr;  // the error the chain returned, if any
};
// The access line with LOG_FORMAT=json: {"time","level":"INFO","msg":"request","request_id",
// "trace_id","method","path","route","status","duration_ms","bytes_in","bytes_out","client"
// [,"error"[,"code"]]} and a line feed.
std::string FormatAccessJSON(const AccessRecord& r);

}  // namespace brevalo::delivery::web
