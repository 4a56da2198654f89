// The least any program with Brixel's wire format does, as a contender of the benchmark:
// no framework, one epoll wait on the pty (or one blocking read), blocking sends, nothing but
// the bytes.
//   floor_loop each|batch|thread SERIAL-PATH TARGET-ADDRESS UDP-PORT
// each:  one read of at most 2047 bytes per wake-up, sent at once as one datagram.
// batch: Brixel's pattern. It reads on into one batch of 32 x 2047 bytes until a read brings
//        less than a datagram's worth. The batch goes as one send that the kernel cuts at 2047
//        bytes; once the path refuses that, the full datagrams of each read go at once with
//        one sendmmsg.
// thread: a thread of its own blocks in read (VMIN=1, VTIME=0: back with the first byte, at
//        most 2047) and sends what it read as one datagram; the main thread only waits for
//        the signal to end. The shape of a bridge with a forwarding thread, without the bridge.
// Ends when the pty hangs up, or on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

constexpr int kDatagram = 2047;
constexpr int kBatch = 32;

int Fail(const char* what)
{
    std::perror(what);
    return 1;
}

class Sender {
public:
    Sender(int socket, const sockaddr_in& to) : socket_(socket), to_(to) {}

    // Datagrams [first, end) of the batch, the last one ending at `filled`.
    void Send(const unsigned char* batch, int first, int end, int filled)
    {
        mmsghdr messages[kBatch] = {};
        iovec parts[kBatch];
        for (int i = first; i < end; ++i) {
            parts[i] = {const_cast<unsigned char*>(batch) + i * kDatagram,
                        std::size_t(std::min(kDatagram, filled - i * kDatagram))};
            msghdr& h = messages[i - first].msg_hdr;
            h.msg_name = &to_;
            h.msg_namelen = sizeof to_;
            h.msg_iov = &parts[i];
            h.msg_iovlen = 1;
        }
        for (int sent = 0; sent < end - first;) {
            const int n = sendmmsg(socket_, messages + sent, unsigned(end - first - sent), 0);
            if (n < 0)
                return;  // dropped, as a bridge drops what cannot be delivered
            sent += n;
        }
    }

    // One datagram with a plain sendto.
    void SendTo(const unsigned char* data, std::size_t size)
    {
        // A failed send is dropped, as a bridge drops what cannot be delivered.
        (void)sendto(socket_, data, size, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }

    // The whole batch as one send the kernel cuts; false where the path refuses that.
    bool SendCut(const unsigned char* batch, int filled)
    {
        if (refused_)
            return false;
        iovec all = {const_cast<unsigned char*>(batch), std::size_t(filled)};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr h = {};
        h.msg_name = &to_;
        h.msg_namelen = sizeof to_;
        h.msg_iov = &all;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const std::uint16_t size = kDatagram;
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
        if (sendmsg(socket_, &h, 0) >= 0)
            return true;
        refused_ = errno == EMSGSIZE || errno == EINVAL || errno == EIO || errno == ENOPROTOOPT;
        return !refused_;
    }
    bool Refused() const { return refused_; }

private:
    int socket_;
    sockaddr_in to_;
    bool refused_ = false;
};

struct ThreadLoop {
    int pty;
    Sender* sender;
};

void* ReadAndSend(void* arg)
{
    const ThreadLoop& loop = *static_cast<ThreadLoop*>(arg);
    static unsigned char buffer[kDatagram];
    for (;;) {
        const ssize_t n = read(loop.pty, buffer, sizeof buffer);
        if (n > 0)
            loop.sender->SendTo(buffer, std::size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    // A hang-up ends the program as SIGTERM does: the main thread is waiting for it.
    kill(getpid(), SIGTERM);
    return nullptr;
}

// The forwarding thread reads until cancelled (read and sendto are cancellation points);
// the main thread waits for SIGTERM, then cancels and joins it.
int RunThread(int pty, Sender& sender)
{
    termios t = {};
    if (tcgetattr(pty, &t) == 0) {
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(pty, TCSANOW, &t);
    }
    if (fcntl(pty, F_SETFL, fcntl(pty, F_GETFL) & ~O_NONBLOCK) != 0)
        return Fail("fcntl");
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    // Blocked before the thread starts, so the thread inherits it and only sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    ThreadLoop loop{pty, &sender};
    pthread_t reader;
    if (pthread_create(&reader, nullptr, ReadAndSend, &loop) != 0)
        return Fail("pthread_create");
    int which = 0;
    sigwait(&ending, &which);
    pthread_cancel(reader);
    pthread_join(reader, nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 5 ? argv[1] : "";
    if (mode != "each" && mode != "batch" && mode != "thread") {
        std::fprintf(stderr, "usage: %s each|batch|thread SERIAL-PATH TARGET-ADDRESS UDP-PORT\n", argv[0]);
        return 2;
    }
    const int pty = open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty < 0)
        return Fail(argv[2]);
    termios raw = {};
    if (tcgetattr(pty, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(pty, TCSANOW, &raw);
    }
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(std::atoi(argv[4])));
    if (udp < 0 || bind(udp, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return Fail("bind");
    if (inet_pton(AF_INET, argv[3], &to.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", argv[3]);
        return 2;
    }
    Sender sender(udp, to);
    if (mode == "thread")
        return RunThread(pty, sender);
    const int wait = epoll_create1(EPOLL_CLOEXEC);
    epoll_event watched = {};
    watched.events = EPOLLIN;
    if (wait < 0 || epoll_ctl(wait, EPOLL_CTL_ADD, pty, &watched) != 0)
        return Fail("epoll");

    static unsigned char batch[kBatch * kDatagram];
    for (;;) {
        epoll_event fired;
        if (epoll_wait(wait, &fired, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return Fail("epoll_wait");
        }
        if (mode == "each") {
            const ssize_t n = read(pty, batch, kDatagram);
            if (n > 0)
                sender.Send(batch, 0, 1, int(n));
            else if (n == 0 || errno != EAGAIN)
                return 0;
            continue;
        }
        int filled = 0, sent = 0;
        for (;;) {
            const ssize_t n = read(pty, batch + filled, sizeof batch - std::size_t(filled));
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return 0;
            if (n > 0)
                filled += int(n);
            const bool drained = n < kDatagram || filled == int(sizeof batch);
            if (drained) {
                const int count = (filled + kDatagram - 1) / kDatagram;
                if (count - sent < 2 || sent > 0 || !sender.SendCut(batch, filled))
                    sender.Send(batch, sent, count, filled);
                break;
            }
            // Where the path cuts one send, the batch waits for its end; else the full
            // datagrams leave now, while the pty's driver refills its buffer.
            if (sender.Refused() && filled / kDatagram > sent) {
                sender.Send(batch, sent, filled / kDatagram, filled);
                sent = filled / kDatagram;
            }
        }
    }
}
