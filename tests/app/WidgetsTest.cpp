// The window's own small widgets: the spin edit, the IPv4 address edit, Return on buttons.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <cmath>
#include <limits>
#include <vector>

#include "app/window/EnterClicks.h"
#include "app/window/JvIPAddress.h"
#include "app/window/JvSpinEdit.h"
#include "app/window/Unit1_p.h"
#include "tests/app/FormHarness.h"

namespace {
void Leave(QWidget* w)
{
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(w, &out);
}

// Shown and active, so that focus moves between the fields as it does on a screen.
void Activate(QWidget* w)
{
    w->show();
    QApplication::setActiveWindow(w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
}

// Types `keys` into whichever widget has the focus: '\b' Backspace, '<' Left, '>' Right,
// anything else as the character itself.
void TypeIntoFocus(const char* keys)
{
    for (const char* k = keys; *k; ++k) {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr) << "no focus before '" << *k << "'";
        switch (*k) {
        case '\b': QTest::keyClick(target, Qt::Key_Backspace); break;
        case '<': QTest::keyClick(target, Qt::Key_Left); break;
        case '>': QTest::keyClick(target, Qt::Key_Right); break;
        default: QTest::keyClick(target, *k); break;
        }
    }
}

int FocusedField(const TJvIPAddress& ip)
{
    for (int i = 0; i < 4; ++i)
        if (ip.Field(i)->hasFocus())
            return i;
    return -1;
}

// Keys typed into one field of an address, and what they leave.
struct TypedCase {
    const char* start;  // the address before; "" leaves all four fields empty
    int field;          // the field the keys go to
    const char* keys;
    const char* text;
    int focusAfter;
};

// An address edit in a window of its own, below a line edit the focus comes from.
struct AddressAfterAnEdit {
    AddressAfterAnEdit()
    {
        window.resize(200, 60);
        before->setGeometry(0, 0, 100, 21);
        ip->setGeometry(0, 30, 150, 21);
    }
    QWidget window;
    QLineEdit* before = new QLineEdit(&window);
    TJvIPAddress* ip = new TJvIPAddress(&window);
};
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

TEST(IPAddress, KeySequencesKeepTheAddressTyped)
{
    // The field has the focus, its text selected.
    const TypedCase cases[] = {
        // A dot right after the automatic move on a third digit is swallowed.
        {"0.0.0.0", 0, "192.168.100.7", "192.168.100.7", 3},
        {"0.0.0.0", 0, "255.255.255.255", "255.255.255.255", 3},
        {"0.0.0.0", 0, "172.16.5.44", "172.16.5.44", 3},
        {"1.2.3.4", 0, "10.0.0.1", "10.0.0.1", 3},
        // Without the dots the third digit moves on by itself.
        {"0.0.0.0", 0, "192168100007", "192.168.100.7", 3},
        // A dot moves on from a field that holds digits, not from an empty one.
        {"", 0, "..5", "5.0.0.0", 0},
        {"", 0, "5.", "5.0.0.0", 1},
        {"0.0.0.0", 0, "1..2", "1.0.2.0", 2},
        {"0.0.0.0", 3, "7.", "0.0.0.7", 3},  // the last field has no next one
        {"0.0.0.0", 0, "10,1,2,3", "10.1.2.3", 3},  // the keypad's comma counts as a dot
        // No leading zeros; above 255 is held at 255.
        {"0.0.0.0", 0, "02.003.0.010", "2.3.0.10", 3},
        {"0.0.0.0", 0, "300.1.2.3", "255.1.2.3", 3},
        {"0.0.0.0", 0, "999", "255.0.0.0", 1},
        // Letters are refused.
        {"0.0.0.0", 0, "1a2.b3", "12.3.0.0", 1},
        // Backspace in an empty field goes to the end of the previous one.
        {"1.2.3.4", 3, "\b\b5", "1.2.35.0", 2},
        {"1.2.3.4", 3, "\b\b\b5", "1.2.5.0", 2},
        {"10.20.30.40", 3, "\b\b\b\b\b", "10.20.0.0", 1},
        {"10.20.30.40", 1, "\b\b\b9", "19.0.30.40", 0},
        // Arrows cross into the neighbouring field at its near end.
        {"1.2.3.4", 1, "<<8", "18.2.3.4", 0},
        {"1.2.3.4", 0, "<>>6", "1.62.3.4", 1},
        // A digit typed at the end of a full field goes on in the next one.
        {"123.0.0.0", 0, ">4", "123.4.0.0", 1},
    };
    TJvIPAddress ip;
    ip.resize(150, 21);
    Activate(&ip);
    for (const TypedCase& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " / field " + std::to_string(c.field) + " / " + c.keys);
        ip.SetText(QString::fromLatin1(c.start));
        if (!*c.start)
            for (int i = 0; i < 4; ++i)
                ip.Field(i)->clear();
        ip.Field(c.field)->setFocus();
        ip.Field(c.field)->selectAll();
        TypeIntoFocus(c.keys);
        EXPECT_EQ(ip.Text().toStdString(), c.text);
        EXPECT_EQ(FocusedField(ip), c.focusAfter);
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(ip.Field(i)->text().startsWith(u'0') && ip.Field(i)->text().size() > 1);
}

TEST(IPAddress, TypingAfterAClickGivesTheAddressTyped)
{
    enum Where { LeftEdge, RightEdge };
    struct Case {
        const char* start;
        int field;  // the field clicked, coming from another widget
        Where where;
        const char* keys;
        const char* text;
    };
    const Case cases[] = {
        // An empty address: each lone 0 gives way to the first digit, and a click on any
        // field starts at the first one.
        {"0.0.0.0", 0, LeftEdge, "127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", 0, LeftEdge, "10.213.0.2", "10.213.0.2"},
        {"0.0.0.0", 0, LeftEdge, "172.16.5.44", "172.16.5.44"},
        {"0.0.0.0", 0, RightEdge, "127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", 0, RightEdge, "10.213.0.2", "10.213.0.2"},
        {"0.0.0.0", 2, LeftEdge, "192.168.1.20", "192.168.1.20"},
        {"0.0.0.0", 3, RightEdge, "10.0.0.1", "10.0.0.1"},
        {"0.0.0.0", 1, LeftEdge, "255.255.255.255", "255.255.255.255"},
        // A set address is edited where the click lands; a lone 0 there gives way as well.
        {"10.1.2.3", 1, LeftEdge, "2", "10.21.2.3"},
        {"10.1.2.3", 3, RightEdge, "\b4", "10.1.2.4"},
        {"10.0.2.3", 1, LeftEdge, "5", "10.5.2.3"},
        {"10.0.2.3", 1, RightEdge, "50", "10.50.2.3"},
    };
    AddressAfterAnEdit w;
    QLineEdit* before = w.before;
    TJvIPAddress* ip = w.ip;
    Activate(&w.window);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " / field " + std::to_string(c.field) +
                     (c.where == LeftEdge ? " left / " : " right / ") + c.keys);
        ip->SetText(QString::fromLatin1(c.start));
        before->setFocus();
        ASSERT_TRUE(before->hasFocus());
        QLineEdit* field = ip->Field(c.field);
        const QPoint at(c.where == LeftEdge ? 1 : field->width() - 2, field->height() / 2);
        QTest::mouseClick(field, Qt::LeftButton, Qt::NoModifier, at);
        ASSERT_NE(FocusedField(*ip), -1);
        TypeIntoFocus(c.keys);
        EXPECT_EQ(ip->Text().toStdString(), c.text);
    }
}

