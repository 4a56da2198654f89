// Opening and closing: step order, events, reopening, the loading state.
#include <gtest/gtest.h>

#include <cerrno>

#include "framework/Component.h"
#include "serial/CPort_p.h"
#include "serial/EComPort.h"
#include "tests/serial/PortTestSupport.h"
#include "tests/support/ErrorRecorder.h"

namespace {

using Lines = std::vector<std::string>;

// Runs a port on fake devices and compares two records, the journal of raised events and the log
// of device calls, with the exact order expected. The tests clear both before the step they look
// at, so a list holds that step alone. The first group covers opening, closing, renaming and
// failures at single steps; the later ones cover destruction, the loading state, in which values
// are only stored until the loader finishes, and the design state, in which no device is touched.
const Lines kOpenEvents = {"BeforeOpen", "AfterOpen", "CTS 1", "DSR 0", "RLSD 1"};
// Closing reports all three lines as off before BeforeClose, DSR too, although it was already 0
// after opening.
const Lines kCloseEvents = {"CTS 0", "DSR 0", "RLSD 0", "BeforeClose", "AfterClose"};

// Takes `a` by value, so joining the shared constants leaves them unchanged.
Lines Concat(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct OpenCloseFixture : ::testing::Test {
    Journal j;  // outlives the port, which raises its close events into it
    FakePort f;
    void SetUp() override
    {
        j.Attach(f.port);
        // CTS and RLSD are on and DSR is off, which gives the 1, 0, 1 in kOpenEvents; a mixed
        // state would show up a mix-up between the lines.
        f.devices.SetModemStatus(MS_CTS_ON | MS_RLSD_ON);
    }
};

// The same steps whether the main loop waits on the device or the event thread does.
TEST_F(OpenCloseFixture, EventsAndDeviceCallsInStepOrder)
{
    for (bool waitHandle : {true, false}) {
        SCOPED_TRACE(waitHandle ? "loop" : "thread");
        // Has to be set before opening, since it decides who waits: with a wait handle the main
        // loop does and no thread exists, without one the event thread does.
        f.devices.OfferWaitHandle(waitHandle);
        f.devices.ClearLog();
        j.Clear();
        f.port.OpenPort();
        EXPECT_TRUE(f.port.Connected());
        EXPECT_EQ(j.Entries(), kOpenEvents);
        EXPECT_EQ(f.devices.Calls("GetCommModemStatus").size(), 3u) << "read anew for each line";
        EXPECT_EQ(f.devices.Calls("SetCommMask"), Lines({"SetCommMask 0x5FF"}));
        EXPECT_TRUE(f.port.WatchingEvents());
        EXPECT_EQ(TComPortInternals::EventThread(f.port) != nullptr, !waitHandle);

        f.devices.ClearLog();
        j.Clear();
        f.port.ClosePort();
        EXPECT_FALSE(f.port.Connected());
        EXPECT_EQ(j.Entries(), kCloseEvents);
        // The order matters: running transfers are aborted first (3 is the two abort flags, 1 +
        // 2), then the mask is emptied to end the event wait, then the buffers are cleared (12 is
        // 4 + 8), and only then is the device closed.
        EXPECT_EQ(f.devices.Log(), Lines({"PurgeComm 3", "SetCommMask 0x0", "PurgeComm 12", "Close"}));
        EXPECT_FALSE(f.port.WatchingEvents());
        EXPECT_EQ(TComPortInternals::EventThread(f.port), nullptr);
    }
}

TEST_F(OpenCloseFixture, RepeatedOpenOrCloseDoesNothing)
{
    // The port starts closed, so neither way of closing it may reach the device.
    f.port.ClosePort();
    f.port.SetConnected(false);
    EXPECT_TRUE(f.devices.Log().empty());
    f.port.SetConnected(true);
    f.devices.ClearLog();
    j.Clear();
    f.port.OpenPort();
    f.port.SetConnected(true);
    EXPECT_TRUE(j.Entries().empty());
    EXPECT_TRUE(f.devices.Log().empty());
    f.port.SetConnected(false);
    EXPECT_EQ(j.Entries(), kCloseEvents);
}

TEST_F(OpenCloseFixture, NewPortNameReopensWithAllEvents)
{
    f.port.SetPort("ttyA");
    f.port.OpenPort();
    j.Clear();
    f.port.SetPort("ttyA");
    EXPECT_TRUE(j.Entries().empty());
    // "TTYB" follows "ttyB" and differs only in case, yet the port reopens: names are compared
    // exactly.
    for (const char* name : {"ttyB", "TTYB"}) {
        f.devices.ClearLog();
        f.port.SetPort(name);
        EXPECT_EQ(j.Entries(), Concat(kCloseEvents, kOpenEvents)) << name;
        EXPECT_EQ(f.devices.Calls("Open"), Lines({std::string("Open ") + name}));
        EXPECT_TRUE(f.port.Connected());
        j.Clear();
    }
}

TEST_F(OpenCloseFixture, EmptyEventsOpenWithoutThread)
{
    // With no events chosen there is nothing to wait for, yet the open events and the first line
    // states are still raised, because opening itself raises them.
    f.port.SetEvents({});
    f.port.SetSyncMethod(smWindowSync);
    f.port.OpenPort();
    EXPECT_EQ(j.Entries(), kOpenEvents);
    EXPECT_EQ(TComPortInternals::EventThread(f.port), nullptr);
    EXPECT_FALSE(f.port.WatchingEvents());
    // Window sync gets its target only when events are watched; compare the loading test, where
    // the same method has one.
    EXPECT_EQ(TComPortInternals::NotificationTarget(f.port), nullptr);
    EXPECT_TRUE(f.devices.Calls("SetCommMask").empty());
    EXPECT_EQ(f.devices.Waits(), 0);
    f.devices.ClearLog();
    f.port.ClosePort();
    // Without watched events the close has no mask to empty and skips the second purge.
    EXPECT_EQ(f.devices.Log(), Lines({"PurgeComm 3", "Close"}));
}

TEST_F(OpenCloseFixture, MissingDeviceRaisesCodeOneAfterBeforeOpen)
{
    f.devices.Fail("Open", 1, ENOENT);
    try {
        f.port.OpenPort();
        ADD_FAILURE() << "opened";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.ErrorCode(), CError_OpenFailed);
        // The system's errno is passed on as the error code; ENOENT is 2, which is the number in
        // the text.
        EXPECT_EQ(e.WinErrorCode(), ENOENT);
        EXPECT_STREQ(e.what(), "Unable to open com port (win error code: 2)");
    }
    EXPECT_EQ(j.Entries(), Lines({"BeforeOpen"}));
    EXPECT_FALSE(f.port.Connected());
}

TEST_F(OpenCloseFixture, AFailingBeforeOpenHandlerTouchesNoDevice)
{
    // BeforeOpen runs ahead of the first device call, so an exception there leaves nothing to
    // undo.
    f.port.SetOnBeforeOpen([](TObject*) { throw Exception("no"); });
    EXPECT_THROW(f.port.OpenPort(), Exception);
    EXPECT_TRUE(f.devices.Log().empty());
    EXPECT_FALSE(f.port.Connected());
}

TEST_F(OpenCloseFixture, AFailingLineStateReadAfterOpeningLeavesThePortOpen)
{
    // The line states are read once the device is open, so this error reaches the caller with the
    // port still open, and the caller has to close it.
    f.devices.Fail("GetCommModemStatus", 2, EIO);
    try {
        f.port.OpenPort();
        ADD_FAILURE() << "no exception";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.ErrorCode(), CError_ModemStatFailed);
    }
    EXPECT_TRUE(f.port.Connected());
}

