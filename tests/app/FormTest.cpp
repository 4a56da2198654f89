// The main window: its form, its captions and its failures, without any network.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include "app/window/JvIPAddress.h"
#include "app/window/JvSpinEdit.h"
#include "app/window/Unit1_p.h"
#include "serial/CPort.h"
#include "serial/CPortCtl.h"
#include "tests/app/FormHarness.h"
#include "udp/UdpSockUtil.h"

namespace {
QString ShownText(QWidget* w)
{
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    if (auto* c = qobject_cast<QComboBox*>(w))
        return c->currentText();
    if (auto* s = dynamic_cast<TJvSpinEdit*>(w))
        return s->Text();
    if (auto* a = dynamic_cast<TJvIPAddress*>(w))
        return a->Text();
    return {};
}
}  // namespace

TEST(Form, PartsSitWhereTheFormDescriptionPutsThem)
{
    FormHarness h({"COM1", "COM2"});
    TForm1& f = h.Open();
    struct Part {
        const char* name;
        QWidget* widget;
        QWidget* parent;
        QRect geometry;
        const char* text;
        bool sizedByText = false;  // a wider font than Tahoma widens it, within its parent
    };
    QWidget* g1 = TestParts(f).GroupBox1;
    QWidget* g2 = TestParts(f).GroupBox2;
    const Part parts[] = {
        {"GroupBox1", g1, &f, {8, 8, 168, 113}, "Comport Einstellungen"},
        {"Label1", TestParts(f).Label1, g1, {10, 20, 20, 13}, "Port", true},
        {"port_box", TestParts(f).port_box, g1, {10, 36, 145, 21}, "COM1"},
        {"Label2", TestParts(f).Label2, g1, {10, 65, 44, 13}, "Baudrate", true},
        {"Baud_box", TestParts(f).Baud_box, g1, {10, 81, 145, 21}, "9600"},
        {"GroupBox2", g2, &f, {182, 8, 168, 113}, "UDP Einstellungen"},
        {"Label3", TestParts(f).Label3, g2, {8, 20, 57, 13}, "Port wählen", true},
        {"Label4", TestParts(f).Label4, g2, {8, 65, 52, 13}, "IP Adresse", true},
        {"RemotePort", TestParts(f).RemotePort, g2, {8, 36, 88, 21}, "1"},
        {"remotehost", TestParts(f).remotehost, g2, {8, 81, 150, 21}, "0.0.0.0"},
        {"asbroadcast_chk", TestParts(f).asbroadcast_chk, g2, {74, 63, 91, 17}, "Als Broadcast", true},
        {"Button3", TestParts(f).Button3, &f, {275, 127, 75, 25}, "Beenden"},
        {"aktiv_chk", TestParts(f).aktiv_chk, &f, {8, 127, 97, 17}, "Aktivieren"},
    };
    for (const Part& p : parts) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.widget->parentWidget(), p.parent);
        const QRect g = p.widget->geometry();
        if (p.sizedByText) {
            EXPECT_EQ(g.topLeft(), p.geometry.topLeft());
            EXPECT_EQ(g.height(), p.geometry.height());
            EXPECT_GE(g.width(), p.geometry.width());
            EXPECT_LT(g.right(), p.parent->width());
        } else {
            EXPECT_EQ(g, p.geometry);
        }
        EXPECT_EQ(ShownText(p.widget), QString::fromUtf8(p.text));
        EXPECT_TRUE(p.widget->isVisible());
    }
    EXPECT_FALSE(TestParts(f).asbroadcast_chk->isChecked());
    EXPECT_FALSE(TestParts(f).aktiv_chk->isChecked());
    EXPECT_TRUE(TestParts(f).port_box->isEditable());  // a device path the list lacks can be typed
    EXPECT_FALSE(TestParts(f).Baud_box->isEditable());
    EXPECT_EQ(TestParts(f).Baud_box->ItemIndex(), 7);
    EXPECT_EQ(TestParts(f).RemotePort->MinValue(), 1);
    EXPECT_EQ(TestParts(f).RemotePort->MaxValue(), 65000);

    // The window itself.
    EXPECT_EQ(f.windowTitle(), "Brixel");
    EXPECT_EQ(f.size(), QSize(355, 155));
    EXPECT_EQ(f.minimumSize(), QSize(355, 155));
    EXPECT_EQ(f.maximumSize(), QSize(355, 155));
    const Qt::WindowFlags flags = f.windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_EQ(f.backgroundRole(), QPalette::Button);
    EXPECT_TRUE(f.autoFillBackground());
    EXPECT_EQ(f.font().pointSize(), 8);
    const bool tahoma = QFontDatabase::families().contains(QStringLiteral("Tahoma"), Qt::CaseInsensitive);
    EXPECT_EQ(f.font().family(),
              tahoma ? QStringLiteral("Tahoma") : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    const QPoint screenCentre = f.screen()->availableGeometry().center();
    EXPECT_LE((f.geometry().center() - screenCentre).manhattanLength(), 2)
        << f.geometry().x() << "," << f.geometry().y() << " frame " << f.frameGeometry().x() << "," << f.frameGeometry().y()
        << " screen " << screenCentre.x() << "," << screenCentre.y();

    // Tab walks the parts in the stated order, the address edit being one stop.
    const TForm1Parts p = TestParts(f);
    QWidget* order[] = {p.port_box, p.Baud_box, p.RemotePort, p.remotehost,
                        p.asbroadcast_chk, p.Button3, p.aktiv_chk, p.port_box};
    QApplication::setActiveWindow(&f);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    TestParts(f).port_box->setFocus();
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_TRUE(focus == order[i] || order[i]->isAncestorOf(focus)) << "stop " << i;
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    QWidget* last = QApplication::focusWidget();
    EXPECT_TRUE(last == order[std::size(order) - 1]);
}

