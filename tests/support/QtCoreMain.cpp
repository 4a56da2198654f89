// Test main without widgets: a core application, then GoogleTest.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "framework/EventLoopChoice.h"

int main(int argc, char** argv)
{
    PreferQtEventLoop();  // the program's loop
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
