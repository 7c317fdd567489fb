// The request context: request accessors, locals, response building and cookies.
#include <algorithm>
#include <utility>

#include "lib/text/ascii.hpp"
#include "lib/web/internal.hpp"

namespace web {

// ---- Impl ----

void Ctx::Impl::Reset() {
  method = target = path = query = rest = raw_head = {};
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
  // A resolver left from the last request would otherwise run for the next one.
  lazy_resolve = nullptr;
  status = 200;
  res_headers.Recycle();
  ClearBody();
}

void Ctx::Impl::SetTarget(std::string_view t) {
  target = t;
  // Splits at the first "?": "/a?b=1?c" gives path "/a" and query "b=1?c". Without one, q is npos,
  // so the path is the whole target and the query is empty.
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
  // An unknown name and an empty value look the same to the caller.
  return {};
}

std::optional<std::string> Ctx::Query(std::string_view name) const {
  // Decoded by hand: "+" is a space, and a malformed escape keeps its text as it is rather
  // than losing the parameter (lenient decoding never fails).
  std::optional<std::string> found;
  ForEachPair(impl_.query, [&](std::string_view raw_key, std::optional<std::string_view> raw) {
    // The key is decoded before the comparison, so a parameter sent as "first+name" is found under
    // "first name".
    if (*PercentDecode(raw_key, true, false) != name) return true;
    // A key without a value gives an empty string, which keeps it apart from a missing parameter's
    // nullopt.
    found = raw ? *PercentDecode(*raw, true, false) : std::string();
    return false;
  });
  return found;
}

// Gives the first field of that name, without regard to case; JoinedHeader takes in repeated ones.
std::string_view Ctx::Header(std::string_view name) const {
  for (const auto& [k, v] : impl_.headers)
    if (text::EqualsIgnoreCase(k, name)) return v;
  return {};
}

std::string_view Ctx::RawHeader(std::string_view name) const {
  std::string_view head = impl_.raw_head;
  // The request line comes first and holds no colon-separated field.
  std::size_t eol = head.find("\r\n");
  // A head without a line end has no fields after the request line, so the loop does not run.
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const std::size_t colon = line.find(':');
    // The name is compared with everything before the colon, untrimmed: "Host : a" does not match
    // "Host".
    if (colon == std::string_view::npos || !text::EqualsIgnoreCase(line.substr(0, colon), name))
      continue;
    std::string_view value = line.substr(colon + 1);
    // Blanks before the value go, but those after it stay, as the rest of the line is returned as
    // it came.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    return value;
  }
  return {};
}

std::string Ctx::JoinedHeader(std::string_view name) const {
  std::string joined;
  bool first = true;
  for (const auto& [k, v] : impl_.headers) {
    if (!text::EqualsIgnoreCase(k, name)) continue;
    // exchange returns true just for the first match, so the separator goes between values: fields
    // "gzip" and "br" give "gzip, br".
    if (!std::exchange(first, false)) joined += ", ";
    joined += v;
  }
  return joined;
}

std::optional<std::string> Ctx::CookieValue(std::string_view name) const {
  for (const auto& [k, v] : impl_.headers) {
    if (!text::EqualsIgnoreCase(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view pair = text::Trim(rest.substr(0, semi), text::kSpaceTab);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // The first "=" ends the name, so "t=a=b" gives the value "a=b".
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (text::Trim(pair.substr(0, eq), text::kSpaceTab) != name) continue;
      std::string_view value = text::Trim(pair.substr(eq + 1), text::kSpaceTab);
      // The size check keeps a value that is a single quote character from counting as both the
      // opening and the closing one.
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
  // When the key is not among the provided ones the resolver stays in place for a later key.
  if (!provided || impl.self == nullptr) return;
  // Moved to a local first, so the function stays alive while it runs even if it sets new lazy
  // locals. A moved-from std::function is in an unspecified state, so the member must be set to
  // null explicitly.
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
  // An existing key is overwritten in place, so each key has at most one entry.
  for (auto& [k, v] : impl_.locals) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  impl_.locals.emplace_back(std::string(key), std::move(value));
}

// Looks among the stored values first, so the resolver's cost is paid just when a key it provides
// is missing. The second search picks up what the resolver stored; a resolver may leave its key
// unset, and the result is then still nullptr.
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

// The first field of that name takes the new value in its old position and later ones are erased,
// so one is left. A name not yet present is appended.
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
        hs.erase(i);
        // mark counts the leading headers that ResetResponse keeps, so it must follow an erase
        // below it. With Vary, X, Vary, Y and mark 3, setting Vary erases index 2 and mark becomes
        // 2, still covering Vary and X.
        if (impl_.mark > i) --impl_.mark;
      }
    } else {
      ++i;
    }
  }
  if (!replaced) hs.emplace_back(name, value);
}

void Ctx::AddHeader(std::string_view name, std::string_view value) {
  impl_.res_headers.emplace_back(name, value);
}

std::size_t Ctx::ResponseBodySize() const { return impl_.BodySize(); }

std::string_view Ctx::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : impl_.res_headers)
    if (text::EqualsIgnoreCase(k, name)) return v;
  return {};
}