// Without a window manager nothing activates a window before its first click arrives: the
// field clicked gets the focus inside an inactive window, and no focus event comes with it.
TEST(IPAddress, TheFirstClickIntoAnInactiveWindowStartsAnEmptyAddressAtItsFirstField)
{
    enum State { NeverActivated, AnotherWindowActive };
    // The field is clicked in its middle.
    const TypedCase cases[] = {
        {"0.0.0.0", 1, "192.168.7.9", "192.168.7.9", 3},
        {"0.0.0.0", 2, "192.168.7.9", "192.168.7.9", 3},
        {"0.0.0.0", 3, "192.168.7.9", "192.168.7.9", 3},
        // A set address is still edited where the click lands.
        {"10.0.2.3", 1, "5", "10.5.2.3", 1},
    };
    for (const State state : {NeverActivated, AnotherWindowActive}) {
        for (const TypedCase& c : cases) {
            SCOPED_TRACE(std::string(state == NeverActivated ? "never activated / " : "another window active / ") +
                         c.start + " / field " + std::to_string(c.field) + " / " + c.keys);
            AddressAfterAnEdit w;
            QWidget& window = w.window;
            QLineEdit* before = w.before;
            TJvIPAddress* ip = w.ip;
            ip->SetText(QString::fromLatin1(c.start));
            before->setFocus();
            // Shown, its activation still to come: the press arrives first.
            window.show();
            QWidget other;
            if (state == AnotherWindowActive)
                Activate(&other);
            ASSERT_FALSE(window.isActiveWindow());
            // Press and keys arrive at the window as the platform delivers them.
            QWindow* handle = window.windowHandle();
            QLineEdit* field = ip->Field(c.field);
            QTest::mouseClick(handle, Qt::LeftButton, Qt::NoModifier, field->mapTo(&window, field->rect().center()));
            for (const char* k = c.keys; *k; ++k)
                QTest::keyClick(handle, *k);
            EXPECT_EQ(ip->Text().toStdString(), c.text);
            EXPECT_EQ(window.focusWidget(), ip->Field(c.focusAfter));
        }
    }
}

