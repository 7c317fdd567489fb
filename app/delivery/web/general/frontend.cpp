/*
 * Serves a front end from memory under names that carry a hash of their content, so browsers can
 * keep scripts and styles for a long time. Current scans the folder when the check interval has
 * passed and publishes a Snapshot; Files and Page each take one snapshot per request and answer
 * from it, so a request never mixes two states. RewritePage puts the hashed names into the page
 * and adds an import map for modules. HashedName and SplitHashedName must stay inverses, since a
 * requested name is split to find the file under its plain name.
 */
#include "app/delivery/web/general/frontend.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "app/delivery/middleware/security.hpp"
#include "lib/crypto/crypto.hpp"

namespace brevalo::delivery::web::general {

namespace fs = std::filesystem;

namespace {

// Twelve hex digits, 48 bits of the SHA-256. ContentHash cuts to this length and SplitHashedName
// accepts no other.
constexpr std::size_t kHashLength = 12;
// Bounds of what is held in memory: files past them are served under their plain names only.
constexpr std::size_t kMaxFiles = 512;
constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;
// Counts the files' bytes plus their compressed forms over a whole snapshot; the page is not
// included.
constexpr std::size_t kMaxHeldBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxPageBytes = 1024 * 1024;
constexpr std::size_t kMaxEntriesVisited = 20000;

// A year: a hashed name always means the same bytes.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// The page and anything not named by its content: kept, but asked for again each time (a
// 304 keeps that cheap).
constexpr std::string_view kRevalidate = "no-cache";
constexpr std::string_view kPageType = "text/html; charset=utf-8";

// Lower case only: a name with "AB" in the hash's place is not taken for a hashed one.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsModule(std::string_view name) { return name.ends_with(".js") || name.ends_with(".mjs"); }
bool IsHashable(std::string_view name) { return IsModule(name) || name.ends_with(".css"); }

// Names that need no escaping in a URL, in HTML and in JSON, so the page and the import map
// can carry them as they are.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '/';
  });
}

// What tells a changed file from the one held: a replaced file is a new inode, one rewritten
// in place has a new size or change time.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileId&) const = default;
};

