/*
 * Checks how version, commit and build date are put together from stamped values and the git
 * repository in the working directory, and how they are printed as text and JSON. The fixture
 * moves the process into an empty scratch directory, and each test builds the history it needs
 * there with the git command line before asking for the result. Working directory and environment
 * belong to the whole process, so the fixture saves them first and puts them back at the end;
 * tests sharing a process cannot run side by side.
 */
#include "app/utils/version/version.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/portal.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// The zone may be Z or a numeric offset such as +02:00.
constexpr const char* kDateRegex =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})";

// A scratch directory that becomes the working directory, with a git CLI isolated from the
// machine's and the user's configuration.
class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/version_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Old values are saved before anything is changed. A variable that was not set gets no entry,
    // which is how TearDown knows to leave it unset.
    for (const char* v : kGitVariables) {
      if (const char* old = std::getenv(v)) saved_env_.emplace_back(v, old);
    }
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    setenv("HOME", root_.c_str(), 1);
    // Either variable would point git at some other repository than the one in the working
    // directory.
    unsetenv("GIT_DIR");
    unsetenv("GIT_WORK_TREE");
    // The checkout lies one level below root_, so HOME and the bare clone stay outside it.
    fs::create_directory(root_ / "repo");
    Cd(root_ / "repo");
  }
  void TearDown() override {
    // The process leaves the scratch directory before it is deleted; otherwise its working
    // directory would no longer exist.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
    // Clears all of them first, then restores those that had a value, so variables that were unset
    // before end up unset again.
    for (const char* v : kGitVariables) unsetenv(v);
    for (const auto& [name, value] : saved_env_) setenv(name.c_str(), value.c_str(), 1);
  }

  void Cd(const fs::path& dir) { fs::current_path(dir); }

  // Runs git in the working directory and returns its standard output, trimmed.
  std::string Git(const std::string& args) {
    // The -c options supply the identity that a commit needs, since the user's configuration is
    // shut off. The arguments reach the shell unquoted, so a commit message here has to be a
    // single word. Error output is dropped; a failure shows through the exit status.
    const std::string cmd =
        "git -c user.name=Tester -c user.email=tester@example.com -c init.defaultBranch=main "
        "-c commit.gpgSign=false -c tag.gpgSign=false " +
        args + " 2>/dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
      ADD_FAILURE() << "cannot run " << cmd;
      return out;
    }
    std::array<char, 256> buf;
    while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    // pclose gives the command's wait status, which is 0 only when git ended normally with
    // success.
    const int rc = pclose(p);
    EXPECT_EQ(rc, 0) << cmd;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // The tests create no files, and git refuses a commit without changes unless told otherwise.
  void Commit(const std::string& msg) { Git("commit -q --allow-empty -m " + msg); }
  // Cuts the full hash to 7 characters itself, because git's own short form may be longer when a
  // prefix is ambiguous.
  std::string Short(const std::string& rev = "HEAD") {
    return Git("rev-parse " + rev).substr(0, 7);
  }

  fs::path root_;

 private:
  // Must name each variable SetUp changes; one left out would leak into later tests.
  static constexpr const char* kGitVariables[] = {"GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL",
                                                  "HOME", "GIT_DIR", "GIT_WORK_TREE"};
  fs::path old_cwd_;
  std::vector<std::pair<std::string, std::string>> saved_env_;
};

TEST_F(VersionTest, NoRepositoryGivesEmptyTextsAndTheClock) {
  EXPECT_EQ(version::GetGitInfo(), (std::pair<std::string, std::string>{}));
  // With nothing stamped and no repository, the date is still filled in, while version and commit
  // stay empty.
  const auto info = version::GetInfoWith({});
  EXPECT_EQ(info.Version, "");
  EXPECT_EQ(info.Commit, "");
  EXPECT_THAT(info.BuildDate, MatchesRegex(std::string("^") + kDateRegex + "$"));
  EXPECT_THAT(version::String(info),
              MatchesRegex(std::string("^Version: \nCommit: \nBuild Date: ") + kDateRegex + "\n$"));
  // A version label that asks for the repository but finds none stays as it was.
  EXPECT_EQ(version::GetInfoWith({"unknown", "", ""}).Version, "unknown");
}

TEST_F(VersionTest, FreshRepositoryWithoutCommitsIsLikeNone) {
  // HEAD names a branch that has no commit yet, so there is no hash to report.
  Git("init -q");
  EXPECT_EQ(version::GetGitInfo(), (std::pair<std::string, std::string>{}));
}

TEST_F(VersionTest, SubdirectoryOfACheckoutFindsNoRepository) {
  Git("init -q");
  Commit("first");
  Git("tag 1.0.0");
  fs::create_directory("sub");
  Cd("sub");
  // Unlike the git command line, the lookup does not climb to parent directories.
  EXPECT_EQ(version::GetGitInfo(), (std::pair<std::string, std::string>{}));
}

TEST_F(VersionTest, UntaggedCheckoutReportsTheShortHashTwice) {
  Git("init -q");
  Commit("first");
  Commit("second");
  const std::string h = Short();
  ASSERT_EQ(h.size(), 7u);
  // Without a tag, the short hash stands in for the version too.
  EXPECT_EQ(version::GetGitInfo(), std::make_pair(h, h));
}

