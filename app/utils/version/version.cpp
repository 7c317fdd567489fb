#include "app/utils/version/version.hpp"

#include <git2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "lib/fiber/fiber.hpp"
#include "lib/text/format.hpp"

#ifndef BREVALO_STAMP_VERSION
#define BREVALO_STAMP_VERSION ""
#endif
#ifndef BREVALO_STAMP_COMMIT
#define BREVALO_STAMP_COMMIT ""
#endif
#ifndef BREVALO_STAMP_BUILD_DATE
#define BREVALO_STAMP_BUILD_DATE ""
#endif

namespace brevalo::utils::version {
namespace {

struct RepoFree {
  void operator()(git_repository* p) const { git_repository_free(p); }
};
struct RefFree {
  void operator()(git_reference* p) const { git_reference_free(p); }
};
struct RefIterFree {
  void operator()(git_reference_iterator* p) const { git_reference_iterator_free(p); }
};
struct CommitFree {
  void operator()(git_commit* p) const { git_commit_free(p); }
};
using Repo = std::unique_ptr<git_repository, RepoFree>;
using Ref = std::unique_ptr<git_reference, RefFree>;
using RefIter = std::unique_ptr<git_reference_iterator, RefIterFree>;
using Commit = std::unique_ptr<git_commit, CommitFree>;

void InitLibgit2() {
  // Process-wide and never shut down: GetInfo may run at any time until exit.
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // The checkout may belong to the account that deployed it, not the one running the
    // server; the version is only read, so a foreign owner is no reason to refuse it.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  });
}

std::string Key(const git_oid& oid) {
  return std::string(reinterpret_cast<const char*>(oid.id), GIT_OID_RAWSZ);
}

Commit Lookup(git_repository* repo, const git_oid& oid) {
  git_commit* c = nullptr;
  // Fails for anything that is not a commit, annotated tag objects included.
  if (git_commit_lookup(&c, repo, &oid) != 0) return nullptr;
  return Commit(c);
}

Commit FirstParent(const git_commit* c) {
  if (git_commit_parentcount(c) == 0) return nullptr;
  git_commit* p = nullptr;
  if (git_commit_parent(&p, c, 0) != 0) return nullptr;
  return Commit(p);
}

}  // namespace

std::pair<std::string, std::string> GetGitInfo() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  InitLibgit2();

  git_repository* raw_repo = nullptr;
  // Exactly this directory: its .git, or the directory itself as a bare repository.
  if (git_repository_open_ext(&raw_repo, cwd.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) !=
      0) {
    return {};
  }
  Repo repo(raw_repo);

  git_oid head;
  if (git_reference_name_to_id(&head, repo.get(), "HEAD") != 0) return {};
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &head);
  const std::string short_hash(hex, 7);

  git_reference_iterator* raw_iter = nullptr;
  if (git_reference_iterator_glob_new(&raw_iter, repo.get(), "refs/tags/*") != 0) {
    return {short_hash, short_hash};
  }
  RefIter iter(raw_iter);

  Commit head_commit = Lookup(repo.get(), head);
  if (!head_commit) return {short_hash, short_hash};

  // The first-parent line of HEAD.
  std::unordered_set<std::string> ancestry;
  for (Commit c = std::move(head_commit); c; c = FirstParent(c.get())) {
    ancestry.insert(Key(*git_commit_id(c.get())));
  }

  std::string latest;
  for (;;) {
    git_reference* raw_ref = nullptr;
    const int rc = git_reference_next(&raw_ref, iter.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return {short_hash, short_hash};
    Ref ref(raw_ref);
    const git_oid* target = git_reference_target(ref.get());
    if (target == nullptr) continue;  // symbolic: names no object of its own
    // A tag counts when its own first-parent line joins HEAD's.
    for (Commit c = Lookup(repo.get(), *target); c; c = FirstParent(c.get())) {
      if (ancestry.contains(Key(*git_commit_id(c.get())))) {
        std::string_view name = git_reference_name(ref.get());
        if (name.starts_with("refs/tags/")) name.remove_prefix(10);
        if (latest.empty() || name > latest) latest = name;
        break;
      }
    }
  }
  if (!latest.empty()) return {latest, short_hash};
  return {short_hash, short_hash};
}

Info GetInfoWith(const Info& stamped) {
  Info info = stamped;
  if (info.Version.empty() || info.Version == "unknown" || info.Version == "(devel)") {
    // Reading the repository goes to the disk: a fiber hands it to a blocking thread.
    auto [label, commit] = fiber::Run(fiber::Kind::kOther, [] {
                             return GetGitInfo();
                           }).value_or(std::pair<std::string, std::string>{});
    if (!label.empty()) {
      info.Version = std::move(label);
      info.Commit = std::move(commit);
    }
  }
  if (info.BuildDate.empty()) {
    info.BuildDate = json::FormatTime(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  }
  return info;
}

Info GetInfo() {
  return GetInfoWith(Info{BREVALO_STAMP_VERSION, BREVALO_STAMP_COMMIT, BREVALO_STAMP_BUILD_DATE});
}

std::string String(const Info& info) {
  return text::Format("Version: %s\nCommit: %s\nBuild Date: %s\n",
                      {info.Version, info.Commit, info.BuildDate});
}

std::string String() { return String(GetInfo()); }

void WriteJSON(json::Writer& w, const Info& info) {
  w.BeginObject()
      .Key("version")
      .String(info.Version)
      .Key("commit")
      .String(info.Commit)
      .Key("build_date")
      .String(info.BuildDate)
      .EndObject();
}

std::string ToJSON(const Info& info) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, info);
  return out;
}

}  // namespace brevalo::utils::version
