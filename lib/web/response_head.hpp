#pragma once
// The status line and headers of an answer, as sent.
#include <string>

#include "lib/web/internal.hpp"

namespace web {

// Serialises the status line and headers into `out` (reused between requests).
void WriteHead(std::string& out, Ctx::Impl& c, bool keep_alive, bool http10);

}  // namespace web
