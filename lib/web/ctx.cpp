// The request context: request accessors, response building, cookies and body binding.
#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "lib/fiber/fiber.hpp"
#include "lib/text/ascii.hpp"
#include "lib/web/internal.hpp"

namespace web {

// ---- text helpers ----

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view Trim(std::string_view s) { return text::Trim(s, text::kSpaceTab); }

// Calls fn(key, value) for each non-empty "key[=value]" piece of a query or form text, in
// order, with the raw (still encoded) texts; the value is absent without "=". fn returns false
// to stop.
template <class Fn>
void ForEachPair(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = pair.substr(eq + 1);
    if (!fn(pair.substr(0, eq), value)) return;
  }
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
  // IMF-fixdate only ("Sun, 06 Nov 1994 08:49:37 GMT"), the form every current client sends.
  if (s.size() != 29 || s[3] != ',' || s.substr(25) != " GMT") return std::nullopt;
  std::tm tm{};
  char mon[4] = {};
  int day = 0, year = 0, h = 0, m = 0, sec = 0;
  std::string str(s.substr(5));
  if (std::sscanf(str.c_str(), "%2d %3s %4d %2d:%2d:%2d", &day, mon, &year, &h, &m, &sec) != 6)
    return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(mon) == kMonths[i]) month = i;
  if (month < 0) return std::nullopt;
  tm.tm_mday = day;
  tm.tm_mon = month;
  tm.tm_year = year - 1900;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space, bool strict) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (strict) return std::nullopt;
        out += c;
        continue;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// ---- Impl ----

void Ctx::Impl::Reset() {
  method = target = path = query = rest = {};
  headers.clear();
  body.clear();
  next_layer = 0;
  params.clear();
  scratch_params.clear();
  has_wildcard = false;
  route = nullptr;
  mark = 0;
  locals.clear();
  lazy_keys = {};
  lazy_resolve = nullptr;
  status = 200;
  res_headers.clear();
  ClearBody();
}

void Ctx::Impl::SetTarget(std::string_view t) {
  target = t;
  std::size_t q = t.find('?');
  path = t.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// ---- request ----

std::string_view Ctx::Method() const { return impl_.method; }
std::string_view Ctx::Path() const { return impl_.path; }
std::string_view Ctx::OriginalURL() const { return impl_.target; }
std::string_view Ctx::Body() const { return impl_.body; }
std::string_view Ctx::IP() const { return impl_.ip; }

std::string_view Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : impl_.params)
    if (k == name) return v;
  return {};
}

std::optional<std::string> Ctx::Query(std::string_view name) const {
  // Decoded by hand: "+" is a space, and a malformed escape keeps its text as it is rather
  // than losing the parameter (lenient decoding never fails).
  std::optional<std::string> found;
  ForEachPair(impl_.query, [&](std::string_view raw_key, std::optional<std::string_view> raw) {
    if (*PercentDecode(raw_key, true, false) != name) return true;
    found = raw ? *PercentDecode(*raw, true, false) : std::string();
    return false;
  });
  return found;
}

std::string_view Ctx::Header(std::string_view name) const {
  for (const auto& [k, v] : impl_.headers)
    if (text::EqualsIgnoreCase(k, name)) return v;
  return {};
}

