// The user's choice of a port name on an open port, with real devices (pseudo-terminals).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWidget>
#include <cerrno>
#include <string>
#include <vector>

#include "serial/CPortCtl.h"
#include "tests/selectors/FakeComPorts.h"
#include "tests/selectors/TypedPath.h"
#include "tests/support/ErrorRecorder.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Wait.h"

namespace {

// Drives a port-name box bound to a port that is already open on a pseudo-terminal, and checks
// that choosing another name closes the port and opens it again on that name. OpenOnFirst puts the
// names into the fake source, binds the box, opens the port and then clears the recorded events,
// so a test sees only the events of its own choice. A choice is made with the Down key or by
// typing a path, and sendEvent delivers the key before it returns, so results can be checked at
// once.
void PressDown(QComboBox& box)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QCoreApplication::sendEvent(&box, &press);
}

class PortChoiceTest : public ::testing::Test {
protected:
    PtyPair first, second;
    FakeComPorts ports;
    TComponent form{nullptr};
    TComPort* port = new TComPort(&form);
    TComComboBox* box = new TComComboBox(&form);
    std::vector<std::string> events;  // event@port name at the time

    // Lists `names`, binds the box to the port opened on the first item.
    void OpenOnFirst(std::vector<std::string> names)
    {
        // The names must be in place before the box is told to show ports, because item 0 is read
        // from it below.
        ports.Set(std::move(names));
        auto record = [this](const char* what) {
            // The handler copies `this` and the pointer to the literal, so it stays valid after
            // `record` has gone.
            return [this, what](TObject* sender) {
                EXPECT_EQ(sender, port);
                events.push_back(std::string(what) + "@" + port->Port());
            };
        };
        port->SetOnBeforeClose(record("BeforeClose"));
        port->SetOnAfterClose(record("AfterClose"));
        port->SetOnBeforeOpen(record("BeforeOpen"));
        port->SetOnAfterOpen(record("AfterOpen"));
        box->SetComProperty(cpPort);
        box->SetAutoApply(true);
        // Takes the name from the box, not from `names`, so the list may put them in another
        // order.
        port->SetPort(box->itemText(0).toStdString());
        box->SetComPort(port);
        ASSERT_EQ(box->ItemIndex(), 0);
        port->OpenPort();
        ASSERT_TRUE(port->Connected());
        // Drops BeforeOpen and AfterOpen of this first opening.
        events.clear();
    }
};

TEST_F(PortChoiceTest, ChoosingAnotherPortReopensOnIt)
{
    OpenOnFirst({first.SlavePath(), second.SlavePath()});
    const std::string from = box->itemText(0).toStdString();
    const std::string to = box->itemText(1).toStdString();
    // Either pair may be item 1, so the one to write to is found by its path.
    PtyPair& target = to == first.SlavePath() ? first : second;

    PressDown(*box);
    // The close events already carry the new name: the port takes the name first and closes the
    // old device afterwards.
    EXPECT_EQ(events, (std::vector<std::string>{"BeforeClose@" + to, "AfterClose@" + to,
                                                "BeforeOpen@" + to, "AfterOpen@" + to}));
    EXPECT_TRUE(port->Connected());
    EXPECT_EQ(port->Port(), to);
    EXPECT_NE(from, to);

    // Bytes now come from the chosen device.
    std::string received;
    port->SetOnRxChar([&](TObject*, int count) {
        std::string chunk(static_cast<std::size_t>(count), '\0');
        // Cut to what was really read, so a short read adds no zero bytes.
        chunk.resize(static_cast<std::size_t>(port->ReadBytes(chunk.data(), count)));
        received += chunk;
    });
    target.Write("abc");
    EXPECT_TRUE(RunLoopUntil([&] { return received.size() >= 3; }));
    EXPECT_EQ(received, "abc");
    // The port outlives `received`, which its handler writes to, so it is closed while the string
    // exists.
    port->ClosePort();
}

TEST_F(PortChoiceTest, PortThatCannotBeOpenedIsShownAndTheChoiceStays)
{
    ErrorRecorder errors;
    OpenOnFirst({first.SlavePath(), "/dev/zzbrixelmissing"});
    // Down moves from item 0 to item 1, so the missing path has to be item 1 to be chosen.
    ASSERT_EQ(box->itemText(1), "/dev/zzbrixelmissing");
    PressDown(*box);
    ASSERT_EQ(errors.Shown().size(), 1u);
    EXPECT_EQ(errors.LastText(), "Unable to open com port (win error code: " + std::to_string(ENOENT) + ")");
    EXPECT_FALSE(port->Connected());
    EXPECT_EQ(port->Port(), "/dev/zzbrixelmissing");
    EXPECT_EQ(box->Text(), "/dev/zzbrixelmissing");
    const std::string to = "@/dev/zzbrixelmissing";
    // The old device is closed in full before the new one is tried; the failed open then ends
    // without AfterOpen, and the old name does not come back.
    EXPECT_EQ(events, (std::vector<std::string>{"BeforeClose" + to, "AfterClose" + to, "BeforeOpen" + to}));
}

TEST_F(PortChoiceTest, ATypedPathTheListLacksReopensOnItAtOnce)
{
    for (EndTyping way : AllWaysToEndTyping) {
        SCOPED_TRACE(Name(way));
        ErrorRecorder errors;
        QWidget window;
        window.resize(320, 40);
        box->setParent(&window);
        auto* elsewhere = new QLineEdit(&window);
        elsewhere->move(160, 0);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        // From the second round on the box is still bound, so it is released before the list and
        // the port name are set anew.
        box->SetComPort(nullptr);
        OpenOnFirst({first.SlavePath()});
        const std::string to = "@" + second.SlavePath();

        TypeOver(*box, QString::fromStdString(second.SlavePath()));
        EXPECT_TRUE(events.empty());  // nothing while typing
        End(*box, *elsewhere, way);
        EXPECT_EQ(events, (std::vector<std::string>{"BeforeClose" + to, "AfterClose" + to, "BeforeOpen" + to,
                                                    "AfterOpen" + to}));
        EXPECT_TRUE(port->Connected());
        EXPECT_EQ(box->Text(), second.SlavePath());
        // The list holds only the first path, so the typed one has no index.
        EXPECT_EQ(box->ItemIndex(), -1);
        EXPECT_TRUE(errors.Shown().empty()) << errors.LastText();

        std::string received;
        port->SetOnRxChar([&](TObject*, int count) {
            std::string chunk(static_cast<std::size_t>(count), '\0');
            chunk.resize(static_cast<std::size_t>(port->ReadBytes(chunk.data(), count)));
            received += chunk;
        });
        second.Write("typed");
        EXPECT_TRUE(RunLoopUntil([&] { return received.size() >= 5; }));
        EXPECT_EQ(received, "typed");
        // The handler refers to this round's `received`, which ends with the round.
        port->SetOnRxChar(nullptr);
        port->ClosePort();
        // The window deletes its children when it goes at the end of the round; the box is needed
        // again, so it is taken out first.
        box->setParent(nullptr);
    }
}

}  // namespace
