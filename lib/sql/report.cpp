// The one line a failed statement leaves on standard output.
#include "lib/sql/report.hpp"

#include <cstdio>
#include <ctime>
#include <string>

#include "lib/log/log.hpp"
#include "lib/text/strconv.hpp"

namespace sql::internal {

namespace {

// The statement on one line whatever its layout: each run of blanks and line breaks one blank.
void AppendOneLine(std::string& line, std::string_view sql) {
  bool space = false;
  for (char ch : sql) {
    if (ch == '\n' || ch == '\r' || ch == '\t' || ch == ' ') {
      space = true;
      continue;
    }
    if (space && !line.empty() && line.back() != ' ') line += ' ';
    space = false;
    line += ch;
  }
}

void WriteOut(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// One line on standard output, written with a single call so that threads do not interleave.
void Report(const errors::Error& err, std::chrono::steady_clock::duration took,
            std::string_view sql) {
  if (logging::CurrentFormat() == logging::Format::kJSON) {
    std::string statement;
    statement.reserve(sql.size());
    AppendOneLine(statement, sql);
    WriteOut(logging::JSONLine("ERROR", "SQL statement failed")
                 .Err(err)
                 .Millis("duration_ms", took)
                 .Str("sql", statement)
                 .Done());
    return;
  }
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
  AppendOneLine(line, sql);
  line += '\n';
  WriteOut(line);
}

}  // namespace sql::internal