TEST_F(OpenCloseFixture, AFailingAbortEndsTheCloseEarly)
{
    f.port.OpenPort();
    // The abort is the first device step of a close. When it fails, the mask has not been emptied
    // yet, so the port stays open and goes on watching events.
    f.devices.Fail("PurgeComm", 1, EIO);
    try {
        f.port.ClosePort();
        ADD_FAILURE() << "no exception";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.ErrorCode(), CError_PurgeFailed);
    }
    EXPECT_TRUE(f.port.Connected());
    EXPECT_TRUE(f.port.WatchingEvents());
}

TEST_F(OpenCloseFixture, AFailingAfterCloseHandlerReachesTheCallerAfterAFullClose)
{
    f.port.OpenPort();
    // AfterClose comes last, so its exception cannot leave the device half closed.
    f.port.SetOnAfterClose([](TObject*) { throw Exception("late"); });
    EXPECT_THROW(f.port.ClosePort(), Exception);
    EXPECT_FALSE(f.port.Connected());
    EXPECT_FALSE(f.devices.IsOpen());
}

TEST_F(OpenCloseFixture, SyncMethodRefusedWhileOpen)
{
    f.port.OpenPort();
    // Setting the method the port already has passes even while open; only the change to smNone
    // below is refused.
    f.port.SetSyncMethod(smThreadSync);
    try {
        f.port.SetSyncMethod(smNone);
        ADD_FAILURE() << "accepted";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.ErrorCode(), CError_ConnChangeProp);
        // -1 means that no system call failed, and the text then has no error code part.
        EXPECT_EQ(e.WinErrorCode(), -1);
        EXPECT_STREQ(e.what(), "Cannot set property while connected");
    }
    EXPECT_EQ(f.port.SyncMethod(), smThreadSync);
    f.port.ClosePort();
    f.port.SetSyncMethod(smNone);
    EXPECT_EQ(f.port.SyncMethod(), smNone);
}

