#pragma once
// The pause between tries of a failed statement. Internal to lib/sql; what may be tried again
// is RetryCauseOf in sql.hpp.
#include <chrono>

namespace sql::internal {

// Parks the calling fiber (or sleeps the calling thread) for d.
void Pause(std::chrono::milliseconds d);

}  // namespace sql::internal
