#pragma once
// The request id: one per request, kept from the caller (a balancer's X-Request-Id) when it is
// safe to log, else made here; sent back in X-Request-Id and written on every log line the
// request causes, with the trace id of a valid W3C traceparent header.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/web/web.hpp"

namespace brevalo::delivery::middleware {

// True for an id of 1 to 128 characters of A-Z, a-z, 0-9, ".", "_" and "-": what an incoming
// X-Request-Id must be to be kept (nothing that could forge or break a log line).
bool ValidRequestID(std::string_view id);
// The trace id of a valid traceparent header (version "-" trace id "-" parent id "-" flags,
// lower-case hex of 2, 32, 16 and 2 digits; version ff, an all-zero trace or parent id, or a
// version 00 header with more after the flags are invalid; a later version may carry more
// after "-"), else "".
std::string_view TraceID(std::string_view traceparent);
// 32 lower-case hex digits, a new value on every call in the process (a per-thread generator
// seeded from the random source).
std::string NewRequestID();
// hi then lo as 16 lower-case hex digits each, zero-padded: the text of a new request id.
std::string RequestIDText(std::uint64_t hi, std::uint64_t lo);

// Sets the locals "requestID" and (with a valid traceparent) "traceID" (texts), the answer's
// X-Request-Id, and makes both current for the log lines written while the rest of the chain
// runs.
::web::Handler RequestIDMiddleware();

// The request's id and trace id as the middleware set them; "" before it ran (or, for the trace
// id, without a valid traceparent).
std::string_view RequestIDOf(const ::web::Ctx& ctx);
std::string_view TraceIDOf(const ::web::Ctx& ctx);

}  // namespace brevalo::delivery::middleware
