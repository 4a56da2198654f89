// Switching the bridge and closing the window, on a pseudo-terminal and without any network.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <cerrno>
#include <QPushButton>
#include <QWindow>

#include "serial/CPort.h"
#include "tests/app/FormHarness.h"
#include "tests/support/FakeCommDevice.h"
#include "tests/support/PtyPair.h"
#include "udp/UdpSockUtil.h"

TEST(Control, APortThatCannotBeOpenedLeavesTheBoxTickedAndShowsTheError)
{
    FormHarness h;
    TForm1& f = h.Open();
    QCheckBox* aktiv = f.aktiv_chkPart();
    aktiv->click();
    EXPECT_TRUE(aktiv->isChecked());
    EXPECT_EQ(aktiv->text(), "Aktivieren");
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    EXPECT_EQ(h.Errors().Shown()[0].caption, "Brixel");
    EXPECT_EQ(h.Errors().Shown()[0].text, "Unable to open com port (win error code: 2)");
    EXPECT_FALSE(f.cpPart()->Connected());
    EXPECT_FALSE(f.udpPart()->Active());
    EXPECT_EQ(f.udpPart()->LocalPort(), 0);  // the UDP steps did not run

    // Unticking then changes nothing and shows nothing.
    aktiv->click();
    EXPECT_FALSE(aktiv->isChecked());
    EXPECT_EQ(aktiv->text(), "Aktivieren");
    EXPECT_EQ(h.Errors().Shown().size(), 1u);
}

TEST(Control, EveryWayOfClosingClosesThePortBeforeSaving)
{
    struct Way {
        const char* name;
        void (*close)(TForm1&);
    };
    const Way ways[] = {
        {"Beenden", [](TForm1& f) { f.Button3Part()->click(); }},
        {"close box", [](TForm1& f) { f.windowHandle()->close(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        PtyPair pty;
        FormHarness h;
        TForm1& f = h.Open();
        f.cpPart()->SetPort(pty.SlavePath());
        f.cpPart()->OpenPort();
        ASSERT_TRUE(f.cpPart()->Connected());
        EXPECT_EQ(f.aktiv_chkPart()->text(), "Deaktivieren");
        bool savedBeforeClose = true;
        const TNotifyEvent afterClose = f.cpPart()->OnAfterClose();
        f.cpPart()->SetOnAfterClose([&](TObject* sender) {
            savedBeforeClose = h.SettingsExist();
            afterClose(sender);
        });
        way.close(f);
        EXPECT_FALSE(f.cpPart()->Connected());
        EXPECT_FALSE(savedBeforeClose);
        EXPECT_EQ(f.aktiv_chkPart()->text(), "Aktivieren");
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
    f.cpPart()->SetDeviceFactory(&devices);
    f.cpPart()->SetPort("fake");
    f.cpPart()->OpenPort();
    devices.Fail("PurgeComm", 1, EIO);

    f.Button3Part()->click();
    EXPECT_TRUE(f.isVisible());
    EXPECT_TRUE(f.cpPart()->Connected());
    EXPECT_FALSE(h.SettingsExist());
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    EXPECT_EQ(h.Errors().Shown()[0].caption, "Brixel");

    f.Button3Part()->click();
    EXPECT_FALSE(f.isVisible());
    EXPECT_FALSE(f.cpPart()->Connected());
    EXPECT_TRUE(h.SettingsExist());
    EXPECT_EQ(h.Errors().Shown().size(), 1u);
}
