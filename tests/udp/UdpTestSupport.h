#pragma once
// Shared pieces of the UDP tests: a recording socket layer and loopback helpers.
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "udp/SocketLayer.h"
#include "udp/UdpSockUtil.h"

// Forwards to the real layer, counts calls, and lets a test answer a call itself.
class RecordingLayer : public udp::SocketLayer {
public:
    RecordingLayer() : previous_(udp::SetSockets(this)) {}
    ~RecordingLayer() override { udp::SetSockets(previous_); }

    // The layer this one forwards to.
    udp::SocketLayer& Forward() const { return *previous_; }

    int Count(const std::string& call) const
    {
        auto it = counts_.find(call);
        return it == counts_.end() ? 0 : it->second;
    }

    // Set to answer SendTo without the kernel: the result, and the code on failure.
    std::function<int(int len)> sendTo;
    // Set to answer SendToBatch without the kernel.
    std::function<int(int count)> sendToBatch;
    // The datagram count of every SendToBatch call, in order.
    std::vector<int> batchCounts;
    // Set to answer SendToSegmented without the kernel: the result, and the code on failure.
    std::function<int(int len, int segment)> sendToSegmented;
    // Set to answer RouteChanges without the kernel.
    std::function<std::uint64_t()> routeChanges;
    // Set to answer lookups without a resolver.
    std::function<bool(const std::string&, std::uint32_t*)> lookup;

    udp::TSocket Socket(int af, int type, int protocol) override
    {
        ++counts_["Socket"];
        return previous_->Socket(af, type, protocol);
    }
    int SetSockOpt(udp::TSocket s, int level, int name, const void* value, int len) override
    {
        ++counts_["SetSockOpt"];
        return previous_->SetSockOpt(s, level, name, value, len);
    }
    int SendTo(udp::TSocket s, const void* buf, int len, int flags, const udp::TSockAddrIn* to, int toLen) override
    {
        ++counts_["SendTo"];
        return sendTo ? sendTo(len) : previous_->SendTo(s, buf, len, flags, to, toLen);
    }
    int SendToBatch(udp::TSocket s, const udp::TUdpDatagram* datagrams, int count, int flags, const udp::TSockAddrIn* to,
                    int toLen) override
    {
        ++counts_["SendToBatch"];
        batchCounts.push_back(count);
        return sendToBatch ? sendToBatch(count) : previous_->SendToBatch(s, datagrams, count, flags, to, toLen);
    }
    int SendToSegmented(udp::TSocket s, const void* buf, int len, int segment, int flags, const udp::TSockAddrIn* to,
                        int toLen) override
    {
        ++counts_["SendToSegmented"];
        return sendToSegmented ? sendToSegmented(len, segment)
                               : previous_->SendToSegmented(s, buf, len, segment, flags, to, toLen);
    }
    int Connect(udp::TSocket s, const udp::TSockAddrIn* to, int toLen) override
    {
        ++counts_[to ? "Connect" : "Disconnect"];
        return previous_->Connect(s, to, toLen);
    }
    std::uint64_t RouteChanges() override
    {
        ++counts_["RouteChanges"];
        return routeChanges ? routeChanges() : previous_->RouteChanges();
    }
    int CloseSocket(udp::TSocket s) override
    {
        ++counts_["CloseSocket"];
        return previous_->CloseSocket(s);
    }
    int WSAAsyncSelect(udp::TSocket s, TMessageTarget* window, unsigned msg, long events) override
    {
        ++counts_[msg ? "Register" : "Cancel"];
        return previous_->WSAAsyncSelect(s, window, msg, events);
    }
    int SelectEvents(udp::TSocket s, udp::TSocketEvents* sink, long events) override
    {
        ++counts_[sink ? "Register" : "Cancel"];
        return previous_->SelectEvents(s, sink, events);
    }
    bool GetHostByName(const std::string& name, std::uint32_t* address) override
    {
        ++counts_["GetHostByName"];
        return lookup ? lookup(name, address) : previous_->GetHostByName(name, address);
    }

private:
    udp::SocketLayer* previous_;
    std::map<std::string, int> counts_;
};

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t FreeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The local port a socket is bound to, 0 if none.
inline std::uint16_t BoundPort(udp::TSocket s)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// Sends one datagram from a fresh socket to 127.0.0.1:port.
inline bool SendToLoopback(std::uint16_t port, const std::string& bytes)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
              static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

// Sends refused by the kernel or the layer: the code, and the errno its text comes from.
struct RefusedSend {
    const char* what;
    int len;
    int code;
    int errnoValue;
};
inline constexpr RefusedSend kRefusedSends[] = {
    {"longer than a datagram", 70000, 10040, EMSGSIZE},
    {"negative length", -1, 10022, EINVAL},
};

inline std::string SocketError(const std::string& text, int code, const std::string& api)
{
    return "Windows-Socket-Fehler: " + text + " (" + std::to_string(code) + "), bei API '" + api + "'";
}

// The component's error policy for one call: with an OnError handler it is called once
// with `code` (and the call ends in the silent abort where `aborts`); without one
// EUSUError carries `text`, `code` and, when given, `api`. The handler is unassigned again afterwards.
inline void ExpectReported(TUdpSockUtil& udp, bool withHandler, const std::function<void()>& call, int code,
                           const std::string& text, bool aborts = false, const char* api = nullptr)
{
    std::vector<int> codes;
    if (withHandler)
        udp.SetOnError([&](TObject* sender, int c) {
            EXPECT_EQ(sender, &udp);
            codes.push_back(c);
        });
    else
        udp.SetOnError(nullptr);
    try {
        call();
        EXPECT_TRUE(withHandler && !aborts) << "no exception";
    } catch (const EAbort&) {
        EXPECT_TRUE(withHandler && aborts) << "aborted";
    } catch (const EUSUError& e) {
        EXPECT_FALSE(withHandler);
        EXPECT_EQ(e.what(), text);
        EXPECT_EQ(e.Code(), code);
        if (api) {
            EXPECT_EQ(e.ApiName(), api);
        }
    }
    EXPECT_EQ(codes, withHandler ? std::vector<int>{code} : std::vector<int>{});
    udp.SetOnError(nullptr);
}
