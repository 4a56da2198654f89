// The blocking reader on a pseudo-terminal (woken by a rewrite of its settings) and on a pipe
// (woken by a signal): every wake ends the read, whenever it comes, and no byte is lost or
// read twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "serial/device/CommDevice.h"
#include "tests/support/PtyPair.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The two kinds of descriptor: what the test reads through and what it writes to.
class Channel {
public:
    virtual ~Channel() = default;
    virtual int ReadFd() const = 0;  // non-blocking, as the device holds it
    virtual void Write(const std::string& bytes) = 0;
    virtual void HangUp() = 0;
};

class PtyChannel : public Channel {
public:
    PtyChannel() : fd_(::open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~PtyChannel() override { ::close(fd_); }
    int ReadFd() const override { return fd_; }
    void Write(const std::string& bytes) override { pty_.Write(bytes); }
    void HangUp() override { pty_.CloseMaster(); }

private:
    PtyPair pty_;
    int fd_;
};

class PipeChannel : public Channel {
public:
    PipeChannel()
    {
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~PipeChannel() override
    {
        ::close(fds_[0]);
        HangUp();
    }
    int ReadFd() const override { return fds_[0]; }
    void Write(const std::string& bytes) override
    {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fds_[1], bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += std::size_t(n);
            else if (errno != EINTR)
                throw std::runtime_error("write to pipe");
        }
    }
    void HangUp() override
    {
        if (fds_[1] >= 0)
            ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

struct Kind {
    const char* name;
    std::unique_ptr<Channel> (*make)();
};
const Kind kKinds[] = {
    {"pty", [] { return std::unique_ptr<Channel>(std::make_unique<PtyChannel>()); }},
    {"pipe", [] { return std::unique_ptr<Channel>(std::make_unique<PipeChannel>()); }},
};

// One reading thread: reads as a forwarder does (asleep until bytes come, on without sleeping
// while reads come back full) until it is woken, and tells when it has ended.
class ReadingThread {
public:
    ReadingThread(CommBlockingReader& reader, std::string& into, unsigned seed)
        : thread_([this, &reader, &into, seed] {
              std::minstd_rand random(seed);
              bool block = true;
              char buffer[64];
              for (;;) {
                  const std::uint32_t want = 1 + random() % sizeof buffer;
                  std::uint32_t read = 0;
                  int error = 0;
                  const CommReadResult r = reader.Read(buffer, want, block, read, error);
                  into.append(buffer, read);
                  if (read > 0) {
                      std::lock_guard lock(mutex_);
                      taken_ += read;
                      endedCv_.notify_all();
                  }
                  if (r != CommReadResult::Bytes) {
                      result_ = r;
                      break;
                  }
                  block = read < want;
              }
              std::lock_guard lock(mutex_);
              ended_ = true;
              endedCv_.notify_all();
          })
    {
    }
    ~ReadingThread() { thread_.join(); }
    // Whether it ended within `limit`.
    bool EndedWithin(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return endedCv_.wait_for(lock, limit, [&] { return ended_; });
    }
    // Whether it has read `bytes` within `limit`.
    bool TookWithin(std::size_t bytes, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return endedCv_.wait_for(lock, limit, [&] { return taken_ >= bytes || ended_; }) && taken_ >= bytes;
    }
    CommReadResult Result() const { return result_; }

private:
    std::mutex mutex_;
    std::condition_variable endedCv_;
    bool ended_ = false;
    std::size_t taken_ = 0;
    std::atomic<CommReadResult> result_{CommReadResult::Bytes};
    std::thread thread_;
};

// What is still waiting, read without blocking.
std::string Drain(int fd)
{
    std::string rest;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        rest.append(buffer, std::size_t(n));
    return rest;
}

}  // namespace

TEST(BlockingReader, TenThousandWakesAtRandomMomentsEndEveryReadAndEveryByteIsReadOnce)
{
    constexpr int kCycles = 10000;
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const std::unique_ptr<Channel> channel = kind.make();
        std::minstd_rand random(20240611);
        std::string written, read;
        std::uint64_t stamp = 0;
        int lateWakes = 0;
        const Clock::time_point deadline = Clock::now() + 120s;
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            auto reader = FdBlockingReader(channel->ReadFd());
            ASSERT_TRUE(reader);
            std::string got;
            {
                ReadingThread thread(*reader, got, unsigned(cycle));
                // Bytes now and then: before the wake, while the thread may be anywhere in its
                // loop, or none at all, so that it is woken asleep, reading on, or about to read.
                switch (random() % 4) {
                case 0: break;
                case 1: std::this_thread::yield(); break;
                default: {
                    std::string bytes;
                    for (unsigned n = 1 + random() % 150; n > 0; --n)
                        bytes += char(stamp++ * 7 % 251);
                    channel->Write(bytes);
                    written += bytes;
                }
                }
                // Now and then all of it is read before the wake, so the backlog stays small.
                if (cycle % 8 == 0) {
                    ASSERT_TRUE(thread.TookWithin(written.size() - read.size(), 10s)) << "cycle " << cycle;
                }
                reader->Wake();
                if (!thread.EndedWithin(10s)) {
                    ADD_FAILURE() << "cycle " << cycle << ": the wake did not end the read";
                    // A byte ends the sleeping read, so the thread can be joined and the test fails.
                    channel->Write("!");
                    written += '!';
                    ++lateWakes;
                    ASSERT_TRUE(thread.EndedWithin(10s)) << "not even a byte ended it";
                }
                EXPECT_EQ(thread.Result(), CommReadResult::Woken) << "cycle " << cycle;
            }
            read += got;
            reader.reset();
            EXPECT_TRUE(::fcntl(channel->ReadFd(), F_GETFL) & O_NONBLOCK) << "left blocking, cycle " << cycle;
            ASSERT_LT(Clock::now(), deadline) << "out of time at cycle " << cycle;
        }
        read += Drain(channel->ReadFd());
        EXPECT_EQ(lateWakes, 0);
        EXPECT_EQ(read.size(), written.size());
        EXPECT_TRUE(read == written) << "bytes lost, doubled or out of order";
        std::printf("%s: %d cycles in %.1f s, %zu bytes, each read once\n", kind.name, kCycles,
                    std::chrono::duration<double>(Clock::now() - (deadline - 120s)).count(), written.size());
    }
}

