#pragma once
// A connection's deadline: once it passes, the socket is closed, which ends whatever operation
// waits on it. Includes Asio: only lib/web's own .cpp files include it (the compile firewall).
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "lib/web/asio.hpp"

namespace web {

// Moving the deadline is a store in the common case, not a timer operation: the timer stays
// armed at an earlier time and, when it fires before the deadline, arms itself again for the
// deadline as it stands then. A keep-alive connection moves its deadline later at every read and
// write, so re-arming the timer each time would cost a system call (timerfd_settime) per move
// whenever it is the earliest timer of its thread. Only a deadline before the armed time re-arms
// at once. A connection is closed as its deadline passes, not later: the timer is always armed
// at or before it.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(tcp::socket& socket);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void At(Clock::time_point t) {
    at_ = t;
    if (t < armed_) Arm(t);
  }
  void After(Clock::duration d) { At(Clock::now() + d); }
  // No deadline: an armed timer that fires finds none and stays unarmed.
  void Never() { at_ = Clock::time_point::max(); }

 private:
  void Arm(Clock::time_point t);
  void Fired();

  tcp::socket& socket_;
  asio::steady_timer timer_;
  // Cleared when the deadline goes: a wait that completed but whose handler has not run yet
  // finds nothing (the timer's destruction cancels only waits still pending).
  std::shared_ptr<Deadline*> self_;
  Clock::time_point at_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();  // the pending wait's end; max: none
};

}  // namespace web
