// The login scenario's peer: nothing but bcrypt checks of one stored hash (crypt_r of
// libxcrypt, as the server's password check), on THREADS threads for SECONDS seconds.
// Prints "hashes_per_second - - 0 0", the line format of bench/run's measurements.
// Counted as wrk counts a server's answers: only the hashes finished within the window, divided
// by the window; a hash still running when it closes is not counted, as an answer still on its
// way is not.
//   bcrypt_peer THREADS SECONDS PASSWORD HASH
#include <crypt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bcrypt_peer THREADS SECONDS PASSWORD HASH\n");
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[1]));
  const double seconds = std::atof(argv[2]);
  const std::string password = argv[3], hash = argv[4];
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, wrong{0};
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      auto data = std::make_unique<crypt_data>();
      while (!stop.load(std::memory_order_relaxed)) {
        std::memset(data.get(), 0, sizeof(crypt_data));
        const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
        if (out == nullptr || hash != out) wrong.fetch_add(1);
        if (!stop.load(std::memory_order_acquire)) done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop.store(true, std::memory_order_release);
  for (auto& t : pool) t.join();
  if (wrong > 0) std::fprintf(stderr, "bcrypt_peer: %ld hashes did not match\n", wrong.load());
  std::printf("%.0f - - 0 0\n", static_cast<double>(done) / took);
  return wrong > 0 ? 1 : 0;
}
