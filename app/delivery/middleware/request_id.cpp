#include "app/delivery/middleware/request_id.hpp"

#include <any>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"

namespace brevalo::delivery::middleware {

namespace {

constexpr std::string_view kRequestIDKey = "requestID";
constexpr std::string_view kTraceIDKey = "traceID";
constexpr std::size_t kMaxRequestID = 128;

bool IsLowerHex(std::string_view s) {
  for (char c : s)
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  return true;
}

bool AllZero(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

std::string_view LocalText(const ::web::Ctx& ctx, std::string_view key) {
  const std::any* v = ctx.Local(key);
  if (v == nullptr) return {};
  const auto* s = std::any_cast<std::string>(v);
  return s ? std::string_view(*s) : std::string_view();
}

}  // namespace

bool ValidRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestID) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view TraceID(std::string_view traceparent) {
  const std::string_view tp = traceparent;
  // version(2) "-" trace-id(32) "-" parent-id(16) "-" flags(2)
  constexpr std::size_t kLength = 55;
  if (tp.size() < kLength || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return {};
  const std::string_view version = tp.substr(0, 2), trace = tp.substr(3, 32),
                         parent = tp.substr(36, 16), flags = tp.substr(53, 2);
  if (!IsLowerHex(version) || !IsLowerHex(trace) || !IsLowerHex(parent) || !IsLowerHex(flags))
    return {};
  if (version == "ff" || AllZero(trace) || AllZero(parent)) return {};
  if (tp.size() > kLength && (version == "00" || tp[kLength] != '-')) return {};
  return trace;
}

std::string RequestIDText(std::uint64_t hi, std::uint64_t lo) {
  // What "%016llx%016llx" gives, without snprintf's parsing of its format: that was most of
  // the request-id middleware's cost per request.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    id[15 - i] = kHex[(hi >> (4 * i)) & 0xf];
    id[31 - i] = kHex[(lo >> (4 * i)) & 0xf];
  }
  return id;
}

std::string NewRequestID() {
  // splitmix64 over a per-thread seed from the random source. Not RAND_bytes per request:
  // measured here, its callers take turns (0.9 us a call on one thread, 7.9 us each with
  // eight at once), and an id needs to be unique, not secret.
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    if (auto bytes = crypto::RandomBytes(sizeof seed)) {
      std::memcpy(&seed, bytes->data(), sizeof seed);
    } else {
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             std::hash<std::thread::id>()(std::this_thread::get_id());
    }
    return seed;
  }();
  auto next = [] {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  const uint64_t hi = next();
  return RequestIDText(hi, next());
}

::web::Handler RequestIDMiddleware() {
  return [](::web::Ctx& ctx) -> errors::Status {
    const std::string_view incoming = ctx.Header("X-Request-Id");
    // The texts live in the locals, for the access line written after this returns, and the
    // answer's header and the log lines of the chain below read them there: moved in, not
    // copied. A std::string held by std::any is on the heap (larger than its inline space), so
    // it stays where it is while the locals grow; nothing else sets these keys, so it lives
    // until the request is done. No trace id leaves its local unset (TraceIDOf is "" as well).
    ctx.SetLocal(kRequestIDKey, ValidRequestID(incoming) ? std::string(incoming) : NewRequestID());
    const std::string_view id = RequestIDOf(ctx);
    const std::string_view trace = TraceID(ctx.Header("traceparent"));
    if (!trace.empty()) ctx.SetLocal(kTraceIDKey, std::string(trace));
    ctx.SetHeader("X-Request-Id", id);
    logging::RequestScope scope({id, TraceIDOf(ctx)});
    return ctx.Next();
  };
}

std::string_view RequestIDOf(const ::web::Ctx& ctx) { return LocalText(ctx, kRequestIDKey); }

std::string_view TraceIDOf(const ::web::Ctx& ctx) { return LocalText(ctx, kTraceIDKey); }

}  // namespace brevalo::delivery::middleware
