// The ordered layer stack: registration, matching and dispatch. Dispatch only reads the
// stack, so every worker shares it without locks once registration is over.
#include <algorithm>
#include <exception>
#include <string>

#include "lib/fiber/fiber.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/ascii.hpp"
#include "lib/web/internal.hpp"

namespace web {

// Keeps middleware and routes as layers in one vector and answers a request by walking it from the
// front. App and Group append layers, with patterns already split into segments, so registration
// order decides which layer runs first. HandleRequest starts the walk in RunFrom, which runs the
// first matching handler; that handler goes further down only by calling Ctx::Next, which
// re-enters RunFrom at the stored position. Errors come back as return values or exceptions and
// are turned into an answer by AnswerError. HandleError skips the walk and answers an error found
// before dispatch.
errors::Error NotFound() {
  static const errors::Error e = errors::Error::Http(404, "Not Found");
  return e;
}

errors::Error MethodNotAllowed() {
  // Built once, on first use, which C++ makes thread-safe; callers get their own copy.
  static const errors::Error e = errors::Error::Http(405, "Method Not Allowed");
  return e;
}

namespace {

// Non-strict routing: one trailing slash is ignored and "/" is the empty path.
std::string_view TrimOneSlash(std::string_view p) {
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// Gives the form MatchPrefix expects: "api/" becomes "/api", and "/" becomes "", which matches
// every path.
std::string NormalisePrefix(std::string_view prefix) {
  std::string p(TrimOneSlash(prefix));
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

std::vector<Layer::Segment> CompilePattern(std::string_view pattern) {
  std::vector<Layer::Segment> segs;
  std::string_view p = TrimOneSlash(pattern);
  std::size_t pos = 0;
  while (pos < p.size()) {
    if (p[pos] == '/') ++pos;
    std::size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    std::string_view piece = p.substr(pos, end - pos);
    if (piece == "*" && end == p.size()) {
      segs.push_back({Layer::SegKind::kWildcard, "*"});
    } else if (piece.size() > 1 && piece.front() == ':') {
      segs.push_back({Layer::SegKind::kParam, std::string(piece.substr(1))});
    } else {
      segs.push_back({Layer::SegKind::kLiteral, std::string(piece)});
    }
    pos = end;
  }
  return segs;
}

// Joins with exactly one slash where the prefix ends in at most one and the path starts with at
// most one: "/api/" and "users" give "/api/users". An empty path returns the prefix unchanged.
std::string JoinPath(std::string_view prefix, std::string_view path) {
  if (path.empty()) return std::string(prefix);
  std::string out(TrimOneSlash(prefix));
  if (path.front() != '/') out += '/';
  out += path;
  return out;
}

// A HEAD request may land on a GET route, and an earlier GET route wins over a later HEAD one. The
// comparison is exact, which is why App::Add stores methods in upper case.
bool MethodMatches(const Layer& l, std::string_view method) {
  return l.method == method || (method == "HEAD" && l.method == "GET");
}

// Methods of other routes that match the path, for the Allow header of a 405.
std::string AllowedMethods(const App::Impl& app, std::string_view method, std::string_view path) {
  std::vector<std::string_view> methods;
  Params scratch;
  bool wildcard = false;
  auto add = [&](std::string_view m) {
    // The request's own method is left out because its route may have matched and then called
    // Next; listing it would turn that 404 into a 405.
    if (m == method || (method == "HEAD" && m == "GET")) return;
    if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(m);
  };
  for (const Layer& l : app.layers) {
    if (l.kind != Layer::Kind::kRoute) continue;
    scratch.clear();
    if (!MatchRoute(l, path, scratch, &wildcard)) continue;
    add(l.method);
    // GET routes also serve HEAD, so a POST to a path with GET and PUT routes yields "GET, HEAD,
    // PUT".
    if (l.method == "GET") add("HEAD");
  }
  std::string out;
  for (std::string_view m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

// Runs at most one handler per call; the rest of the stack is reached through nested calls from
// Ctx::Next, so a handler that returns without calling it ends the walk.
errors::Status RunFrom(Ctx::Impl& c) {
  const App::Impl& app = *c.app;
  for (std::size_t i = c.next_layer; i < app.layers.size(); ++i) {
    const Layer& l = app.layers[i];
    std::string_view rest;
    bool wildcard = false;
    if (l.kind == Layer::Kind::kMiddleware) {
      if (!MatchPrefix(l.prefix, c.path, &rest)) continue;
    } else {
      if (!MethodMatches(l, c.method)) continue;
      c.scratch_params.clear();
      if (!MatchRoute(l, c.path, c.scratch_params, &wildcard)) continue;
      // Swapped in only after a full match, so a failed attempt leaves the parameters of an
      // earlier matched route intact.
      c.params.swap(c.scratch_params);
      c.has_wildcard = wildcard;
      c.route = &l.pattern;
      rest = "";
      if (wildcard) {
        for (auto& [k, v] : c.params)
          if (k == "*") rest = v;
      }
    }
    // Must be set before the handler runs: Next reads it, and would otherwise enter this same
    // layer again.
    c.next_layer = i + 1;
    c.rest = rest;
    // Headers set before this layer (CORS and the like) survive the layer's ResetResponse.
    std::size_t saved_mark = c.mark;
    c.mark = c.res_headers.size();
    errors::Status st = l.handler(*c.self);
    // Gives the calling layer its mark back, capped because the header list may have shrunk
    // meanwhile: a saved mark of 3 with 1 header left becomes 1.
    c.mark = std::min(saved_mark, c.res_headers.size());
    return st;
  }
  // Any further Next call then skips the loop and ends here again.
  c.next_layer = app.layers.size();
  std::string allow = AllowedMethods(app, c.method, c.path);
  if (!allow.empty()) {
    c.self->SetHeader("Allow", allow);
    return errors::Fail(MethodNotAllowed());
  }
  return errors::Fail(NotFound());
}

}  // namespace

bool MatchPrefix(std::string_view prefix, std::string_view path, std::string_view* rest) {
  if (prefix.empty()) {
    *rest = path.empty() || path.front() != '/' ? path : path.substr(1);
    return true;
  }
  if (path.size() < prefix.size() || !text::EqualsIgnoreCase(path.substr(0, prefix.size()), prefix))
    return false;
  if (path.size() == prefix.size()) {
    *rest = "";
    return true;
  }
  // The prefix must end at a segment boundary: "/api" covers "/api/x", with rest "x", but not
  // "/apix".
  if (path[prefix.size()] != '/') return false;
  *rest = path.substr(prefix.size() + 1);
  return true;
}

// Walks path and segments together, with pos at a slash or the end after each segment. Values are
// appended to out even when a later segment fails, so callers clear it before each attempt.
bool MatchRoute(const Layer& layer, std::string_view path, Params& out, bool* wildcard) {
  path = TrimOneSlash(path);
  *wildcard = false;
  std::size_t pos = 0;
  for (const Layer::Segment& seg : layer.segments) {
    if (seg.kind == Layer::SegKind::kWildcard) {
      if (pos == path.size()) {
        out.emplace_back("*", std::string_view());
      } else if (path[pos] == '/') {
        out.emplace_back("*", path.substr(pos + 1));
      } else {
        return false;
      }
      *wildcard = true;
      return true;
    }
    if (pos >= path.size() || path[pos] != '/') return false;
    ++pos;
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(pos, end - pos);
    if (seg.kind == Layer::SegKind::kLiteral) {
      if (!text::EqualsIgnoreCase(piece, seg.text)) return false;
    } else {
      // A parameter needs at least one character: "/users//edit" does not match "/users/:id/edit".
      if (piece.empty()) return false;
      out.emplace_back(seg.text, piece);
    }
    pos = end;
  }
  // Leftover path means no match: "/users" stops at 6 of the 9 characters in "/users/42".
  return pos == path.size();
}

// Returns the outcome of the layers below, so middleware can act both before and after them and
// pass on or replace their error.
errors::Status Ctx::Next() { return RunFrom(impl_); }

// The registered pattern, such as "/users/:id", rather than the requested path; empty while no
// route has matched.
std::string_view Ctx::Route() const { return impl_.route ? std::string_view(*impl_.route) : ""; }

std::chrono::steady_clock::time_point Ctx::Started() const { return impl_.started; }

errors::Status DefaultErrorHandler(Ctx& ctx, const errors::Error& err) {
  std::string body = "{\"error\":";
  json::AppendQuoted(body, err.Text());
  body += '}';
  ctx.Status(err.HttpStatus().value_or(500));
  return ctx.JSON(std::move(body));
}

namespace {

// Drops headers and body already set, so no part of a half-built answer is mixed in. With the
// headers gone, Serve labels the text as plain.
void PlainServerError(Ctx::Impl& impl) {
  impl.status = 500;
  impl.res_headers.clear();
  impl.ClearBody();
  impl.res_body = "Internal Server Error";
}

// The application's error handler (or the default one) answers err; one that fails or throws
// leaves a plain 500.
void AnswerError(const App::Impl& app, Ctx& ctx, const errors::Error& err) {
  try {
    const ErrorHandler& eh = app.settings.error_handler;
    if (eh ? eh(ctx, err) : DefaultErrorHandler(ctx, err)) return;
  } catch (...) {
  }
  PlainServerError(ctx.Internals());
}

// Runs answer with a Ctx over impl, then completes the answer.
template <class Answer>
void Serve(const App::Impl& app, Ctx::Impl& impl, Answer answer) {
  Ctx ctx(impl);
  impl.started = std::chrono::steady_clock::now();
  impl.app = &app;
  // RunFrom reaches the Ctx and the app through impl, so both pointers must be set before answer
  // runs.
  impl.self = &ctx;
  answer(ctx);
  // A body without a declared type is plain text, as browsers would otherwise sniff it.
  if (impl.BodySize() > 0 && ctx.ResponseHeader("Content-Type").empty())
    impl.res_headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  // The Ctx dies with this call while impl is reused for the connection's next request, so the
  // pointer must not outlive it.
  impl.self = nullptr;
}

}  // namespace

void HandleRequest(const App::Impl& app, Ctx::Impl& impl) {
  Serve(app, impl, [&](Ctx& ctx) {
    impl.next_layer = 0;
    // Exceptions must never leave the framework: a handler that throws past the application's
    // own recovery layer still gets a 500 answer and the connection stays usable.
    std::optional<errors::Error> err;
    try {
      errors::Status st = RunFrom(impl);
      if (!st) err = st.error();
    } catch (const fiber::Failure& f) {
      err = f.Error();  // blocking work that failed under a handler written for plain values
    } catch (const std::exception& e) {
      err = errors::Error::New(e.what());
    } catch (...) {
      // There is no Error to hand on here, so the answer is made directly and err stays empty,
      // which skips AnswerError.
      PlainServerError(impl);
    }
    if (err) AnswerError(app, ctx, *err);
    // Runs after any error has been answered, so the hook sees the resulting status; what it
    // throws is dropped and the answer stands.
    if (app.settings.on_request_end) {
      try {
        app.settings.on_request_end(ctx, err ? &*err : nullptr);
      } catch (...) {
      }
    }
  });
}

// No layer runs, so middleware never sees such a request, and on_refused is called in place of
// on_request_end.
void HandleError(const App::Impl& app, Ctx::Impl& impl, const errors::Error& err) {
  Serve(app, impl, [&](Ctx& ctx) {
    AnswerError(app, ctx, err);
    if (app.settings.on_refused) {
      try {
        app.settings.on_refused(ctx, err);
      } catch (...) {
      }
    }
  });
}

// ---- registration ----

App::App(Settings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
}

App::~App() = default;

App& App::Use(Handler mw) { return Use("", std::move(mw)); }

App& App::Use(std::string_view prefix, Handler mw) {
  Layer l;
  l.kind = Layer::Kind::kMiddleware;
  l.prefix = NormalisePrefix(prefix);
  l.pattern = std::string(prefix);
  l.handler = std::move(mw);
  // Growing the vector can move the layers, while RunFrom holds a reference into it and Ctx::Route
  // a pointer, so registration must be finished before requests are served.
  impl_->layers.push_back(std::move(l));
  return *this;
}

App& App::Get(std::string_view path, Handler h) { return Add("GET", path, std::move(h)); }
App& App::Post(std::string_view path, Handler h) { return Add("POST", path, std::move(h)); }

App& App::Add(std::string_view method, std::string_view path, Handler h) {
  Layer l;
  l.kind = Layer::Kind::kRoute;
  l.method = text::AsciiStrToUpper(method);
  l.pattern = path.empty() ? std::string("/") : std::string(path);
  l.segments = CompilePattern(l.pattern);
  l.handler = std::move(h);
  impl_->layers.push_back(std::move(l));
  return *this;
}

// The optional middleware is registered at once, ahead of routes later added through the group.
Group App::MakeGroup(std::string_view prefix, Handler mw) {
  std::string full = JoinPath("", prefix);
  if (mw) Use(full, std::move(mw));
  return Group(*this, std::move(full));
}

// Lists routes in registration order without merging: a path registered for GET and POST appears
// twice.
std::vector<std::string> App::RoutePaths() const {
  std::vector<std::string> out;
  for (const Layer& l : impl_->layers)
    if (l.kind == Layer::Kind::kRoute) out.push_back(l.pattern);
  return out;
}

std::vector<std::pair<std::string, std::string>> App::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Layer& l : impl_->layers)
    if (l.kind == Layer::Kind::kRoute) out.emplace_back(l.method, l.pattern);
  return out;
}

const Settings& App::GetSettings() const { return impl_->settings; }

// Goes onto the application's shared stack, so it covers every path under the prefix, including
// routes added outside this group, but not ahead of routes registered earlier.
Group& Group::Use(Handler mw) {
  app_->Use(prefix_, std::move(mw));
  return *this;
}
Group& Group::Get(std::string_view path, Handler h) { return Add("GET", path, std::move(h)); }
Group& Group::Post(std::string_view path, Handler h) { return Add("POST", path, std::move(h)); }
Group& Group::Add(std::string_view method, std::string_view path, Handler h) {
  app_->Add(method, JoinPath(prefix_, path), std::move(h));
  return *this;
}
// Prefixes add up, "/api" and "v1" giving "/api/v1", so the outer group's middleware also matches
// paths of the inner one.
Group Group::MakeGroup(std::string_view prefix, Handler mw) {
  std::string full = JoinPath(prefix_, prefix);
  if (mw) app_->Use(full, std::move(mw));
  return Group(*app_, std::move(full));
}

}  // namespace web
