#include "Receiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

namespace bench {
namespace {

constexpr unsigned kBatch = 64;
constexpr std::size_t kSlot = 65536;  // the largest UDP payload fits

std::int64_t NowRealtimeNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

Receiver::Receiver(int socketFd) : fd_(socketFd), buffers_(kBatch * kSlot)
{
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
        close(fd_);
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] { Run(); });
}

Receiver::~Receiver()
{
    std::uint64_t one = 1;
    if (write(stop_, &one, sizeof one) < 0) {
        // Cannot happen for an eventfd below its limit; the join would then hang, so abort.
        std::terminate();
    }
    thread_.join();
    close(stop_);
    close(fd_);
}

void Receiver::SetSink(DatagramSink* sink)
{
    std::lock_guard<std::mutex> lock(sinkMutex_);
    sink_ = sink;
}

void Receiver::Run()
{
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    alignas(cmsghdr) char controls[kBatch][128];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        // Drain everything queued, a batch per call.
        for (;;) {
            for (unsigned i = 0; i < kBatch; ++i) {
                iovs[i] = {buffers_.data() + i * kSlot, kSlot};
                msgs[i].msg_hdr = {};
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_control = controls[i];
                msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
                msgs[i].msg_len = 0;
            }
            int n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                break;
            const std::int64_t fallback = NowRealtimeNs();
            std::lock_guard<std::mutex> lock(sinkMutex_);
            for (int i = 0; i < n; ++i) {
                std::int64_t when = fallback;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                    if (c->cmsg_level != SOL_SOCKET)
                        continue;
                    if (c->cmsg_type == SO_TIMESTAMPNS) {
                        timespec ts;
                        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        if (ts.tv_sec != 0)
                            when = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                    } else if (c->cmsg_type == SO_RXQ_OVFL) {
                        std::uint32_t dropped;
                        std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
                        drops_.store(dropped);
                    }
                }
                if (sink_)
                    sink_->Take(static_cast<const std::uint8_t*>(iovs[i].iov_base), msgs[i].msg_len, when);
                else
                    unexpected_.fetch_add(1);
            }
        }
    }
}

}  // namespace bench
