#pragma once
// Fixture for tests that must run in a network namespace of their own.
#include <gtest/gtest.h>

#include "tests/support/NetNamespace.h"

struct PrivateNet : ::testing::Test {
    void SetUp() override
    {
        std::uint64_t machine = NetNamespaceInode();
        std::string why;
        if (!EnterPrivateNetNamespace(&why))
            GTEST_SKIP() << "needs a private network namespace (root or user namespaces): " << why;
        // Broadcasts below must never leave from the machine's own namespace.
        ASSERT_NE(NetNamespaceInode(), machine);
    }
};
