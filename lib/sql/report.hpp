#pragma once
// The report of a failed statement. Internal to lib/sql.
#include <chrono>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace sql::internal {

// One line on standard output: the time, the error, the duration and the SQL text (never the
// values).
void Report(const errors::Error& err, std::chrono::steady_clock::duration took,
            std::string_view sql);

}  // namespace sql::internal
