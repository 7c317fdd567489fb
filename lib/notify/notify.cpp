// sd_notify calls, guarded by NOTIFY_SOCKET.
#include "lib/notify/notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace notify {

namespace {

// A failed notice is dropped: the manager then times the start out or sees the process end,
// which is what it would see without notices at all.
void Send(const std::string& state) {
  if (!Enabled()) return;
  (void)sd_notify(0, state.c_str());
}

}  // namespace

bool Enabled() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void Ready() { Send("READY=1"); }

void Stopping() { Send("STOPPING=1"); }

void Status(std::string_view text) {
  std::string state = "STATUS=";
  // A line feed would start another assignment of the notice.
  for (char c : text) state.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  Send(state);
}

}  // namespace notify