TEST(IPAddress, PastingTakesOnlyAWholeAddress)
{
    struct Way {
        const char* name;
        void (*paste)(QLineEdit* field);
    };
    const Way ways[] = {
        {"Ctrl+V", [](QLineEdit* f) { QTest::keyClick(f, Qt::Key_V, Qt::ControlModifier); }},
        {"Shift+Insert", [](QLineEdit* f) { QTest::keyClick(f, Qt::Key_Insert, Qt::ShiftModifier); }},
        {"context menu", [](QLineEdit* f) {
             QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), f->mapToGlobal(QPoint(2, 2)));
             QApplication::sendEvent(f, &event);
             auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
             ASSERT_NE(menu, nullptr);
             QAction* paste = nullptr;
             for (QAction* a : menu->actions())
                 if (a->text().startsWith(QStringLiteral("&Paste")))
                     paste = a;
             ASSERT_NE(paste, nullptr);
             paste->trigger();
             menu->close();
         }},
    };
    struct Case {
        const char* clipboard;
        const char* text;
    };
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"  10.0.0.1\n", "10.0.0.1"},
        {"010.001.000.007", "10.1.0.7"},
        {"255.255.255.255", "255.255.255.255"},
        // Not an address: nothing changes.
        {"10.0.0", "4.3.2.1"},
        {"1.2.3.4.5", "4.3.2.1"},
        {"1.2.3.256", "4.3.2.1"},
        {"1.2.3.1000", "4.3.2.1"},
        {"42", "4.3.2.1"},
        {"hello", "4.3.2.1"},
        {"1.2.3.-4", "4.3.2.1"},
        {"", "4.3.2.1"},
    };
    TJvIPAddress ip;
    ip.resize(150, 21);
    Activate(&ip);
    for (const Way& way : ways) {
        for (int field : {0, 2}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(way.name) + " in field " + std::to_string(field) + ": '" + c.clipboard + "'");
                ip.SetText(QStringLiteral("4.3.2.1"));
                QApplication::clipboard()->setText(QString::fromLatin1(c.clipboard));
                ip.Field(field)->setFocus();
                ip.Field(field)->setCursorPosition(1);
                way.paste(ip.Field(field));
                EXPECT_EQ(ip.Text().toStdString(), c.text);
            }
        }
    }
}

TEST(EnterKey, ReturnAndKeypadEnterClickAFocusedButtonOnce)
{
    struct Press {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool autoRepeat;
        int clicks;
    };
    const Press presses[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier, false, 1},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, false, 1},
        {"held Return", Qt::Key_Return, Qt::NoModifier, true, 0},
        {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, false, 0},
        {"Alt+Return", Qt::Key_Return, Qt::AltModifier, false, 0},
    };
    QWidget window;
    auto* button = new QPushButton(QStringLiteral("Beenden"), &window);
    auto* check = new QCheckBox(QStringLiteral("Aktivieren"), &window);
    check->move(0, 40);
    ClickOnEnter(button);
    ClickOnEnter(check);
    int buttonClicks = 0;
    std::vector<bool> checkClicks;
    QObject::connect(button, &QPushButton::clicked, [&] { ++buttonClicks; });
    QObject::connect(check, &QCheckBox::clicked, [&](bool checked) { checkClicks.push_back(checked); });
    for (const Press& p : presses) {
        SCOPED_TRACE(p.name);
        buttonClicks = 0;
        checkClicks.clear();
        check->setChecked(false);
        QKeyEvent down(QEvent::KeyPress, p.key, p.modifiers, QString(), p.autoRepeat);
        QApplication::sendEvent(button, &down);
        QApplication::sendEvent(check, &down);
        EXPECT_EQ(buttonClicks, p.clicks);
        ASSERT_EQ(int(checkClicks.size()), p.clicks);
        EXPECT_EQ(check->isChecked(), p.clicks == 1);
        if (p.clicks == 1) {
            EXPECT_TRUE(checkClicks[0]);  // the handler sees the new state, as with Space
        }
    }
    // A second Return unticks again.
    QTest::keyClick(check, Qt::Key_Return);
    QTest::keyClick(check, Qt::Key_Return);
    EXPECT_FALSE(check->isChecked());
}

TEST(EnterKey, ReturnOnTheWindowsBoxAndButtonRunsTheirHandlers)
{
    FormHarness h;
    TForm1& f = h.Open();
    TestParts(f).remotehost->SetText(QStringLiteral("127.0.0.1"));  // a target a datagram can reach
    Activate(&f);
    // Aktivieren: its click handler runs (the first-start port COM1 cannot be opened).
    TestParts(f).aktiv_chk->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(TestParts(f).aktiv_chk->isChecked());
    ASSERT_EQ(h.Errors().Shown().size(), 1u);
    EXPECT_EQ(h.Errors().Shown()[0].text, "Unable to open com port (win error code: 2)");
    TestParts(f).asbroadcast_chk->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(TestParts(f).asbroadcast_chk->isChecked());
    // Beenden closes the window and saves the settings.
    TestParts(f).Button3->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(h.SettingsExist());
}
