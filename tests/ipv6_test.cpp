/*
 * Checks the address text and the next-header walk of ipv6_header.h on data built by hand. The
 * address tests turn eight groups into bytes with FromGroups and into a string with Text, then
 * compare it with fixed texts and with inet_ntop. The header tests glue Options, Fragment and
 * Authentication pieces together with Join, put the fixed header in front with Datagram, and
 * compare the protocol and offset that FindUpperLayer gives. Each builder takes the next-header
 * value of what follows it, so a chain is written front to back, each piece naming its successor.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ipv6_header.h"

namespace kelvaro {
namespace {

using Address = std::array<std::uint8_t, ipv6::kAddressSize>;

Address FromGroups(const std::array<std::uint16_t, 8>& groups) {
    Address address{};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // Network order, whatever the host's own: 0x2001 gives 0x20 and then 0x01. inet_ntop reads
        // the same layout in the test against the C library.
        address[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        address[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
    }
    return address;
}

std::string Text(const Address& address) {
    char text[ipv6::kAddressTextCapacity];
    const std::size_t length = ipv6::FormatAddress(address, text);
    // The returned length leaves out the closing NUL. Checked here, it is covered for each address
    // of both tests.
    EXPECT_EQ(length, std::char_traits<char>::length(text));
    return text;
}

// Digits are lower case without leading zeros (0x0202 is "202"), but a group inside a dotted tail
// turns into two decimal bytes: 0xC000, 0x0201 is 192.0.2.1.
TEST(Ipv6Address, StandardTextForm) {
    struct Case {
        std::array<std::uint16_t, 8> groups;
        const char* text;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        // Equal runs: the first is shortened.
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
        // The longer run wins wherever it is.
        {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},
        // A lone zero group is not shortened.
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
        {{0xFE80, 0, 0, 0, 0x0202, 0xB3FF, 0xFE1E, 0x8329}, "fe80::202:b3ff:fe1e:8329"},
        {{0xABCD, 0xEF01, 0x2345, 0x6789, 0xABCD, 0xEF01, 0x2345, 0xFFFF},
         "abcd:ef01:2345:6789:abcd:ef01:2345:ffff"},
        {{0, 0, 0, 0, 0, 0xFFFF, 0xC000, 0x0201}, "::ffff:192.0.2.1"},
        {{0, 0, 0, 0, 0, 0xFFFF, 0, 0}, "::ffff:0.0.0.0"},
        {{0, 0, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF}, "::ffff:255.255.255.255"},
        // Only the mapped prefix gets a dotted tail.
        {{0, 0, 0, 0, 0, 0, 0xC000, 0x0201}, "::c000:201"},
        {{0, 0, 0, 0, 1, 0xFFFF, 0xC000, 0x0201}, "::1:ffff:c000:201"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text(FromGroups(c.groups)), c.text);
    }
}

// Every shape of zero and non-zero groups, against the C library's text, which follows the
// same rules but for one form this program does not use: it writes an address whose first six
// groups are zero with a dotted tail.
TEST(Ipv6Address, EveryZeroRunShapeAgreesWithTheCLibrary) {
    // One value prints as one digit, the other as four. Neither is 0xFFFF, so the mapped form with
    // its dotted tail never comes up here.
    for (const std::uint16_t value : {std::uint16_t{1}, std::uint16_t{0xF00D}}) {
        for (unsigned shape = 0; shape < 256; ++shape) {
            std::array<std::uint16_t, 8> groups{};
            for (unsigned i = 0; i < 8; ++i) {
                // Bit i decides group i: shape 5 has bits 0 and 2 set, so with the value 1 the
                // address is 1:0:1::.
                groups[i] = (shape >> i) & 1u ? value : 0;
            }
            // Bits 0 to 5 are the first six groups, bit 6 the seventh. That skips shapes 0x40 and
            // 0xC0 but keeps 0x00 and 0x80: with a zero seventh group the run is longer than six,
            // and the library writes no dotted tail.
            const bool compatibleForm = (shape & 0x3Fu) == 0 && (shape & 0x40u) != 0;
            if (compatibleForm) {
                continue;
            }
            const Address address = FromGroups(groups);
            char expected[INET6_ADDRSTRLEN];
            ASSERT_NE(inet_ntop(AF_INET6, address.data(), expected, sizeof expected), nullptr);
            EXPECT_EQ(Text(address), expected) << "shape " << shape;
        }
    }
}

// A datagram of the fixed header and `rest`, with `next` as its first next-header value.
std::vector<std::uint8_t> Datagram(std::uint8_t next, const std::vector<std::uint8_t>& rest) {
    // The payload length stays 0, yet offsets past the fixed header are expected below: the walk
    // goes by the bytes it is handed, not by that field.
    std::vector<std::uint8_t> d(ipv6::kFixedHeaderSize, 0);
    d[0] = 0x60;
    d[ipv6::kNextHeaderOffset] = next;
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
}

// Extension headers: options-style (length in 8-byte units past 8), fragment, authentication.
std::vector<std::uint8_t> Options(std::uint8_t next, std::uint8_t units = 0) {
    // The first 8 bytes are not counted in the length field: 2 units make (2 + 1) * 8 = 24 bytes.
    std::vector<std::uint8_t> h((units + 1) * 8, 0);
    h[0] = next;
    h[1] = units;
    return h;
}
std::vector<std::uint8_t> Fragment(std::uint8_t next, std::uint16_t offsetUnits, bool more) {
    // The offset fills the upper 13 bits and the more-fragments flag is bit 0. 185 units without
    // the flag give 1480, bytes 0x05 0xC8, which is also the offset in bytes.
    const auto field = static_cast<std::uint16_t>(offsetUnits << 3 | (more ? 1 : 0));
    return {next, 0, static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field), 0, 0,
            0,    1};
}
// Its length field counts 4-byte words less two. Read like an options header, the 2 would mean 24
// bytes instead of 16, and the walk would miss what follows.
std::vector<std::uint8_t> Authentication(std::uint8_t next) {
    std::vector<std::uint8_t> h(16, 0);  // 4 + 12 bytes of ICV: length field (16 / 4) - 2
    h[0] = next;
    h[1] = 2;
    return h;
}
std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}
const std::vector<std::uint8_t> kUdpHeader = {0x04, 0x01, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00};

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

TEST(Ipv6Header, ExtensionChains) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        std::uint8_t protocol;
        // Counted from the datagram's first byte. Without an offset, the protocol is still the
        // last next-header value that could be read.
        std::optional<std::size_t> offset;
    };
    // `count` destination options headers, the last leading to UDP.
    const auto chain = [](int count) {
        std::vector<std::uint8_t> headers;
        for (int i = 0; i < count; ++i) {
            // Each header is 8 bytes, so UDP starts at 40 + 8 * count. The fixed header in front
            // must name destination options for the walk to enter the chain.
            const auto h = Options(i + 1 < count ? ipv6::kDestinationOptions : kUdp);
            headers.insert(headers.end(), h.begin(), h.end());
        }
        return Join({headers, kUdpHeader});
    };
    auto fixedHeaderCut = Datagram(kTcp, {});
    // 20 bytes still hold the next-header byte but not the whole fixed header: the protocol is
    // known, the offset is not.
    fixedHeaderCut.resize(20);
    // Three cases need a closer look. A later fragment starts in the middle of the data, so
    // nothing behind it is read as a header. The length 200 claims 1608 bytes where 8 are present:
    // the next-header value counts, the offset does not. One header over the limit stops the walk
    // at destination options, with UDP never reached.
    const Case cases[] = {
        {"no extension", Datagram(kUdp, kUdpHeader), kUdp, 40},
        {"hop-by-hop", Datagram(ipv6::kHopByHop, Join({Options(kUdp), kUdpHeader})), kUdp, 48},
        {"three options headers, one long",
         Datagram(ipv6::kHopByHop,
                  Join({Options(ipv6::kRouting), Options(ipv6::kDestinationOptions, 2),
                        Options(kTcp), kUdpHeader})),
         kTcp, 40 + 8 + 24 + 8},
        {"first fragment", Datagram(ipv6::kFragment, Join({Fragment(kUdp, 0, true), kUdpHeader})),
         kUdp, 48},
        {"later fragment",
         Datagram(ipv6::kFragment, Join({Fragment(kUdp, 185, false), kUdpHeader})), kUdp,
         std::nullopt},
        {"later fragment of a chain that goes on",
         Datagram(ipv6::kFragment,
                  Join({Fragment(ipv6::kDestinationOptions, 1, false), kUdpHeader})),
         ipv6::kDestinationOptions, std::nullopt},
        {"authentication",
         Datagram(ipv6::kAuthentication, Join({Authentication(kTcp), kUdpHeader})), kTcp, 56},
        {"ICMPv6", Datagram(ipv6::kIcmpv6, {128, 0, 0, 0}), ipv6::kIcmpv6, 40},
        {"no next header", Datagram(ipv6::kNoNextHeader, kUdpHeader), ipv6::kNoNextHeader,
         std::nullopt},
        {"options header cut short", Datagram(ipv6::kHopByHop, {kUdp}), ipv6::kHopByHop,
         std::nullopt},
        {"options header longer than the datagram",
         Datagram(ipv6::kHopByHop, {ipv6::kRouting, 200, 0, 0, 0, 0, 0, 0}), ipv6::kRouting,
         std::nullopt},
        {"fragment header cut short", Datagram(ipv6::kFragment, {kUdp, 0, 0, 0}), ipv6::kFragment,
         std::nullopt},
        {"as many headers as are walked",
         Datagram(ipv6::kDestinationOptions, chain(ipv6::kMaxExtensionHeaders)), kUdp,
         40 + 8 * ipv6::kMaxExtensionHeaders},
        {"too many headers",
         Datagram(ipv6::kDestinationOptions, chain(ipv6::kMaxExtensionHeaders + 1)),
         ipv6::kDestinationOptions, std::nullopt},
        {"upper header not received", Datagram(kTcp, {}), kTcp, std::nullopt},
        {"fixed header cut short", fixedHeaderCut, kTcp, std::nullopt},
        {"shorter than the next-header byte", std::vector<std::uint8_t>{0x60, 0, 0, 0, 0, 0}, 0,
         std::nullopt},
        {"unknown upper layer", Datagram(0x8F, kUdpHeader), 0x8F, 40},
    };
    for (const Case& c : cases) {
        const auto upper = ipv6::FindUpperLayer(c.datagram);
        EXPECT_EQ(upper.protocol, c.protocol) << c.name;
        EXPECT_EQ(upper.offset, c.offset) << c.name;
    }
}

// Cut anywhere, a chain is walked only over received bytes, and an offset always points into
// them.
TEST(Ipv6Header, EveryCutOfALongChain) {
    // The headers take 16, 8, 8, 16 and 8 bytes after the fixed 40, so UDP starts at 96 and the
    // whole is 104 bytes long.
    const auto full =
        Datagram(ipv6::kHopByHop,
                 Join({Options(ipv6::kRouting, 1), Options(ipv6::kFragment),
                       Fragment(ipv6::kAuthentication, 0, true),
                       Authentication(ipv6::kDestinationOptions), Options(17), kUdpHeader}));
    for (std::size_t size = 0; size <= full.size(); ++size) {
        // A copy of exactly `size` bytes: a read past the cut leaves the vector instead of quietly
        // finding the rest of the chain.
        const std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<long>(size));
        const auto upper = ipv6::FindUpperLayer(cut);
        // An offset can come up only from size 97 on, when the first byte of the UDP header is
        // there.
        if (upper.offset) {
            EXPECT_LT(*upper.offset, size);
            EXPECT_EQ(upper.protocol, 17);
            EXPECT_EQ(*upper.offset, full.size() - kUdpHeader.size());
        }
    }
    // The loop asks nothing of a cut without an offset, so this makes sure that the whole chain is
    // walked through to UDP.
    EXPECT_EQ(ipv6::FindUpperLayer(full).protocol, 17);
}

}  // namespace
}  // namespace kelvaro
