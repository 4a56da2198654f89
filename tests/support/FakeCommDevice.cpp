#include "tests/support/FakeCommDevice.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

struct FakeCommDevices::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);   // wakes a WaitCommEvent beside the stop fd
    int readyFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // the wait handle: readable after a change
    // The output handle: writable while the output queue has room (a full counter is not).
    int roomFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool roomFdFull = false;
    std::string written;
    std::size_t outputRoom = FakeCommDevices::UnlimitedRoom;
    bool offerWaitHandle = true;

    std::vector<std::string> log;
    std::vector<DCB> dcbs;
    std::vector<COMMTIMEOUTS> timeouts;
    std::map<std::string, int> calls;                  // per operation, counted since Fail()
    std::map<std::string, std::map<int, int>> refuse;  // operation -> nth -> error
    std::deque<char> input;
    std::uint32_t armed = 0;
    std::uint32_t pending = 0;
    std::uint32_t errors = 0;
    std::uint32_t modem = 0;
    int waits = 0;
    int takes = 0;
    int fired = 0;
    bool open = false;
    bool gone = false;          // hung up: reads and queries fail with EIO
    bool lostReported = false;  // a wait or a look has said so, once

    ~State()
    {
        close(wakeFd);
        close(readyFd);
        close(roomFd);
    }
    // The output handle writable exactly while there is room. Lock held.
    void ShowRoom()
    {
        if ((outputRoom == 0) == roomFdFull)
            return;
        std::uint64_t value = 0xFFFFFFFFFFFFFFFEull;  // the most a counter takes: writable no more
        [[maybe_unused]] ssize_t n =
            roomFdFull ? read(roomFd, &value, sizeof value) : write(roomFd, &value, sizeof value);
        roomFdFull = !roomFdFull;
    }

    // Counts the call and gives the error to refuse it with, or 0. Lock held.
    int Count(const std::string& operation)
    {
        int n = ++calls[operation];
        auto it = refuse.find(operation);
        if (it == refuse.end())
            return 0;
        auto hit = it->second.find(n);
        return hit == it->second.end() ? 0 : hit->second;
    }
    void Wake()
    {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
        n = write(readyFd, &one, sizeof one);
        changed.notify_all();
    }
    // A hang-up a wait or a look has not reported yet. Lock held.
    bool TakeLost()
    {
        if (!gone || lostReported)
            return false;
        lostReported = true;
        ++fired;
        changed.notify_all();
        return true;
    }
    // What a wait or a look reports: the pending events under the mask, taken. Lock held.
    bool TakeFired(std::uint32_t& mask)
    {
        if (gone)
            return false;
        std::uint32_t now = pending & armed;
        if (!now)
            return false;
        pending &= ~now;
        mask = now;
        ++fired;
        changed.notify_all();
        return true;
    }
};

namespace {
std::string Hex(std::uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}
}  // namespace

class FakeCommDevice : public CommDevice {
public:
    explicit FakeCommDevice(std::shared_ptr<FakeCommDevices::State> s)
        : s_(std::move(s)), waitHandle_(s_->offerWaitHandle ? s_->readyFd : -1)
    {
    }
    ~FakeCommDevice() override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->log.push_back("Close");
        s_->open = false;
    }

    int SetupComm(std::uint32_t in, std::uint32_t out) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->log.push_back("SetupComm " + std::to_string(in) + " " + std::to_string(out));
        return s_->Count("SetupComm");
    }
    int SetCommState(const DCB& dcb) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->log.push_back("SetCommState");
        if (int e = s_->Count("SetCommState"))
            return e;
        s_->dcbs.push_back(dcb);
        return 0;
    }
    int SetCommTimeouts(const COMMTIMEOUTS& t) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->log.push_back("SetCommTimeouts");
        if (int e = s_->Count("SetCommTimeouts"))
            return e;
        s_->timeouts.push_back(t);
        return 0;
    }
    int SetCommMask(std::uint32_t mask) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->log.push_back("SetCommMask " + Hex(mask));
        s_->armed = mask;
        s_->Wake();
        return s_->Count("SetCommMask");
    }
    CommWaitResult WaitCommEvent(std::uint32_t& mask, const CommStopEvent& stop) override
    {
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            ++s_->waits;
            s_->changed.notify_all();
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(s_->mutex);
                std::uint64_t drained;
                [[maybe_unused]] ssize_t n = read(s_->wakeFd, &drained, sizeof drained);
                if (stop.IsSet())
                    return CommWaitResult::Stopped;
                if (s_->TakeLost())
                    return CommWaitResult::Lost;
                if (s_->TakeFired(mask))
                    return CommWaitResult::Event;
            }
            // One kernel wait on the stop fd and our wake fd.
            pollfd fds[2] = {{stop.Fd(), POLLIN, 0}, {s_->wakeFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return CommWaitResult::Failed;
        }
    }
    int WaitHandle() const override { return waitHandle_; }
    CommWaitResult TakeCommEvent(std::uint32_t& mask) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        ++s_->takes;
        std::uint64_t drained;
        [[maybe_unused]] ssize_t n = read(s_->readyFd, &drained, sizeof drained);
        mask = 0;
        if (s_->TakeLost())
            return CommWaitResult::Lost;
        s_->TakeFired(mask);
        return CommWaitResult::Event;
    }
    int ReadFile(void* buffer, std::uint32_t count, std::uint32_t& read) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->log.push_back("ReadFile " + std::to_string(count));
        read = 0;
        if (int e = s_->Count("ReadFile"))
            return e;
        if (s_->gone)
            return EIO;
        auto* out = static_cast<char*>(buffer);
        while (read < count && !s_->input.empty()) {
            out[read++] = s_->input.front();
            s_->input.pop_front();
        }
        return 0;
    }
    int WriteFile(const void* buffer, std::uint32_t count, std::uint32_t& written) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->log.push_back("WriteFile " + std::to_string(count));
        written = 0;
        if (int e = s_->Count("WriteFile"))
            return e;
        if (s_->gone)
            return EIO;
        const std::size_t take = std::min<std::size_t>(count, s_->outputRoom);
        s_->written.append(static_cast<const char*>(buffer), take);
        if (s_->outputRoom != FakeCommDevices::UnlimitedRoom)
            s_->outputRoom -= take;
        s_->ShowRoom();
        written = std::uint32_t(take);
        return 0;
    }
    int OutputHandle() const override { return s_->roomFd; }
    int PurgeComm(std::uint32_t flags) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->log.push_back("PurgeComm " + std::to_string(flags));
        if (int e = s_->Count("PurgeComm"))
            return e;
        if (flags & PURGE_RXCLEAR)
            s_->input.clear();
        return 0;
    }
    int ClearCommError(std::uint32_t& errors, COMSTAT& stat) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->log.push_back("ClearCommError");
        if (int e = s_->Count("ClearCommError"))
            return e;
        if (s_->gone)
            return EIO;
        errors = s_->errors;
        s_->errors = 0;
        stat.cbInQue = static_cast<std::uint32_t>(s_->input.size());
        return 0;
    }
    int GetCommModemStatus(std::uint32_t& status) override
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->log.push_back("GetCommModemStatus");
        if (int e = s_->Count("GetCommModemStatus"))
            return e;
        status = s_->modem;
        return 0;
    }