TEST(PortLifetime, DestroyingAnOpenPortRaisesTheCloseEvents)
{
    FakeCommDevices devices;
    Journal j;
    {
        // The inner block destroys the port while the journal and the devices still exist, as its
        // destructor uses both.
        TComPort port(nullptr);
        TComPortInternals::SetDeviceFactory(port, &devices);
        j.Attach(port);
        port.OpenPort();
        j.Clear();
    }
    EXPECT_EQ(j.Entries(), kCloseEvents);
    EXPECT_FALSE(devices.IsOpen());
}

TEST(PortLoading, ConnectedOpensOnlyAfterLoadingWithAllStoredValues)
{
    FakeCommDevices devices;
    TComponent root(nullptr);
    TComPort* port = nullptr;
    {
        TFormLoader loader(&root);
        port = new TComPort(&root);
        TComPortInternals::SetDeviceFactory(*port, &devices);
        ASSERT_TRUE(port->Loading());
        // Connected is stored before the name and the other values; opening right here would miss
        // all of them.
        port->SetConnected(true);
        port->SetPort("ttyS7");
        port->SetSyncMethod(smWindowSync);
        port->SetBaudRate(br57600);
        TComBuffer b;
        b.SetInputSize(2048);
        port->SetBuffer(b);
        EXPECT_TRUE(devices.Log().empty());
        loader.Finish();
    }
    EXPECT_TRUE(port->Connected());
    EXPECT_EQ(devices.Calls("Open"), Lines({"Open ttyS7"}));
    // Only the input size was set; 1024 is the output size the buffer has by default.
    EXPECT_EQ(devices.Calls("SetupComm"), Lines({"SetupComm 2048 1024"}));
    EXPECT_EQ(devices.ControlBlocks().at(0).BaudRate, 57600u);
    EXPECT_NE(TComPortInternals::NotificationTarget(*port), nullptr);
}

TEST(PortLoading, FailedOpenAfterLoadingGoesToTheApplication)
{
    ErrorRecorder errors;
    FakeCommDevices devices;
    devices.Fail("Open", 1, ENOENT);
    TComponent root(nullptr);
    TComPort* port = nullptr;
    {
        TFormLoader loader(&root);
        port = new TComPort(&root);
        TComPortInternals::SetDeviceFactory(*port, &devices);
        port->SetConnected(true);
        // Nobody up the call chain could handle the error of a delayed open, so it is shown
        // through the application and does not leave Finish.
        EXPECT_NO_THROW(loader.Finish());
    }
    EXPECT_FALSE(port->Connected());
    ASSERT_EQ(errors.Shown().size(), 1u);
    EXPECT_EQ(errors.LastText(), "Unable to open com port (win error code: 2)");
}

// The design state is never set at run time; the checks still hold.
class DesignedPort : public TComPort {
public:
    using TComPort::TComPort;
    void Design(bool on) { SetDesigning(on); }
};

TEST(PortDesigning, DesignStateTouchesNoDevice)
{
    FakeCommDevices devices;
    DesignedPort port(nullptr);
    TComPortInternals::SetDeviceFactory(port, &devices);
    port.Design(true);
    port.OpenPort();
    port.SetConnected(true);
    EXPECT_TRUE(port.Connected());  // only recorded
    port.SetPort("other");
    port.SetSyncMethod(smNone);
    port.SetBaudRate(br300);
    // The end of loading is where a stored Connected would otherwise open the port.
    port.Loaded();
    EXPECT_TRUE(devices.Log().empty());
    // Takes the stored Connected back while still in the design state, so the destructor finds a
    // port that is not connected.
    port.SetConnected(false);
    port.Design(false);
}

}  // namespace
