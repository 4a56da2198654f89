// The settings file through the real window: written on close, restored on show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QToolTip>
#include <cstdlib>
#include <functional>

#include "app/window/JvIPAddress.h"
#include "app/window/JvSpinEdit.h"
#include "app/bridge/BridgeSettings.h"
#include "app/window/Unit1_p.h"
#include "framework/Exceptions.h"
#include "serial/CPort.h"
#include "serial/CPortCtl.h"
#include "serial/EnumComPorts.h"
#include "tests/app/FormHarness.h"

namespace {
std::string SettingsFile(const std::vector<std::string>& values)
{
    std::vector<std::string> lines{R"(<?xml version="1.0" encoding="iso-8859-1"?>)", "<Configuration>", "  <mainfrm>"};
    for (const auto& v : values)
        lines.push_back("    " + v);
    lines.insert(lines.end(), {"  </mainfrm>", "</Configuration>"});
    return CrLfLines(lines);
}

// Types `text` as a keyboard would, letters beyond ASCII included.
void Type(QWidget* widget, const QString& text)
{
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}
}  // namespace

TEST(Settings, FirstStartWithoutAFileWritesTheFreshValues)
{
    FormHarness h(FormHarness::SystemPorts{});
    QStringList ports;
    EnumComPorts(ports);
    const int com1 = int(ports.indexOf(QStringLiteral("COM1")));
    h.Open();
    EXPECT_FALSE(h.SettingsExist());
    h.Form().close();
    h.Destroy();
    EXPECT_EQ(h.ReadSettings(), SettingsFile({
                                    "<FormVersion>0</FormVersion>",
                                    "<asbroadcast_chk_Checked>FALSE</asbroadcast_chk_Checked>",
                                    "<remotehost_Text>0.0.0.0</remotehost_Text>",
                                    "<RemotePort_Value>0000000000000080FF3F</RemotePort_Value>",
                                    "<cp_Port>COM1</cp_Port>",
                                    "<cp_BaudRate>br9600</cp_BaudRate>",
                                    "<port_box_ItemIndex>" + std::to_string(com1) + "</port_box_ItemIndex>",
                                    "<Baud_box_ItemIndex>7</Baud_box_ItemIndex>",
                                }));
    EXPECT_TRUE(h.Errors().Shown().empty());
}

TEST(Settings, ChangedValuesComeBackAtTheNextStart)
{
    FormHarness h({"/dev/ttyS0", "/dev/ttyUSB0"});
    {
        TForm1& f = h.Open();
        TestParts(f).asbroadcast_chk->setChecked(true);
        TestParts(f).remotehost->SetText(QStringLiteral("10.1.2.3"));
        TestParts(f).RemotePort->SetValue(5000);
        TestParts(f).port_box->setCurrentIndex(1);
        emit TestParts(f).port_box->activated(1);  // the user's choice reaches the port
        TestParts(f).Baud_box->setCurrentIndex(13);
        emit TestParts(f).Baud_box->activated(13);
        f.close();
        h.Destroy();
    }
    TForm1& f = h.Open();
    EXPECT_TRUE(TestParts(f).asbroadcast_chk->isChecked());
    EXPECT_EQ(TestParts(f).remotehost->Text(), "10.1.2.3");
    EXPECT_EQ(TestParts(f).RemotePort->Value(), 5000);
    EXPECT_EQ(TestParts(f).cp->Port(), "/dev/ttyUSB0");
    EXPECT_EQ(TestParts(f).cp->BaudRate(), br115200);
    EXPECT_EQ(TestParts(f).port_box->ItemIndex(), 1);
    EXPECT_EQ(TestParts(f).Baud_box->currentText(), "115200");
    EXPECT_FALSE(TestParts(f).aktiv_chk->isChecked());  // the bridge is off after every start
    EXPECT_NE(h.ReadSettings().find("<RemotePort_Value>000000000000409C0B40</RemotePort_Value>"), std::string::npos);
    EXPECT_TRUE(h.Errors().Shown().empty());
}

