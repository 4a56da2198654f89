// Test main: a GUI application on the offscreen platform, then GoogleTest.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "framework/EventLoopChoice.h"
#include "tests/support/NetNamespace.h"

int main(int argc, char** argv)
{
    // A network of this test process's own where it may have one (root), before any thread:
    // a window switched on binds its UDP port, and tests running side by side must not take
    // each other's. Elsewhere the tests run in the machine's namespace, as before.
    EnterOwnNetNamespace();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    PreferQtEventLoop();  // the program's loop
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
