// Binding a request body to named fields: JSON, URL-encoded forms and multipart forms.
#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

#include "lib/fiber/fiber.hpp"
#include "lib/text/ascii.hpp"
#include "lib/web/internal.hpp"

namespace web {

namespace {

using errors::Error;
using errors::Fail;

// Reads a JSON body as a stream of events, keeping only the top-level members whose name is
// one of the fields (ignoring case): memory stays at those values and the nesting depth,
// whatever else the body holds. A document tree of a 4 MB body of small values took about
// twenty times its size.
class FieldCollector {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // One distinct top-level name, where it first appeared, and its last value (a document
  // keeps the last of duplicate names, in the first one's place).
  struct Member {
    std::string key;
    enum class Kind { kNull, kString, kOther } kind = Kind::kNull;
    std::string value;
  };

  explicit FieldCollector(std::span<const std::string_view> fields) : fields_(fields) {}

  bool root_is_object() const { return root_object_; }
  const std::vector<Member>& members() const { return members_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    if (depth_ == 0) root_object_ = true;
    return Open();
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_array_begin(boost::system::error_code&) { return Open(); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    current_ = nullptr;
    if (Wanted(key_)) {
      auto it = std::find_if(members_.begin(), members_.end(),
                             [&](const Member& m) { return m.key == key_; });
      if (it == members_.end()) {
        members_.push_back({key_, Member::Kind::kNull, {}});
        it = members_.end() - 1;
      }
      current_ = &*it;
      current_->value.clear();
    }
    key_.clear();
    pending_ = true;
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1 && pending_ && current_) current_->value.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
    on_string_part(s, n, ec);
    return Value(Member::Kind::kString);
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) {
    return Value(Member::Kind::kOther);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) {
    return Value(Member::Kind::kOther);
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) {
    return Value(Member::Kind::kOther);
  }
  bool on_bool(bool, boost::system::error_code&) { return Value(Member::Kind::kOther); }
  bool on_null(boost::system::error_code&) { return Value(Member::Kind::kNull); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  bool Wanted(std::string_view key) const {
    for (std::string_view f : fields_)
      if (text::EqualsIgnoreCase(key, f)) return true;
    return false;
  }
  // A nested object or array: a value at the current depth, whose insides are not collected.
  bool Open() {
    Value(Member::Kind::kOther);
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  // A complete value (or the start of a nested one) at the current depth.
  bool Value(Member::Kind kind) {
    if (depth_ == 1 && pending_) {
      if (current_) {
        current_->kind = kind;
        if (kind != Member::Kind::kString) current_->value.clear();
      }
      pending_ = false;
      current_ = nullptr;
    }
    return true;
  }

  std::span<const std::string_view> fields_;
  std::vector<Member> members_;
  std::string key_;
  Member* current_ = nullptr;  // the member whose value is being read, when wanted
  bool pending_ = false;       // a top-level name was read, its value not yet
  bool root_object_ = false;
  std::size_t depth_ = 0;
};

errors::Result<Fields> BindJson(std::string_view body, std::span<const std::string_view> fields) {
  boost::json::basic_parser<FieldCollector> parser(boost::json::parse_options{}, fields);
  boost::system::error_code ec;
  const std::size_t n = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec && n < body.size()) ec = boost::json::error::extra_data;
  if (ec) return Fail(Error::New("invalid JSON body: " + ec.message()));
  const FieldCollector& got = parser.handler();
  if (!got.root_is_object()) return Fail(Error::New("JSON body is not an object"));
  Fields out;
  for (std::string_view f : fields) {
    // The exact name first, else the last name equal ignoring case (encoding/json's rule).
    const FieldCollector::Member* found = nullptr;
    for (const auto& m : got.members())
      if (!found && m.key == f) found = &m;
    if (!found)
      for (const auto& m : got.members())
        if (text::EqualsIgnoreCase(m.key, f)) found = &m;
    if (!found || found->kind == FieldCollector::Member::Kind::kNull) continue;
    if (found->kind != FieldCollector::Member::Kind::kString)
      return Fail(Error::New("JSON field " + std::string(f) + " is not a string"));
    out.emplace(std::string(f), found->value);
  }
  return out;
}

// Form names match exactly first, else ignoring case; the first value of a name wins.
void StoreFormField(Fields& exact, Fields& folded, std::span<const std::string_view> fields,
                    const std::string& key, std::string value) {
  for (std::string_view f : fields) {
    if (key == f) {
      exact.try_emplace(std::string(f), value);
    } else if (text::EqualsIgnoreCase(key, f)) {
      folded.try_emplace(std::string(f), value);
    }
  }
}

Fields MergeForm(Fields exact, Fields& folded) {
  for (auto& [k, v] : folded) exact.try_emplace(k, std::move(v));
  return exact;
}

errors::Result<Fields> BindUrlEncoded(std::string_view body,
                                      std::span<const std::string_view> fields) {
  Fields exact, folded;
  bool malformed = false;
  ForEachPair(body, [&](std::string_view raw_key, std::optional<std::string_view> raw) {
    auto key = PercentDecode(raw_key, true, true);
    auto value = raw ? PercentDecode(*raw, true, true) : std::optional<std::string>("");
    if (!key || !value) {
      malformed = true;
      return false;
    }
    StoreFormField(exact, folded, fields, *key, std::move(*value));
    return true;
  });
  if (malformed) return Fail(Error::New("malformed form body"));
  return MergeForm(std::move(exact), folded);
}

// The value of a parameter (boundary=..., name=...) in a header value, quotes removed.
std::optional<std::string> HeaderParam(std::string_view header, std::string_view param) {
  constexpr auto npos = std::string_view::npos;
  std::size_t i = header.find(';');
  while (i != npos) {
    ++i;
    std::size_t eq = header.find('=', i);
    if (eq == npos) return std::nullopt;
    std::string_view key = text::Trim(header.substr(i, eq - i), text::kSpaceTab);
    std::size_t v = eq + 1;
    while (v < header.size() && (header[v] == ' ' || header[v] == '\t')) ++v;
    std::string_view value;
    if (v < header.size() && header[v] == '"') {
      // A quoted value may itself hold ';'.
      std::size_t close = header.find('"', v + 1);
      if (close == npos) return std::nullopt;
      value = header.substr(v + 1, close - v - 1);
      i = header.find(';', close);
    } else {
      std::size_t semi = header.find(';', v);
      value = text::Trim(header.substr(v, semi == npos ? npos : semi - v), text::kSpaceTab);
      i = semi;
    }
    if (text::EqualsIgnoreCase(key, param)) return std::string(value);
  }
  return std::nullopt;
}

errors::Result<Fields> BindMultipart(std::string_view content_type, std::string_view body,
                                     std::span<const std::string_view> fields) {
  auto boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty()) return Fail(Error::New("multipart body without boundary"));
  const std::string delim = "--" + *boundary;
  const std::string next_delim = "\r\n" + delim;
  auto bad = [] { return Fail(Error::New("malformed multipart body")); };

  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return bad();
  pos += delim.size();
  Fields exact, folded;
  while (true) {
    if (body.substr(pos, 2) == "--") return MergeForm(std::move(exact), folded);
    if (body.substr(pos, 2) != "\r\n") return bad();
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return bad();
    std::string_view head = body.substr(pos, head_end - pos);
    pos = head_end + 4;
    std::size_t end = body.find(next_delim, pos);
    if (end == std::string_view::npos) return bad();
    std::string_view content = body.substr(pos, end - pos);
    pos = end + next_delim.size();

    std::optional<std::string> name;
    bool is_file = false;
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return bad();
      if (!text::EqualsIgnoreCase(text::Trim(line.substr(0, colon), text::kSpaceTab),
                                  "Content-Disposition"))
        continue;
      std::string_view value = line.substr(colon + 1);
      name = HeaderParam(value, "name");
      is_file = HeaderParam(value, "filename").has_value();
    }
    // Only text fields bind; uploaded files are not fields.
    if (name && !is_file) StoreFormField(exact, folded, fields, *name, std::string(content));
  }
}

errors::Result<Fields> Bind(std::string_view ct, std::string_view body,
                            std::span<const std::string_view> fields) {
  if (text::StartsWithIgnoreCase(ct, "application/json")) return BindJson(body, fields);
  if (text::StartsWithIgnoreCase(ct, "application/x-www-form-urlencoded"))
    return BindUrlEncoded(body, fields);
  if (text::StartsWithIgnoreCase(ct, "multipart/form-data")) return BindMultipart(ct, body, fields);
  return Fail(Error::New("unsupported content type \"" + std::string(ct) + "\""));
}

// Bodies up to this size are bound where the handler runs; a larger one takes milliseconds,
// which an I/O thread owes its other connections.
constexpr std::size_t kBindInline = 64 * 1024;

}  // namespace

errors::Result<Fields> Ctx::BindBody(std::span<const std::string_view> fields) const {
  std::string_view ct = text::Trim(Header("Content-Type"), text::kSpaceTab);
  if (impl_.body.size() > kBindInline)
    return fiber::Blocking([&] { return Bind(ct, impl_.body, fields); });
  return Bind(ct, impl_.body, fields);
}

}  // namespace web
