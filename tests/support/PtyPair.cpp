#include "tests/support/PtyPair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

PtyPair::PtyPair()
{
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master_, &slaveKeep_, name, &raw, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slaveKeep_, F_SETFD, FD_CLOEXEC);
    slavePath_ = name;
}

PtyPair::PtyPair(const std::string& ptmx)
{
    const auto fail = [this](const std::string& what) {
        if (slaveKeep_ >= 0)
            close(slaveKeep_);
        if (master_ >= 0)
            close(master_);
        throw std::runtime_error(what);
    };
    master_ = open(ptmx.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int number = -1;
    if (master_ < 0 || unlockpt(master_) != 0 || ioctl(master_, TIOCGPTN, &number) != 0)
        fail("no pseudo-terminal from " + ptmx);
    slavePath_ = ptmx.substr(0, ptmx.rfind('/') + 1) + std::to_string(number);
    slaveKeep_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slaveKeep_ < 0 || tcgetattr(slaveKeep_, &raw) != 0)
        fail("cannot open " + slavePath_);
    cfmakeraw(&raw);
    tcsetattr(slaveKeep_, TCSANOW, &raw);
}

std::unique_ptr<PtyPair> PtyPair::Numbered(const std::string& path)
{
    std::vector<std::unique_ptr<PtyPair>> others;
    for (int i = 0; i < 64; ++i) {
        auto pty = std::make_unique<PtyPair>();
        if (pty->SlavePath() == path)
            return pty;
        others.push_back(std::move(pty));
    }
    return nullptr;
}

PtyPair::~PtyPair()
{
    CloseMaster();
    if (slaveKeep_ >= 0)
        close(slaveKeep_);
}

void PtyPair::Write(const void* data, std::size_t size)
{
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(master_, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("write to pty master failed");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string PtyPair::Read(std::size_t size)
{
    std::string got;
    char buf[8192];
    pollfd master{master_, POLLIN, 0};
    for (int i = 0; i < 10000 && got.size() < size && poll(&master, 1, 5000) == 1; ++i) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0)
            throw std::runtime_error("read from pty master failed");
        got.append(buf, std::size_t(n));
    }
    return got;
}

void PtyPair::CloseMaster()
{
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}
