#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "tests/udp/PrivateNet.h"
#include "udp/UdpSockUtil.h"

using testing::UnorderedElementsAreArray;

namespace {

using Network = std::tuple<std::string, std::string, std::string, int>;

std::vector<Network> Listed()
{
    std::vector<Network> listed;
    for (const auto& n : LocalNetworks())
        listed.emplace_back(n.interface, n.address, n.broadcast, n.prefix);
    return listed;
}

// Veth pairs made inside the private namespace (both ends stay there), removed at the end.
struct Interfaces : PrivateNet {
    void SetUp() override
    {
        PrivateNet::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char* name : {"brxnet0", "brxnet1", "brxnet2"}) {
            const std::string peer = std::string(name) + "p";
            ASSERT_TRUE(Run({"ip", "link", "add", name, "type", "veth", "peer", "name", peer}));
            made.push_back(name);
        }
        // Without a broadcast address of its own, a second address, one without broadcast (/31).
        ASSERT_TRUE(Run({"ip", "addr", "add", "10.223.0.1/24", "dev", "brxnet0"}));
        ASSERT_TRUE(Run({"ip", "addr", "add", "10.225.0.9/30", "dev", "brxnet0"}));
        ASSERT_TRUE(Run({"ip", "addr", "add", "10.226.0.0/31", "dev", "brxnet0"}));
        // A broadcast address given, on a prefix that is no whole number of bytes.
        ASSERT_TRUE(Run({"ip", "addr", "add", "10.224.0.1/20", "brd", "+", "dev", "brxnet1"}));
        // Stays down.
        ASSERT_TRUE(Run({"ip", "addr", "add", "10.227.0.1/24", "brd", "+", "dev", "brxnet2"}));
        ASSERT_TRUE(Run({"ip", "link", "set", "brxnet0", "up"}));
        ASSERT_TRUE(Run({"ip", "link", "set", "brxnet1", "up"}));
    }
    void TearDown() override
    {
        for (const auto& name : made)
            Run({"ip", "link", "del", name});
    }
    bool Run(const std::initializer_list<std::string>& argv)
    {
        std::string why;
        bool ok = RunProgram(argv, &why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    std::vector<std::string> made;
};

// Answers LocalNetworks with a failure.
struct FailingLayer : udp::SocketLayer {
    FailingLayer() : previous(udp::SetSockets(this)) {}
    ~FailingLayer() override { udp::SetSockets(previous); }
    int LocalNetworks(std::vector<udp::TLocalNetwork>*) override
    {
        WSASetLastError(udp::WSAENOBUFS);
        return udp::SOCKET_ERROR;
    }
    int LocalAddresses(std::vector<std::uint32_t>*) override
    {
        WSASetLastError(udp::WSAENOBUFS);
        return udp::SOCKET_ERROR;
    }
    udp::SocketLayer* previous;
};

}  // namespace

// lo cannot broadcast, brxnet2 is down, the /31 has no broadcast address: none of them listed.
TEST_F(Interfaces, ListsTheNetworksOfInterfacesThatAreUpAndCanBroadcast)
{
    const std::vector<Network> expected = {
        {"brxnet0", "10.223.0.1", "10.223.0.255", 24},
        {"brxnet0", "10.225.0.9", "10.225.0.11", 30},
        {"brxnet1", "10.224.0.1", "10.224.15.255", 20},
    };
    EXPECT_THAT(Listed(), UnorderedElementsAreArray(expected));

    ASSERT_TRUE(Run({"ip", "link", "set", "brxnet0", "down"}));
    ASSERT_TRUE(Run({"ip", "link", "set", "brxnet2", "up"}));
    EXPECT_THAT(Listed(), UnorderedElementsAreArray(std::vector<Network>{
                              {"brxnet1", "10.224.0.1", "10.224.15.255", 20},
                              {"brxnet2", "10.227.0.1", "10.227.0.255", 24},
                          }));
}

TEST_F(Interfaces, TellsABroadcastAddressOfTheseNetworksFromAnyOtherText)
{
    const struct {
        const char* text;
        bool local;
    } cases[] = {
        {"10.223.0.255", true},
        {"10.225.0.11", true},
        {"10.224.15.255", true},
        {"10.223.0.1", false},       // an address, not the broadcast
        {"10.224.0.255", false},     // a /24's, but the network is a /20
        {"10.227.0.255", false},     // its interface is down
        {"10.226.0.1", false},       // the other end of the /31
        {"127.255.255.255", false},  // lo cannot broadcast
        {"255.255.255.255", false},  // the limited broadcast belongs to no one network
        {"10.223.000.255", false},
        {"10.223.0.255 ", false},
        {"10.223.255", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsLocalBroadcast(c.text), c.local) << c.text;

    ASSERT_TRUE(Run({"ip", "link", "set", "brxnet0", "down"}));
    EXPECT_FALSE(IsLocalBroadcast("10.223.0.255"));
}

// Any address of an interface that is up is this machine's, the /31's and loopback's too.
TEST_F(Interfaces, TellsAnAddressOfThisMachineFromAnyOther)
{
    const struct {
        const char* text;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.45.6.7", true},  // all of 127/8 is loopback
        {"10.223.0.1", true},
        {"10.225.0.9", true},
        {"10.226.0.0", true},      // without a broadcast address
        {"10.224.0.1", true},
        {"10.223.0.2", false},     // another host of the network
        {"10.223.0.255", false},   // the network's broadcast
        {"10.227.0.1", false},     // its interface is down
        {"128.0.0.1", false},
        {"0.0.0.0", false},
        {"10.223.000.1", false},
        {"localhost", false},      // names are looked up first
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsLocalAddress(c.text), c.local) << c.text;

    ASSERT_TRUE(Run({"ip", "link", "set", "brxnet0", "down"}));
    EXPECT_FALSE(IsLocalAddress("10.223.0.1"));
}

TEST(LocalNetworks, AFailedListingRaises)
{
    FailingLayer layer;
    for (auto call : {+[] { LocalNetworks(); }, +[] { IsLocalBroadcast("10.223.0.255"); }}) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const EUSUError& e) {
            EXPECT_EQ(e.Code(), udp::WSAENOBUFS);
            EXPECT_EQ(e.ApiName(), "LocalNetworks");
        }
    }
    EXPECT_TRUE(IsLocalAddress("127.0.0.1"));  // loopback needs no listing
    try {
        IsLocalAddress("10.223.0.1");
        ADD_FAILURE() << "no exception";
    } catch (const EUSUError& e) {
        EXPECT_EQ(e.Code(), udp::WSAENOBUFS);
        EXPECT_EQ(e.ApiName(), "LocalAddresses");
    }
}
