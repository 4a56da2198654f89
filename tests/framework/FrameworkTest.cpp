#include <gtest/gtest.h>

#include <cerrno>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/Application.h"
#include "framework/Component.h"
#include "framework/Exceptions.h"
#include "framework/Inbox.h"
#include "framework/MessageTarget.h"
#include "framework/SysError.h"
#include "framework/Thread.h"
#include "tests/support/ErrorRecorder.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace {

class LambdaThread : public TThread {
public:
    explicit LambdaThread(std::function<void()> body) : TThread(true), body_(std::move(body)) {}
    ~LambdaThread() override { WaitFor(); }
    using TThread::Synchronize;

protected:
    void Execute() override { body_(); }

private:
    std::function<void()> body_;
};

// The test main makes its application as the program does, after PreferQtEventLoop.
TEST(EventLoop, TheProgramRunsOnQtsOwnLoopNotGlibs)
{
    if (qEnvironmentVariableIsSet("QT_NO_GLIB") && qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        GTEST_SKIP() << "QT_NO_GLIB is set empty: glib's loop was asked for";
    QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance();
    ASSERT_NE(loop, nullptr);
    EXPECT_TRUE(loop->inherits("QEventDispatcherUNIX")) << loop->metaObject()->className();
}

TEST(Thread, SynchronizeRunsOnMainThreadAndReraisesInCaller)
{
    const auto mainId = std::this_thread::get_id();
    std::thread::id ranOn;
    std::atomic<bool> caught{false};
    LambdaThread t([&] {
        TThread::Synchronize([&] { ranOn = std::this_thread::get_id(); });
        try {
            TThread::Synchronize([] { throw Exception("boom"); });
        } catch (const Exception& e) {
            caught = std::string(e.what()) == "boom";
        }
    });
    t.Start();
    t.WaitFor();
    EXPECT_EQ(ranOn, mainId);
    EXPECT_TRUE(caught);
}

TEST(Thread, SuspendedUntilResumedAndBodyExceptionEndsSilently)
{
    std::atomic<bool> ran{false};
    LambdaThread t([&] {
        ran = true;
        throw Exception("ends the body");
    });
    EXPECT_FALSE(t.Finished());
    EXPECT_FALSE(ran);
    t.Resume();
    t.WaitFor();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(t.Finished());
    EXPECT_TRUE(t.FatalException() != nullptr);
}

TEST(Thread, WaitForOnMainThreadServesPendingSynchronize)
{
    // The worker is blocked in Synchronize when the main thread starts waiting:
    // WaitFor must run the call, or both threads would wait for ever.
    std::atomic<bool> ran{false};
    LambdaThread t([&] { TThread::Synchronize([&] { ran = true; }); });
    t.Start();
    t.WaitFor();
    EXPECT_TRUE(ran);
}

TEST(MessageTarget, EarlyReplyReleasesSenderBeforeHandlerEnds)
{
    std::mutex m;
    std::condition_variable cv;
    bool senderReturned = false;
    bool sawInSend = false;
    bool releasedWhileHandling = false;
    bool handlerEnded = false;
    TMessageTarget target([&](TMessage& msg) {
        if (msg.Msg != WM_USER + 1)
            return;
        sawInSend = InSendMessage();
        ReplyMessage(0);
        // The sender is free now: it returns while this handler still runs.
        std::unique_lock<std::mutex> lock(m);
        releasedWhileHandling = cv.wait_for(lock, std::chrono::seconds(10), [&] { return senderReturned; });
        handlerEnded = true;
    });
    std::thread sender([&] {
        target.Send(WM_USER + 1, 1, 0);
        std::lock_guard<std::mutex> lock(m);
        senderReturned = true;
        cv.notify_all();
    });
    ASSERT_TRUE(RunLoopUntil([&] { return handlerEnded; }));
    sender.join();
    EXPECT_TRUE(sawInSend);
    EXPECT_TRUE(releasedWhileHandling) << "the sender was held until the handler ended";
}

TEST(MessageTarget, SendOnOwnThreadCallsDirectly)
{
    TMessageTarget target([](TMessage& msg) { msg.Result = static_cast<std::intptr_t>(msg.WParam) * 2; });
    EXPECT_FALSE(InSendMessage());
    EXPECT_EQ(target.Send(WM_USER, 21, 0), 42);
}

TEST(MessageTarget, WaitForServesMessagesSentToMainThread)
{
    std::atomic<int> handled{0};
    TMessageTarget target([&](TMessage&) { ++handled; });
    LambdaThread t([&] { target.Send(WM_USER, 0, 0); });
    t.Start();
    t.WaitFor();
    EXPECT_EQ(handled, 1);
}

// Another thread queues the next item while each one runs, as an event thread woken by
// its reply does: every item must still give the loop its turn before the next one.
TEST(Inbox, DrainRunsOnlyWhatWasQueuedWhenItStarted)
{
    auto& inbox = framework::detail::Inbox::Main();
    constexpr int kChain = 200;
    std::mutex m;
    std::condition_variable cv;
    int requested = 0;  // items the main thread asked for
    int queued = 0;     // items the poster has queued
    int ran = 0;
    int loopTurns = 0;  // loop turns seen while the chain ran
    bool turnPending = false;

    std::thread poster([&] {
        std::unique_lock<std::mutex> lock(m);
        for (int i = 0; i < kChain; ++i) {
            if (!cv.wait_for(lock, 10s, [&] { return requested > i; }))
                return;
            lock.unlock();
            inbox.Post([&] {
                ++ran;
                if (!turnPending) {
                    turnPending = true;
                    QMetaObject::invokeMethod(qApp, [&] { ++loopTurns, turnPending = false; }, Qt::QueuedConnection);
                }
                if (ran == kChain)
                    return;
                // The next item is in the queue before this one ends.
                std::unique_lock<std::mutex> inner(m);
                ++requested;
                cv.notify_all();
                cv.wait_for(inner, 10s, [&] { return queued >= ran + 1; });
            });
            lock.lock();
            ++queued;
            cv.notify_all();
        }
    });
    {
        std::lock_guard<std::mutex> lock(m);
        requested = 1;
    }
    cv.notify_all();
    const bool done = RunLoopUntil([&] { return ran == kChain && !turnPending; });
    poster.join();
    ASSERT_TRUE(done) << ran << " of " << kChain;
    // Unbounded, the whole chain ran in one drain and the loop had one turn at the end.
    EXPECT_GE(loopTurns, kChain / 2);
}

TEST(Application, GuardShowsMessageCaptionedWithTitleAndStaysSilentForAbort)
{
    ErrorRecorder recorder;
    Application().Title = "Brixel";
    Application().Guard([] { throw Exception("Unable to open com port (win error code: 2)"); });
    Application().Guard([] { Abort(); });
    ASSERT_EQ(recorder.Shown().size(), 1u);
    EXPECT_EQ(recorder.Shown()[0].caption, "Brixel");
    EXPECT_EQ(recorder.Shown()[0].text, "Unable to open com port (win error code: 2)");
}

TEST(Application, AFatalStartErrorIsShownAndWrittenToStderrOnOneLine)
{
    EXPECT_EQ(FatalErrorLine("Brixel", "Brixel.xml: bad\r\nat line 3\n"), "Brixel: Brixel.xml: bad  at line 3");
    std::vector<std::string> boxes;
    TApplication::SetDefaultErrorBox(
        [&](const std::string& caption, const std::string& text, const std::string&) { boxes.push_back(caption + "|" + text); });
    Application().Title = "Brixel";
    std::FILE* captured = std::tmpfile();
    ASSERT_NE(captured, nullptr);
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(::fileno(captured), 2);
    ShowFatalError("Brixel.xml: no closing tag\nfor <mainfrm>");
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    TApplication::SetDefaultErrorBox(nullptr);
    std::rewind(captured);
    std::string written(4096, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), captured));
    std::fclose(captured);
    EXPECT_EQ(written, "Brixel: Brixel.xml: no closing tag for <mainfrm>\n");
    EXPECT_EQ(boxes, std::vector<std::string>{"Brixel|Brixel.xml: no closing tag\nfor <mainfrm>"});
}

