#pragma once
// Sets the TZ variable for a test and puts the previous value (or its absence) back afterwards.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace support {

class ScopedZone {
 public:
  ScopedZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  explicit ScopedZone(const char* tz) : ScopedZone() { Use(tz); }
  ~ScopedZone() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

  static void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace support