TEST(Settings, ATypedPortIsStoredAndShownAtTheNextStart)
{
    FormHarness h({"/dev/ttyS0", "/dev/ttyUSB0"});
    {
        TForm1& f = h.Open();
        TComComboBox& box = *TestParts(f).port_box;
        box.lineEdit()->selectAll();
        QTest::keyClicks(&box, QStringLiteral("/dev/ttyAMA0"));
        QTest::keyClick(&box, Qt::Key_Return);
        EXPECT_EQ(TestParts(f).cp->Port(), "/dev/ttyAMA0");
        f.close();
        h.Destroy();
    }
    EXPECT_NE(h.ReadSettings().find("<cp_Port>/dev/ttyAMA0</cp_Port>"), std::string::npos);
    EXPECT_NE(h.ReadSettings().find("<port_box_ItemIndex>-1</port_box_ItemIndex>"), std::string::npos);
    TForm1& f = h.Open();
    EXPECT_EQ(TestParts(f).cp->Port(), "/dev/ttyAMA0");
    EXPECT_EQ(TestParts(f).port_box->Text(), "/dev/ttyAMA0");
    EXPECT_EQ(TestParts(f).port_box->ItemIndex(), -1);
    EXPECT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
}

TEST(Settings, StoredValuesAreRestoredWhereTheyCanBeRead)
{
    struct Case {
        const char* name;
        std::vector<std::string> values;
        std::function<void(TForm1&)> check;
    };
    const Case cases[] = {
        {"yes ticks", {"<asbroadcast_chk_Checked>yes</asbroadcast_chk_Checked>"},
         [](TForm1& f) { EXPECT_TRUE(TestParts(f).asbroadcast_chk->isChecked()); }},
        {"1 ticks", {"<asbroadcast_chk_Checked>1</asbroadcast_chk_Checked>"},
         [](TForm1& f) { EXPECT_TRUE(TestParts(f).asbroadcast_chk->isChecked()); }},
        {"no unticks", {"<asbroadcast_chk_Checked>no</asbroadcast_chk_Checked>"},
         [](TForm1& f) { EXPECT_FALSE(TestParts(f).asbroadcast_chk->isChecked()); }},
        {"index beyond the list", {"<cp_Port>/dev/ttyGone</cp_Port>", "<port_box_ItemIndex>5</port_box_ItemIndex>"},
         [](TForm1& f) {
             EXPECT_EQ(TestParts(f).port_box->ItemIndex(), -1);
             EXPECT_EQ(TestParts(f).port_box->Text(), "/dev/ttyGone");
             EXPECT_EQ(TestParts(f).cp->Port(), "/dev/ttyGone");
         }},
        // The box shows the port that opens, whatever index the file holds.
        {"port edited by hand, index left on an item",
         {"<cp_Port>/dev/pts/1</cp_Port>", "<port_box_ItemIndex>0</port_box_ItemIndex>"},
         [](TForm1& f) {
             EXPECT_EQ(TestParts(f).port_box->Text(), "/dev/pts/1");
             EXPECT_EQ(TestParts(f).port_box->ItemIndex(), -1);
             EXPECT_EQ(TestParts(f).cp->Port(), "/dev/pts/1");
         }},
        {"port and another item's index", {"<cp_Port>COM2</cp_Port>", "<port_box_ItemIndex>0</port_box_ItemIndex>"},
         [](TForm1& f) {
             EXPECT_EQ(TestParts(f).port_box->Text(), "COM2");
             EXPECT_EQ(TestParts(f).port_box->ItemIndex(), 1);
         }},
        {"port without an index", {"<cp_Port>/dev/pts/1</cp_Port>"},
         [](TForm1& f) {
             TestParts(f).port_box->grab();  // from its first paint on
             EXPECT_EQ(TestParts(f).port_box->Text(), "/dev/pts/1");
         }},
        {"plain digits are too short", {"<RemotePort_Value>5000</RemotePort_Value>"},
         [](TForm1& f) { EXPECT_EQ(TestParts(f).RemotePort->Value(), 1); }},
        {"100000 is cut back to the limit", {"<RemotePort_Value>00000000000050C30F40</RemotePort_Value>"},
         [](TForm1& f) { EXPECT_EQ(TestParts(f).RemotePort->Value(), 65000); }},
        {"address", {"<remotehost_Text>192.168.300.1</remotehost_Text>"},
         [](TForm1& f) { EXPECT_EQ(TestParts(f).remotehost->Text(), "192.168.255.1"); }},
        {"baud name", {"<cp_BaudRate>BR19200</cp_BaudRate>"},
         [](TForm1& f) { EXPECT_EQ(TestParts(f).cp->BaudRate(), br19200); }},
        {"baud ordinal", {"<cp_BaudRate>13</cp_BaudRate>"},
         [](TForm1& f) { EXPECT_EQ(TestParts(f).cp->BaudRate(), br115200); }},
        {"baud garbage", {"<cp_BaudRate>fast</cp_BaudRate>", "<Baud_box_ItemIndex>9</Baud_box_ItemIndex>"},
         [](TForm1& f) {
             EXPECT_EQ(TestParts(f).cp->BaudRate(), br9600);
             EXPECT_EQ(TestParts(f).Baud_box->ItemIndex(), 7);  // what the port runs at, not the stale 9
         }},
        {"a rate and a box index that disagree", {"<cp_BaudRate>br115200</cp_BaudRate>", "<Baud_box_ItemIndex>7</Baud_box_ItemIndex>"},
         [](TForm1& f) {
             EXPECT_EQ(TestParts(f).cp->BaudRate(), br115200);
             EXPECT_EQ(TestParts(f).Baud_box->Text(), "115200");
         }},
        {"baud ordinal out of range", {"<cp_BaudRate>16</cp_BaudRate>"},
         [](TForm1& f) { EXPECT_EQ(TestParts(f).cp->BaudRate(), br9600); }},
        {"negative version", {"<FormVersion>-1</FormVersion>", "<asbroadcast_chk_Checked>TRUE</asbroadcast_chk_Checked>"},
         [](TForm1& f) { EXPECT_FALSE(TestParts(f).asbroadcast_chk->isChecked()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormHarness h({"COM1", "COM2"});
        h.WriteSettings(SettingsFile(c.values));
        TForm1& f = h.Open();
        c.check(f);
        EXPECT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
        EXPECT_FALSE(TestParts(f).cp->Connected());
    }
}

// The service writes its files without the box's index: the box shows the rate the port
// runs at, steps from it, and saves its index.
TEST(Settings, TheBaudBoxOfAFileWithoutItsIndexFollowsThePortsRate)
{
    FormHarness h({"COM1", "COM2"});
    BridgeSettings written;
    written.baudRate = br115200;
    ASSERT_TRUE(WriteBridgeSettings(written, h.SettingsPath()));
    ASSERT_EQ(h.ReadSettings().find("Baud_box_ItemIndex"), std::string::npos) << h.ReadSettings();
    {
        TForm1& f = h.Open();
        TComComboBox& box = *TestParts(f).Baud_box;
        EXPECT_EQ(TestParts(f).cp->BaudRate(), br115200);
        EXPECT_EQ(box.currentText(), "115200");
        f.close();
        h.Destroy();
    }
    EXPECT_NE(h.ReadSettings().find("<Baud_box_ItemIndex>13</Baud_box_ItemIndex>"), std::string::npos) << h.ReadSettings();
    EXPECT_NE(h.ReadSettings().find("<cp_BaudRate>br115200</cp_BaudRate>"), std::string::npos);

    FormHarness fresh({"COM1", "COM2"});
    ASSERT_TRUE(WriteBridgeSettings(written, fresh.SettingsPath()));
    TForm1& f = fresh.Open();
    QTest::keyClick(TestParts(f).Baud_box, Qt::Key_Down);
    EXPECT_EQ(TestParts(f).cp->BaudRate(), br128000);
    EXPECT_TRUE(h.Errors().Shown().empty()) << h.Errors().LastText();
    EXPECT_TRUE(fresh.Errors().Shown().empty()) << fresh.Errors().LastText();
}

TEST(Settings, AMalformedFileStopsTheStartAndIsLeftAlone)
{
    FormHarness h;
    const std::string broken = "<Configuration><mainfrm>\r\n";
    h.WriteSettings(broken);
    EXPECT_THROW(h.Open(), Exception);
    EXPECT_EQ(h.ReadSettings(), broken);
}

// A port path is stored in Latin-1 like every text of the file; files of earlier builds hold
// it as UTF-8 bytes, and both read back as the same path.
TEST(Settings, APortPathWithALetterBeyondAsciiIsStoredInLatin1AndOldUtf8FilesStillRead)
{
    FormHarness h({"/dev/ttyS0"});
    {
        TForm1& f = h.Open();
        TComComboBox& box = *TestParts(f).port_box;
        box.lineEdit()->selectAll();
        Type(box.lineEdit(), QString::fromUtf8("/dev/Ger\u00e4t0"));
        QTest::keyClick(&box, Qt::Key_Return);
        EXPECT_EQ(TestParts(f).cp->Port(), "/dev/Ger\u00e4t0");
        f.close();
        h.Destroy();
    }
    EXPECT_NE(h.ReadSettings().find("<cp_Port>/dev/Ger&#xE4;t0</cp_Port>"), std::string::npos) << h.ReadSettings();
    for (const char* stored : {"/dev/Ger&#xE4;t0", "/dev/Ger&#xC3;&#xA4;t0"}) {
        SCOPED_TRACE(stored);
        h.WriteSettings(SettingsFile({"<FormVersion>0</FormVersion>", std::string("<cp_Port>") + stored + "</cp_Port>"}));
        TForm1& f = h.Open();
        EXPECT_EQ(TestParts(f).cp->Port(), "/dev/Ger\u00e4t0");
        TestParts(f).port_box->grab();  // from its first paint on
        EXPECT_EQ(TestParts(f).port_box->Text(), "/dev/Ger\u00e4t0");
        h.Destroy();
    }
}

// A letter Latin-1 lacks is neither dropped nor stored: the field shows what was typed, and
// taking it refuses the whole path with the reason, the port staying where it was.
TEST(Settings, APathTheFileCannotHoldIsRefusedWithTheReasonWhenItIsTaken)
{
    const QString reason = QStringLiteral("er darf nur Zeichen aus ISO-8859-1 (Latin-1) enthalten");
    for (const char* letter : {"\u20ac", "\u0436"}) {
        for (const bool tab : {false, true}) {
            SCOPED_TRACE(std::string(letter) + (tab ? " Tab" : " Return"));
            FormHarness h({"/dev/ttyS0"});
            TForm1& f = h.Open();
            f.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
            TComComboBox& box = *TestParts(f).port_box;
            const std::string before = TestParts(f).cp->Port();
            box.setFocus();
            box.lineEdit()->selectAll();
            const QString typed = QStringLiteral("/dev/gps") + QString::fromUtf8(letter) + QStringLiteral("0");
            Type(box.lineEdit(), typed);
            EXPECT_EQ(box.lineEdit()->text(), typed);
            EXPECT_TRUE(QToolTip::isVisible() && QToolTip::text().contains(reason)) << QToolTip::text().toStdString();
            QTest::keyClick(&box, tab ? Qt::Key_Tab : Qt::Key_Return);
            EXPECT_EQ(TestParts(f).cp->Port(), before);
            ASSERT_EQ(h.Errors().Shown().size(), 1u);
            EXPECT_NE(h.Errors().LastText().find(typed.toStdString()), std::string::npos) << h.Errors().LastText();
            EXPECT_NE(h.Errors().LastText().find(reason.toStdString()), std::string::npos) << h.Errors().LastText();
            EXPECT_EQ(box.lineEdit()->text().toStdString(), before);  // the field says which port is used
            QToolTip::hideText();
        }
    }
}

TEST(Settings, AnEmptiedUdpPortFieldIsUsedAsTheDefaultAndSavedAsIt)
{
    FormHarness h;
    {
        TForm1& f = h.Open();
        TestParts(f).RemotePort->SetValue(5000);
        TestParts(f).RemotePort->SetText(QString());
        TestParts(f).aktiv_chk->click();  // COM1 is not there on Linux: what counts is the field
        EXPECT_EQ(TestParts(f).RemotePort->Text(), "12345");
        f.close();
        h.Destroy();
    }
    TForm1& f = h.Open();
    EXPECT_EQ(TestParts(f).RemotePort->Value(), 12345);
}

TEST(Settings, TheTitleNamesAFileGivenOnTheCommandLine)
{
    FormHarness h;
    h.NameFile("/srv/lab/lab.xml");
    TForm1& f = h.Open();
    EXPECT_EQ(f.windowTitle(), QString::fromUtf8("Brixel \u2013 lab.xml"));
}
TEST(Settings, ASaveThatFailsIsToldAtBeenden)
{
    FormHarness h;
    TForm1& f = h.Open();
    // The folder goes away under the window, as a --settings folder that was never there.
    ASSERT_EQ(std::system(("rm -rf '" + h.SettingsPath().substr(0, h.SettingsPath().rfind('/')) + "'").c_str()), 0);
    f.close();
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    EXPECT_NE(h.Errors().LastText().find("nicht gespeichert"), std::string::npos) << h.Errors().LastText();
}
