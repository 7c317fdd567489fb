#pragma once
// The front end's page and its scripts and styles under names that carry a hash of their
// content ("js/api.js" is also served as "js/api.<hash>.js"), so that a browser caches each
// file for good and a changed file reaches it under a new name. The page names them: its
// references are rewritten and an import map sends each module's imports to the hashed names.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/web/web.hpp"

namespace brevalo::delivery::web::general {

// One file under its two names: "js/api.js" and "js/api.0123456789ab.js".
struct HashedFile {
  std::string name;
  std::string hashed_name;
};

// The first 12 hexadecimal characters of the SHA-256 of content.
std::string ContentHash(std::string_view content);

// name with hash put before its extension: ("js/api.js", "0123456789ab") →
// "js/api.0123456789ab.js". A name without an extension gets ".<hash>" at its end.
std::string HashedName(std::string_view name, std::string_view hash);

// The plain name and the hash of a name that HashedName could have made, when it is one:
// "js/api.0123456789ab.js" → {"js/api.js", "0123456789ab"}.
struct SplitName {
  std::string name;
  std::string hash;
};
std::optional<SplitName> SplitHashedName(std::string_view name);

// A page that refers to the files by their hashed names: each quoted absolute reference
// "/<name>" becomes "/<hashed_name>", and, when the page has a <script> element and files
// holds modules (.js, .mjs), an import map that maps each module's plain address to its hashed
// one is put before the first of them. import_map is that script's content ("" when none).
struct RewrittenPage {
  std::string page;
  std::string import_map;
};
RewrittenPage RewritePage(std::string_view page, const std::vector<HashedFile>& files);

// The front end's folder as it is served: the page (index.html) rewritten and the scripts and
// styles below the folder held in memory under their hashed names. The folder is looked at
// again at most once per check interval when a request comes, so a file changed on disk is
// served under its new name soon after, without a restart.
class FrontEnd {
 public:
  FrontEnd(std::filesystem::path root, std::chrono::nanoseconds check_interval);

  // GET/HEAD of "/" and "/index.html": the page; of a hashed name: the file. Everything else
  // passes to the next handler.
  errors::Status Files(::web::Ctx& ctx);
  // The page for any address (the front end's router draws the page the address names); a
  // missing index.html is the 404 "sendfile: file ./assets/public/dist/index.html not found".
  errors::Status Page(::web::Ctx& ctx);

  struct Snapshot;

 private:
  std::shared_ptr<const Snapshot> Current();

  const std::filesystem::path root_;
  const std::int64_t check_interval_;
  std::mutex scan_mu_;  // one scan at a time; others go on with the snapshot they have
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

}  // namespace brevalo::delivery::web::general
