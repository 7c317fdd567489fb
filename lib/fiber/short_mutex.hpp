#pragma once
// A mutex for critical sections of a few hundred nanoseconds that every I/O thread enters at
// the request rate (the database pool): a thread that finds it held spins for a while before
// it sleeps, instead of paying a futex sleep and wake-up for a wait shorter than either.
#include <pthread.h>

namespace fiber {

class ShortMutex {
 public:
  ShortMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~ShortMutex() { pthread_mutex_destroy(&m_); }
  ShortMutex(const ShortMutex&) = delete;
  ShortMutex& operator=(const ShortMutex&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

}  // namespace fiber
