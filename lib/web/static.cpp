// Files from disk: path clean-up, root containment, content types and conditional requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "lib/web/internal.hpp"

namespace web {

namespace {

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};
constexpr std::array<MimeEntry, 21> kMime{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"map", "application/json"},
    {"wasm", "application/wasm"},
    {"xml", "text/xml; charset=utf-8"},
    {"pdf", "application/pdf"},
}};

std::string_view ContentTypeFor(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  for (const MimeEntry& m : kMime)
    if (IEquals(m.ext, ext)) return m.type;
  return "application/octet-stream";
}

// The real path of p, or "" when it cannot be resolved (missing file, loop, ...).
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return {};
  return buf;
}

bool IsUnder(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root &&
                          path[root.size()] == '/');
}

struct FileHandle {
  int fd = -1;
  FileHandle() = default;
  explicit FileHandle(int f) : fd(f) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Found { kFile, kMissing };

// Resolves rel below root, following an index for directories. Every symlink is resolved and
// the final file must still lie below the root's real path.
Found Resolve(const std::filesystem::path& root, const std::string& rel, std::string_view index,
              std::string* real_file, std::string* logical) {
  *logical = rel;
  std::string real_root = RealPath(root.string());
  if (real_root.empty()) return Found::kMissing;
  std::string candidate = rel.empty() ? real_root : real_root + "/" + rel;
  std::string real = RealPath(candidate);
  if (real.empty() || !IsUnder(real, real_root)) return Found::kMissing;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return Found::kMissing;
  if (S_ISDIR(st.st_mode)) {
    if (index.empty()) return Found::kMissing;
    real = RealPath(real + "/" + std::string(index));
    *logical = std::string(index);
    if (real.empty() || !IsUnder(real, real_root)) return Found::kMissing;
    if (::stat(real.c_str(), &st) != 0) return Found::kMissing;
  }
  if (!S_ISREG(st.st_mode)) return Found::kMissing;
  *real_file = std::move(real);
  return Found::kFile;
}

// Answers with the file's bytes, or 304 when the client's copy is current. False when the
// file vanished or cannot be read.
bool ServeFile(Ctx& ctx, const std::string& real_file, std::string_view logical,
               std::optional<int> max_age) {
  FileHandle f(::open(real_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return false;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);

  if (max_age) ctx.SetHeader("Cache-Control", "public, max-age=" + std::to_string(*max_age));
  ctx.SetHeader("Last-Modified", HttpDate(mtime));
  if (auto since = ParseHttpDate(ctx.Header("If-Modified-Since")); since && mtime <= *since) {
    ctx.Status(304);
    (void)ctx.Send(std::string());
    return true;
  }

  std::string body;
  body.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < body.size()) {
    ssize_t n = ::read(f.fd, body.data() + got, body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  body.resize(got);  // a file that shrank meanwhile is sent as it now is
  (void)ctx.Send(std::move(body), ContentTypeFor(logical));
  return true;
}

}  // namespace

std::optional<std::string> CleanStaticPath(std::string_view request_path) {
  std::string cur(request_path);
  for (char& c : cur)
    if (c == '\\') c = '/';
  // Decode until stable so that double-encoded dots and slashes cannot slip past the clean-up.
  while (cur.find('%') != std::string::npos) {
    auto decoded = PercentDecode(cur, false, true);
    if (!decoded) return std::nullopt;
    if (*decoded == cur) break;
    cur = std::move(*decoded);
  }
  if (cur.find('\\') != std::string::npos || cur.find('\0') != std::string::npos)
    return std::nullopt;

  std::vector<std::string_view> parts;
  std::string_view rest = cur;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

Handler Static(std::filesystem::path root, StaticOptions options) {
  return [root = std::move(root), options = std::move(options)](Ctx& ctx) -> errors::Status {
    if (ctx.Method() != "GET" && ctx.Method() != "HEAD") return ctx.Next();
    std::optional<std::string> rel = CleanStaticPath(ctx.impl().rest);
    std::string real_file, logical;
    if (rel && Resolve(root, *rel, options.index, &real_file, &logical) == Found::kFile &&
        ServeFile(ctx, real_file, logical, options.max_age_seconds)) {
      return errors::Ok();
    }
    ctx.ResetResponse();
    return ctx.Next();
  };
}

errors::Status Ctx::SendFile(const std::filesystem::path& root, std::string_view name) {
  auto not_found = [&] {
    return errors::Fail(
        errors::Error::Http(404, "sendfile: file " + std::string(name) + " not found"));
  };
  std::optional<std::string> rel = CleanStaticPath(name);
  std::string real_file, logical;
  if (!rel || Resolve(root, *rel, "", &real_file, &logical) != Found::kFile) return not_found();
  if (!ServeFile(*this, real_file, logical, std::nullopt)) return not_found();
  return errors::Ok();
}

}  // namespace web
