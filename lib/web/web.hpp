#pragma once
// The HTTP framework the portal is written against. Plain types only: Beast and
// Asio stay inside lib/web's .cpp files so that app/ compiles quickly.
#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/web/encoding.hpp"

namespace web {

class Ctx;
class App;

// A handler or middleware: answers through the Ctx, or calls ctx.Next(), or returns an error
// for the application's error handler to answer.
using Handler = std::function<errors::Status(Ctx&)>;
using ErrorHandler = std::function<errors::Status(Ctx&, const errors::Error&)>;
// Runs once a request that went through the layer stack has its complete answer: after the
// error handler has answered the error the stack returned (err), or with err null.
using RequestEndHook = std::function<void(Ctx&, const errors::Error* err)>;
// Runs once a request the framework refused before the layer stack (malformed, too large) has
// its answer from the error handler; err is the refusal.
using RefusedHook = std::function<void(Ctx&, const errors::Error& err)>;

// Framework errors carry their status (see errors::Error::Http).
errors::Error NotFound();          // 404 "Not Found"
errors::Error MethodNotAllowed();  // 405 "Method Not Allowed"
// What Shutdown returns when connections are still open at its deadline.
errors::Error DeadlineExceeded();  // "context deadline exceeded"

struct Cookie {
  std::string name;
  std::string value;
  std::string path = "/";
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;  // written as an HTTP date
  bool http_only = false;
  bool secure = false;
  std::string same_site;  // "Lax", "Strict", "None" or empty for none
};
// The Set-Cookie header value for a cookie.
std::string FormatCookie(const Cookie& c);

// Field values bound from a request body, by field name.
using Fields = std::map<std::string, std::string, std::less<>>;
// The bound value of name, or "" when the body did not have it.
inline std::string FieldValue(const Fields& fields, std::string_view name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

// The content type of JSON answers.
inline constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// Immutable bytes held by the kernel in an anonymous in-memory file: an answer carrying them
// goes from that file to the socket with sendfile, without being copied through the server
// for every answer (for large answers that many requests share, like a cached translation
// tree). Made once; read-only from then on.
struct OpenFile;  // lib/web's own
class MemoryFile {
 public:
  // The parts' bytes, one after the other; null when no such file can be made (no
  // descriptor or memory to spare): the caller then sends the bytes as they are.
  static std::shared_ptr<const MemoryFile> Make(std::span<const std::string_view> parts);

  MemoryFile(std::shared_ptr<const OpenFile> file, std::size_t size)
      : file_(std::move(file)), size_(size) {}
  std::size_t Size() const { return size_; }
  const std::shared_ptr<const OpenFile>& File() const { return file_; }
  // The file's bytes, read back whole; nothing when the read fails or ends early.
  std::optional<std::string> ReadAll() const;

 private:
  std::shared_ptr<const OpenFile> file_;
  std::size_t size_ = 0;
};

class Ctx {
 public:
  struct Impl;
  explicit Ctx(Impl& impl) : impl_(impl) {}
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // ---- request ----
  std::string_view Method() const;       // as sent, e.g. "GET"
  std::string_view Path() const;         // the target's path, undecoded, without the query
  std::string_view OriginalURL() const;  // the whole request target
  std::string_view Param(std::string_view name) const;  // route parameter; "*" for the wildcard
  // Decoded query parameter; nothing when absent (present-but-empty gives "").
  std::optional<std::string> Query(std::string_view name) const;
  std::string_view Header(std::string_view name) const;  // "" when absent; name is case-insensitive
  // The first field `name` as the client sent it: without the blanks after the colon, but with
  // any trailing blanks that Header drops ("Bearer " stays "Bearer "); "" when absent.
  std::string_view RawHeader(std::string_view name) const;
  // Every line of a list-valued header, joined in order with ", " (RFC 9110 section 5.3: the
  // lines of one field name make one list); "" when absent. A proxy may add a line of its own
  // after the client's, so the first line alone is whatever the client chose to send.
  std::string JoinedHeader(std::string_view name) const;
  std::optional<std::string> CookieValue(std::string_view name) const;
  std::string_view Body() const;
  std::string_view IP() const;  // the client's address
  // The pattern of the route that took the request, as registered ("/api/v1/lang/:id"); ""
  // while no route has matched (middleware, 404).
  std::string_view Route() const;
  // When the framework took the request up: the start of the layer stack, or of the answer
  // to a refused request. For the elapsed time an end hook reports.
  std::chrono::steady_clock::time_point Started() const;

  // Binds the body by its content type: JSON object, application/x-www-form-urlencoded or
  // multipart/form-data. Only the named fields are read; a JSON field holding anything but a
  // string or null, malformed content, or another content type is an error.
  errors::Result<Fields> BindBody(std::span<const std::string_view> fields) const;

  // ---- request-scoped values (locals) ----
  void SetLocal(std::string_view key, std::any value);
  const std::any* Local(std::string_view key) const;  // nullptr when absent
  // Locals that cost work to compute (a database lookup): `resolve` runs at most once per
  // request, the first time one of `keys` is read or set, and stores what it finds with
  // SetLocal. A request that never touches them never pays for them. `keys` must outlive the
  // request; a later call replaces a resolver that has not run.
  void SetLazyLocals(std::span<const std::string_view> keys, std::function<void(Ctx&)> resolve);

  // ---- response ----
  Ctx& Status(int code);
  int StatusCode() const;                                         // 200 until set
  void SetHeader(std::string_view name, std::string_view value);  // replaces
  void AddHeader(std::string_view name, std::string_view value);  // appends another line
  std::string_view ResponseHeader(std::string_view name) const;
  std::size_t ResponseBodySize() const;  // the answer's body bytes so far, whatever its form
  void SetCookie(const Cookie& cookie);  // adds a Set-Cookie line
  // Body with a content type ("" leaves the content type unset).
  errors::Status Send(std::string body, std::string_view content_type = "");
  // Body with kJSONType.
  errors::Status JSON(std::string json);
  // A body made of shared parts, sent one after the other without being joined (for large
  // answers assembled from cached, immutable texts).
  errors::Status SendChunks(std::vector<std::shared_ptr<const std::string>> chunks,
                            std::string_view content_type);
  // head, the whole of file, then tail, as one body.
  errors::Status SendWithFile(std::string head, const std::shared_ptr<const MemoryFile>& file,
                              std::string tail, std::string_view content_type);
  // Sends the file `name` inside `root`; the name cannot leave the root. A missing file fails
  // with 404 "sendfile: file <name> not found". Content type by extension; Last-Modified and
  // If-Modified-Since (304) handled.
  errors::Status SendFile(const std::filesystem::path& root, std::string_view name);
  errors::Status Redirect(std::string_view location, int status = 302);

  // The codings the request accepts for its answer (Accept-Encoding); none but identity for a
  // request with a Range header, whose ranges name bytes of the identity form, though Asks
  // stays what the header says.
  AcceptedCodings AcceptedEncodings() const;
  // Answers with the kept form of encoded that the request accepts best: that form as the
  // body with content_type, Content-Encoding, Vary: Accept-Encoding and the form's ETag, or
  // 304 with Vary and the ETag when If-None-Match names it. False when the answer goes out in
  // identity instead (encoded null, no acceptable form, a Range request): nothing is changed
  // then, but for Vary: Accept-Encoding, set when encoded has forms and the client asked for a
  // coding. A client that sends no Accept-Encoding never sees a header of this.
  bool SendEncoded(const std::shared_ptr<const Encoded>& encoded, std::string_view content_type);
  // Status back to 200, body, content type and other headers set since the last mark cleared.
  void ResetResponse();

  // Runs the next matching layer of the application's stack.
  errors::Status Next();

  Impl& Internals() { return impl_; }

 private:
  Impl& impl_;
};

struct StaticOptions {
  std::string index = "index.html";
  std::optional<int> max_age_seconds;  // Cache-Control "public, max-age=N" on success
  std::string cache_control;           // when set, the Cache-Control value instead
  std::chrono::seconds open_file_cache{10};
};
// A handler serving files below `root` for the wildcard path; GET/HEAD only. A path that is
// invalid, missing, or a directory without an index passes to the next layer untouched.
Handler Static(std::filesystem::path root, StaticOptions options = {});

// The content type the static handlers send for a file name, by its extension
// ("js/app.js" → "text/javascript; charset=utf-8"); "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view name);

// Lexical clean-up of a request path for the static handlers: backslashes become slashes,
// percent-escapes are decoded until stable, NUL or a backslash after decoding is invalid,
// "." and ".." segments are resolved without ever climbing above the root. Returns the
// relative path (no leading slash, "" for the root) or nothing for an invalid path.
std::optional<std::string> CleanStaticPath(std::string_view request_path);

struct Settings {
  ErrorHandler error_handler;  // answers every error that reaches the framework
  // After each request that reached the layer stack (an access log, metrics); not for requests
  // the framework refused before it (malformed, too large): on_refused has those. Must not
  // throw or block.
  RequestEndHook on_request_end;
  // After each request the framework refused before the layer stack, once answered. Must not
  // throw or block.
  RefusedHook on_refused;
  // Once Listen has bound its address and listens, before the first connection is accepted (a
  // readiness notice to a service manager). Must not throw or block.
  std::function<void()> on_listening;
  std::size_t body_limit = 4 * 1024 * 1024;  // 413 "Request Entity Too Large" beyond
  // The request line and headers, final empty line included; 431 "Request Header Fields Too
  // Large" beyond.
  std::size_t header_limit = 4096;
  // Open connections at most: past it a new connection is closed at once. 0: the descriptor
  // limit less reserved_descriptors (what the database pool, files, mail and outgoing calls
  // need).
  std::size_t max_connections = 0;
  std::size_t reserved_descriptors = 128;
  // Request body bytes held in memory across all connections at most: a body that would pass
  // it is answered 503 "Service Unavailable" and its connection is closed.
  std::size_t body_memory_limit = 256 * 1024 * 1024;
  // Of that budget, what the requests of one peer address may hold at once (0: no share of
  // its own); past it the same 503. Only bytes received count, never a declared length.
  std::size_t client_body_memory = 0;
  // Open connections of one peer address at most (0: no cap of its own); past it a new one is
  // closed at once.
  std::size_t max_client_connections = 0;
  // Peers that carry many clients' connections (a balancer, a proxy): exact addresses. They
  // have max_proxy_connections as their cap (0: only max_connections) and no body share.
  std::vector<std::string> proxy_peers;
  std::size_t max_proxy_connections = 0;
  // A request head must be complete within this of the connection's start (the first
  // request) or of its first byte (later requests); the connection is closed otherwise.
  std::chrono::seconds head_timeout{5};
  unsigned io_threads = 0;                // 0: as many as cores
  unsigned workers = 0;                   // handler pool (fibers off only); 0: a measured default
  std::chrono::seconds idle_timeout{60};  // keep-alive connections idle longer are closed
  std::chrono::seconds read_timeout{30};  // a request's body must arrive within this
  // Requests of these methods run on the I/O thread instead of the worker pool. Only for
  // methods whose whole handler chain never blocks (the application guarantees it).
  std::vector<std::string> inline_methods;
  // GET and HEAD requests for these exact paths (as sent, before any query) run on the I/O
  // thread too. Only for paths whose whole chain never blocks for those methods.
  std::vector<std::string> inline_paths;
  // Run handler chains as fibers on the I/O threads. Waits for the database then park the
  // fiber, not a thread; everything else that blocks (hashing, mail, outgoing HTTP, disk beyond
  // a file read) must go through fiber::Run or fiber::Blocking, which run it on lib/fiber's
  // threads of its kind. No worker pool is started.
  // Off (the default), handler chains run on a pool of `workers` threads. That mode is kept
  // for two users: the server tests, which run every case both ways to show that the session
  // does not depend on where handlers run, and the operations port, whose GET and HEAD run
  // inline and whose other requests (answered 404 or 405) take its one worker.
  bool fibers = false;
};

class Group {
 public:
  Group(App& app, std::string prefix) : app_(&app), prefix_(std::move(prefix)) {}
  // A prefix layer for this group's prefix, at this point of the stack.
  Group& Use(Handler mw);
  Group& Get(std::string_view path, Handler h);
  Group& Post(std::string_view path, Handler h);
  Group& Add(std::string_view method, std::string_view path, Handler h);
  // A sub-group; with a middleware, that middleware is installed on the sub-group's prefix.
  Group MakeGroup(std::string_view prefix, Handler mw = nullptr);
  const std::string& Prefix() const { return prefix_; }

 private:
  App* app_;
  std::string prefix_;
};

class App {
 public:
  explicit App(Settings settings = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registration (before Listen only). Layers are tried in registration order.
  App& Use(Handler mw);                           // every path
  App& Use(std::string_view prefix, Handler mw);  // prefix at a segment boundary
  App& Get(std::string_view path, Handler h);     // also answers HEAD
  App& Post(std::string_view path, Handler h);
  App& Add(std::string_view method, std::string_view path, Handler h);
  Group MakeGroup(std::string_view prefix, Handler mw = nullptr);

  // Paths of every registered route (not middleware), in registration order.
  std::vector<std::string> RoutePaths() const;
  // Every registered route (not middleware) as its method (upper case) and pattern
  // ("/sessions/:id"), in registration order.
  std::vector<std::pair<std::string, std::string>> Routes() const;
  const Settings& GetSettings() const;

  // Runs one request through the stack without a network (tests, benchmarks).
  struct TestResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string Header(std::string_view name) const;
  };
  TestResponse Test(std::string_view method, std::string_view target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = {});

  // Listens on host:port (IPv4) and serves until Shutdown. Returns the listen error (a port
  // outside 0-65535 is one: "listen tcp: address <port>: invalid port"), or an error that ended
  // serving; returns success after a Shutdown.
  errors::Status Listen(std::string_view host, std::int64_t port);
  // Stops accepting, closes idle connections every 100 ms until none is open or the deadline
  // passes ("context deadline exceeded").
  // Connections still open at the deadline are then closed, and Listen returns once the
  // handlers still running have finished.
  errors::Status Shutdown(std::chrono::milliseconds deadline);
  // The port being listened on (the real one when Listen was given 0); 0 when not listening.
  int Port() const;
  // Client connections open right now (0 when not listening).
  std::size_t OpenConnections() const;

  struct Impl;
  Impl& Internals() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
