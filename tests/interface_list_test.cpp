#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "interface_list.h"
#include "netns_test.h"

namespace kelvaro {
namespace {

using Gateways = std::vector<std::pair<std::string, std::string>>;

TEST(InterfaceList, Ipv6DefaultGatewaysFromTheRouteTable) {
    // Columns: destination, prefix, source, prefix, next hop, metric, references, uses, flags,
    // device. Only default routes through a gateway that are up count, the first per device.
    const std::string table =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "fe800000000000000000000000000002 00000400 00000001 00000000 00000003     eth0\n"
        "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
        "20010db8000000000000000000000001 00000100 00000001 00000000 00000003     eth1\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000400 00000001 00000000 00000001     eth2\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "20010db80000000000000000000000fe 00000400 00000001 00000000 00000002     eth3\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "20010db80000000000000000000000fe 00000400 00000001 00000000 00000003     wlan0\n"
        "garbage\n"
        "00000000000000000000000000000000 00\n";
    EXPECT_EQ(ParseDefaultIpv6Gateways(table),
              (Gateways{{"eth0", "fe80::1"}, {"wlan0", "2001:db8::fe"}}));
    EXPECT_TRUE(ParseDefaultIpv6Gateways("").empty());
}

TEST(InterfaceList, Ipv6OnlyInterfacesComeAfterIpv4AndBeforeLoopback) {
    const std::vector<TInterfaceAddress> addresses = {
        {"127.0.0.1", "lo", "0.0.0.0", true},
        {"192.0.2.5", "eth0", "192.0.2.1", false},
        {"2001:db8::5", "eth1", "fe80::1", false},
    };
    EXPECT_EQ(InterfaceEntries(addresses),
              (std::vector<std::string>{"192.0.2.5 - [eth0] Getaway: 192.0.2.1",
                                        "2001:db8::5 - [eth1] Getaway: fe80::1",
                                        "127.0.0.1 - [lo] Getaway: 0.0.0.0"}));
    EXPECT_EQ(AddressOfEntry("fe80::7%kv6l - [kv6l] Getaway: ::"), "fe80::7%kv6l");
}

class Ipv6InterfaceTest : public test::TNamespaceTest {};

// In namespace A: the veth with its IPv4 address (and the link-local address the kernel gives
// it), one interface with a global and a link-local address and a default route, one with a
// link-local address only, and loopback. Their peers stay down, without addresses.
TEST_F(Ipv6InterfaceTest, OneEntryForEachInterfaceWithoutIpv4) {
    ASSERT_TRUE(FNetns->RunIn(false,
                              "ip link add kvg type veth peer name kvgp && ip link set kvg up && "
                              "ip addr add fe80::9/64 dev kvg nodad && "
                              "ip addr add 2001:db8:1::5/64 dev kvg nodad && "
                              "ip -6 route add default via 2001:db8:1::1 dev kvg && "
                              "ip link add kvl type veth peer name kvlp && ip link set kvl up && "
                              "ip addr add fe80::7/64 dev kvl nodad"));
    const std::vector<TInterfaceAddress> found = QueryInterfaceAddresses();
    std::vector<std::string> entries = InterfaceEntries(found);
    // The kernel may or may not have given the links link-local addresses of their own; the
    // ones set above come first only if listed first, so compare what does not depend on that.
    ASSERT_GE(entries.size(), 4u) << ::testing::PrintToString(entries);
    EXPECT_EQ(entries.front(),
              std::string(test::kAddressA) + " - [" + FNetns->VethA() + "] Getaway: 0.0.0.0");
    EXPECT_EQ(entries[1], "2001:db8:1::5 - [kvg] Getaway: 2001:db8:1::1");
    EXPECT_EQ(entries[2].rfind("fe80::", 0), 0u) << entries[2];
    EXPECT_NE(entries[2].find("%kvl - [kvl] Getaway: ::"), std::string::npos) << entries[2];
    EXPECT_EQ(entries.back(), "127.0.0.1 - [lo] Getaway: 0.0.0.0");
    EXPECT_EQ(entries.size(), 4u) << ::testing::PrintToString(entries);

    EXPECT_EQ(InterfaceOfAddress("2001:db8:1::5"), std::optional<std::string>("kvg"));
    EXPECT_EQ(InterfaceOfAddress("fe80::7%kvl"), std::optional<std::string>("kvl"));
    EXPECT_EQ(InterfaceOfAddress(AddressOfEntry(entries[2])), std::optional<std::string>("kvl"));
    errno = 0;
    EXPECT_EQ(InterfaceOfAddress("fe80::7%kvg"), std::nullopt);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
}

}  // namespace
}  // namespace kelvaro
