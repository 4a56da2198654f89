#include "udp/UdpSockUtil.h"

// Placeholder bodies so that callers link; the component follows.
TUdpSockUtil::TUdpSockUtil(TComponent* owner) : TComponent(owner) {}
TUdpSockUtil::~TUdpSockUtil() = default;
void TUdpSockUtil::Listen() {}
void TUdpSockUtil::StopListen() {}
int TUdpSockUtil::SendBuf(const void*, int, int) { return 0; }
void TUdpSockUtil::SetActive(bool) {}
void TUdpSockUtil::SetLocalPort(std::uint16_t value) { localPort_ = value; }
void TUdpSockUtil::SetCloseInactiveSockets(bool value) { closeInactiveSockets_ = value; }
void TUdpSockUtil::SetRemoteHost(const std::string& value) { remoteHost_ = value; }
void TUdpSockUtil::SetBroadcast(bool value) { broadcast_ = value; }
void TUdpSockUtil::Dispatch(TMessage& message) { TComponent::Dispatch(message); }
void StartupSockets() {}
void CleanupSockets() {}
