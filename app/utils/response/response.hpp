#pragma once
// The generic JSON envelope: {"message": …, "items": …, "count": …}, each member left out when
// absent (an empty message counts as absent).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/writer.hpp"
#include "lib/web/web.hpp"

namespace brevalo::utils::response {

// General response message keys, translated like any key without a dot.
inline constexpr const char* kMessageOk = "message_ok";
inline constexpr const char* kMessageNok = "message_nok";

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

// Appends the envelope to out; write_items(out, items) writes the items in their place.
template <class T, class ItemsWriter>
void WriteEnvelope(std::string& out, const Response<T>& r, ItemsWriter&& write_items) {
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
    write_items(out, *r.Items);
  }
  if (r.Count) {
    sep();
    out.append("\"count\":");
    out.append(std::to_string(*r.Count));
  }
  out.push_back('}');
}

// Items are written by an overload WriteItems(std::string&, const T&) found for T.
template <class T>
std::string ToJSON(const Response<T>& r) {
  std::string out;
  WriteEnvelope(out, r, [](std::string& o, const T& items) { WriteItems(o, items); });
  return out;
}

template <class T>
errors::Status Send(web::Ctx& ctx, const Response<T>& r) {
  return ctx.JSON(ToJSON(r));
}

// The same bytes as Send, but the items go out as the shared parts that
// append_parts(parts, items) adds, without being copied into one string (large cached texts).
template <class T, class PartsWriter>
errors::Status SendParts(web::Ctx& ctx, const Response<T>& r, PartsWriter&& append_parts) {
  std::vector<std::shared_ptr<const std::string>> parts;
  std::string text;
  WriteEnvelope(text, r, [&](std::string& o, const T& items) {
    parts.push_back(std::make_shared<const std::string>(std::exchange(o, std::string())));
    append_parts(parts, items);
  });
  parts.push_back(std::make_shared<const std::string>(std::move(text)));
  return ctx.SendChunks(std::move(parts), web::kJSONType);
}

// The envelope's text before and after the items: what SendWithFile sends around them.
template <class T>
std::pair<std::string, std::string> EnvelopeAround(const Response<T>& r) {
  std::string head;
  std::string tail;
  WriteEnvelope(tail, r, [&](std::string& o, const T&) { head = std::exchange(o, std::string()); });
  return {std::move(head), std::move(tail)};
}

// The same bytes as Send, but the items are the bytes of file, sent from it in their place
// (large answers held in an in-memory file).
template <class T>
errors::Status SendWithFile(web::Ctx& ctx, const Response<T>& r,
                            const std::shared_ptr<const web::MemoryFile>& file) {
  auto [head, tail] = EnvelopeAround(r);
  return ctx.SendWithFile(std::move(head), file, std::move(tail), web::kJSONType);
}

}  // namespace brevalo::utils::response
