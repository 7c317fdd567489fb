// A connection's deadline: see deadline.hpp.
#include "lib/web/deadline.hpp"

namespace web {

Deadline::Deadline(tcp::socket& socket)
    : socket_(socket), timer_(socket.get_executor()), self_(std::make_shared<Deadline*>(this)) {}

Deadline::~Deadline() { *self_ = nullptr; }

void Deadline::Arm(Clock::time_point t) {
  armed_ = t;
  timer_.expires_at(t);  // a wait still pending ends with operation_aborted
  timer_.async_wait([self = self_](const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // re-armed or gone
    if (Deadline* d = *self) d->Fired();
  });
}

void Deadline::Fired() {
  armed_ = Clock::time_point::max();
  if (at_ == Clock::time_point::max()) return;
  if (Clock::now() >= at_) {
    error_code ec;
    socket_.close(ec);
    return;
  }
  Arm(at_);
}

}  // namespace web
