/*
 * Turns the events a port raises into text entries in one list, so a test can compare a whole
 * sequence as strings. Handlers may run on the main thread or an event thread, so one mutex guards
 * the entries and the off-main mark. A test attaches the journal, works the port, waits for a
 * count and then reads a copy of the list.
 */
#include "tests/serial/PortTestSupport.h"

#include "tests/support/Wait.h"

namespace {
// Static initialisation runs before main on the same thread, which makes this the main thread's
// id.
const std::thread::id kMainThread = std::this_thread::get_id();

// The names are indexed by enumerator value, so their order must follow TComError. Frame with
// Overrun gives "Frame,Overrun".
std::string ErrorsText(TComErrors errors)
{
    static const char* const names[] = {"Frame", "RxParity", "Overrun", "Break", "IO", "Mode", "RxOver", "TxFull"};
    std::string s;
    for (int i = 0; i < 8; ++i)
        if (errors.Contains(static_cast<TComError>(i)))
            s += std::string(s.empty() ? "" : ",") + names[i];
    return s;
}
}  // namespace

// The handlers capture this journal by address, so it must outlive their use by the port.
void Journal::Attach(TCustomComPort& port)
{
    port.SetOnBeforeOpen([this](TObject*) { Add("BeforeOpen"); });
    port.SetOnAfterOpen([this](TObject*) { Add("AfterOpen"); });
    port.SetOnBeforeClose([this](TObject*) { Add("BeforeClose"); });
    port.SetOnAfterClose([this](TObject*) { Add("AfterClose"); });
    port.SetOnRxChar([this](TObject*, int count) { Add("RxChar " + std::to_string(count)); });
    port.SetOnTxEmpty([this](TObject*) { Add("TxEmpty"); });
    port.SetOnBreak([this](TObject*) { Add("Break"); });
    port.SetOnRing([this](TObject*) { Add("Ring"); });
    port.SetOnRxFlag([this](TObject*) { Add("RxFlag"); });
    port.SetOnRx80Full([this](TObject*) { Add("Rx80Full"); });
    port.SetOnCTSChange([this](TObject*, bool on) { Add(std::string("CTS ") + (on ? "1" : "0")); });
    port.SetOnDSRChange([this](TObject*, bool on) { Add(std::string("DSR ") + (on ? "1" : "0")); });
    port.SetOnRLSDChange([this](TObject*, bool on) { Add(std::string("RLSD ") + (on ? "1" : "0")); });
    port.SetOnError([this](TObject*, TComErrors e) { Add("Error " + ErrorsText(e)); });
    port.SetOnDeviceLost([this](TObject*) { Add("DeviceLost"); });
}

void Journal::Add(const std::string& entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    if (std::this_thread::get_id() != kMainThread)
        offMain_ = true;
    added_.notify_all();
}

std::vector<std::string> Journal::Entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

void Journal::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    offMain_ = false;
}

// Entries recorded before the call count too; false means the time ran out with fewer than `n`.
bool Journal::AwaitCount(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return added_.wait_for(lock, timeout, [&] { return entries_.size() >= n; });
}

bool Journal::AllOnMainThread() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !offMain_;
}

bool AwaitEntries(const Journal& j, TSyncMethod sync, std::size_t n)
{
    if (sync == smNone)
        return j.AwaitCount(n);
    return RunLoopUntil([&] { return j.Entries().size() >= n; });
}
