#pragma once
// Which build is running: the version label, commit and build date stamped by the build, or,
// when the build stamped nothing, worked out from the git checkout in the working directory.
#include <string>
#include <utility>

#include "lib/json/writer.hpp"

namespace brevalo::utils::version {

struct Info {
  std::string Version;
  std::string Commit;
  std::string BuildDate;
};

// The build's values completed from the repository and the clock. Never fails; what cannot be
// found stays empty. Re-reads the repository on every call; safe on many threads at once.
Info GetInfo();
// GetInfo with the given build-time values in place of the stamped ones.
Info GetInfoWith(const Info& stamped);

// "Version: %s\nCommit: %s\nBuild Date: %s\n" of one GetInfo call.
std::string String();
std::string String(const Info& info);

// {"version":…,"commit":…,"build_date":…}, every member always present.
void WriteJSON(json::Writer& w, const Info& info);
std::string ToJSON(const Info& info);

// The repository of exactly the working directory: (latest reachable lightweight tag or the
// short hash, short hash), or two empty texts when it cannot be read.
std::pair<std::string, std::string> GetGitInfo();

}  // namespace brevalo::utils::version
