/*
 * Runs a server binary as a child process for tests and reports how it ended. Start builds the
 * arguments and environment, forks, and sends the child's output to two files in a fresh
 * directory; the output readers and WaitFor work from those files, not from pipes. Running
 * collects the exit status without blocking and stores it in status_, which Wait, Stop and Kill
 * rely on so that a child already reaped is not signalled or waited for again. The destructor
 * kills a child that is still running.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/support.hpp"

namespace support {
namespace {

bool PortAccepts(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Follows the shell's convention, so one int covers both endings: exit code 3 gives 3, death by
// SIGKILL (9) gives 137.
int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool ServerProcess::WaitForPort(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checking Running in each round ends the wait early when the child dies during startup,
    // instead of using up the timeout.
    if (PortAccepts(port_)) return true;
    if (!Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

errors::Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(Options o) {
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->out_dir_ = FreshDir(o.binary.filename().string());

  // A SERVER_PORT in o.env takes precedence over a port of zero or more; port 0 without one picks
  // a free port.
  if (o.port < 0) {
    p->port_ = 3000;  // SERVER_PORT left unset: the server's default
  } else if (!o.env.contains("SERVER_PORT")) {
    p->port_ = o.port ? o.port : FreePort();
    o.env["SERVER_PORT"] = std::to_string(p->port_);
  } else {
    p->port_ = std::atoi(o.env["SERVER_PORT"].c_str());
  }
  if (std::filesystem::exists(o.workdir / ".env")) {
    // The server completes its environment from this file, so unset variables are not defaults.
    std::fprintf(stderr, "support: warning: %s/.env exists and is read by the server under test\n",
                 o.workdir.c_str());
  }
  // execve hands over only o.env, so these must be copied in; a value set by the caller wins.
  for (const char* keep : {"PATH", "HOME", "TZ"}) {
    if (const char* v = std::getenv(keep); v && !o.env.contains(keep)) o.env[keep] = v;
  }

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp holds pointers into env_strings, which must not change from here until execve. The same
  // goes for argv and arg_strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{o.binary.string()};
  arg_strings.insert(arg_strings.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string out_path = (p->out_dir_ / "stdout").string();
  const std::string err_path = (p->out_dir_ / "stderr").string();
  const std::string workdir = o.workdir.string();
  const std::string binary = o.binary.string();

  const pid_t pid = fork();
  if (pid < 0) return errors::Fail(errors::Error::New("fork failed"));
  if (pid == 0) {
    // The server must not outlive a test process that crashed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit status 126 means this setup failed, 127 that execve itself did.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(workdir.c_str()) != 0) {
      _exit(126);
    }
    // A blocked signal mask survives execve, so one inherited from the test could keep the server
    // from receiving the signal sent by Stop.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  p->pid_ = pid;
  if (!o.wait_ready) return p;

  if (p->WaitForPort(o.ready_timeout)) return p;
  if (!p->Running()) {
    return errors::Fail(errors::Error::New(
        "server exited with status " + std::to_string(*p->status_) +
        " before listening; stderr: " + p->Stderr() + " stdout: " + p->Stdout()));
  }
  const std::string err = p->Stderr();
  p->Kill();
  return errors::Fail(errors::Error::New("server did not listen on port " +
                                         std::to_string(p->port_) + " in time; stderr: " + err));
}

ServerProcess::~ServerProcess() { Kill(); }

std::string ServerProcess::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool ServerProcess::Running() {
  if (status_) return false;
  int status = 0;
  // With WNOHANG, 0 means the child is still running; getting its pid back means it has ended and
  // is now reaped.
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = Decode(status);
    return false;
  }
  return r == 0;
}

errors::Result<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Running is asked before the deadline is checked, so even a zero timeout returns the status of
  // a process that has already ended.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return errors::Fail(
          errors::Error::New("process " + std::to_string(pid_) + " did not end in time"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status_) return errors::Fail(errors::Error::New("process status unknown"));
  return *status_;
}

// A timeout returns an error and leaves the process running; Kill or the destructor must then end
// it.
errors::Result<int> ServerProcess::Stop(int signal_number, std::chrono::milliseconds timeout) {
  if (Running()) ::kill(pid_, signal_number);
  return Wait(timeout);
}

void ServerProcess::Kill() {
  // kill with a pid of 0 or below would address process groups rather than one child.
  if (pid_ <= 0 || !Running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) status_ = Decode(status);
}

std::string ServerProcess::Stdout() const { return ReadFile(out_dir_ / "stdout"); }
std::string ServerProcess::Stderr() const { return ReadFile(out_dir_ / "stderr"); }

namespace {
bool WaitFor(const ServerProcess& p, bool out, std::string_view needle,
             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rereading the whole file each round finds a needle whose bytes arrived in separate writes.
    const std::string text = out ? p.Stdout() : p.Stderr();
    if (text.find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace

bool ServerProcess::WaitForStdout(std::string_view needle,
                                  std::chrono::milliseconds timeout) const {
  return WaitFor(*this, true, needle, timeout);
}
bool ServerProcess::WaitForStderr(std::string_view needle,
                                  std::chrono::milliseconds timeout) const {
  return WaitFor(*this, false, needle, timeout);
}

}  // namespace support
