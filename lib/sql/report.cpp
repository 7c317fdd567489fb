// The one line a failed statement leaves on standard output.
#include "lib/sql/report.hpp"

#include <cstdio>
#include <ctime>
#include <string>

#include "lib/text/strconv.hpp"

namespace sql::internal {

// One line on standard output, written with a single call so that threads do not interleave.
void Report(const errors::Error& err, std::chrono::steady_clock::duration took,
            std::string_view sql) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char head[64];
  std::strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S ", &tm);
  char dur[48];
  std::snprintf(dur, sizeof dur, " [%.3fms] ",
                std::chrono::duration<double, std::milli>(took).count());
  std::string line = head;
  text::AppendEscapedControls(line, err.Text());  // may quote a value, e.g. a duplicate key
  line += dur;
  // Keep the report on one line whatever the statement's layout.
  bool space = false;
  for (char ch : sql) {
    if (ch == '\n' || ch == '\r' || ch == '\t' || ch == ' ') {
      space = true;
      continue;
    }
    if (space && line.back() != ' ') line += ' ';
    space = false;
    line += ch;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace sql::internal
