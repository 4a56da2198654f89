// The window's own two edits: the spin edit and the IPv4 address edit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QLineEdit>
#include <QTest>
#include <cmath>
#include <limits>

#include "app/JvIPAddress.h"
#include "app/JvSpinEdit.h"

namespace {
void Leave(QWidget* w)
{
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(w, &out);
}
}  // namespace

TEST(SpinEdit, TypedTextIsHeldWithinTheLimits)
{
    struct Case {
        const char* typed;
        const char* whileTyping;
        const char* afterLeaving;
        double value;
    };
    const Case cases[] = {
        {"5000", "5000", "5000", 5000},
        {"65000", "65000", "65000", 65000},
        {"70000", "65000", "65000", 65000},
        {"123456789012345678901234567890", "65000", "65000", 65000},
        {"0", "0", "1", 1},
        {"12a3", "123", "123", 123},   // letters are refused
        {"-7", "7", "7", 7},           // so is a sign
        {"", "", "", 7},               // empty stays empty and keeps the last value
    };
    TJvSpinEdit spin;
    EXPECT_EQ(spin.Text(), "1");
    EXPECT_EQ(spin.Value(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        spin.SetText(QString());
        QTest::keyClicks(&spin, QString::fromLatin1(c.typed));
        EXPECT_EQ(spin.Text(), c.whileTyping);
        Leave(&spin);
        EXPECT_EQ(spin.Text(), c.afterLeaving);
        EXPECT_EQ(spin.Value(), c.value);
    }
}

TEST(SpinEdit, ValuesSetByCodeAndArrowsStayWithinTheLimits)
{
    struct Case {
        double set;
        double held;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {{5000, 5000}, {5000.4, 5000}, {0, 1}, {-3, 1}, {1e12, 65000}, {inf, 65000}, {-inf, 1}, {nan, 1}};
    TJvSpinEdit spin;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        spin.SetValue(c.set);
        EXPECT_EQ(spin.Value(), c.held);
        EXPECT_EQ(spin.Text(), QString::number(qlonglong(c.held)));
    }
    spin.SetValue(64999);
    QTest::keyClick(&spin, Qt::Key_Up);
    QTest::keyClick(&spin, Qt::Key_Up);
    EXPECT_EQ(spin.Value(), 65000);
    spin.SetValue(2);
    QTest::keyClick(&spin, Qt::Key_Down);
    QTest::keyClick(&spin, Qt::Key_Down);
    EXPECT_EQ(spin.Value(), 1);
    EXPECT_EQ(spin.Text(), "1");
}

TEST(IPAddress, DottedTextIsTakenFieldByField)
{
    struct Case {
        const char* set;
        const char* text;
    };
    const Case cases[] = {
        {"10.201.0.2", "10.201.0.2"}, {"255.255.255.255", "255.255.255.255"}, {"300.1.2.3", "255.1.2.3"},
        {"1.2", "1.2.0.0"},           {"", "0.0.0.0"},                       {"a.b.c.d", "0.0.0.0"},
        {"1.2.3.4.5", "1.2.3.4"},     {" 7 .08.9.10", "7.8.9.10"},           {"-1.2.3.4", "0.2.3.4"},
        {"99999999999999999999.1.1.1", "255.1.1.1"},
    };
    TJvIPAddress ip;
    EXPECT_EQ(ip.Text(), "0.0.0.0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        ip.SetText(QString::fromLatin1(c.set));
        EXPECT_EQ(ip.Text(), c.text);
    }
}

TEST(IPAddress, TypingIsHeldAt255AndLettersAreRefused)
{
    TJvIPAddress ip;
    for (int i = 0; i < 4; ++i)
        ip.Field(i)->clear();
    EXPECT_EQ(ip.Text(), "0.0.0.0");  // empty fields count as 0
    QTest::keyClicks(ip.Field(0), QStringLiteral("999"));
    QTest::keyClicks(ip.Field(1), QStringLiteral("1x6"));
    QTest::keyClicks(ip.Field(2), QStringLiteral("256"));
    QTest::keyClicks(ip.Field(3), QStringLiteral("25"));
    EXPECT_EQ(ip.Field(0)->text(), "255");
    EXPECT_EQ(ip.Text(), "255.16.255.25");
}

TEST(IPAddress, KeepsItsOwnColourInsideAColouredParent)
{
    QWidget parent;
    QPalette red = parent.palette();
    red.setColor(QPalette::Window, Qt::red);
    red.setColor(QPalette::Button, Qt::red);
    parent.setPalette(red);
    parent.setAutoFillBackground(true);
    parent.resize(200, 40);
    auto* ip = new TJvIPAddress(&parent);
    ip->setGeometry(8, 8, 150, 21);
    const QImage image = parent.grab().toImage();
    const QColor inside = image.pixelColor(8 + 4, 8 + 4);
    EXPECT_NE(inside, QColor(Qt::red));
    EXPECT_EQ(inside, ip->palette().color(QPalette::Base));
}
