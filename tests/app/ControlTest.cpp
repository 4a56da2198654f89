// Switching the bridge and closing the window, on a pseudo-terminal and without any network.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <cerrno>
#include <QPushButton>
#include <QWindow>

#include "serial/CPort.h"
#include "serial/CPort_p.h"
#include "tests/app/FormHarness.h"
#include "tests/support/FakeCommDevice.h"
#include "tests/support/PtyPair.h"
#include "udp/UdpSockUtil.h"

TEST(Control, APortThatCannotBeOpenedLeavesTheBoxTickedAndShowsTheError)
{
    FormHarness h;
    TForm1& f = h.Open();
    QCheckBox* aktiv = f.TestParts().aktiv_chk;
    aktiv->click();
    EXPECT_TRUE(aktiv->isChecked());
    EXPECT_EQ(aktiv->text(), "Aktivieren");
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    EXPECT_EQ(h.Errors().Shown()[0].caption, "Brixel");
    EXPECT_EQ(h.Errors().Shown()[0].text, "Unable to open com port (win error code: 2)");
    EXPECT_FALSE(f.TestParts().cp->Connected());
    EXPECT_FALSE(f.TestParts().udp->Active());
    EXPECT_EQ(f.TestParts().udp->LocalPort(), 0);  // the UDP steps did not run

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
        {"Beenden", [](TForm1& f) { f.TestParts().Button3->click(); }},
        {"close box", [](TForm1& f) { f.windowHandle()->close(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        PtyPair pty;
        FormHarness h;
        TForm1& f = h.Open();
        f.TestParts().cp->SetPort(pty.SlavePath());
        f.TestParts().cp->OpenPort();
        ASSERT_TRUE(f.TestParts().cp->Connected());
        EXPECT_EQ(f.TestParts().aktiv_chk->text(), "Deaktivieren");
        bool savedBeforeClose = true;
        const TNotifyEvent afterClose = f.TestParts().cp->OnAfterClose();
        f.TestParts().cp->SetOnAfterClose([&](TObject* sender) {
            savedBeforeClose = h.SettingsExist();
            afterClose(sender);
        });
        way.close(f);
        EXPECT_FALSE(f.TestParts().cp->Connected());
        EXPECT_FALSE(savedBeforeClose);
        EXPECT_EQ(f.TestParts().aktiv_chk->text(), "Aktivieren");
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
    TComPortInternals::SetDeviceFactory(*f.TestParts().cp, &devices);
    f.TestParts().cp->SetPort("fake");
    f.TestParts().cp->OpenPort();
    devices.Fail("PurgeComm", 1, EIO);

    f.TestParts().Button3->click();
    EXPECT_TRUE(f.isVisible());
    EXPECT_TRUE(f.TestParts().cp->Connected());
    EXPECT_FALSE(h.SettingsExist());
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    EXPECT_EQ(h.Errors().Shown()[0].caption, "Brixel");

    f.TestParts().Button3->click();
    EXPECT_FALSE(f.isVisible());
    EXPECT_FALSE(f.TestParts().cp->Connected());
    EXPECT_TRUE(h.SettingsExist());
    EXPECT_EQ(h.Errors().Shown().size(), 1u);
}
