/*
 * Runs Python helper scripts as child processes and exchanges data with them through files in a
 * directory given to each. Starting one passes the script its paths and then polls a ready file
 * until it holds a port; the handle keeps the process and the directory. After that, a handle
 * replaces the helper's behaviour by rewriting a config file and learns what it received by
 * reading the recorded files again on each call, with nothing cached.
 */
#include "tests/support/google_standin.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/files.hpp"

namespace support {
namespace {

// Writes a sibling ".tmp" file and renames it over the target. On POSIX the rename swaps the name
// in one step, so a concurrent reader gets the whole old text or the whole new one.
void WriteAtomically(const std::filesystem::path& p, std::string_view text) {
  const auto tmp = p.string() + ".tmp";
  {
    // The inner block closes the stream, which flushes it, before the rename exposes the file.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, p);
}

}  // namespace

errors::Result<PythonHelper> StartPythonHelper(std::string_view script,
                                               const std::filesystem::path& dir,
                                               std::vector<std::string> args) {
  PythonHelper h;
  h.dir = dir;
  const auto ready = dir / "ready";

  ServerProcess::Options o;
  o.binary = "/usr/bin/python3";
  o.args = {(RepoRoot() / "tests" / "support" / std::string(script)).string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.args.push_back("--ready-file");
  o.args.push_back(ready.string());
  o.env["SERVER_PORT"] = "0";  // not a server of ours: keeps the harness from picking a port
  o.wait_ready = false;
  auto p = ServerProcess::Start(std::move(o));
  if (!p) return errors::Fail(p.error());
  h.process = std::move(*p);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    // The file may exist before its number is written: atoi gives 0 for empty text, and the loop
    // polls again.
    if (std::filesystem::exists(ready)) {
      h.port = std::atoi(ReadFile(ready).c_str());
      if (h.port > 0) return h;
    }
    // A child that has exited will not report a port, so fail now instead of waiting out the 15
    // seconds.
    if (!h.process->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return errors::Fail(
      errors::Error::New(std::string(script) + " did not start: " + h.process->Stderr()));
}

errors::Result<std::unique_ptr<GoogleStandin>> GoogleStandin::Start() {
  std::unique_ptr<GoogleStandin> g(new GoogleStandin());
  const auto dir = FreshDir("google-standin");
  auto h = StartPythonHelper(
      "google_standin.py", dir,
      {"--config", (dir / "config.json").string(), "--record", (dir / "requests.jsonl").string()});
  if (!h) return errors::Fail(h.error());
  g->helper_ = std::move(*h);
  return g;
}

void GoogleStandin::Configure(std::string_view json) {
  WriteAtomically(helper_.dir / "config.json", json);
}

std::string GoogleStandin::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(helper_.port);
}
std::string GoogleStandin::TokenURL() const { return BaseURL() + "/token"; }
std::string GoogleStandin::UserInfoURL() const { return BaseURL() + "/oauth2/v2/userinfo"; }

std::vector<std::string> GoogleStandin::Requests() const {
  std::vector<std::string> out;
  // A file that is not there reads as "", which gives an empty list.
  std::istringstream in(ReadFile(helper_.dir / "requests.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

void GoogleStandin::ClearRequests() {
  std::error_code ec;
  std::filesystem::remove(helper_.dir / "requests.jsonl", ec);
}

errors::Result<std::unique_ptr<SmtpRelay>> SmtpRelay::Start() {
  std::unique_ptr<SmtpRelay> r(new SmtpRelay());
  const auto dir = FreshDir("smtp-relay");
  auto h =
      StartPythonHelper("smtp_relay.py", dir, {"--port", "0", "--out", (dir / "mail").string()});
  if (!h) return errors::Fail(h.error());
  r->helper_ = std::move(*h);
  return r;
}

std::vector<std::string> SmtpRelay::Messages() const {
  std::vector<std::string> out;
  // Counts up from 1 and stops at the first missing number: with 1.json and 2.json present, two
  // messages are returned.
  for (int n = 1;; ++n) {
    const auto p = helper_.dir / "mail" / (std::to_string(n) + ".json");
    if (!std::filesystem::exists(p)) break;
    out.push_back(ReadFile(p));
  }
  return out;
}

}  // namespace support
