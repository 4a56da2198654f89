#pragma once
// Internal: the notification registry behind SocketLayer::WSAAsyncSelect and SelectEvents.
#include "udp/SocketLayer.h"

namespace udp::detail {

// Replaces any registration of `s`; returns 0 or a Windows Sockets code.
int RegisterNotifications(int fd, TSocket s, TMessageTarget* window, unsigned msg, long events);
// The same, delivering straight to `sink` (SocketLayer::SelectEvents).
int RegisterEvents(int fd, TSocket s, TSocketEvents* sink, long events);
// Drops the registration of `s`, if any.
void CancelNotifications(TSocket s);
// A send on `s` was refused as would-block: FD_WRITE comes once it can send again.
void SendWouldBlock(TSocket s);
// A send on `s` was dropped for want of buffers on the way out: FD_WRITE comes after a
// pause, which grows while the drops go on and starts short again after a send.
void SendNoBuffers(TSocket s);
// A send on `s` went out.
void SendSucceeded(TSocket s);
// A receive is made on `s`: FD_READ comes again while a datagram waits. True when the
// registration's error notifier, armed with it, takes the reports in the error queue.
bool Received(TSocket s);
// Whether some socket waits longer than the shortest pause; cheap, for every send.
bool AnyPauseGrown();
// On the registering thread: while `leave` holds, the loop leaves the socket's error queue and
// pending error alone (another thread's sends take them), and receives take them as sends do.
void LeaveReports(TSocket s, bool leave);
// Whether `s` is registered, either way.
bool Registered(TSocket s);
// Takes every report waiting in the socket's error queue; true when there was one.
bool DrainErrorQueue(int fd);

}  // namespace udp::detail
