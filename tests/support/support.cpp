/*
 * Gives integration tests their paths, free ports, raw TCP exchanges and throwaway databases. A
 * database starts from the settings file that Fixture reads: TestDb::Create makes a uniquely named
 * database as administrator over the unix socket, reconnects inside it and pipes the SQL files
 * through the mariadb client. ServerEnv and TcpOptions then hand the same database to a server or
 * pool under the TCP account. Names and ports are kept apart by process id between test processes
 * and by static counters within one, so suites can run side by side.
 */
#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "tests/support/files.hpp"

// POSIX leaves this declaration to the program; it has to stand outside the namespace to name the
// C library's variable.
extern char** environ;

namespace support {
namespace {

// Two lower-case digits per byte, so RandomHex(3) gives six; the byte 0xa7 becomes "a7".
std::string RandomHex(size_t bytes) {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned v = rd() & 0xff;
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// Runs a program with stdin from a file and returns its stderr text on failure.
errors::Status RunWithInput(const std::vector<std::string>& argv,
                            const std::filesystem::path& input) {
  // A random name keeps clients that run at the same time from writing to one file. Using a file
  // rather than a pipe means that nobody has to read while the child runs, so it cannot block on a
  // full pipe.
  const auto err_path = BuildDir() / "test-output" / ("client-" + RandomHex(6) + ".err");
  std::filesystem::create_directories(err_path.parent_path());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Carried out in the child before the program starts. An input that cannot be opened ends as a
  // failure too, either from posix_spawnp itself or as exit status 127.
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The pointers refer to the strings in argv, which outlive the call; the list must end with a
  // null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Searches PATH for the program and returns the error number itself instead of setting errno.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return errors::Fail(errors::Error::New("cannot run " + argv[0]));
  int status = 0;
  // A signal to the test process can interrupt the wait; without another try the child would stay
  // unreaped and status unset.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string err = ReadFile(err_path);
  std::filesystem::remove(err_path);
  // The exit code means something only after a normal exit, so an end by signal is tested first
  // and also counts as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errors::Fail(errors::Error::New(argv[0] + " failed on " + input.string() + ": " + err));
  }
  return errors::Ok();
}

}  // namespace

std::filesystem::path RepoRoot() { return BREVALO_SOURCE_DIR; }
std::filesystem::path BuildDir() { return BREVALO_BINARY_DIR; }
// An empty BREVALO_TEST_SERVER counts as not set.
std::filesystem::path ServerBinary() {
  // Another build of the server (an older one, to see a test fail against it) when set.
  if (const char* other = std::getenv("BREVALO_TEST_SERVER"); other && *other) return other;
  return BREVALO_SERVER_BIN;
}

// Built on the first call and shared by every later one in this process; the static object's
// destructor removes it at normal exit.
std::filesystem::path ServerWorkdir() {
  struct Dir {
    std::filesystem::path path;
    Dir()
        : path(std::filesystem::temp_directory_path() /
               ("brevalo-workdir-" + std::to_string(::getpid()))) {
      std::error_code ec;
      // Clears what an earlier process with the same id may have left, for instance after a crash
      // that skipped the destructor.
      std::filesystem::remove_all(path, ec);
      std::filesystem::create_directories(path);
      std::filesystem::create_directory_symlink(RepoRoot() / "assets", path / "assets", ec);
      std::filesystem::create_directory_symlink(RepoRoot() / "app", path / "app", ec);
      std::filesystem::create_directory_symlink(RepoRoot() / "db", path / "db", ec);
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);  // removes the links, not what they point to
    }
  };
  static const Dir dir;
  return dir.path;
}