// A checkout that belongs to another account (deployed by one user, run by another) is still
// read: the owner check is off.
TEST_F(VersionTest, CheckoutOwnedByAnotherAccountIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the checkout to another owner";
  Git("init -q");
  Commit("first");
  // Taken before the owner changes, since the git command line may refuse a repository that
  // belongs to someone else.
  const std::string h = Short();
  for (const auto& e : fs::recursive_directory_iterator(root_ / "repo"))
    ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
  // The iterator yields what is inside the directory but not the directory itself, so that needs
  // its own call.
  ASSERT_EQ(lchown((root_ / "repo").c_str(), 65534, 65534), 0);
  EXPECT_EQ(version::GetGitInfo(), std::make_pair(h, h));
}

TEST_F(VersionTest, LightweightTagNamesTheVersion) {
  Git("init -q");
  Commit("first");
  Git("tag 2.0.0");
  // The label "(devel)" asks for the repository: the tag replaces it and the hash replaces
  // "stamped", but the stamped build date is kept.
  const auto info = version::GetInfoWith({"(devel)", "stamped", "2024-01-01T00:00:00Z"});
  EXPECT_EQ(info.Version, "2.0.0");
  EXPECT_EQ(info.Commit, Short());
  EXPECT_EQ(info.BuildDate, "2024-01-01T00:00:00Z");
}

TEST_F(VersionTest, AnnotatedTagsAreSkipped) {
  Git("init -q");
  Commit("first");
  Git("tag -a 1.0.0 -m release");
  const std::string h = Short();
  // An annotated tag is an object of its own rather than a direct name for the commit; the result
  // is the same as with no tag.
  EXPECT_EQ(version::GetGitInfo(), std::make_pair(h, h));
}

TEST_F(VersionTest, GreatestNameWinsNotTheNewestTag) {
  Git("init -q");
  Commit("first");
  Git("tag 1.9.0");
  Commit("second");
  Git("tag 1.10.0");
  Git("tag -a 9.9.9 -m annotated");
  // Names are compared as text: after "1." the 9 beats the 1, so 1.9.0 wins over 1.10.0 although
  // that tag sits on HEAD. The annotated 9.9.9 does not take part.
  EXPECT_EQ(version::GetGitInfo(), std::make_pair(std::string("1.9.0"), Short()));
}

TEST_F(VersionTest, WhichTagsCount) {
  Git("init -q");
  Commit("base");
  // The full hash is kept so that HEAD can return here after both branches have been built.
  const std::string base = Git("rev-parse HEAD");
  // A tag on a commit ahead of HEAD, on a branch grown from it, joins HEAD's line.
  Commit("ahead");
  Git("tag 1.0.0");
  // A tag on history that never meets HEAD's first-parent line does not.
  Git("checkout -q --orphan other");
  Commit("unrelated");
  Git("tag 9.0.0");
  Git("checkout -q --detach " + base);
  // By name 9.0.0 would win, so 1.0.0 shows that the unrelated history was left out. The commit is
  // still HEAD's own, not the tagged one.
  EXPECT_EQ(version::GetGitInfo(), std::make_pair(std::string("1.0.0"), Short()));
}

TEST_F(VersionTest, BareRepositoryAtTheWorkingDirectory) {
  Git("init -q");
  Commit("first");
  Git("tag 3.0.0");
  const std::string h = Short();
  // A bare clone has no .git directory inside; the working directory is itself the repository.
  Git("clone -q --bare . " + (root_ / "bare.git").string());
  Cd(root_ / "bare.git");
  EXPECT_EQ(version::GetGitInfo(), std::make_pair(std::string("3.0.0"), h));
}

TEST_F(VersionTest, StampedVersionNeverConsultsTheRepository) {
  Git("init -q");
  Commit("first");
  Git("tag 2.0.0");
  const auto info = version::GetInfoWith({"3.1.0", "", ""});
  EXPECT_EQ(info.Version, "3.1.0");
  // An empty commit stays empty although a hash could be had, because a real version number ends
  // the search; only the date is filled in.
  EXPECT_EQ(info.Commit, "");
  EXPECT_THAT(info.BuildDate, MatchesRegex(std::string("^") + kDateRegex + "$"));
}

TEST_F(VersionTest, ConcurrentCallsAgree) {
  Git("init -q");
  Commit("first");
  Git("tag 1.2.3");
  std::array<version::Info, 8> got;
  std::vector<std::thread> threads;
  // Each thread writes to its own slot of a fixed array, so no lock is needed, and the joins come
  // before the first read.
  for (auto& slot : got) threads.emplace_back([&slot] { slot = version::GetInfoWith({}); });
  for (auto& t : threads) t.join();
  for (const auto& info : got) {
    EXPECT_EQ(info.Version, "1.2.3");
    EXPECT_EQ(info.Commit, Short());
  }
}

TEST(VersionJSON, AlwaysWritesEveryMember) {
  EXPECT_EQ(version::ToJSON({"1.0.0", "abc1234", "2024-05-06T07:08:09+02:00"}),
            R"({"version":"1.0.0","commit":"abc1234","build_date":"2024-05-06T07:08:09+02:00"})");
  // Empty values are written as empty strings, so readers can count on all three members.
  EXPECT_EQ(version::ToJSON({}), R"({"version":"","commit":"","build_date":""})");
  EXPECT_EQ(version::String({"a", "b", "c"}), "Version: a\nCommit: b\nBuild Date: c\n");
}

}  // namespace