TEST(Form, NonVisualPartsHoldTheirSettings)
{
    FormHarness h;
    TForm1& f = h.Open();
    const TComPort& cp = *TestParts(f).cp;
    EXPECT_EQ(cp.Port(), "COM1");
    EXPECT_EQ(cp.BaudRate(), br9600);
    EXPECT_EQ(cp.Parity().Bits(), prNone);
    EXPECT_EQ(cp.StopBits(), sbOneStopBit);
    EXPECT_EQ(cp.DataBits(), dbEight);
    EXPECT_EQ(cp.Events(), AllComEvents);
    EXPECT_FALSE(cp.FlowControl().OutCTSFlow());
    EXPECT_FALSE(cp.FlowControl().OutDSRFlow());
    EXPECT_EQ(cp.FlowControl().ControlDTR(), dtrDisable);
    EXPECT_EQ(cp.FlowControl().ControlRTS(), rtsDisable);
    EXPECT_FALSE(cp.FlowControl().XonXoffOut());
    EXPECT_FALSE(cp.FlowControl().XonXoffIn());
    EXPECT_FALSE(cp.Connected());
    EXPECT_FALSE(cp.Loading());
    EXPECT_EQ(TestParts(f).port_box->ComPort(), TestParts(f).cp);
    EXPECT_EQ(TestParts(f).Baud_box->ComPort(), TestParts(f).cp);
    EXPECT_EQ(TestParts(f).port_box->ComProperty(), cpPort);
    EXPECT_EQ(TestParts(f).Baud_box->ComProperty(), cpBaudRate);
    EXPECT_TRUE(TestParts(f).port_box->AutoApply());

    const TUdpSockUtil& udp = *TestParts(f).udp;
    EXPECT_EQ(udp.LocalPort(), 0);
    EXPECT_EQ(udp.RemotePort(), 0);
    EXPECT_TRUE(udp.CloseInactiveSockets());
    EXPECT_FALSE(udp.Active());
    EXPECT_FALSE(udp.OnError());
}
