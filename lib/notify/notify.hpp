#pragma once
// Start-up and shutdown notices to the service manager (systemd's sd_notify protocol, through
// libsystemd). They are sent only when the manager asked for them by setting NOTIFY_SOCKET;
// anywhere else (a shell, the tests, a container without systemd) every call does nothing.
#include <string_view>

namespace notify {

// True when the manager waits for notices (NOTIFY_SOCKET is set).
bool Enabled();
// "READY=1": the service accepts connections now.
void Ready();
// "STOPPING=1": the service has begun its shutdown.
void Stopping();
// "STATUS=<text>": one line that `systemctl status` shows. Control characters become blanks.
void Status(std::string_view text);

}  // namespace notify