// Follows links and accepts regular files only; a folder or a missing path gives nothing. Times
// are joined into nanoseconds: 1 s and 5 ns become 1000000005.
std::optional<FileId> Stat(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, st.st_size,
                st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

std::optional<std::string> ReadAll(const fs::path& p, std::size_t limit) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[16384];
  // The last, short read fails but still delivers bytes, hence the gcount test. A file of 20000
  // bytes arrives as 16384 and then 3616; without the test the second part would be lost. An empty
  // file gives an empty string, not a failure.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

// The steady clock does not jump when the system time is set, so the check interval stays true.
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string ContentHash(std::string_view content) {
  return crypto::Sha256Hex(content).substr(0, kHashLength);
}

// Puts the hash before the extension: "app.js" with 0123456789ab becomes "app.0123456789ab.js".
std::string HashedName(std::string_view name, std::string_view hash) {
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  // A dot that starts the last path part is no extension: in "lib/.env" the slash is at 3 and the
  // dot at 4, so the hash goes at the end.
  const bool has_ext = dot != std::string_view::npos && dot > 0 &&
                       (slash == std::string_view::npos || dot > slash + 1);
  std::string out;
  if (!has_ext) {
    out.append(name).append(".").append(hash);
    return out;
  }
  out.append(name.substr(0, dot)).append(".").append(hash).append(name.substr(dot));
  return out;
}

// Undoes HashedName for names with an extension. In "app.0123456789ab.js" the dots are at 3 and
// 16, leaving 16 - 3 - 1 = 12 characters between them, so the result is "app.js" and the hash. It
// judges the shape alone; whether the hash is current is for Files to compare.
std::optional<SplitName> SplitHashedName(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t ext = name.rfind('.');
  if (ext == std::string_view::npos || ext < base) return std::nullopt;
  // With ext at 0 the search finds the same dot again; the unsigned length then wraps to a huge
  // number and the name is refused.
  const std::size_t dot = name.rfind('.', ext == 0 ? 0 : ext - 1);
  if (dot == std::string_view::npos || dot < base || ext - dot - 1 != kHashLength) {
    return std::nullopt;
  }
  // A stem is needed: ".0123456789ab.js" is no hashed name.
  if (dot == base) return std::nullopt;
  std::string_view hash = name.substr(dot + 1, kHashLength);
  if (!IsHex(hash)) return std::nullopt;
  return SplitName{std::string(name.substr(0, dot)) + std::string(name.substr(ext)),
                   std::string(hash)};
}

RewrittenPage RewritePage(std::string_view page, const std::vector<HashedFile>& files) {
  RewrittenPage out;
  out.page.assign(page);
  for (const HashedFile& f : files) {
    // Both quotes are part of the match, so "/app.js" is not replaced inside "/lib/app.js" or
    // "/app.js.map". A reference in single quotes or with a query string keeps its plain name.
    const std::string from = "\"/" + f.name + "\"";
    const std::string to = "\"/" + f.hashed_name + "\"";
    // The search resumes after the inserted text, so a replacement is not scanned again.
    for (std::size_t at = out.page.find(from); at != std::string::npos;
         at = out.page.find(from, at + to.size())) {
      out.page.replace(at, from.size(), to);
    }
  }
  // An import map has to come before the modules that rely on it, so it goes ahead of the first
  // script. A page without scripts gets none.
  const std::size_t script = out.page.find("<script");
  if (script == std::string::npos) return out;
  std::string imports;
  // Modules import each other by plain path inside their own source, which is not rewritten; the
  // map sends those imports to the hashed names. Stylesheets are not imported this way and are
  // left out.
  for (const HashedFile& f : files) {
    if (!IsModule(f.name)) continue;
    if (!imports.empty()) imports += ",";
    imports += "\"/" + f.name + "\":\"/" + f.hashed_name + "\"";
  }
  if (imports.empty()) return out;
  // Returned exactly as it stands between the tags: the policy's hash covers these bytes, and one
  // added space would make the browser refuse the script.
  out.import_map = "{\"imports\":{" + imports + "}}";
  out.page.insert(script, "<script type=\"importmap\">" + out.import_map + "</script>\n  ");
  return out;
}

// One consistent view of the folder, shared between requests. After publication nothing in it
// changes except checked, which is atomic and mutable for that reason.
struct FrontEnd::Snapshot {
  struct File {
    std::string name;
    std::string hashed_name;
    std::string hash;
    std::string_view content_type;
    FileId id;
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const ::web::Encoded> encoded;  // its compressed forms, when it has some
  };
  std::map<std::string, File, std::less<>> files;  // by plain name
  std::optional<FileId> page_id;                   // none: no index.html
  std::shared_ptr<const std::string> page;
  std::shared_ptr<const ::web::Encoded> page_encoded;
  std::string policy;
  std::string etag;
  mutable std::atomic<std::int64_t> checked{0};
};

FrontEnd::FrontEnd(fs::path root, std::chrono::nanoseconds check_interval)
    : root_(std::move(root)), check_interval_(check_interval.count()) {}

// Returns the snapshot to answer from, rescanning at most one thread at a time. While a scan runs,
// other requests keep getting the old snapshot; only when there is none yet do they wait for the
// lock.
std::shared_ptr<const FrontEnd::Snapshot> FrontEnd::Current() {
  auto old = snapshot_.load();
  const std::int64_t now = SteadyNanos();
  if (old && now - old->checked.load(std::memory_order_relaxed) < check_interval_) return old;
  std::unique_lock lock(scan_mu_, std::try_to_lock);
  if (!lock.owns_lock() && old) return old;  // another request is looking at the disk
  if (!lock.owns_lock()) lock.lock();
  // Another thread published while this one was getting the lock, so its result is used instead of
  // scanning again.
  if (auto latest = snapshot_.load(); latest != old) return latest;

  auto fresh = std::make_shared<Snapshot>();
  bool changed = !old;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root_, ec);
  std::size_t held = 0;
  std::size_t visited = 0;
  if (!ec) {
    for (auto it = fs::recursive_directory_iterator(
             real_root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator() && ++visited <= kMaxEntriesVisited;
         it.increment(ec)) {
      const std::string name = it->path().lexically_relative(real_root).generic_string();
      // A file whose name on disk already looks hashed is left out, because Files would split a
      // request for it and look up the stem instead.
      if (!IsHashable(name) || !IsPlainName(name) || SplitHashedName(name)) continue;
      if (fresh->files.size() >= kMaxFiles) break;
      // A link may point anywhere: only files that really lie below the folder are served.
      const fs::path real = fs::canonical(it->path(), ec);
      if (ec || real.lexically_relative(real_root).generic_string() != name) {
        ec.clear();
        continue;
      }
      const auto id = Stat(real);
      // The size is tested before reading, so an oversized file costs no memory; ReadAll applies
      // the per-file limit again in case the file grows meanwhile.
      if (!id || static_cast<std::size_t>(id->size) > kMaxFileBytes ||
          held + static_cast<std::size_t>(id->size) > kMaxHeldBytes) {
        continue;
      }
      Snapshot::File file;
      if (old) {
        // An unchanged file is carried over with its shared bytes and compressed forms, so a quiet
        // rescan reads and compresses nothing.
        if (auto was = old->files.find(name); was != old->files.end() && was->second.id == *id) {
          file = was->second;
        }
      }
      if (!file.bytes) {
        auto bytes = ReadAll(real, kMaxFileBytes);
        if (!bytes) continue;
        file.name = name;
        file.hash = ContentHash(*bytes);
        file.hashed_name = HashedName(name, file.hash);
        file.content_type = ::web::ContentTypeFor(name);
        // The identity was taken before the read, so a file altered afterwards differs at the next
        // scan and is read again.
        file.id = *id;
        file.bytes = std::make_shared<const std::string>(std::move(*bytes));
        // Compressed here, once per version of the file, under the scan's lock.
        const std::string_view parts[] = {*file.bytes};
        file.encoded = ::web::Encoded::Make(parts, file.content_type);
        changed = true;
      }
      const std::size_t file_held = file.bytes->size() + (file.encoded ? file.encoded->Held() : 0);
      if (held + file_held > kMaxHeldBytes) continue;
      held += file_held;
      fresh->files.emplace(name, std::move(file));
    }
    ec.clear();
    fresh->page_id = Stat(real_root / "index.html");
  }
  // New and altered files have already set changed; the count catches removals. If one file goes
  // and another comes, the newcomer has set it.
  if (old && fresh->files.size() != old->files.size()) changed = true;
  if (old && fresh->page_id != old->page_id) changed = true;
  if (!changed) {
    // Only the time of the check moves on; the old snapshot stays published and the page is not
    // rebuilt.
    old->checked.store(now, std::memory_order_relaxed);
    return old;
  }
  if (fresh->page_id) {
    if (auto source = ReadAll(real_root / "index.html", kMaxPageBytes)) {
      std::vector<HashedFile> names;
      names.reserve(fresh->files.size());
      for (const auto& [name, file] : fresh->files) names.push_back({name, file.hashed_name});
      RewrittenPage rewritten = RewritePage(*source, names);
      fresh->policy = delivery::middleware::ContentSecurityPolicy(
          rewritten.import_map.empty() ? ""
                                       : delivery::middleware::HashSource(rewritten.import_map),
          "");
      // Hashes the rewritten page, so a change in a script gives a new ETag even when index.html
      // itself is the same.
      const std::string hash = ContentHash(rewritten.page);
      fresh->etag = "\"" + hash + "\"";
      const std::string_view parts[] = {rewritten.page};
      fresh->page_encoded = ::web::Encoded::Make(parts, kPageType, hash);
      fresh->page = std::make_shared<const std::string>(std::move(rewritten.page));
    } else {
      // Forgetting the identity makes the next scan see a difference and try the page again.
      fresh->page_id.reset();
    }
  }
  fresh->checked.store(now, std::memory_order_relaxed);
  std::shared_ptr<const Snapshot> done = std::move(fresh);
  snapshot_.store(done);
  return done;
}

// Answers requests for the page and for hashed names, and passes everything else to the next
// handler.
errors::Status FrontEnd::Files(::web::Ctx& ctx) {
  if (ctx.Method() != "GET" && ctx.Method() != "HEAD") return ctx.Next();
  const std::optional<std::string> rel = ::web::CleanStaticPath(ctx.Param("*"));
  if (!rel) return ctx.Next();
  // The page must go through Page, which sends the rewritten text with its policy, not the file as
  // it lies on disk.
  if (rel->empty() || *rel == "index.html") return Page(ctx);
  const std::optional<SplitName> split = SplitHashedName(*rel);
  if (!split) return ctx.Next();
  const auto snapshot = Current();
  const auto it = snapshot->files.find(split->name);
  if (it == snapshot->files.end()) return ctx.Next();
  // A page from before a change may still ask for the old name: it gets the file as it is now,
  // but only this once.
  ctx.SetHeader("Cache-Control", split->hash == it->second.hash ? kImmutable : kRevalidate);
  if (ctx.SendEncoded(it->second.encoded, it->second.content_type)) return errors::Ok();
  return ctx.SendChunks({it->second.bytes}, it->second.content_type);
}

errors::Status FrontEnd::Page(::web::Ctx& ctx) {
  // The local pointer keeps this snapshot alive even if another thread publishes a new one before
  // the answer is made.
  const auto snapshot = Current();
  if (!snapshot->page) {
    return errors::Fail(
        errors::Error::Http(404, "sendfile: file ./assets/public/dist/index.html not found"));
  }
  ctx.SetHeader("Cache-Control", kRevalidate);
  ctx.SetHeader("ETag", snapshot->etag);
  if (!snapshot->policy.empty()) ctx.SetHeader("Content-Security-Policy", snapshot->policy);
  // Each compressed form has an ETag of its own, so If-None-Match is its business.
  if (ctx.SendEncoded(snapshot->page_encoded, kPageType)) return errors::Ok();
  // The ETag is searched for with its quotes, so it is also found in a list of tags or behind a
  // weak W/ prefix.
  if (ctx.Header("If-None-Match").find(snapshot->etag) != std::string_view::npos) {
    ctx.Status(304);
    return ctx.Send(std::string());
  }
  return ctx.SendChunks({snapshot->page}, kPageType);
}

}  // namespace brevalo::delivery::web::general
