// Switching the bridge and closing the window, on a pseudo-terminal and without any network.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <cerrno>
#include <QPushButton>
#include <QWindow>

#include "app/window/JvIPAddress.h"
#include "app/window/Unit1_p.h"
#include "serial/CPort.h"
#include "serial/CPort_p.h"
#include "tests/app/FormHarness.h"
#include "tests/support/FakeCommDevice.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PtyPair.h"
#include "udp/UdpSockUtil.h"

TEST(Control, APortThatCannotBeOpenedIsWaitedForWithTheBoxTickedAndTheTitleSaysSo)
{
    std::string why;
    if (!EnterPrivateNetNamespace(&why))
        GTEST_SKIP() << "cannot make a private network namespace: " << why;
    FormHarness h;
    TForm1& f = h.Open();
    TestParts(f).remotehost->SetText(QStringLiteral("127.0.0.1"));  // a target a datagram can reach
    QCheckBox* aktiv = TestParts(f).aktiv_chk;
    std::vector<bool> tickedWhileShown;
    h.Errors().WhileShown([&](const ShownError&) { tickedWhileShown.push_back(aktiv->isChecked()); });
    aktiv->click();
    EXPECT_EQ(tickedWhileShown, std::vector<bool>{true});  // waiting is on
    EXPECT_TRUE(aktiv->isChecked());
    EXPECT_EQ(aktiv->text(), "Aktivieren");  // the port is closed
    EXPECT_EQ(f.windowTitle(), QString::fromUtf8("Brixel \u2013 wartet auf /dev/COM1"));
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    EXPECT_EQ(h.Errors().Shown()[0].caption, "Brixel");
    EXPECT_EQ(h.Errors().Shown()[0].text, "Unable to open com port (win error code: 2)");
    EXPECT_FALSE(TestParts(f).cp->Connected());
    EXPECT_TRUE(TestParts(f).udp->Active());  // the target is bound already: its problems come now

    // Unticking ends the wait and shows nothing.
    aktiv->click();
    EXPECT_FALSE(aktiv->isChecked());
    EXPECT_EQ(aktiv->text(), "Aktivieren");
    EXPECT_EQ(f.windowTitle(), "Brixel");
    EXPECT_FALSE(TestParts(f).udp->Active());
    EXPECT_EQ(h.Errors().Shown().size(), 1u);
}

TEST(Control, EveryWayOfClosingClosesThePortBeforeSaving)
{
    struct Way {
        const char* name;
        void (*close)(TForm1&);
    };
    const Way ways[] = {
        {"Beenden", [](TForm1& f) { TestParts(f).Button3->click(); }},
        {"close box", [](TForm1& f) { f.windowHandle()->close(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        PtyPair pty;
        FormHarness h;
        TForm1& f = h.Open();
        TestParts(f).cp->SetPort(pty.SlavePath());
        TestParts(f).cp->OpenPort();
        ASSERT_TRUE(TestParts(f).cp->Connected());
        EXPECT_EQ(TestParts(f).aktiv_chk->text(), "Deaktivieren");
        bool savedBeforeClose = true;
        const TNotifyEvent afterClose = TestParts(f).cp->OnAfterClose();
        TestParts(f).cp->SetOnAfterClose([&](TObject* sender) {
            savedBeforeClose = h.SettingsExist();
            afterClose(sender);
        });
        way.close(f);
        EXPECT_FALSE(TestParts(f).cp->Connected());
        EXPECT_FALSE(savedBeforeClose);
        EXPECT_EQ(TestParts(f).aktiv_chk->text(), "Aktivieren");
        EXPECT_FALSE(f.isVisible());
        EXPECT_TRUE(h.SettingsExist());
        EXPECT_NE(h.ReadSettings().find("<cp_Port>" + pty.SlavePath() + "</cp_Port>"), std::string::npos);
        EXPECT_TRUE(h.Errors().Shown().empty());
    }
}

TEST(Control, AFailingCloseKeepsTheWindowOpenAndUnsavedUntilAClosingWorks)
{
    FakeCommDevices devices;
    FormHarness h;
    TForm1& f = h.Open();
    TComPortInternals::SetDeviceFactory(*TestParts(f).cp, &devices);
    TestParts(f).cp->SetPort("fake");
    TestParts(f).cp->OpenPort();
    devices.Fail("PurgeComm", 1, EIO);

    TestParts(f).Button3->click();
    EXPECT_TRUE(f.isVisible());
    EXPECT_TRUE(TestParts(f).cp->Connected());
    EXPECT_FALSE(h.SettingsExist());
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    EXPECT_EQ(h.Errors().Shown()[0].caption, "Brixel");

    TestParts(f).Button3->click();
    EXPECT_FALSE(f.isVisible());
    EXPECT_FALSE(TestParts(f).cp->Connected());
    EXPECT_TRUE(h.SettingsExist());
    EXPECT_EQ(h.Errors().Shown().size(), 1u);
}

TEST(Control, UntickingAPortThatDoesNotCloseLeavesTheBoxTickedWhileTheFailureIsShown)
{
    std::string why;
    if (!EnterPrivateNetNamespace(&why))
        GTEST_SKIP() << "cannot make a private network namespace: " << why;
    FakeCommDevices devices;
    FormHarness h;
    TForm1& f = h.Open();
    TComPortInternals::SetDeviceFactory(*TestParts(f).cp, &devices);
    TestParts(f).cp->SetPort("fake");
    TestParts(f).remotehost->SetText(QStringLiteral("127.0.0.1"));
    QCheckBox* aktiv = TestParts(f).aktiv_chk;
    aktiv->click();
    ASSERT_EQ(aktiv->text(), "Deaktivieren") << h.Errors().LastText();
    devices.Fail("PurgeComm", 1, EIO);
    std::vector<bool> tickedWhileShown;
    h.Errors().WhileShown([&](const ShownError&) { tickedWhileShown.push_back(aktiv->isChecked()); });
    aktiv->click();
    EXPECT_EQ(tickedWhileShown, std::vector<bool>{true});  // still on: the port is open
    EXPECT_TRUE(aktiv->isChecked());
    EXPECT_TRUE(TestParts(f).cp->Connected());
    aktiv->click();
    EXPECT_FALSE(aktiv->isChecked());
    EXPECT_FALSE(TestParts(f).cp->Connected());
}

TEST(Control, TheFirstTickShowsEveryProblemItFindsInOneBoxAndLeavesTheBridgeOff)
{
    FormHarness h;
    TForm1& f = h.Open();  // first start: COM1, 0.0.0.0
    TestParts(f).aktiv_chk->click();
    EXPECT_FALSE(TestParts(f).aktiv_chk->isChecked());
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    const ShownError& shown = h.Errors().Shown()[0];
    EXPECT_EQ(shown.text, "Windows-Socket-Fehler: Cannot assign requested address (10049), bei API 'SendTo'\n"
                          "Unable to open com port (win error code: 2)");
    EXPECT_NE(shown.hint.find("Das Gerät /dev/COM1 gibt es nicht."), std::string::npos) << shown.hint;
    EXPECT_FALSE(TestParts(f).cp->Connected());
}