std::optional<std::string> Ctx::CookieValue(std::string_view name) const {
  for (const auto& [k, v] : impl_.headers) {
    if (!text::EqualsIgnoreCase(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = Trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

namespace {
// Runs the request's lazy resolver once, before key is first read or set, when it provides key.
void ResolveLazy(Ctx::Impl& impl, std::string_view key) {
  if (!impl.lazy_resolve) return;
  bool provided = false;
  for (std::string_view k : impl.lazy_keys) provided = provided || k == key;
  if (!provided || impl.self == nullptr) return;
  auto resolve = std::move(impl.lazy_resolve);
  impl.lazy_resolve = nullptr;  // at most once, also when resolve reads its own keys
  resolve(*impl.self);
}
}  // namespace

void Ctx::SetLazyLocals(std::span<const std::string_view> keys, std::function<void(Ctx&)> resolve) {
  impl_.lazy_keys = keys;
  impl_.lazy_resolve = std::move(resolve);
}

void Ctx::SetLocal(std::string_view key, std::any value) {
  ResolveLazy(impl_, key);  // a value set by the caller overrides the resolved one
  for (auto& [k, v] : impl_.locals) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  impl_.locals.emplace_back(std::string(key), std::move(value));
}

const std::any* Ctx::Local(std::string_view key) const {
  for (const auto& [k, v] : impl_.locals)
    if (k == key) return &v;
  if (!impl_.lazy_resolve) return nullptr;
  ResolveLazy(impl_, key);
  for (const auto& [k, v] : impl_.locals)
    if (k == key) return &v;
  return nullptr;
}

// ---- response ----

Ctx& Ctx::Status(int code) {
  impl_.status = code;
  return *this;
}

int Ctx::StatusCode() const { return impl_.status; }

void Ctx::SetHeader(std::string_view name, std::string_view value) {
  auto& hs = impl_.res_headers;
  bool replaced = false;
  for (std::size_t i = 0; i < hs.size();) {
    if (text::EqualsIgnoreCase(hs[i].first, name)) {
      if (!replaced) {
        hs[i].second.assign(value);
        replaced = true;
        ++i;
      } else {
        hs.erase(hs.begin() + static_cast<std::ptrdiff_t>(i));
        if (impl_.mark > i) --impl_.mark;
      }
    } else {
      ++i;
    }
  }
  if (!replaced) hs.emplace_back(std::string(name), std::string(value));
}

void Ctx::AddHeader(std::string_view name, std::string_view value) {
  impl_.res_headers.emplace_back(std::string(name), std::string(value));
}

std::string_view Ctx::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : impl_.res_headers)
    if (text::EqualsIgnoreCase(k, name)) return v;
  return {};
}

void Ctx::SetCookie(const Cookie& cookie) { AddHeader("Set-Cookie", FormatCookie(cookie)); }

errors::Status Ctx::Send(std::string body, std::string_view content_type) {
  impl_.ClearBody();
  impl_.res_body = std::move(body);
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  return errors::Ok();
}

errors::Status Ctx::JSON(std::string json) { return Send(std::move(json), kJSONType); }

errors::Status Ctx::SendChunks(std::vector<std::shared_ptr<const std::string>> chunks,
                               std::string_view content_type) {
  impl_.ClearBody();
  impl_.res_chunks.reserve(chunks.size());
  for (auto& c : chunks) {
    const std::string_view bytes = *c;
    impl_.res_chunks.push_back({std::move(c), bytes});
  }
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  return errors::Ok();
}

errors::Status Ctx::Redirect(std::string_view location, int status) {
  SetHeader("Location", location);
  impl_.status = status;
  impl_.ClearBody();
  return errors::Ok();
}

void Ctx::ResetResponse() {
  impl_.status = 200;
  impl_.ClearBody();
  auto& hs = impl_.res_headers;
  if (hs.size() > impl_.mark) hs.resize(impl_.mark);
  for (std::size_t i = 0; i < hs.size();) {
    if (text::EqualsIgnoreCase(hs[i].first, "Content-Type")) {
      hs.erase(hs.begin() + static_cast<std::ptrdiff_t>(i));
      --impl_.mark;
    } else {
      ++i;
    }
  }
}

std::string FormatCookie(const Cookie& c) {
  std::string out = c.name;
  out += '=';
  out += c.value;
  if (c.expires) {
    out += "; expires=";
    out += HttpDate(*c.expires);
  }
  if (!c.domain.empty()) {
    out += "; domain=";
    out += c.domain;
  }
  if (!c.path.empty()) {
    out += "; path=";
    out += c.path;
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; secure";
  if (!c.same_site.empty()) {
    out += "; SameSite=";
    out += c.same_site;
  }
  return out;
}

// ---- body binding ----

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
    Value(Member::Kind::kOther);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    Value(Member::Kind::kOther);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }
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
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1 && pending_ && current_) current_->value.append(s.data(), s.size());
    Value(Member::Kind::kString);
    return true;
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
    std::string_view key = Trim(header.substr(i, eq - i));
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
      value = Trim(header.substr(v, semi == npos ? npos : semi - v));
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
      if (!text::EqualsIgnoreCase(Trim(line.substr(0, colon)), "Content-Disposition")) continue;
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
  std::string_view ct = Trim(Header("Content-Type"));
  if (impl_.body.size() > kBindInline)
    return fiber::Blocking([&] { return Bind(ct, impl_.body, fields); });
  return Bind(ct, impl_.body, fields);
}

}  // namespace web
