// What the desktop sees of the window: its icon, and where a first and a later window appear.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QScreen>
#include <QStyleHints>
#include <QTest>
#include <QTemporaryDir>
#include <QWidget>

#include "app/window/CaretRest.h"
#include "app/window/DesktopWindow.h"
#include "framework/InstanceSlot.h"
#include "tests/app/FormHarness.h"
#include "tests/support/Wait.h"

namespace {
// The tile's colour at the icon's centre, rendered at `size` pixels.
QColor Centre(const QIcon& icon, int size) { return icon.pixmap(size, size).toImage().pixelColor(size / 2, size / 2); }

// An icon theme in a folder of its own, for as long as the object lives.
class IconTheme {
public:
    IconTheme() : paths_(QIcon::themeSearchPaths()), name_(QIcon::themeName()) {}
    ~IconTheme()
    {
        QIcon::setThemeSearchPaths(paths_);
        QIcon::setThemeName(name_);
    }
    // A theme "test" under the folder, holding `svg` as the icon "brixel" when given.
    void Use(const char* svg)
    {
        const QString theme = dir_.path() + QStringLiteral("/test");
        QDir().mkpath(theme + QStringLiteral("/scalable/apps"));
        QFile index(theme + QStringLiteral("/index.theme"));
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=test\nDirectories=scalable/apps\n\n"
                    "[scalable/apps]\nSize=64\nMinSize=8\nMaxSize=512\nType=Scalable\n");
        index.close();
        if (svg) {
            QFile icon(theme + QStringLiteral("/scalable/apps/brixel.svg"));
            ASSERT_TRUE(icon.open(QIODevice::WriteOnly));
            icon.write(svg);
        }
        QIcon::setThemeSearchPaths({dir_.path()});
        QIcon::setThemeName(QStringLiteral("test"));
    }

private:
    QTemporaryDir dir_;
    QStringList paths_;
    QString name_;
};
}  // namespace

TEST(DesktopWindow, TheIconComesFromTheThemeElseTheBuiltInPicture)
{
    {
        IconTheme theme;
        theme.Use(nullptr);
        const QIcon builtIn = BrixelIcon();
        ASSERT_FALSE(builtIn.isNull());
        // The picture itself, at the sizes a title bar and a task bar ask for.
        for (int size : {16, 32, 64}) {
            SCOPED_TRACE(size);
            const QColor c = Centre(builtIn, size);
            EXPECT_EQ(c.alpha(), 255);
            EXPECT_GT(c.green(), c.red());  // the tile's teal, not an empty square
        }
    }
    IconTheme theme;
    theme.Use(R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="#ff0000"/></svg>)");
    const QIcon installed = BrixelIcon();
    EXPECT_EQ(installed.name(), "brixel");
    EXPECT_EQ(Centre(installed, 32), QColor(Qt::red));
}

TEST(DesktopWindow, EachLaterInstanceTakesTheNextPlaceAndAFreedOneIsTakenAgain)
{
    const std::string name = "brixel-test-" + std::to_string(QCoreApplication::applicationPid());
    auto first = std::make_unique<TInstanceSlot>(name, 3);
    TInstanceSlot second(name, 3);
    EXPECT_EQ(first->Index(), 0);
    EXPECT_EQ(second.Index(), 1);
    {
        TInstanceSlot third(name, 3);
        TInstanceSlot fourth(name, 3);
        EXPECT_EQ(third.Index(), 2);
        EXPECT_EQ(fourth.Index(), -1);  // all held
    }
    first.reset();
    TInstanceSlot again(name, 3);
    EXPECT_EQ(again.Index(), 0);
    // Another name is a place of its own.
    TInstanceSlot other(name + "-other", 3);
    EXPECT_EQ(other.Index(), 0);
}

TEST(DesktopWindow, ALaterWindowAppearsOffsetFromTheFirstAndStaysOnTheScreen)
{
    struct Case {
        int earlier;
        QPoint offset;
    };
    const Case cases[] = {{0, {0, 0}}, {1, {30, 30}}, {2, {60, 60}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.earlier);
        SetWindowCascade(c.earlier);
        FormHarness h;
        TForm1& f = h.Open();
        const QPoint centre = f.screen()->availableGeometry().center();
        EXPECT_LE((f.frameGeometry().center() - centre - c.offset).manhattanLength(), 2);
    }
    // However many came before, the window stays within the screen.
    SetWindowCascade(1000);
    QWidget window;
    window.resize(355, 155);
    window.show();
    PlaceOnScreen(window);
    EXPECT_TRUE(window.screen()->availableGeometry().contains(window.frameGeometry()));
    SetWindowCascade(0);
}

TEST(DesktopWindow, TheCaretRestsAfterAWhileWithoutInputAndTheNextKeyOrClickWakesIt)
{
    QStyleHints& hints = *QGuiApplication::styleHints();
    const int platform = hints.cursorFlashTime();
    ASSERT_GT(platform, 0);
    QLineEdit field;
    field.show();
    field.setFocus();
    {
        TCaretRest rest(nullptr, std::chrono::milliseconds(30));
        EXPECT_FALSE(rest.Resting());
        ASSERT_TRUE(RunLoopUntil([&] { return rest.Resting(); }));
        EXPECT_EQ(hints.cursorFlashTime(), 0);

        // Each kind of input wakes it, and the input itself still arrives.
        QTest::keyClick(&field, Qt::Key_A);
        EXPECT_FALSE(rest.Resting());
        EXPECT_EQ(hints.cursorFlashTime(), platform);
        EXPECT_EQ(field.text(), QStringLiteral("a"));
        ASSERT_TRUE(RunLoopUntil([&] { return rest.Resting(); }));
        QTest::mouseClick(&field, Qt::LeftButton);
        EXPECT_EQ(hints.cursorFlashTime(), platform);
        ASSERT_TRUE(RunLoopUntil([&] { return rest.Resting(); }));
    }
    // Gone while resting: the caret blinks as the platform has it.
    EXPECT_EQ(hints.cursorFlashTime(), platform);
}
