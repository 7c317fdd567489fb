#pragma once
// printf-style formatting with Go's rules (why: lib/README.md) for the verbs the portal uses
// (%s %v %d %q %%): a directive without an argument becomes "%!<verb>(MISSING)", surplus
// arguments are appended as "%!(EXTRA type=value, ...)".
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace text {

using Arg = std::variant<std::string, int64_t, uint64_t, double, bool>;

std::string Format(std::string_view format, const std::vector<Arg>& args = {});

// Go's Duration.String(): "1.5s", "12.345ms", "850µs", "0s", "1h2m3s".
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace text
