#include "tests/support/StubDns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/support/NetNamespace.h"


std::unique_ptr<StubDns> StubDns::Start(const std::string& folder, std::string* why)
{
    const auto fail = [&](const std::string& text) {
        if (why)
            *why = text;
        return nullptr;
    };
    // Only in a namespace of the test's own: port 53 of the machine is never taken.
    {
        struct stat self {}, first {};
        if (::stat("/proc/thread-self/ns/net", &self) == 0 && ::stat("/proc/1/ns/net", &first) == 0 &&
            self.st_ino == first.st_ino)
            return fail("refusing to answer names in the machine's own network namespace");
    }
    // The child gets the resolver file in a mount namespace of its own.
    if (std::string reason; !RunProgram({"unshare", "--mount", "--propagation", "private", "true"}, &reason))
        return fail("cannot make a mount namespace for the child: " + reason);
    std::unique_ptr<StubDns> dns(new StubDns);
    dns->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (dns->fd_ < 0 || ::bind(dns->fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return fail(std::string("cannot bind 127.0.0.1:53: ") + std::strerror(errno));
    if (::pipe2(dns->stop_, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    dns->resolvConf_ = folder + "/resolv.conf";
    std::ofstream(dns->resolvConf_) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    dns->thread_ = std::thread([d = dns.get()] { d->Serve(); });
    return dns;
}

StubDns::~StubDns()
{
    if (thread_.joinable()) {
        const char one = 1;
        (void)!::write(stop_[1], &one, 1);
        thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
        if (fd >= 0)
            ::close(fd);
}

void StubDns::Set(const std::string& name, Answer answer)
{
    std::lock_guard lock(mutex_);
    answers_[name] = std::move(answer);
}

bool StubDns::AwaitQueries(const std::string& name, int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return queried_.wait_for(lock, timeout, [&] {
        const auto found = queries_.find(name);
        return found != queries_.end() && found->second >= count;
    });
}

int StubDns::Queries(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    const auto found = queries_.find(name);
    return found == queries_.end() ? 0 : found->second;
}

std::vector<std::string> StubDns::Wrapper() const
{
    return {"unshare", "--mount", "--propagation", "private", "sh", "-c",
            "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolvConf_};
}

void StubDns::Serve()
{
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        unsigned char query[512];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 12)
            continue;
        // The question's name, label by label, and where the question ends.
        std::string name;
        std::size_t at = 12;
        while (at < std::size_t(n) && query[at] != 0 && at + query[at] < std::size_t(n)) {
            if (!name.empty())
                name += '.';
            for (int i = 1; i <= query[at]; ++i)
                name += char(std::tolower(query[at + i]));
            at += query[at] + 1u;
        }
        const std::size_t questionEnd = at + 5;  // the root label, type, class
        if (questionEnd > std::size_t(n))
            continue;
        const std::uint16_t type = std::uint16_t(query[at + 1] << 8 | query[at + 2]);
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            ++queries_[name];
            if (const auto found = answers_.find(name); found != answers_.end())
                answer = found->second;
        }
        queried_.notify_all();
        if (answer.kind == Answer::Kind::Silent)
            continue;
        std::vector<unsigned char> reply(query, query + questionEnd);
        reply[2] = 0x80 | (query[2] & 0x01);  // a response, recursion desired as asked
        reply[3] = 0x80;                      // recursion available
        reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
        if (answer.kind == Answer::Kind::NoSuchName)
            reply[3] |= 3;
        else if (answer.kind == Answer::Kind::ServerFailure)
            reply[3] |= 2;
        else if (type == 1) {
            in_addr address{};
            ::inet_pton(AF_INET, answer.address.c_str(), &address);
            reply[7] = 1;
            const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4};
            reply.insert(reply.end(), record, record + sizeof record);
            const auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
            reply.insert(reply.end(), bytes, bytes + 4);
        }
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}
