// The port's read side handed to a thread of its own: the port's events pause and go on after,
// a loss the reader meets is raised as always, and a close ends the reading first.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "serial/CPort.h"
#include "serial/ComReader.h"
#include "tests/serial/PortTestSupport.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace {

// Reads on its own thread until woken or the device goes.
class Reading {
public:
    explicit Reading(TComReader& reader)
        : thread_([this, &reader] {
              char buffer[256];
              for (;;) {
                  int read = 0, error = 0;
                  const TComReader::Result r = reader.Read(buffer, sizeof buffer, true, read, error);
                  if (read > 0) {
                      std::lock_guard lock(mutex_);
                      bytes_.append(buffer, std::size_t(read));
                  }
                  if (r != TComReader::Result::Bytes) {
                      // Held, when asked, until let go: the loop meanwhile runs what the end queued.
                      std::unique_lock lock(mutex_);
                      letGo_.wait_for(lock, 10s, [this] { return !holdEnd_; });
                      result_ = r;
                  }
                  // The loop waits for events: this is one.
                  QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
                  if (r != TComReader::Result::Bytes)
                      return;
              }
          })
    {
    }
    ~Reading() { Join(); }
    // The thread records how its reading ended only once LetGo was called.
    void HoldEnd()
    {
        std::lock_guard lock(mutex_);
        holdEnd_ = true;
    }
    void LetGo()
    {
        {
            std::lock_guard lock(mutex_);
            holdEnd_ = false;
        }
        letGo_.notify_all();
    }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    std::string Bytes() const
    {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    TComReader::Result Result() const { return result_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable letGo_;
    bool holdEnd_ = false;
    std::string bytes_;
    std::atomic<TComReader::Result> result_{TComReader::Result::Bytes};
    std::thread thread_;
};

struct ReaderPort : ::testing::Test {
    PtyPair pty;
    TComPort port{nullptr};
    std::string rx;  // what OnRxChar read
    void SetUp() override
    {
        port.SetPort(pty.SlavePath());
        port.SetOnRxChar([this](TObject*, int count) {
            std::string buffer(std::size_t(count), '\0');
            rx.append(buffer.data(), std::size_t(port.ReadBytes(buffer.data(), count)));
        });
    }
};

}  // namespace

TEST_F(ReaderPort, WhileTheReaderIsOutTheEventsPauseAndGoOnAfterwards)
{
    port.OpenPort();
    ASSERT_TRUE(port.Connected());
    pty.Write("before");
    ASSERT_TRUE(RunLoopUntil([&] { return rx == "before"; }));

    int released = 0;
    TComReader* reader = port.TakeReader([&] { ++released; });
    ASSERT_TRUE(reader);
    EXPECT_FALSE(port.TakeReader([] {})) << "one reader at a time";
    EXPECT_TRUE(port.WatchingEvents()) << "the reader watches for the port";
    {
        Reading reading(*reader);
        pty.Write("to the reader");
        ASSERT_TRUE(RunLoopUntil([&] { return reading.Bytes().size() >= 13; }));
        EXPECT_EQ(reading.Bytes(), "to the reader");
        reader->Wake();
        reading.Join();
        EXPECT_EQ(reading.Result(), TComReader::Result::Woken);
    }
    EXPECT_EQ(rx, "before") << "the loop saw no chunk";
    // Arrived after the reader's last read: the port's events have them.
    pty.Write("waiting");
    port.ReturnReader();
    EXPECT_EQ(released, 0);
    ASSERT_TRUE(RunLoopUntil([&] { return rx == "beforewaiting"; }));
    pty.Write(" and after");
    ASSERT_TRUE(RunLoopUntil([&] { return rx == "beforewaiting and after"; }));
    port.ClosePort();
    EXPECT_EQ(released, 0) << "returned already";
}

TEST_F(ReaderPort, WhatTheLoopsLookTookIsReadFirst)
{
    port.SetOnRxChar(nullptr);  // the look takes the bytes into the device's queue, and no one reads them
    port.OpenPort();
    pty.Write("looked at");
    ASSERT_TRUE(RunLoopUntil([&] { return port.InputQueueCount() == 9; }));
    TComReader* reader = port.TakeReader([] {});
    ASSERT_TRUE(reader);
    Reading reading(*reader);
    pty.Write(", then read");
    ASSERT_TRUE(RunLoopUntil([&] { return reading.Bytes().size() >= 20; }));
    EXPECT_EQ(reading.Bytes(), "looked at, then read");
    reader->Wake();
    reading.Join();
    port.ReturnReader();
}

TEST_F(ReaderPort, AHangUpTheReaderMeetsIsRaisedOnceFromTheLoopAfterTheReaderIsBack)
{
    int lost = 0;
    bool releasedBeforeLossHandled = false;
    TComReader::Result resultSeen = TComReader::Result::Bytes;
    port.OpenPort();
    std::unique_ptr<Reading> reading;
    TComReader* reader = nullptr;
    int released = 0;
    reader = port.TakeReader([&] {
        ++released;
        reader->Wake();
        reading->LetGo();
        reading->Join();
        port.ReturnReader();
    });
    ASSERT_TRUE(reader);
    port.SetOnDeviceLost([&](TObject*) {
        ++lost;
        releasedBeforeLossHandled = released > 0;
        resultSeen = reading->Result();
        port.ClosePort();
    });
    reading = std::make_unique<Reading>(*reader);
    // The reading thread records its end late: the loss must not be raised before it has.
    reading->HoldEnd();
    pty.Write("last words");
    ASSERT_TRUE(RunLoopUntil([&] { return reading->Bytes().size() >= 10; }));
    pty.CloseMaster();
    ASSERT_TRUE(RunLoopUntil([&] { return lost > 0; }));
    EXPECT_FALSE(RunLoopUntil([&] { return lost > 1; }, 200ms)) << "raised once";
    EXPECT_TRUE(releasedBeforeLossHandled);
    EXPECT_EQ(resultSeen, TComReader::Result::Lost);
    EXPECT_EQ(released, 1) << "released once, and not again by the close";
    EXPECT_FALSE(port.Connected());
    EXPECT_EQ(reading->Bytes(), "last words");
}

TEST_F(ReaderPort, ACloseWithTheReaderOutEndsTheReadingBeforeTheDeviceGoes)
{
    port.OpenPort();
    std::unique_ptr<Reading> reading;
    TComReader* reader = nullptr;
    bool openWhileReleased = false;
    reader = port.TakeReader([&] {
        openWhileReleased = port.Connected();
        reader->Wake();
        reading->Join();
        port.ReturnReader();
    });
    ASSERT_TRUE(reader);
    reading = std::make_unique<Reading>(*reader);
    port.ClosePort();
    EXPECT_TRUE(openWhileReleased);
    EXPECT_EQ(reading->Result(), TComReader::Result::Woken);
    // The device was let go: it opens again.
    port.OpenPort();
    EXPECT_TRUE(port.Connected());
    pty.Write("again");
    ASSERT_TRUE(RunLoopUntil([&] { return rx == "again"; }));
}

TEST(PortReader, NoneWhereTheDeviceCannotSleepInAReadOrTheLoopDoesNotWatchIt)
{
    FakePort fake;
    fake.port.OpenPort();
    ASSERT_TRUE(fake.port.Connected());
    EXPECT_FALSE(fake.port.TakeReader([] {})) << "the fake cannot sleep in a read";
    fake.port.ClosePort();

    PtyPair pty;
    TComPort port(nullptr);
    port.SetPort(pty.SlavePath());
    EXPECT_FALSE(port.TakeReader([] {})) << "closed";
    port.SetSyncMethod(smWindowSync);
    port.OpenPort();
    EXPECT_FALSE(port.TakeReader([] {})) << "an event thread watches the device";
}
