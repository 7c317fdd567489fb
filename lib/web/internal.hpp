#pragma once
// Shared between lib/web's own .cpp files: the request/response state behind a Ctx and the
// application's layer stack. Still free of Beast and Asio so that only the network files pay for
// them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/web/web.hpp"

namespace web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Params = std::vector<std::pair<std::string_view, std::string_view>>;

// An answer's headers, in order. Clearing keeps the entries' strings, with their capacity, for
// the next answer on the same connection: a keep-alive answer whose headers fit in what the one
// before left allocates nothing for them. What a connection keeps is bounded (Recycle).
class ResponseHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  Entry* begin() { return entries_.data(); }
  Entry* end() { return entries_.data() + size_; }
  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Entry& operator[](std::size_t i) { return entries_[i]; }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }

  void emplace_back(std::string_view name, std::string_view value) {
    if (size_ == entries_.size()) entries_.emplace_back();
    Entry& e = entries_[size_++];
    e.first.assign(name);
    e.second.assign(value);
  }
  // Removes entry i; the others keep their order, and its strings stay for a later entry.
  void erase(std::size_t i) {
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(i);
    std::rotate(first, first + 1, entries_.begin() + static_cast<std::ptrdiff_t>(size_));
    --size_;
  }
  // Keeps the first n entries (n at most size()).
  void truncate(std::size_t n) { size_ = std::min(n, size_); }
  void clear() { size_ = 0; }
  // clear() between requests: strings longer than a usual header are freed, and entries past
  // a usual count, so that an idle connection keeps at most 24 entries of 256 bytes a string
  // (it keeps up to 16 KiB of answer body besides) after an answer with large headers.
  void Recycle() {
    constexpr std::size_t kKeptEntries = 24;
    constexpr std::size_t kKeptBytes = 256;
    if (entries_.size() > kKeptEntries) entries_.resize(kKeptEntries);
    for (Entry& e : entries_) {
      if (e.first.capacity() > kKeptBytes) std::string().swap(e.first);
      if (e.second.capacity() > kKeptBytes) std::string().swap(e.second);
    }
    size_ = 0;
  }
  // The live entries, moved out (App::Test's answer).
  std::vector<Entry> Take() {
    std::vector<Entry> out(std::make_move_iterator(begin()), std::make_move_iterator(end()));
    clear();
    return out;
  }

 private:
  std::vector<Entry> entries_;
  std::size_t size_ = 0;  // entries_[0, size_) are the answer's; the rest are kept for reuse
};

// An open, read-only file, closed with its last owner (a cache entry, an answer being sent).
struct OpenFile {
  int fd = -1;
  explicit OpenFile(int f) : fd(f) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
};

// One shared, immutable piece of an answer body: either bytes kept alive by their owner (a
// cached text, a file held in memory), or a range of an open file, which the server sends from
// the page cache to the socket (sendfile) without reading it into a buffer of ours.
struct BodyPart {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
  std::shared_ptr<const OpenFile> file;  // set: the part is [offset, offset + length) of it
  std::uint64_t offset = 0;
  std::size_t length = 0;

  static BodyPart Bytes(std::shared_ptr<const void> owner, std::string_view bytes) {
    BodyPart p;
    p.owner = std::move(owner);
    p.bytes = bytes;
    return p;
  }
  static BodyPart File(std::shared_ptr<const OpenFile> file, std::uint64_t offset,
                       std::size_t length) {
    BodyPart p;
    p.file = std::move(file);
    p.offset = offset;
    p.length = length;
    return p;
  }
  bool IsFile() const { return file != nullptr; }
  std::size_t size() const { return file ? length : bytes.size(); }
};

// Appends a file part's bytes, read from its file (App::Test, which has no socket). False when
// the file ended before the part did (truncated under us) or could not be read.
bool AppendFilePart(std::string& out, const BodyPart& part);

struct Ctx::Impl {
  const App::Impl* app = nullptr;
  Ctx* self = nullptr;

  // Request: views into storage owned by whoever feeds the request in (the server's parser or
  // App::Test's owned copies below).
  std::string_view method;
  std::string_view target;
  std::string_view path;
  std::string_view query;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string_view raw_head;  // the request line and fields as received, CRLF-separated
  std::string body;
  std::string ip;
  std::chrono::steady_clock::time_point started;  // set as the framework takes the request up

  // Routing state.
  std::size_t next_layer = 0;
  Params params;
  Params scratch_params;
  bool has_wildcard = false;
  const std::string* route = nullptr;  // pattern of the route layer that matched last
  // What the current layer did not match: the wildcard's text, the text after a middleware's
  // prefix, or "" for an exact route. Static handlers map this below their root.
  std::string_view rest;
  std::size_t mark = 0;  // response headers before this index survive ResetResponse

  std::vector<std::pair<std::string, std::any>> locals;
  // SetLazyLocals: the keys a resolver provides and the resolver, until it has run.
  std::span<const std::string_view> lazy_keys;
  std::function<void(Ctx&)> lazy_resolve;

  // Response.
  int status = 200;
  ResponseHeaders res_headers;
  std::string res_body;
  // Shared, immutable parts sent after res_body (large answers assembled from cached texts,
  // cached files, open large files) go out without being copied into one string.
  std::vector<BodyPart> res_chunks;
  // No body at all, whichever form it had; keeps capacity.
  void ClearBody() {
    res_body.clear();
    res_chunks.clear();
  }
  std::size_t BodySize() const {
    std::size_t n = res_body.size();
    for (const auto& c : res_chunks) n += c.size();
    return n;
  }

  // Test()'s own copies of the request.
  std::string owned_method, owned_target, owned_raw_head;
  HeaderList owned_headers;

  // Ready for the next request on the same connection; keeps capacity.
  void Reset();
  // Splits target into path and query.
  void SetTarget(std::string_view t);
};

struct Layer {
  enum class Kind { kMiddleware, kRoute };
  enum class SegKind { kLiteral, kParam, kWildcard };
  struct Segment {
    SegKind kind;
    std::string text;  // literal text or the parameter name
  };

  Kind kind;
  std::string method;   // routes only
  std::string pattern;  // as registered (RoutePaths)
  std::string prefix;   // middleware: normalised, "" for every path
  std::vector<Segment> segments;
  Handler handler;
};

struct ServerState;  // server_state.hpp

struct App::Impl {
  Settings settings;
  std::vector<Layer> layers;

  std::mutex server_mu;
  std::shared_ptr<ServerState> server;
  bool closed = false;       // Shutdown was called: Listen returns at once
  std::atomic<int> port{0};  // the port being listened on
};

// Runs one request through the stack and leaves a complete answer in impl (error handler
// applied, 500 plain when that fails too). Never throws.
void HandleRequest(const App::Impl& app, Ctx::Impl& impl);
// Answers err (a request the framework refused) the same way, through the error handler, then
// runs the refusal hook. Never throws.
void HandleError(const App::Impl& app, Ctx::Impl& impl, const errors::Error& err);
// The default error answer: the error's status (500 when it has none) and {"error":"<text>"}.
errors::Status DefaultErrorHandler(Ctx& ctx, const errors::Error& err);

// Matching helpers (router.cpp), exposed for the server's method checks and for tests.
bool MatchPrefix(std::string_view prefix, std::string_view path, std::string_view* rest);
bool MatchRoute(const Layer& layer, std::string_view path, Params& out, bool* wildcard);

// Text helpers (http_text.cpp).
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s);
// Percent-decoding; strict fails on a malformed escape, lenient keeps it as it is.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space, bool strict);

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

}  // namespace web
