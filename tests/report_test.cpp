/*
 * Tests the packet report from the finished text down to the helpers that read header bytes and
 * format lines. Most report tests build a datagram, vary its bytes or its size, and pass it
 * through the report builder. The result is compared with literal lines, or with the checkers from
 * report_check.h, which read the same bytes on their own. Further tests compare the LF form with
 * the CR LF form and hold the line count and byte bound against the text really produced. IPv6
 * cases come from one shared table, used once whole and once cut at every length. The last tests
 * hold the line formatter against snprintf.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "header_readers.h"
#include "packet_report.h"
#include "report_check.h"
#include "report_formats.h"

namespace kelvaro {
namespace {

using test::CheckReportFields;
using test::CheckReportShape;
using test::MakeDatagram;
using test::MakeIpv6Datagram;
using test::SplitCrLf;

// A datagram dropped by the filter becomes a text no real report matches, so the comparison fails
// with a readable message. Tests that are about dropping call BuildPacketReport directly and look
// at the optional.
std::string Report(const std::vector<std::uint8_t>& d, std::uint64_t number = 1,
                   std::int32_t filter = kNoPortFilter) {
    return BuildPacketReport(d, number, filter).value_or("<dropped>");
}

TEST(PacketReport, WorkedExampleByteForByte) {
    const std::vector<std::uint8_t> datagram = {
        0x45, 0x00, 0x00, 0x28, 0x33, 0x44, 0x00, 0x00, 0x80, 0x06, 0x00, 0x00, 0xC0, 0xA8,
        0x01, 0x05, 0x0A, 0x00, 0x00, 0x01, 0x04, 0x01, 0x00, 0x50, 0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00, 0x50, 0x02, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The fields can be traced by hand: TTL byte 0x80 is 128, port bytes 04 01 are 4 * 256 + 1 =
    // 1025, and 00 50 is 80. The last row holds only 8 bytes, so it has no bar: 7 + 24 = 31
    // characters, then 30 spaces up to the character column at 61.
    const std::string expected =
        "==============================================================================\r\n"
        "Packet ID: 7     TTL: 128\r\n"
        "Packet size: 40    bytes type: TCP\r\n"
        "Source IP      :     192.168.1.5: 1025\r\n"
        "Destination IP :        10.0.0.1: 80\r\n"
        "------------------------------ Packet dump -----------------------------------\r\n"
        "000000 45 00 00 28 33 44 00 00 | 80 06 00 00 C0 A8 01 05     E..(3D..........\r\n"
        "000016 0A 00 00 01 04 01 00 50 | 00 00 00 01 00 00 00 00     .......P........\r\n"
        "000032 50 02 20 00 00 00 00 00 " +
        std::string(30, ' ') +
        "P. .....\r\n"
        "\r\n";
    EXPECT_EQ(Report(datagram, 7), expected);
    // The port filter matches either port; another port drops the datagram.
    EXPECT_EQ(Report(datagram, 7, 1025), expected);
    EXPECT_EQ(Report(datagram, 7, 80), expected);
    EXPECT_FALSE(BuildPacketReport(datagram, 7, 443).has_value());
}

TEST(PacketReport, ProtocolAndIcmpLines) {
    struct Case {
        std::uint8_t protocol;
        std::uint8_t icmpType;
        const char* typeLine;
        const char* icmpLine;  // nullptr: no ICMP line
        const char* sourceLine;
    };
    // MakeDatagram writes the port bytes for protocols 2 and 255 as well, yet port 0 is expected:
    // ports may be read for TCP and UDP only. Protocol 2 also shows that the hex number is padded
    // to two digits.
    const Case cases[] = {
        {1, 8, "Packet size: 64    bytes type: ICMP", "ICMP Type: Echo",
         "Source IP      :      198.18.0.1: 0"},
        {1, 0, "Packet size: 64    bytes type: ICMP", "ICMP Type: Echo reply",
         "Source IP      :      198.18.0.1: 0"},
        {1, 3, "Packet size: 64    bytes type: ICMP", "ICMP Type: Unknown",
         "Source IP      :      198.18.0.1: 0"},
        {6, 0, "Packet size: 64    bytes type: TCP", nullptr,
         "Source IP      :      198.18.0.1: 1025"},
        {17, 0, "Packet size: 64    bytes type: UDP", nullptr,
         "Source IP      :      198.18.0.1: 1025"},
        {2, 0, "Packet size: 64    bytes type: Unsupported (0x02)", nullptr,
         "Source IP      :      198.18.0.1: 0"},
        {255, 0, "Packet size: 64    bytes type: Unsupported (0xFF)", nullptr,
         "Source IP      :      198.18.0.1: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.protocol});
        const auto lines = SplitCrLf(Report(MakeDatagram(64, c.protocol, 1025, 80, c.icmpType)));
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines[1], "Packet ID: 1     TTL: 64");
        EXPECT_EQ(lines[2], c.typeLine);
        // The source line is at index 3, or at 4 when an ICMP line comes before it.
        std::size_t next = 3;
        if (c.icmpLine) {
            EXPECT_EQ(lines[next++], c.icmpLine);
        }
        EXPECT_EQ(lines[next], c.sourceLine);
    }
}

TEST(PacketReport, PortFilter) {
    struct Case {
        std::uint8_t protocol;
        std::int32_t filter;
        bool shown;
    };
    // The datagrams use the default ports 1025 and 80. Filter 0 is a real filter, not "no filter":
    // it drops TCP and UDP here but passes protocols 1 and 2, whose missing ports count as 0.
    const Case cases[] = {
        {6, -1, true},  {6, 0, false},  {6, 1025, true},  {6, 80, true},  {6, 443, false},
        {17, -1, true}, {17, 0, false}, {17, 1025, true}, {17, 80, true}, {17, 443, false},
        {1, -1, true},  {1, 0, true},   {1, 80, false},   {2, 0, true},   {2, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.protocol} << " filter " << c.filter);
        EXPECT_EQ(BuildPacketReport(MakeDatagram(64, c.protocol), 1, c.filter).has_value(),
                  c.shown);
    }
}

TEST(PacketReport, DumpShapeAtEverySizeThatMatters) {
    // The sizes sit on the edges of the dump: 32 fills its rows exactly, 33 adds a row of one
    // byte, and 24 and 40 end in a row of eight bytes, the longest without a bar. 65535 gives 4096
    // rows, the last one at offset 65520 with 15 bytes.
    for (const std::size_t size : {21, 24, 32, 33, 40, 48, 1500, 65535}) {
        SCOPED_TRACE(size);
        const auto d = MakeDatagram(size, 17);
        const std::string report = Report(d);
        EXPECT_EQ(CheckReportShape(report, d), "");
        EXPECT_NE(report.find("Packet size: " + std::to_string(size)), std::string::npos);
    }
}

TEST(PacketReport, EveryTruncationOfADatagramIsWellFormed) {
    const auto full = MakeDatagram(64, 6);
    // The cuts pass through the IP header, the ports and the row edges at 16, 32 and 48. Each cut
    // is copied into a vector of exactly that length, so the missing bytes are not there to be
    // read.
    for (std::size_t size = 1; size <= full.size(); ++size) {
        SCOPED_TRACE(size);
        const std::vector<std::uint8_t> d(full.begin(), full.begin() + size);
        EXPECT_EQ(CheckReportShape(Report(d), d), "");
    }
}

// The transport header sits at the header's own length, in the first fragment only, and only
// bytes that were received are read.
TEST(PacketReport, TransportHeaderIsReadWhereItIs) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        const char* sourceLine;
        const char* destinationLine;
    };
    // The ports MakeDatagram put at offset 20 are overwritten by the options. A reader that
    // assumed a 20-byte header would report 0x9404 = 37892 instead of 5000.
    auto withOptions = MakeDatagram(64, 17);
    withOptions[0] = 0x46;  // 24-byte header: 4 option bytes, then the UDP header
    withOptions[20] = 0x94;
    withOptions[21] = 0x04;
    withOptions[22] = withOptions[23] = 0;
    withOptions[24] = 0x13;
    withOptions[25] = 0x88;  // 5000
    withOptions[26] = 0x00;
    withOptions[27] = 0x35;  // 53
    auto laterFragment = MakeDatagram(64, 17);
    laterFragment[7] = 0xB9;  // fragment offset 185
    // A header length of 4 units is 16 bytes, below the 20-byte minimum, so the ports at offset 20
    // must not be shown although they are present.
    auto shortIhl = MakeDatagram(64, 6);
    shortIhl[0] = 0x44;
    // 21 bytes hold only the first half of the source port, which must give 0 and not 0x0400. 23
    // bytes hold the whole source port and half of the destination, so only the source is shown.
    auto oneByteOfPorts = MakeDatagram(21, 6);
    auto halfPorts = MakeDatagram(23, 17);

    const Case cases[] = {
        {"options", withOptions, "Source IP      :      198.18.0.1: 5000",
         "Destination IP :      198.18.0.2: 53"},
        {"later fragment", laterFragment, "Source IP      :      198.18.0.1: 0",
         "Destination IP :      198.18.0.2: 0"},
        {"IHL below 5", shortIhl, "Source IP      :      198.18.0.1: 0",
         "Destination IP :      198.18.0.2: 0"},
        {"21 bytes", oneByteOfPorts, "Source IP      :      198.18.0.1: 0",
         "Destination IP :      198.18.0.2: 0"},
        {"23 bytes", halfPorts, "Source IP      :      198.18.0.1: 1025",
         "Destination IP :      198.18.0.2: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = SplitCrLf(Report(c.datagram));
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[3], c.sourceLine);
        EXPECT_EQ(lines[4], c.destinationLine);
    }

    // Byte 7 sets fragment offset 16, so the 8 at offset 20 is payload and must not be read as an
    // echo type.
    auto icmpFragment = MakeDatagram(64, 1, 0, 0, 8);
    icmpFragment[6] = 0x00;
    icmpFragment[7] = 0x10;
    EXPECT_EQ(SplitCrLf(Report(icmpFragment))[3], "ICMP Type: Unknown");
    // Byte 20 still holds 8, so a reader that ignored the header length would print "Echo".
    auto icmpOptions = MakeDatagram(24, 1, 0, 0, 8);
    icmpOptions[0] = 0x46;  // the type byte would be at 24: not received
    EXPECT_EQ(SplitCrLf(Report(icmpOptions))[3], "ICMP Type: Unknown");
}

// Hostile shapes: every header length, lying total lengths, every kind of fragment, sizes from
// one byte up to the largest datagram.
TEST(PacketReport, EveryHeaderShapeGivesAWellFormedTruthfulReport) {
    for (const std::uint8_t protocol : std::initializer_list<std::uint8_t>{1, 6, 17, 99}) {
        for (unsigned ihl = 0; ihl < 16; ++ihl) {
            // 0x2000 and 0x4000 set only flag bits, so these datagrams still start at offset 0 and
            // keep their ports. 0x0001 and 0x1FFF are the smallest and the largest offset, and
            // both must hide the transport header.
            for (const std::uint16_t fragment :
                 std::initializer_list<std::uint16_t>{0x0000, 0x2000, 0x0001, 0x1FFF, 0x4000}) {
                // Sizes 20 to 24 cut around the ports of a 20-byte header, and 60 to 64 do the
                // same for the longest header, 15 * 4 = 60 bytes.
                for (const std::size_t size : {1, 20, 21, 23, 24, 40, 60, 61, 64, 1500, 65535}) {
                    auto d = MakeDatagram(size, protocol, 4242, 53, 0);
                    if (size > 0) {
                        // Only the low nibble changes; the version stays 4, so the IPv4 reading is
                        // used throughout.
                        d[0] = static_cast<std::uint8_t>(0x40 | ihl);
                    }
                    if (size > 7) {
                        d[6] = static_cast<std::uint8_t>(fragment >> 8);
                        d[7] = static_cast<std::uint8_t>(fragment);
                    }
                    if (size > 3) {
                        // A 40-byte datagram now claims 0xFF28 = 65320 bytes. The size line and
                        // the dump must follow the bytes received.
                        d[2] = 0xFF;  // a total length that lies
                    }
                    SCOPED_TRACE(testing::Message() << int{protocol} << " ihl " << ihl << " frag "
                                                    << fragment << " size " << size);
                    const std::string report = Report(d);
                    // ASSERT ends the test at the first bad combination, so one fault does not
                    // repeat through thousands of others.
                    ASSERT_EQ(CheckReportShape(report, d), "");
                    ASSERT_EQ(test::CheckReportFields(report, d), "");
                }
            }
        }
    }
}

TEST(PacketReport, CharacterColumnHoldsPrintableAsciiOnly) {
    // Every byte value appears once after the 20-byte header, value v at offset 20 + v. Protocol 2
    // keeps the ports out of the picture. Value 28 therefore opens the row at offset 48, and value
    // 124 the row at offset 144.
    std::vector<std::uint8_t> d(20 + 256);
    d[0] = 0x45;
    d[9] = 2;
    for (int i = 0; i < 256; ++i) {
        d[20 + i] = static_cast<std::uint8_t>(i);
    }
    const std::string report = Report(d);
    EXPECT_EQ(CheckReportShape(report, d), "");
    EXPECT_EQ(report.find('\x1B'), std::string::npos);
    EXPECT_EQ(report.find('\x7F'), std::string::npos);
    EXPECT_EQ(report.find('\x19'), std::string::npos);
    // The rows around the edges: values 28..43 and 124..139.
    EXPECT_NE(report.find("    .... !\"#$%&'()*+\r\n"), std::string::npos);
    // Of the values 124 to 139 only the first three are printable; 127 and the twelve after it
    // become 13 dots.
    EXPECT_NE(report.find("    |}~" + std::string(13, '.') + "\r\n"), std::string::npos);
}

TEST(PacketReport, PacketNumbersPast32Bits) {
    const auto d = MakeDatagram(40, 6);
    // 2147483648 is the first value past a signed 32-bit integer, and the next one is the largest
    // 64-bit value. Both are wider than the number's five-column field, which must grow and still
    // leave one space before TTL.
    EXPECT_EQ(SplitCrLf(Report(d, 2147483648ull))[1], "Packet ID: 2147483648 TTL: 64");
    EXPECT_EQ(SplitCrLf(Report(d, 18446744073709551615ull))[1],
              "Packet ID: 18446744073709551615 TTL: 64");
}

// Every header field is read through these: a read that would pass the end gives nothing.
TEST(HeaderReaders, BigEndianReadsStopAtTheEnd) {
    const std::vector<std::uint8_t> bytes = {0x12, 0x34, 0x56, 0x78, 0x9A};
    const std::span<const std::uint8_t> all(bytes);
    EXPECT_EQ(ReadU8(all, 0), 0x12);
    EXPECT_EQ(ReadU8(all, 4), 0x9A);
    EXPECT_EQ(ReadU8(all, 5), std::nullopt);
    EXPECT_EQ(ReadBe16(all, 0), 0x1234);
    EXPECT_EQ(ReadBe16(all, 3), 0x789A);
    EXPECT_EQ(ReadBe16(all, 4), std::nullopt);
    // Offset plus width wraps round to 1 here, so a bounds test written as that sum would accept
    // the read.
    EXPECT_EQ(ReadBe16(all, SIZE_MAX), std::nullopt);
    EXPECT_EQ(ReadBe32(all, 1), 0x3456789Au);
    EXPECT_EQ(ReadBe32(all, 2), std::nullopt);
    EXPECT_EQ(ReadBe32(all.first(0), 0), std::nullopt);
    // Five bytes are too few for an eight-byte value: the result is nothing, not a partial number.
    EXPECT_EQ(ReadBigEndian<std::uint64_t>(all, 0), std::nullopt);
    const std::vector<std::uint8_t> minusTwo = {0xFF, 0xFF, 0xFF, 0xFE};
    // Signed types take the bit pattern as two's complement: FF FF FF FE is -2.
    EXPECT_EQ(ReadBigEndian<std::int32_t>(minusTwo, 0), -2);
    EXPECT_TRUE(ipv4::CarriesIcmp(MakeDatagram(20, 1)));
    EXPECT_FALSE(ipv4::CarriesIcmp(MakeDatagram(20, 6)));
    // Nine bytes end just before the protocol byte at index 9. They are all 1, so reading any of
    // them in its place would wrongly answer yes.
    EXPECT_FALSE(ipv4::CarriesIcmp(std::vector<std::uint8_t>(9, 1)));  // no protocol byte
}

// Taken by value, so the caller's text is untouched. Dropping every CR equals changing the line
// ends only because a well-formed report has no CR outside a CR LF pair.
std::string WithoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// The view, --read and the text export take the report with '\n' line ends straight from the
// builder: it must be the CR LF report less its CRs, and the geometry a document counts by must
// fit it, at every size where a row starts, ends or is cut short.
TEST(PacketReport, LineFeedFormAndItsGeometry) {
    for (const std::uint8_t protocol : std::initializer_list<std::uint8_t>{1, 6, 17, 255}) {
        // 9 and 10 lie on either side of the protocol byte being received, which decides whether
        // there is an ICMP line. 15 to 17 and 31 to 33 lie around the row edges, and 0 gives a
        // dump without rows.
        for (const std::size_t size :
             {0, 1, 9, 10, 15, 16, 17, 20, 24, 31, 32, 33, 64, 100, 1500, 65535}) {
            SCOPED_TRACE(testing::Message() << int{protocol} << " size " << size);
            const auto d = MakeDatagram(size, protocol);
            // The optional is dereferenced unchecked, here and below, which relies on a report
            // always being built when no port filter is set.
            const std::string crlf = *BuildPacketReport(d, 1234567, kNoPortFilter);
            const std::string lf = *BuildPacketReport(d, 1234567, kNoPortFilter, TLineEnd::kLf);
            EXPECT_EQ(lf, WithoutCarriageReturns(crlf));
            // A report appended after other text leaves that text alone.
            std::string appended = "before\n";
            ASSERT_TRUE(AppendPacketReport(appended, d, 1234567, kNoPortFilter, TLineEnd::kLf));
            EXPECT_EQ(appended, "before\n" + lf);

            // Worked out by hand instead of asked from the builder: the protocol is at index 9, so
            // at least 10 bytes are needed.
            const bool icmp = size > 9 && protocol == 1;
            // A document counts the empty line after the last '\n' too. A 40-byte TCP report has
            // six lines up to the dump header, three rows and an empty line, which is 10 line
            // feeds and so 11 lines.
            EXPECT_EQ(ReportLineCount(size, icmp),
                      static_cast<std::uint64_t>(std::count(lf.begin(), lf.end(), '\n')) + 1);
            EXPECT_LE(lf.size(), ReportBytesAtMost(size, icmp));
            // The bound is the one the view has always told: 79 bytes a line.
            EXPECT_EQ(ReportBytesAtMost(size, icmp), ReportLineCount(size, icmp) * 79);

            // The dump is also built alone, since AppendDump takes the line end as its own
            // argument.
            std::string dumpCrLf;
            std::string dumpLf;
            AppendDump(dumpCrLf, d);
            AppendDump(dumpLf, d, TLineEnd::kLf);
            EXPECT_EQ(dumpLf, WithoutCarriageReturns(dumpCrLf));
        }
    }
}

// IPv6: the header lines of the report for the extension header chains, fragments and ICMPv6
// messages met in practice, and the ones a hostile sender would try.
using TBytes = std::vector<std::uint8_t>;

TBytes Concat(std::initializer_list<TBytes> parts) {
    TBytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// An options header (hop-by-hop, routing, destination options) of 8 * (1 + units) bytes.
TBytes OptionsHeader(std::uint8_t next, std::uint8_t units = 0) {
    // The length byte leaves out the first 8 bytes: units 0 makes 8 bytes, units 2 makes 24.
    TBytes header(8 * (1 + std::size_t{units}), 0);
    header[0] = next;
    header[1] = units;
    return header;
}

// The offset goes in the upper 13 bits and the more-fragments flag in the lowest: 185 without the
// flag is 185 * 8 = 1480, bytes 05 C8. The offset must stay below 8192 to fit the 16-bit field.
// This header is always 8 bytes long.
TBytes FragmentHeader(std::uint8_t next, std::uint16_t offsetUnits, bool more) {
    const auto field = static_cast<std::uint16_t>(offsetUnits << 3 | (more ? 1 : 0));
    return {
        next, 0,   static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field), 0, 0,
        0x12, 0x34};
}

// The authentication header counts 4-byte units past its first 8 bytes.
TBytes AuthenticationHeader(std::uint8_t next, std::uint8_t units) {
    // Units 4 makes 4 * 6 = 24 bytes. A walker that stopped too early would land in the 0xAA
    // filler and report port 0xAAAA = 43690; one that counted 8-byte units would go 40 bytes and
    // miss the ports.
    TBytes header(4 * (2 + std::size_t{units}), 0xAA);
    header[0] = next;
    header[1] = units;
    header[2] = header[3] = 0;
    return header;
}

// Bytes 04 01 are port 1025 and 00 35 port 53. The UDP length 0x0C covers the 8-byte header and
// the four bytes of text.
const TBytes kUdp1025To53 = {0x04, 0x01, 0x00, 0x35, 0x00, 0x0C, 0x00, 0x00, 'd', 'n', 's', '?'};
const TBytes kTcp1025To80 = {0x04, 0x01, 0x00, 0x50, 0,    0, 0, 1, 0, 0,
                             0,    0,    0x50, 0x02, 0x20, 0, 0, 0, 0, 0};

// The type is the first byte and the code after it is 0. There are no ports, so the expected port
// lines show 0 for these messages.
TBytes Icmpv6(std::uint8_t type) {
    return {type, 0, 0x12, 0x34, 0x00, 0x07, 0x00, 0x01, 'p', 'i', 'n', 'g'};
}

// One datagram with the parts of its header lines that differ between cases. Addresses and hop
// limit are the same in all of them, so the test adds those itself.
struct TIpv6Case {
    const char* name;
    TBytes datagram;
    const char* typeLine;
    const char* icmpLine;  // nullptr: no ICMP line
    unsigned sourcePort;
    unsigned destinationPort;
};

std::vector<TIpv6Case> Ipv6Cases() {
    const std::uint8_t kHop = 0, kRouting = 43, kFragment = 44, kEsp = 50, kAuth = 51, kNone = 59,
                       kDest = 60, kIcmp = 58, kTcp = 6, kUdp = 17;
    // An options header that claims 256 bytes where 8 are.
    TBytes overlong = OptionsHeader(kUdp);
    // The header now claims (31 + 1) * 8 = 256 bytes, which puts the transport header at 40 + 256
    // = 296, far past the end. It still names UDP, so UDP is expected with both ports 0.
    overlong[1] = 31;
    // Where the walk stops at a number that is not TCP, UDP or ICMPv6, the type line gives that
    // number in hex: 44 is 0x2C, 59 is 0x3B and 60 is 0x3C. Ports are 0 whenever the transport
    // header is absent, hidden or in another fragment, even if bytes that look like ports follow.
    // A chain cut inside an extension header shows that header's own number.
    std::vector<TIpv6Case> cases = {
        {"UDP", MakeIpv6Datagram(kUdp1025To53, kUdp), "UDP", nullptr, 1025, 53},
        {"TCP", MakeIpv6Datagram(kTcp1025To80, kTcp), "TCP", nullptr, 1025, 80},
        {"echo request", MakeIpv6Datagram(Icmpv6(128), kIcmp), "ICMPv6", "Echo", 0, 0},
        {"echo reply", MakeIpv6Datagram(Icmpv6(129), kIcmp), "ICMPv6", "Echo reply", 0, 0},
        {"neighbour solicitation", MakeIpv6Datagram(Icmpv6(135), kIcmp), "ICMPv6", "Unknown", 0, 0},
        // ICMPv4's echo numbers mean nothing in ICMPv6.
        {"ICMPv6 type 8", MakeIpv6Datagram(Icmpv6(8), kIcmp), "ICMPv6", "Unknown", 0, 0},
        {"ICMPv6 type 0", MakeIpv6Datagram(Icmpv6(0), kIcmp), "ICMPv6", "Unknown", 0, 0},
        {"ICMPv6 header not received", MakeIpv6Datagram(TBytes{}, kIcmp), "ICMPv6", "Unknown", 0,
         0},
        {"protocol 1 is not ICMP here", MakeIpv6Datagram(Icmpv6(128), 1), "Unsupported (0x01)",
         nullptr, 0, 0},
        {"hop-by-hop, routing, destination options, UDP",
         MakeIpv6Datagram(Concat({OptionsHeader(kRouting), OptionsHeader(kDest, 2),
                                  OptionsHeader(kUdp, 1), kUdp1025To53}),
                          kHop),
         "UDP", nullptr, 1025, 53},
        {"first fragment of TCP",
         MakeIpv6Datagram(Concat({FragmentHeader(kTcp, 0, true), kTcp1025To80}), kFragment), "TCP",
         nullptr, 1025, 80},
        {"later fragment of UDP: no ports in it",
         MakeIpv6Datagram(Concat({FragmentHeader(kUdp, 185, false), kUdp1025To53}), kFragment),
         "UDP", nullptr, 0, 0},
        {"later fragment of an echo: its type not in it",
         MakeIpv6Datagram(Concat({FragmentHeader(kIcmp, 1, true), Icmpv6(128)}), kFragment),
         "ICMPv6", "Unknown", 0, 0},
        {"later fragment naming an extension header",
         MakeIpv6Datagram(Concat({FragmentHeader(kDest, 3, false), OptionsHeader(kUdp)}),
                          kFragment),
         "Unsupported (0x3C)", nullptr, 0, 0},
        {"authentication header, then TCP",
         MakeIpv6Datagram(Concat({AuthenticationHeader(kTcp, 4), kTcp1025To80}), kAuth), "TCP",
         nullptr, 1025, 80},
        {"ESP hides the rest", MakeIpv6Datagram(kUdp1025To53, kEsp), "Unsupported (0x32)", nullptr,
         0, 0},
        {"no next header", MakeIpv6Datagram(kUdp1025To53, kNone), "Unsupported (0x3B)", nullptr, 0,
         0},
        {"options header after no next header is not walked",
         MakeIpv6Datagram(Concat({OptionsHeader(kNone), kUdp1025To53}), kHop), "Unsupported (0x3B)",
         nullptr, 0, 0},
        {"chain cut inside an options header", MakeIpv6Datagram(TBytes{kUdp}, kHop),
         "Unsupported (0x00)", nullptr, 0, 0},
        {"chain cut inside the fragment header",
         MakeIpv6Datagram(TBytes{kUdp, 0, 0, 0, 0, 0, 0}, kFragment), "Unsupported (0x2C)", nullptr,
         0, 0},
        {"options header longer than the datagram",
         MakeIpv6Datagram(Concat({overlong, kUdp1025To53}), kHop), "UDP", nullptr, 0, 0},
        {"UDP header of 3 bytes", MakeIpv6Datagram(TBytes{0x04, 0x01, 0x00}, kUdp), "UDP", nullptr,
         1025, 0},
    };

    // Eight extension headers are walked; a ninth is not.
    TBytes eight;
    // Seven headers that each name another options header; the eighth, added below, names UDP.
    for (int i = 0; i < 7; ++i) {
        eight = Concat({eight, OptionsHeader(kDest)});
    }
    eight = Concat({eight, OptionsHeader(kUdp), kUdp1025To53});
    cases.push_back(
        {"eight extension headers", MakeIpv6Datagram(eight, kDest), "UDP", nullptr, 1025, 53});
    // One more header in front makes nine. After eight the walk stops, and the number left
    // standing is 60, the type of the ninth header, though that one names UDP.
    cases.push_back({"nine extension headers",
                     MakeIpv6Datagram(Concat({OptionsHeader(kDest), eight}), kDest),
                     "Unsupported (0x3C)", nullptr, 0, 0});
    return cases;
}

// The width of 15 is a minimum: "2001:db8::1" has 11 characters and gets four spaces, while a
// longer address moves the port to the right.
std::string PortLine(const char* label, const std::string& address, unsigned port) {
    char line[128];
    std::snprintf(line, sizeof line, "%s%15s: %u", label, address.c_str(), port);
    return line;
}

// The size is left-aligned in at least five columns, so 52 is followed by three padding spaces and
// the one in the format.
std::string SizeLine(std::size_t size, const char* type) {
    char line[128];
    std::snprintf(line, sizeof line, "Packet size: %-5zu bytes type: %s", size, type);
    return line;
}

TEST(Ipv6Report, HeaderLinesOfChainsFragmentsAndIcmpv6) {
    for (const auto& c : Ipv6Cases()) {
        SCOPED_TRACE(c.name);
        const auto lines = SplitCrLf(Report(c.datagram, 3));
        // The lines are listed in report order, with the ICMP line only where a case has one, so a
        // missing or extra line shows up as a difference.
        std::vector<std::string> expected = {std::string(78, '='), "Packet ID: 3     TTL: 64",
                                             SizeLine(c.datagram.size(), c.typeLine)};
        if (c.icmpLine) {
            expected.push_back(std::string("ICMP Type: ") + c.icmpLine);
        }
        expected.push_back(PortLine("Source IP      : ", "2001:db8::1", c.sourcePort));
        expected.push_back(PortLine("Destination IP : ", "2001:db8::2", c.destinationPort));
        expected.push_back(
            "------------------------------ Packet dump -----------------------------------");
        // Must come before the comparison: it forms the iterator lines.begin() + expected.size(),
        // which is invalid if the report has fewer lines.
        ASSERT_GE(lines.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()),
                  expected);
        // The checkers read each datagram again without the table, so a wrong expectation in the
        // table and a wrong report cannot easily agree.
        EXPECT_EQ(CheckReportShape(Report(c.datagram), c.datagram), "");
        EXPECT_EQ(CheckReportFields(Report(c.datagram), c.datagram), "");
    }
}

// Cut anywhere, every case still gives a well-formed report that agrees with an independent
// reading of the bytes received, and the geometry the store counts by fits it.
TEST(Ipv6Report, EveryCutOfEveryCaseAgreesWithAnIndependentReading) {
    for (const auto& c : Ipv6Cases()) {
        for (std::size_t size = 0; size <= c.datagram.size(); ++size) {
            SCOPED_TRACE(testing::Message() << c.name << ", cut to " << size);
            // A span over the first bytes, so nothing is copied. At size 0 there is no version
            // nibble, and the empty datagram is read as IPv4.
            const std::span<const std::uint8_t> cut(c.datagram.data(), size);
            const std::string report = *BuildPacketReport(cut, 1, kNoPortFilter);
            ASSERT_EQ(CheckReportShape(report, cut), "");
            ASSERT_EQ(CheckReportFields(report, cut), "");
            const std::string lf = *BuildPacketReport(cut, 1, kNoPortFilter, TLineEnd::kLf);
            // The line count gets only the size and this flag, never the bytes. If the flag
            // disagreed with the report, the count would be off by one line, so it is checked
            // against the independent reading first.
            const bool icmp = ReportHasIcmpLine(cut);
            EXPECT_EQ(icmp, test::ExpectedIcmpLine(cut));
            EXPECT_EQ(ReportLineCount(size, icmp),
                      static_cast<std::uint64_t>(std::count(lf.begin(), lf.end(), '\n')) + 1);
            EXPECT_LE(lf.size(), ReportBytesAtMost(size, icmp));
        }
    }
}

TEST(Ipv6Report, PortFilterAsForIpv4) {
    const auto udp = MakeIpv6Datagram(kUdp1025To53, 17);
    EXPECT_TRUE(BuildPacketReport(udp, 1, 53));
    EXPECT_TRUE(BuildPacketReport(udp, 1, 1025));
    EXPECT_FALSE(BuildPacketReport(udp, 1, 443));
    // ICMPv6 has no ports, and missing ports count as 0: filter 0 passes the echo and filter 1
    // drops it.
    const auto echo = MakeIpv6Datagram(Icmpv6(128), 58);
    EXPECT_TRUE(BuildPacketReport(echo, 1, 0));
    EXPECT_FALSE(BuildPacketReport(echo, 1, 1));
    // A later fragment has no ports: only the filter 0 lets it through.
    const auto later = MakeIpv6Datagram(Concat({FragmentHeader(17, 185, false), kUdp1025To53}), 44);
    EXPECT_TRUE(BuildPacketReport(later, 1, 0));
    EXPECT_FALSE(BuildPacketReport(later, 1, 53));
}

// Addresses in their standard text form, right-aligned in 15 columns and widening past them.
TEST(Ipv6Report, AddressLinesOfEveryZeroRunShape) {
    // The groups are numbers in reading order; the loop below splits them into high byte and low
    // byte.
    struct Case {
        std::array<std::uint16_t, 8> groups;
        const char* text;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0xfe80, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
        {{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7"},  // a lone zero group stays
        {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
        {{0, 1, 2, 3, 4, 5, 6, 7}, "0:1:2:3:4:5:6:7"},
        {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},    // the longest run
        {{1, 0, 0, 2, 3, 0, 0, 4}, "1::2:3:0:0:4"},  // the first of equals
        {{0, 0, 1, 0, 0, 0, 0, 0}, "0:0:1::"},
        {{0, 0, 0, 0, 0, 0xffff, 0xc612, 0x0001}, "::ffff:198.18.0.1"},
        {{0, 0, 0, 0, 0, 0, 0xc612, 0x0001}, "::c612:1"},  // the deprecated compatible form is not
        {{0, 0, 0, 0, 0xffff, 0, 0xc612, 1}, "::ffff:0:c612:1"},
        {{0x2001, 0xdb8, 0xaaaa, 0xbbbb, 0xcccc, 0xdddd, 0xeeee, 0xffff},
         "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"},
        {{0xABCD, 0x00F0, 0, 0, 0, 0, 0, 0x000A}, "abcd:f0::a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto d = MakeIpv6Datagram(kUdp1025To53, 17);
        // The source address takes bytes 8 to 23 and the destination 24 to 39. Both get the same
        // address, so one expected text serves both lines. For i = 7 the bytes are 22 and 23, then
        // 38 and 39.
        for (std::size_t i = 0; i < 8; ++i) {
            d[8 + 2 * i] = d[24 + 2 * i] = static_cast<std::uint8_t>(c.groups[i] >> 8);
            d[9 + 2 * i] = d[25 + 2 * i] = static_cast<std::uint8_t>(c.groups[i]);
        }
        const auto lines = SplitCrLf(Report(d));
        EXPECT_EQ(lines[3], PortLine("Source IP      : ", c.text, 1025));
        EXPECT_EQ(lines[4], PortLine("Destination IP : ", c.text, 53));
        // The byte bound allows 79 bytes a line, 78 characters and the line feed. The longest case
        // has 39 address characters: 17 + 39 + 2 + 2 = 60.
        EXPECT_LE(lines[4].size(), 78u);
        EXPECT_EQ(CheckReportFields(Report(d), d), "");
    }
}

// The version nibble chooses the reading: 6 is IPv6 however short, anything else is read as
// IPv4 as it always was (58 is no ICMP there).
TEST(Ipv6Report, VersionNibbleChoosesTheReading) {
    // The high nibble of 0x6F is 6, so this single byte is IPv6. Nothing else was received: hop
    // limit and protocol read as 0 and the address as "::".
    const std::vector<std::uint8_t> lone = {0x6F};
    const auto loneLines = SplitCrLf(Report(lone));
    EXPECT_EQ(loneLines[1], "Packet ID: 1     TTL: 0");
    EXPECT_EQ(loneLines[2], "Packet size: 1     bytes type: Unsupported (0x00)");
    EXPECT_EQ(loneLines[3], PortLine("Source IP      : ", "::", 0));

    auto v4 = MakeDatagram(40, 58);
    const auto v4Lines = SplitCrLf(Report(v4));
    EXPECT_EQ(v4Lines[2], "Packet size: 40    bytes type: Unsupported (0x3A)");
    EXPECT_EQ(v4Lines[3], "Source IP      :      198.18.0.1: 0");
    // Version nibbles 0, 7 and 15 all fall to the IPv4 reading. The last value also has header
    // length 0, which must not change the address line, since addresses sit at fixed offsets.
    for (const std::uint8_t version : TBytes{0x05, 0x75, 0xF5, 0x00}) {
        v4[0] = version;
        SCOPED_TRACE(int{version});
        EXPECT_EQ(SplitCrLf(Report(v4))[3], "Source IP      :      198.18.0.1: 0");
        EXPECT_FALSE(ReportHasIcmpLine(v4));
    }
    EXPECT_TRUE(ReportHasIcmpLine(MakeDatagram(40, 1)));
    // The next-header byte alone decides: the ICMP line is there even though no ICMPv6 byte
    // follows.
    EXPECT_TRUE(ReportHasIcmpLine(MakeIpv6Datagram(TBytes{}, 58)));
    EXPECT_FALSE(ReportHasIcmpLine(MakeIpv6Datagram(TBytes{}, 1)));
}

// The report lines are written without printf, but must read as printf would write them.
template <class... Args>
void ExpectAsPrintf(formats::TLineFormat<std::type_identity_t<Args>...> format,
                    const Args&... args) {
    std::string written;
    formats::AppendFormatted(written, format, args...);
    // snprintf needs a null-terminated format, which the std::string copy provides.
    const std::string printfFormat(format.Text());
    // Longer results would be cut by snprintf and the comparison would fail, so the expected text
    // must stay under 256 characters.
    char expected[256];
    std::snprintf(expected, sizeof expected, printfFormat.c_str(), args...);
    EXPECT_EQ(written, expected) << printfFormat;
}

TEST(LineFormat, WritesWhatPrintfWrites) {
    ExpectAsPrintf("%u", 0u);
    ExpectAsPrintf("%u", std::numeric_limits<std::uint32_t>::max());
    ExpectAsPrintf("%-5" PRIu64 "|", std::uint64_t{7});
    ExpectAsPrintf("%-5" PRIu64 "|", std::numeric_limits<std::uint64_t>::max());
    ExpectAsPrintf("%hhu %hu", std::uint8_t{255}, std::uint16_t{65535});
    ExpectAsPrintf("%zu bytes", std::numeric_limits<std::size_t>::max());
    // The smallest negative value has no positive counterpart in its own type, so negating it
    // before writing the digits would overflow. The long long case below tests the same for 64
    // bits.
    ExpectAsPrintf("%5d|%-6d|%i", -42, std::numeric_limits<std::int32_t>::min(), 0);
    ExpectAsPrintf("%lld", std::numeric_limits<long long>::min());
    ExpectAsPrintf("%15s: %u", "198.18.0.1", 53u);
    // A width only pads: the first text is longer than 3 and must come out whole.
    ExpectAsPrintf("%3s|%20s|", "longer than the width", "x");
    ExpectAsPrintf("%-4s|%4s|%s|", "ab", "cd", "");
    ExpectAsPrintf("%d%s%u", -1, "adjacent", 2u);
    // A doubled percent sign writes one and takes no argument, also right beside a conversion as
    // in the case below.
    ExpectAsPrintf("100%% of %u%%", 3u);
    ExpectAsPrintf("%%%s%%", "x");
}

// Compared with fixed text, not with snprintf, for which a null pointer or an unterminated array
// under %s is undefined. The null pointer counts as empty text and is still padded to three
// columns; the array ends after its four characters.
TEST(LineFormat, TextEndsAtANullPointerOrTheBuffersEnd) {
    std::string out;
    const char* none = nullptr;
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    formats::AppendFormatted(out, "[%3s][%s]", none, unterminated);
    EXPECT_EQ(out, "[   ][abcd]");
}

}  // namespace
}  // namespace kelvaro
