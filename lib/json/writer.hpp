#pragma once
// A small JSON writer with the portal's rules: members in the order written, "<", ">" and "&"
// as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD, no
// trailing newline. Commas are inserted automatically.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);  // inside an object, before each value
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // RFC 3339 in the local zone, fraction of a second only when non-zero (trailing zeros cut).
  Writer& Time(std::chrono::system_clock::time_point t);
  // An already-encoded JSON value, inserted as it is.
  Writer& Raw(std::string_view json);

 private:
  void Separate();
  std::string& out_;
  // One entry per open container: true once it holds a value (a comma is due).
  std::vector<bool> stack_;
  bool after_key_ = false;
};

// Appends the quoted, escaped form of s.
void AppendQuoted(std::string& out, std::string_view s);
// RFC 3339 text of a time in the local zone (as Writer::Time writes, without quotes).
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace json