private:
    std::shared_ptr<FakeCommDevices::State> s_;
    const int waitHandle_;
};

FakeCommDevices::FakeCommDevices() : state_(std::make_shared<State>()) {}
FakeCommDevices::~FakeCommDevices() = default;

std::unique_ptr<CommDevice> FakeCommDevices::Open(const std::string& name, int& error)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->log.push_back("Open " + name);
    if ((error = state_->Count("Open")) != 0)
        return nullptr;
    state_->open = true;
    state_->gone = false;
    state_->lostReported = false;
    state_->armed = 0;
    state_->pending = 0;
    std::uint64_t drained;
    [[maybe_unused]] ssize_t n = read(state_->readyFd, &drained, sizeof drained);
    return std::make_unique<FakeCommDevice>(state_);
}

std::vector<std::string> FakeCommDevices::Log() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->log;
}

std::vector<std::string> FakeCommDevices::Calls(const std::string& prefix) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& entry : state_->log)
        if (entry.compare(0, prefix.size(), prefix) == 0)
            out.push_back(entry);
    return out;
}

void FakeCommDevices::ClearLog()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->log.clear();
    state_->dcbs.clear();
    state_->timeouts.clear();
}

std::vector<DCB> FakeCommDevices::ControlBlocks() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dcbs;
}

std::vector<COMMTIMEOUTS> FakeCommDevices::Timeouts() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->timeouts;
}

void FakeCommDevices::Fail(const std::string& operation, int nth, int error)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls[operation] = 0;
    state_->refuse[operation][nth] = error;
}

void FakeCommDevices::InjectBytes(const std::string& bytes, std::uint32_t alsoFire)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->input.insert(state_->input.end(), bytes.begin(), bytes.end());
    state_->pending |= EV_RXCHAR | alsoFire;
    state_->Wake();
}

void FakeCommDevices::InjectEvents(std::uint32_t mask)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->pending |= mask;
    state_->Wake();
}

void FakeCommDevices::InjectErrors(std::uint32_t flags)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->errors |= flags;
}

void FakeCommDevices::SetModemStatus(std::uint32_t status)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->modem = status;
}

std::string FakeCommDevices::Written() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->written;
}

void FakeCommDevices::SetOutputRoom(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->outputRoom = bytes;
    state_->ShowRoom();
}

std::size_t FakeCommDevices::Waiting() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->input.size();
}

int FakeCommDevices::Waits() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->waits;
}

bool FakeCommDevices::AwaitWaits(int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->waits >= n; });
}

bool FakeCommDevices::AwaitFired(int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->fired >= n; });
}

bool FakeCommDevices::IsOpen() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->open;
}

void FakeCommDevices::OfferWaitHandle(bool offer)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->offerWaitHandle = offer;
}

int FakeCommDevices::Takes() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->takes;
}

void FakeCommDevices::InjectHangUp()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->gone = true;
    state_->input.clear();
    state_->Wake();
}
