// The forwarding thread started and stopped again and again while bytes come at random moments
// and the socket queue is now and then full: it never hangs, and every byte goes out once, in
// order, in datagrams of at most 2047 bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "tests/app/LoopbackForwarding.h"
#include "udp/SocketLayer.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Refuses every send as a full socket queue does while `full` is set, and has room again
// (AwaitRoom) once it is cleared, as the kernel would tell.
class SwitchedQueue : public udp::SocketLayer {
public:
    SwitchedQueue() : room_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), previous_(udp::SetSockets(this)) {}
    ~SwitchedQueue() override
    {
        udp::SetSockets(previous_);
        ::close(room_);
    }
    void SetFull(bool full)
    {
        full_ = full;
        if (full) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(room_, &count, sizeof count);
        } else {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(room_, &one, sizeof one);
        }
    }
    int Refused() const { return refused_; }

    int SendTo(udp::TSocket s, const void* buf, int len, int flags, const udp::TSockAddrIn* to, int toLen) override
    {
        return full_ ? Refuse() : previous_->SendTo(s, buf, len, flags, to, toLen);
    }
    int SendToBatch(udp::TSocket s, const udp::TUdpDatagram* datagrams, int count, int flags,
                    const udp::TSockAddrIn* to, int toLen) override
    {
        return full_ ? Refuse() : previous_->SendToBatch(s, datagrams, count, flags, to, toLen);
    }
    int SendToSegmented(udp::TSocket s, const void* buf, int len, int segment, int flags, const udp::TSockAddrIn* to,
                        int toLen) override
    {
        return full_ ? Refuse() : previous_->SendToSegmented(s, buf, len, segment, flags, to, toLen);
    }
    int AwaitRoom(udp::TSocket, const udp::TRoomWake& wake, int) override
    {
        pollfd fds[2] = {{wake.Fd(), POLLIN, 0}, {room_, POLLIN, 0}};
        ::poll(fds, 2, 10000);
        return fds[0].revents ? 0 : 1;
    }

private:
    int Refuse()
    {
        ++refused_;
        udp::SocketLayer::WSASetLastError(udp::WSAEWOULDBLOCK);
        return udp::SOCKET_ERROR;
    }
    std::atomic<bool> full_{false};
    std::atomic<int> refused_{0};
    int room_;
    udp::SocketLayer* previous_;
};

char StreamByte(std::uint64_t at) { return char((at * 131 + at / 251) & 0xFF); }

// Where the stream holds `bytes`, looked for outwards from `at`: a datagram out of its place,
// or bytes the stream never had. The stream repeats every 256 * 251 bytes, so no farther than
// half that.
std::string PlaceOf(const std::string& bytes, std::uint64_t at)
{
    const auto holds = [&](std::uint64_t from) {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (bytes[i] != StreamByte(from + i))
                return false;
        return true;
    };
    for (std::int64_t d = 1; d < 256 * 251 / 2; ++d) {
        if (holds(at + std::uint64_t(d)))
            return "that belongs " + std::to_string(d) + " bytes later";
        if (std::uint64_t(d) <= at && holds(at - std::uint64_t(d)))
            return "that belongs " + std::to_string(d) + " bytes earlier";
    }
    return "whose bytes the stream does not hold near there";
}

// A moment of random length before a stop, the world's timing and no hand-over: spent on this
// CPU, so that the thread is met while it runs, or asleep, so that it gets the CPU where others
// want it too. A yield would hand a whole time slice to each other runnable thread, so that
// beside other load a cycle took milliseconds; a moment always spent here would, on two busy
// CPUs, stop every thread before it ever ran.
void Moment(std::minstd_rand& random, unsigned long steps)
{
    if (random() % 2 == 0) {
        for (unsigned long i = 0; i < steps * 200; ++i)
            asm volatile("" ::: "memory");
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(steps));
    }
}

}  // namespace

class ForwarderThread : public LoopbackForwarding {};