// The counter separates calls and threads, the process id separates processes that run together.
// Both can repeat in a later run, so an old directory of that name is emptied first.
std::filesystem::path FreshDir(std::string_view name) {
  static std::atomic<int> counter{0};
  const auto dir =
      BuildDir() / "test-output" /
      (std::string(name) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

// Ports are taken from 20000-32767, below the kernel's ephemeral range: a port picked there by
// bind(0) could be handed to a client connection or another test's helper before the server
// binds it. Each test process starts at its own place in the range.
int FreePort() {
  static std::mutex mu;
  // Processes with neighbouring ids start 97 ports apart. Process 1234 gives 119698, modulo 12000
  // is 11698, so it starts at 31698.
  static int next = 20000 + static_cast<int>((static_cast<unsigned>(::getpid()) * 97u) % 12000u);
  std::lock_guard lock(mu);
  // 12768 is the size of the range 20000-32767, so each port is tried at most once per call; 0
  // means that none was free or no socket could be made.
  for (int tries = 0; tries < 12768; ++tries) {
    const int port = next;
    // Moves on even when the port turns out to be free, so this process does not hand it out again
    // until the range has wrapped round.
    next = next >= 32767 ? 20000 : next + 1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Binding to all addresses also rejects a port that is in use on just one of them.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

int ConnectLoopback(int port) { return ConnectLoopbackFrom("", port); }

int ConnectLoopbackFrom(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Binding before connect fixes the address that the server sees as its client. The port stays 0,
  // so the system picks one.
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string RawExchange(const std::string& source, int port, const std::string& request,
                        std::chrono::milliseconds timeout) {
  const int fd = ConnectLoopbackFrom(source, port);
  if (fd < 0) return "";
  const auto ms = timeout.count();
  // Splits the milliseconds: 1500 becomes 1 s and 500000 us. The limit holds for each recv on its
  // own, not for the whole exchange, and a zero value would mean waiting without limit.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Reading stops at the peer's close (0) or at a timeout or error (-1); whatever had arrived by
  // then is still returned.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string RawExchange(int port, std::string_view bytes) {
  return RawExchange("", port, std::string(bytes));
}

// Reads KEY=VALUE lines. Lines without '=' and unknown keys are skipped, and a repeated key takes
// its last value.
errors::Result<MariaDb> Fixture() {
  const std::filesystem::path env = std::filesystem::path(BREVALO_TEST_DB_DIR) / "env";
  std::ifstream in(env);
  if (!in) {
    return errors::Fail(errors::Error::New(
        "no test database: " + env.string() +
        " is missing (run the tests through ctest, which starts the MariaDB fixture)"));
  }
  MariaDb m;
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=' only, so "PASSWORD=a=b" keeps "a=b" as the password.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "PORT") m.port = std::stoi(value);
    if (key == "SOCKET") m.socket = value;
    if (key == "USER") m.user = value;
    if (key == "PASSWORD") m.password = value;
    if (key == "ADMIN") m.admin = value;
  }
  if (m.port == 0 || m.socket.empty()) {
    return errors::Fail(errors::Error::New("test database settings incomplete in " + env.string()));
  }
  return m;
}

// The order matters: settings and name first, since LoadFile uses both, then the database, then
// schema before seed.
errors::Result<std::unique_ptr<TestDb>> TestDb::Create(bool seed) {
  auto server = Fixture();
  if (!server) return errors::Fail(server.error());
  static std::atomic<int> counter{0};
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<TestDb> t(new TestDb());
  t->server_ = *server;
  // Only digits, lower-case letters and '_': safe to place in the statement as an identifier.
  t->name_ = "t_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + RandomHex(3);

  // The first connection names no database, because the new one does not exist yet; the same
  // options are reused with its name below.
  sql::Options admin;
  admin.unix_socket = server->socket;
  admin.user = server->admin;
  admin.max_idle = 0;
  auto boot = sql::DB::Open(admin);
  if (!boot) return errors::Fail(boot.error());
  if (auto r = (*boot)->Exec("CREATE DATABASE `" + t->name_ +
                             "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
      !r) {
    return errors::Fail(r.error());
  }
  admin.database = t->name_;
  admin.max_idle = 4;
  auto db = sql::DB::Open(admin);
  if (!db) return errors::Fail(db.error());
  // Set before the files are loaded: if one of them fails, returning destroys t, and its
  // destructor drops the half-filled database.
  t->db_ = *db;
  if (auto s = t->LoadFile(RepoRoot() / "db" / "schema.sql"); !s) return errors::Fail(s.error());
  if (seed) {
    if (auto s = t->LoadFile(RepoRoot() / "db" / "seed.sql"); !s) return errors::Fail(s.error());
  }
  return t;
}

// db_ is null when Create gave up early. A pointer obtained from SqlPtr may outlive this object,
// but its database is gone by then.
TestDb::~TestDb() {
  if (db_) db_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
}

errors::Status TestDb::LoadFile(const std::filesystem::path& file) {
  // --no-defaults has to be the first option; it keeps the developer's own option files from
  // changing the connection.
  return RunWithInput({"mariadb", "--no-defaults", "--socket=" + server_.socket,
                       "-u" + server_.admin, "--default-character-set=utf8mb4", name_},
                      file);
}

// Uses the TCP account, not the administrator. The address is numeric because MariaDB's client
// library takes "localhost" to mean the unix socket.
std::map<std::string, std::string> TestDb::ServerEnv() const {
  return {{"DB_HOST", "127.0.0.1"},
          {"DB_PORT", std::to_string(server_.port)},
          {"DB_USER", server_.user},
          {"DB_PASSWORD", server_.password},
          {"DB_NAME", name_}};
}

sql::Options TestDb::TcpOptions() const {
  sql::Options o;
  o.host = "127.0.0.1";
  o.port = static_cast<unsigned>(server_.port);
  o.user = server_.user;
  o.password = server_.password;
  o.database = name_;
  return o;
}

}  // namespace support
