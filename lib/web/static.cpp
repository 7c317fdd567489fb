// Files from disk: path clean-up, root containment, content types, conditional requests and
// the cache that keeps answered files in memory (or open) between checks against the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "lib/text/ascii.hpp"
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

// Files up to this size are read into memory; larger ones are kept open and sent with
// sendfile, so their bytes go from the page cache to the socket without passing through a
// buffer of ours.
constexpr std::size_t kHeldFileLimit = 64 * 1024;
// Bounds of one cache: beyond them files are still served, read (or opened) afresh for each
// request. Open files are few so that the cache never takes the descriptors that connections
// and the database pool need.
constexpr std::size_t kMaxEntries = 4096;
constexpr std::size_t kMaxHeldBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxOpenFiles = 32;
// Files up to this size get compressed forms (kept in memory, counted in kMaxHeldBytes);
// larger ones go out as they are.
constexpr std::size_t kMaxCompressedFile = 8 * 1024 * 1024;

// What tells a changed file from the one cached: a file replaced on disk is a new inode, one
// rewritten in place has a new size or change time.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  explicit Identity(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// One file as it is answered: its bytes (held) or the open file with its size, and its
// headers' texts. Immutable but for the time of its last check against the disk.
struct FileEntry {
  std::string real_file;
  Identity identity;
  std::string_view content_type;
  std::chrono::system_clock::time_point mtime;  // whole seconds, as Last-Modified shows it
  std::string last_modified;
  std::shared_ptr<const std::string> held_bytes;  // a small file's bytes
  std::shared_ptr<const OpenFile> file;           // or a large file, open, and its size
  std::size_t size = 0;
  std::size_t held = 0;                          // bytes of ours this entry keeps
  mutable std::atomic<std::int64_t> checked{0};  // steady-clock nanoseconds
  // The compressed forms, made by the first request that accepts one while the entry is kept
  // in its cache, and what they hold in the cache's count (under the cache's lock).
  mutable std::once_flag encode_once;
  mutable std::shared_ptr<const Encoded> encoded;
  mutable std::size_t encoded_held = 0;