TEST_F(ForwarderThread, TenThousandStartsAndStopsWithBytesAtRandomMomentsAndHeldDatagramsLoseNothing)
{
    constexpr int kCycles = 10000;
    const Clock::time_point deadline = Clock::now() + 150s;

    ASSERT_NO_FATAL_FAILURE(Listen());
    const int big = 32 << 20;
    setsockopt(receiver->Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ASSERT_TRUE(udp.Active());
    port.OpenPort();
    SwitchedQueue queue;
    forwarder.Run();
    ASSERT_TRUE(forwarder.Threaded());

    // The receiver: checks each datagram as it comes, until all that was written came.
    std::atomic<std::uint64_t> written{0}, received{0}, firstWrong{UINT64_MAX}, oversize{0};
    std::string wrongDatagram;  // the reader's until it has ended
    std::mutex progress;
    std::condition_variable receivedMore;
    // A datagram from elsewhere marks the end of writing.
    const std::uint16_t bridgePort = ntohs([&] {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(int(udp.ListenSocket()), reinterpret_cast<sockaddr*>(&local), &len);
        return local.sin_port;
    }());
    std::thread reader([&] {
        std::string bytes;
        bool ended = false;
        for (std::uint64_t at = 0; !ended || at < written;) {
            sockaddr_in from{};
            if (!receiver->Receive(bytes, &from, 20s))
                return;
            if (ntohs(from.sin_port) != bridgePort) {
                ended = true;
                continue;
            }
            oversize += bytes.size() > std::size_t(Forwarder::DatagramLimit) || bytes.empty();
            for (std::size_t i = 0; i < bytes.size() && firstWrong == UINT64_MAX; ++i)
                if (bytes[i] != StreamByte(at + i)) {
                    firstWrong = at + i;
                    wrongDatagram = "the datagram of " + std::to_string(bytes.size()) + " bytes taken for " +
                                    std::to_string(at) + ", " + PlaceOf(bytes, at);
                }
            at += bytes.size();
            std::lock_guard lock(progress);
            received = at;
            receivedMore.notify_all();
        }
    });
    // Whether all written so far has come within `limit`.
    const auto allCame = [&](std::chrono::milliseconds limit) {
        std::unique_lock lock(progress);
        return receivedMore.wait_for(lock, limit, [&] { return received >= written; });
    };

    // Each cycle: maybe bytes (as many as the pty takes now), a moment, then stop and start.
    ASSERT_EQ(::fcntl(pty.Master(), F_SETFL, ::fcntl(pty.Master(), F_GETFL) | O_NONBLOCK), 0);
    std::minstd_rand random(11);
    int heldStops = 0;
    char piece[9000];
    // The stream's next `size` bytes, as many as the pty takes.
    const auto writeOn = [&](std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            piece[i] = StreamByte(written + i);
        const ssize_t n = ::write(pty.Master(), piece, size);
        if (n > 0)
            written += std::uint64_t(n);
    };
    for (int cycle = 0; cycle < kCycles && Clock::now() < deadline; ++cycle) {
        // Now and then the queue fills for a while: the thread holds, and is stopped holding.
        if (cycle % 50 == 0)
            queue.SetFull(random() % 3 == 0);
        if (random() % 2 == 0)
            writeOn(random() % 8 == 0 ? 5000 : 1 + random() % 200);
        Moment(random, random() % 64);
        heldStops += forwarder.WaitingForRoom();
        forwarder.Halt();
        ASSERT_FALSE(forwarder.Threaded());
        forwarder.Run();
        ASSERT_TRUE(forwarder.Threaded()) << "cycle " << cycle;
    }
    EXPECT_LT(Clock::now(), deadline) << "the cycles ran out of time";
    queue.SetFull(false);

    // Stops in the middle of a burst, each the last thing that happens: what the thread had
    // read on into must still go out.
    int endings = 0;
    for (; endings < 300 && Clock::now() < deadline; ++endings) {
        writeOn(2 * std::size_t(Forwarder::DatagramLimit) + random() % 4000);
        Moment(random, random() % 16);
        forwarder.Halt();
        forwarder.Run();
        if (!allCame(5s)) {
            ADD_FAILURE() << "ending " << endings << ": " << written - received << " bytes stayed behind";
            break;
        }
    }
    {
        auto marker = UdpReceiver::Open("127.0.0.1", 0);
        ASSERT_TRUE(marker);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(receiver->Port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(marker->Fd(), "end", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 3);
    }
    reader.join();
    forwarder.Halt();
    port.ClosePort();
    std::printf("%d starts and stops and %d at the end of a burst, %d of them while datagrams were held (%d sends refused); %llu of %llu bytes "
                "received\n",
                kCycles, endings, heldStops, queue.Refused(), static_cast<unsigned long long>(received.load()),
                static_cast<unsigned long long>(written.load()));
    EXPECT_EQ(received.load(), written.load());
    EXPECT_EQ(firstWrong.load(), UINT64_MAX) << "first wrong byte at " << firstWrong.load() << ", in " << wrongDatagram;
    EXPECT_EQ(oversize.load(), 0u);
    EXPECT_GT(heldStops, 0) << "never stopped while holding: the test did not do what it says";
}