class Probe : public TComponent {
public:
    Probe(TComponent* owner, std::vector<std::string>* log, std::string tag)
        : TComponent(owner), log_(log), tag_(std::move(tag))
    {
    }
    ~Probe() override { log_->push_back("destroy " + tag_); }
    void Loaded() override
    {
        log_->push_back("loaded " + tag_ + (Loading() ? " while loading" : ""));
        TComponent::Loaded();
    }
    TComponent* followed = nullptr;

protected:
    void Notification(TComponent* c, TOperation op) override
    {
        TComponent::Notification(c, op);
        if (op == TOperation::opRemove && c == followed) {
            followed = nullptr;
            log_->push_back(tag_ + " told of removal");
        }
    }

private:
    std::vector<std::string>* log_;
    std::string tag_;
};

TEST(Component, OwnershipFreeNotificationAndLoadingOrder)
{
    std::vector<std::string> log;
    {
        TComponent root(nullptr);
        Probe* a;
        Probe* b;
        {
            TFormLoader loader(&root);
            a = new Probe(&root, &log, "a");
            b = new Probe(&root, &log, "b");
            EXPECT_TRUE(a->Loading());
            loader.Fixup([&] {
                b->followed = a;
                b->FreeNotification(a);
                log.push_back("fixup");
            });
            loader.Finish();
        }
        EXPECT_FALSE(a->Loading());
        EXPECT_EQ(log, (std::vector<std::string>{"fixup", "loaded a while loading", "loaded b while loading"}));
        log.clear();
        delete a;
        EXPECT_EQ(b->followed, nullptr);
        EXPECT_EQ(root.Components().size(), 1u);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"destroy a", "b told of removal", "destroy b"}));
}

TEST(SysError, TrimsTrailingFullStopsAndBlanks)
{
    EXPECT_EQ(SysErrorMessage(2), "No such file or directory");
    EXPECT_FALSE(SysErrorMessage(98).empty());
}

TEST(SysError, NamedIsTheErrnosNameAndText)
{
    const struct {
        int code;
        const char* named;
    } cases[] = {
        {ENOENT, "ENOENT: No such file or directory"},
        {EADDRINUSE, "EADDRINUSE: Address already in use"},
        {ENETUNREACH, "ENETUNREACH: Network is unreachable"},
        {9999, "error 9999: Unknown error 9999"},  // no name: the number
    };
    for (const auto& c : cases)
        EXPECT_EQ(SysErrorNamed(c.code), c.named);
}

}  // namespace
