#pragma once
// Internal: the notification registry behind SocketLayer::WSAAsyncSelect.
#include "udp/SocketLayer.h"

namespace udp::detail {

// Replaces any registration of `s`; returns 0 or a Windows Sockets code.
int RegisterNotifications(int fd, TSocket s, TMessageTarget* window, unsigned msg, long events);
// Drops the registration of `s`, if any.
void CancelNotifications(TSocket s);
// Registrations to `window` post nothing from now on.
void ForgetWindow(TMessageTarget* window);
// A send on `s` was refused as would-block: FD_WRITE comes once it can send again.
void SendWouldBlock(TSocket s);

}  // namespace udp::detail