// Added rather than set, because each cookie needs a Set-Cookie field of its own; SetHeader would
// replace the earlier cookies.
void Ctx::SetCookie(const Cookie& cookie) { AddHeader("Set-Cookie", FormatCookie(cookie)); }

errors::Status Ctx::Send(std::string body, std::string_view content_type) {
  impl_.ClearBody();
  impl_.res_body = std::move(body);
  // An empty type leaves a Content-Type set earlier as it is.
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  return errors::Ok();
}

errors::Status Ctx::JSON(std::string json) { return Send(std::move(json), kJSONType); }

errors::Status Ctx::SendChunks(std::vector<std::shared_ptr<const std::string>> chunks,
                               std::string_view content_type) {
  impl_.ClearBody();
  impl_.res_chunks.reserve(chunks.size());
  for (auto& c : chunks) {
    // Chunks must not be null. Moving the shared_ptr leaves the string where it is, so a view
    // taken before the move stays valid.
    const std::string_view bytes = *c;
    impl_.res_chunks.push_back(BodyPart::Bytes(std::move(c), bytes));
  }
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  return errors::Ok();
}

errors::Status Ctx::SendWithFile(std::string head, const std::shared_ptr<const MemoryFile>& file,
                                 std::string tail, std::string_view content_type) {
  impl_.ClearBody();
  impl_.res_body = std::move(head);
  // A null or empty file adds no part, and the body is then the head and the tail alone.
  if (file && file->Size() > 0) {
    BodyPart part = BodyPart::File(file->File(), 0, file->Size());
    // The answer keeps the MemoryFile itself, not only its descriptor, until it is sent: its
    // maker counts what files are alive by theirs.
    part.owner = file;
    impl_.res_chunks.push_back(std::move(part));
  }
  if (!tail.empty()) {
    auto owned = std::make_shared<const std::string>(std::move(tail));
    // The view is taken after the string has moved to its shared home: a short string keeps its
    // characters inside the object, so an earlier view would point at the old one.
    const std::string_view bytes = *owned;
    impl_.res_chunks.push_back(BodyPart::Bytes(std::move(owned), bytes));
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

// Returns to the headers that stood at mark, with status 200 and no body, so that another answer
// can be built. Content-Type goes even from the kept headers, since it described the body just
// dropped.
void Ctx::ResetResponse() {
  impl_.status = 200;
  impl_.ClearBody();
  auto& hs = impl_.res_headers;
  hs.truncate(impl_.mark);
  for (std::size_t i = 0; i < hs.size();) {
    if (text::EqualsIgnoreCase(hs[i].first, "Content-Type")) {
      hs.erase(i);
      // After the truncation each erased header lies below mark. With mark 3 and one Content-Type
      // among the first three, two headers stay and mark becomes 2.
      --impl_.mark;
    } else {
      ++i;
    }
  }
}

AcceptedCodings Ctx::AcceptedEncodings() const {
  AcceptedCodings accepted = ParseAcceptEncoding(JoinedHeader("Accept-Encoding"));
  // A range counts bytes of the plain form, so a Range request rules out both codings. asks keeps
  // its value, so SendEncoded still sets Vary before it returns false.
  if (!Header("Range").empty()) accepted.gzip = accepted.brotli = 0;
  return accepted;
}

// True means the answer is complete, either the compressed body or a 304. False means the caller
// must send the plain form itself; Vary may already be set by then.
bool Ctx::SendEncoded(const std::shared_ptr<const Encoded>& encoded,
                      std::string_view content_type) {
  if (!encoded) return false;
  const AcceptedCodings accepted = AcceptedEncodings();
  if (!accepted.asks) return false;
  // Set before the coding is chosen, so that a plain answer to a client that asked also tells
  // caches that it depends on the request.
  SetHeader("Vary", "Accept-Encoding");
  const ContentCoding coding = accepted.Best(encoded->Form(ContentCoding::kGzip) != nullptr,
                                             encoded->Form(ContentCoding::kBrotli) != nullptr);
  if (coding == ContentCoding::kIdentity) return false;
  // Each coding has different bytes and so its own tag; the comparison must use the tag of the
  // form that would be sent.
  const std::string etag = encoded->ETag(coding);
  SetHeader("ETag", etag);
  if (NoneMatchNames(Header("If-None-Match"), etag)) {
    impl_.status = 304;
    impl_.ClearBody();
    return true;
  }
  const std::shared_ptr<const std::string>& form = encoded->Form(coding);
  impl_.ClearBody();
  // The part shares ownership of the compressed string, so the bytes are not copied and outlive
  // the Encoded if need be.
  impl_.res_chunks.push_back(BodyPart::Bytes(form, *form));
  SetHeader("Content-Type", content_type);
  SetHeader("Content-Encoding", CodingName(coding));
  return true;
}

std::string FormatCookie(const Cookie& c) {
  std::string out = c.name;
  out += '=';
  out += c.value;
  // Optional attributes appear just when set: name "id", value "7", path "/" and http_only give
  // "id=7; path=/; HttpOnly".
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

}  // namespace web
