/*
 * Reads .env text into name and value pairs and adds them to the process environment. LoadDotEnv
 * reads the whole file, hands it to ParseDotEnv and touches the environment only after the parse
 * has succeeded. Parser moves a single position through the text: Run takes one assignment per
 * round, and Value leaves the position at a line end for NextLine to step over. The first error
 * ends the parse and carries a line number.
 */
#include "app/config/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "lib/text/ascii.hpp"
#include "lib/text/strconv.hpp"

namespace brevalo::config {
namespace {

// Go words system errors in lower case ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = text::AsciiLower(s[0]);
  return s;
}

// Leaves out the line feed, so skipping blanks never runs into the next line. The carriage return
// counts as blank, which lets files with CRLF line ends parse.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool IsNameStart(char c) { return text::IsAsciiAlpha(c) || c == '_'; }
bool IsNameChar(char c) { return text::IsAsciiAlnum(c) || c == '_' || c == '.'; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  errors::Result<EnvAssignments> Run() {
    EnvAssignments out;
    while (pos_ < s_.size()) {
      SkipBlanks();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      if (s_[pos_] == '#') {
        SkipToLineEnd();
        NextLine();
        continue;
      }
      // The word counts as a prefix only when a blank follows, so "exported=1" and "export=1" both
      // define variables of those names.
      if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && IsBlank(s_[pos_ + 6])) {
        pos_ += 6;
        SkipBlanks();
      }
      const std::size_t name_start = pos_;
      if (pos_ >= s_.size() || !IsNameStart(s_[pos_])) return Fail(UnexpectedInName());
      while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
      std::string name(s_.substr(name_start, pos_ - name_start));
      SkipBlanks();
      // A name that ends its line gets the "missing" message; any other character is reported as
      // unexpected.
      if (pos_ >= s_.size() || s_[pos_] != '=') {
        if (AtLineEnd()) return Fail("missing \"=\" after " + text::Quote(name));
        return Fail(UnexpectedInName());
      }
      ++pos_;
      SkipBlanks();
      auto value = Value();
      if (!value) return errors::Fail(value.error());
      // setenv takes a C string, so a NUL would cut the value short there.
      if (value->find('\0') != std::string::npos) return Fail("NUL byte in the value of " + name);
      out.emplace_back(std::move(name), std::move(*value));
      NextLine();
    }
    return out;
  }

 private:
  errors::Result<std::string> Value() {
    if (pos_ < s_.size() && s_[pos_] == '\'') {
      // No escapes apply here: the value runs to the next single quote, even past a line feed.
      const std::size_t close = s_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return Fail("unterminated single-quoted value");
      std::string v(s_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      if (auto ok = AfterQuoted(); !ok) return errors::Fail(ok.error());
      return v;
    }
    if (pos_ < s_.size() && s_[pos_] == '"') {
      const std::size_t start_line = line_;
      std::string v;
      for (++pos_;; ++pos_) {
        if (pos_ >= s_.size()) {
          // Reports the line where the quote was opened, not the last line of the text.
          line_ = start_line;
          return Fail("unterminated double-quoted value");
        }
        const char c = s_[pos_];
        if (c == '"') break;
        if (c == '\n') ++line_;
        // A backslash as the very last character is taken as it is; the next round then reports
        // the missing quote.
        if (c == '\\' && pos_ + 1 < s_.size()) {
          const char e = s_[++pos_];
          switch (e) {
            case 'n':
              v += '\n';
              break;
            case 'r':
              v += '\r';
              break;
            case 't':
              v += '\t';
              break;
            case '"':
            case '\\':
            case '$':
              v += e;
              break;
            default:
              // An unknown escape keeps its backslash: \d stays as the two characters \d.
              v += '\\';
              v += e;
              if (e == '\n') ++line_;
          }
          continue;
        }
        v += c;
      }
      ++pos_;
      if (auto ok = AfterQuoted(); !ok) return errors::Fail(ok.error());
      return v;
    }
    // Unquoted: up to the line end or a comment that follows a blank.
    const std::size_t start = pos_;
    std::size_t end = pos_;
    while (end < s_.size() && s_[end] != '\n') {
      // Without a blank before it, # belongs to the value: a#b stays whole, while "a b  # c" gives
      // "a b".
      if (s_[end] == '#' && end > start && IsBlank(s_[end - 1])) break;
      ++end;
    }
    std::size_t last = end;
    while (last > start && IsBlank(s_[last - 1])) --last;
    std::string v(s_.substr(start, last - start));
    pos_ = end;
    SkipToLineEnd();
    return v;
  }

  // After a closing quote only blanks and a comment may follow.
  errors::Status AfterQuoted() {
    SkipBlanks();
    if (AtLineEnd()) return errors::Ok();
    if (s_[pos_] == '#') {
      SkipToLineEnd();
      return errors::Ok();
    }
    return Fail("unexpected text after the closing quote");
  }

  std::string UnexpectedInName() const {
    std::size_t w = 1;
    std::string ch;
    // At the end of the text nothing is decoded and the message quotes an empty string.
    if (pos_ < s_.size()) text::AppendRune(ch, text::DecodeRune(s_, pos_, w));
    return "unexpected character " + text::Quote(ch) + " in variable name";
  }

  // Returns the bare unexpected, which converts to both Result and Status, so each parsing method
  // can use it.
  std::unexpected<errors::Error> Fail(const std::string& what) const {
    return errors::Fail(errors::Error::New(".env line " + std::to_string(line_) + ": " + what));
  }

  void SkipBlanks() {
    while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
  }
  bool AtLineEnd() const { return pos_ >= s_.size() || s_[pos_] == '\n'; }
  void SkipToLineEnd() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
  }
  // Does nothing at the end of the text, where Run's loop stops by itself.
  void NextLine() {
    if (pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;
      ++line_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

// Owns the descriptor and closes it on every return path; copying is disabled because two owners
// would close it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

errors::Result<EnvAssignments> ParseDotEnv(std::string_view content) {
  return Parser(content).Run();
}

errors::Status LoadDotEnv(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0)
    return errors::Fail(errors::Error::New("open " + path + ": " + ErrnoText(errno)));
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::New("read " + path + ": " + ErrnoText(errno)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  auto parsed = ParseDotEnv(content);
  if (!parsed) return errors::Fail(parsed.error());
  std::map<std::string, std::string> last;
  // Collapses duplicates first: setenv below does not overwrite, so without the map A=1 followed
  // by A=2 would leave 1 instead of 2.
  for (auto& [name, value] : *parsed) last[name] = std::move(value);
  // The environment wins: existing variables keep their values.
  for (const auto& [name, value] : last) ::setenv(name.c_str(), value.c_str(), 0);
  return errors::Ok();
}

}  // namespace brevalo::config