  explicit FileEntry(const struct stat& st) : identity(st) {}
};

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Opens real_file and builds its entry; the previous entry comes back as it is when the file
// has not changed. Null when the file vanished or cannot be read.
std::shared_ptr<const FileEntry> LoadEntry(const std::string& real_file, std::string_view logical,
                                           const std::shared_ptr<const FileEntry>& previous) {
  const int fd = ::open(real_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto f = std::make_shared<const OpenFile>(fd);
  struct stat st {};
  if (::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (previous && previous->real_file == real_file && previous->identity == Identity(st) &&
      previous->content_type == ContentTypeFor(logical)) {
    return previous;
  }
  auto e = std::make_shared<FileEntry>(st);
  e->real_file = real_file;
  e->content_type = ContentTypeFor(logical);
  e->mtime = std::chrono::system_clock::from_time_t(st.st_mtime);
  e->last_modified = HttpDate(e->mtime);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > kHeldFileLimit) {
    e->file = std::move(f);
    e->size = size;
    return e;
  }
  auto body = std::make_shared<std::string>();
  body->resize(size);
  std::size_t got = 0;
  while (got < body->size()) {
    ssize_t n = ::read(f->fd, body->data() + got, body->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  body->resize(got);  // a file that shrank meanwhile is sent as it now is
  e->size = got;
  e->held = body->capacity();
  e->held_bytes = std::move(body);
  return e;
}

// Files by request key, each checked against the disk again once it is older than the
// interval: a file replaced on disk is answered in its new form within that time. Files that
// do not exist are not remembered, so a new file is served as soon as it appears.
class FileCache {
 public:
  explicit FileCache(std::chrono::nanoseconds interval) : interval_(interval.count()) {}

  // The file that rel (a cleaned path) names below root, following index for a directory; null
  // when there is none. key identifies (root, rel, index) within this cache.
  std::shared_ptr<const FileEntry> Find(const std::filesystem::path& root, std::string_view key,
                                        const std::string& rel, std::string_view index) {
    std::shared_ptr<const FileEntry> entry;
    {
      std::shared_lock lock(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) entry = it->second;
    }
    const std::int64_t now = SteadyNanos();
    if (entry && now - entry->checked.load(std::memory_order_relaxed) < interval_) return entry;

    std::string real_file, logical;
    std::shared_ptr<const FileEntry> fresh;
    if (Resolve(root, rel, index, &real_file, &logical) == Found::kFile)
      fresh = LoadEntry(real_file, logical, entry);
    if (fresh) fresh->checked.store(now, std::memory_order_relaxed);
    if (fresh != entry) Store(key, entry, fresh);
    return fresh;
  }

  // The compressed forms of e, an entry found under key: made once, and only while the cache
  // keeps e, so that no request compresses a file that the next request would read afresh.
  // Null when its type does not compress, it is too small or too large, or its forms do not
  // fit the cache's budget.
  std::shared_ptr<const Encoded> EncodedOf(std::string_view key,
                                           const std::shared_ptr<const FileEntry>& e) {
    if (!Compressible(e->content_type) || e->size < kCompressFrom || e->size > kMaxCompressedFile)
      return nullptr;
    std::call_once(e->encode_once, [&] {
      if (!Holds(key, e)) return;
      std::string read;
      std::string_view bytes;
      if (e->held_bytes) {
        bytes = *e->held_bytes;
      } else {
        if (!AppendFilePart(read, BodyPart::File(e->file, 0, e->size))) return;
        bytes = read;
      }
      const std::string_view parts[] = {bytes};
      auto made = Encoded::Make(parts, e->content_type);
      if (!made) return;
      std::unique_lock lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end() || it->second != e || held_ + made->Held() > kMaxHeldBytes) return;
      held_ += made->Held();
      e->encoded_held = made->Held();
      e->encoded = std::move(made);
    });
    return e->encoded;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  bool Holds(std::string_view key, const std::shared_ptr<const FileEntry>& e) {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    return it != entries_.end() && it->second == e;
  }

  // Puts fresh in place of old (null: none), within the cache's bounds.
  void Store(std::string_view key, const std::shared_ptr<const FileEntry>& old,
             const std::shared_ptr<const FileEntry>& fresh) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (it->second != old) return;  // another request stored a newer check meanwhile
      Forget(*it->second);
      if (fresh) {
        it->second = fresh;
        Count(*fresh);
      } else {
        entries_.erase(it);
      }
      return;
    }
    if (!fresh || entries_.size() >= kMaxEntries || held_ + fresh->held > kMaxHeldBytes ||
        (fresh->file && open_ >= kMaxOpenFiles))
      return;
    entries_.emplace(std::string(key), fresh);
    Count(*fresh);
  }
  void Count(const FileEntry& e) {
    held_ += e.held;
    if (e.file) ++open_;
  }
  void Forget(const FileEntry& e) {
    held_ -= e.held + e.encoded_held;
    if (e.file) --open_;
  }

  const std::int64_t interval_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const FileEntry>, Hash, std::equal_to<>> entries_;
  std::size_t held_ = 0;
  std::size_t open_ = 0;  // entries holding an open file
};

// Answers with the entry's bytes (in the coding the client accepts best, when the entry has
// that form), or 304 when the client's copy is current.
void ServeEntry(Ctx& ctx, FileCache& cache, std::string_view key,
                const std::shared_ptr<const FileEntry>& e, std::string_view cache_control) {
  if (!cache_control.empty()) ctx.SetHeader("Cache-Control", cache_control);
  ctx.SetHeader("Last-Modified", e->last_modified);
  std::shared_ptr<const Encoded> encoded;
  if (Compressible(e->content_type) && ctx.AcceptedEncodings().asks)
    encoded = cache.EncodedOf(key, e);
  // A compressed form has a tag of its own: If-None-Match decides then, before the date.
  if (encoded && !ctx.Header("If-None-Match").empty()) {
    if (ctx.SendEncoded(encoded, e->content_type)) return;
  }
  if (std::string_view ims = ctx.Header("If-Modified-Since"); !ims.empty()) {
    std::optional<std::chrono::system_clock::time_point> since;
    if (ims == e->last_modified) {
      since = e->mtime;
    } else {
      since = ParseHttpDate(ims);
    }
    if (since && e->mtime <= *since) {
      if (encoded) ctx.SetHeader("Vary", "Accept-Encoding");
      ctx.Status(304);
      (void)ctx.Send(std::string());
      return;
    }
  }
  if (ctx.SendEncoded(encoded, e->content_type)) return;
  Ctx::Impl& impl = ctx.Internals();
  impl.ClearBody();
  if (e->file) {
    impl.res_chunks.push_back(BodyPart::File(e->file, 0, e->size));
  } else if (e->size > 0) {
    impl.res_chunks.push_back(BodyPart::Bytes(e->held_bytes, *e->held_bytes));
  }
  ctx.SetHeader("Content-Type", e->content_type);
}

// The one cache of SendFile, whatever the root.
FileCache& SendFileCache() {
  static FileCache cache(std::chrono::seconds(10));
  return cache;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  for (const MimeEntry& m : kMime)
    if (text::EqualsIgnoreCase(m.ext, ext)) return m.type;
  return "application/octet-stream";
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

bool AppendFilePart(std::string& out, const BodyPart& part) {
  const std::size_t start = out.size();
  out.resize(start + part.length);
  std::size_t got = 0;
  while (got < part.length) {
    const ssize_t n = ::pread(part.file->fd, out.data() + start + got, part.length - got,
                              static_cast<off_t>(part.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(start + got);
  return got == part.length;
}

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
  auto cache = std::make_shared<FileCache>(options.open_file_cache);
  std::string cache_control = std::move(options.cache_control);
  if (cache_control.empty() && options.max_age_seconds)
    cache_control = "public, max-age=" + std::to_string(*options.max_age_seconds);
  return [root = std::move(root), index = std::move(options.index), cache,
          cache_control = std::move(cache_control)](Ctx& ctx) -> errors::Status {
    if (ctx.Method() != "GET" && ctx.Method() != "HEAD") return ctx.Next();
    std::optional<std::string> rel = CleanStaticPath(ctx.Internals().rest);
    if (rel) {
      if (auto entry = cache->Find(root, *rel, *rel, index)) {
        ServeEntry(ctx, *cache, *rel, entry, cache_control);
        return errors::Ok();
      }
    }
    ctx.ResetResponse();
    return ctx.Next();
  };
}

errors::Status Ctx::SendFile(const std::filesystem::path& root, std::string_view name) {
  std::optional<std::string> rel = CleanStaticPath(name);
  std::shared_ptr<const FileEntry> entry;
  std::string key;
  if (rel) {
    key = root.native();
    key += '\0';
    key += *rel;
    entry = SendFileCache().Find(root, key, *rel, "");
  }
  if (!entry) {
    return errors::Fail(
        errors::Error::Http(404, "sendfile: file " + std::string(name) + " not found"));
  }
  ServeEntry(*this, SendFileCache(), key, entry, "");
  return errors::Ok();
}

}  // namespace web
