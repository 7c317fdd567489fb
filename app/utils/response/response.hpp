#pragma once
// The generic JSON envelope: {"message": …, "items": …, "count": …}, each member left out when
// absent (an empty message counts as absent).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "lib/json/writer.hpp"
#include "lib/web/web.hpp"

namespace response {

// General response message keys, translated like any key without a dot.
inline constexpr const char* MessageOk = "message_ok";
inline constexpr const char* MessageNok = "message_nok";

// Items that are a plain text-to-text map (written with keys in order).
void WriteItems(std::string& out, const std::map<std::string, std::string>& items);

template <class T>
struct Response {
  std::string Message;
  std::optional<T> Items;
  std::optional<int64_t> Count;
};

// Sets the status and returns the envelope; the caller writes it with Send.
template <class T>
Response<T> Make(web::Ctx& ctx, int status, std::optional<T> items, std::optional<int64_t> count,
                 std::string message) {
  ctx.Status(status);
  return Response<T>{std::move(message), std::move(items), count};
}

// Items are written by an overload WriteItems(std::string&, const T&) found for T.
template <class T>
std::string ToJSON(const Response<T>& r) {
  std::string out;
  out.push_back('{');
  bool first = true;
  auto sep = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  if (!r.Message.empty()) {
    sep();
    out.append("\"message\":");
    json::AppendQuoted(out, r.Message);
  }
  if (r.Items) {
    sep();
    out.append("\"items\":");
    WriteItems(out, *r.Items);
  }
  if (r.Count) {
    sep();
    out.append("\"count\":");
    out.append(std::to_string(*r.Count));
  }
  out.push_back('}');
  return out;
}

template <class T>
errors::Status Send(web::Ctx& ctx, const Response<T>& r) {
  return ctx.JSON(ToJSON(r));
}

}  // namespace response