TEST(BlockingReader, ReadsAsleepUntilBytesComeOnWithoutSleepingAndTellsTheHangUp)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const std::unique_ptr<Channel> channel = kind.make();
        auto reader = FdBlockingReader(channel->ReadFd());
        ASSERT_TRUE(reader);
        char buffer[16];
        std::uint32_t read = 99;
        int error = -1;
        EXPECT_EQ(reader->Read(buffer, sizeof buffer, false, read, error), CommReadResult::Bytes);
        EXPECT_EQ(read, 0u) << "nothing waiting, and it did not sleep";
        EXPECT_EQ(error, 0);

        std::thread late([&] { channel->Write("late"); });
        std::string got;
        while (got.size() < 4) {
            ASSERT_EQ(reader->Read(buffer, sizeof buffer, true, read, error), CommReadResult::Bytes);
            got.append(buffer, read);
        }
        late.join();
        EXPECT_EQ(got, "late");

        channel->HangUp();
        EXPECT_EQ(reader->Read(buffer, sizeof buffer, true, read, error), CommReadResult::Lost);
        EXPECT_EQ(read, 0u);
    }
}

TEST(BlockingReader, OnlyANonBlockingDescriptorIsTaken)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_FALSE(FdBlockingReader(fds[0])) << "a blocking descriptor: the device's reads would sleep";
    EXPECT_FALSE(FdBlockingReader(-1));
    ::close(fds[0]);
    ::close(fds[1]);
}
