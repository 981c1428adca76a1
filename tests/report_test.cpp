#include <gtest/gtest.h>

#include <algorithm>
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

using test::CheckReportShape;
using test::MakeDatagram;
using test::SplitCrLf;

std::string Report(const std::vector<std::uint8_t>& d, std::uint64_t number = 1,
                   std::int32_t filter = kNoPortFilter) {
    return BuildPacketReport(d, number, filter).value_or("<dropped>");
}

TEST(PacketReport, WorkedExampleByteForByte) {
    const std::vector<std::uint8_t> datagram = {
        0x45, 0x00, 0x00, 0x28, 0x33, 0x44, 0x00, 0x00, 0x80, 0x06, 0x00, 0x00, 0xC0, 0xA8,
        0x01, 0x05, 0x0A, 0x00, 0x00, 0x01, 0x04, 0x01, 0x00, 0x50, 0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00, 0x50, 0x02, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};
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
    auto shortIhl = MakeDatagram(64, 6);
    shortIhl[0] = 0x44;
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

    auto icmpFragment = MakeDatagram(64, 1, 0, 0, 8);
    icmpFragment[6] = 0x00;
    icmpFragment[7] = 0x10;
    EXPECT_EQ(SplitCrLf(Report(icmpFragment))[3], "ICMP Type: Unknown");
    auto icmpOptions = MakeDatagram(24, 1, 0, 0, 8);
    icmpOptions[0] = 0x46;  // the type byte would be at 24: not received
    EXPECT_EQ(SplitCrLf(Report(icmpOptions))[3], "ICMP Type: Unknown");
}

// Hostile shapes: every header length, lying total lengths, every kind of fragment, sizes from
// one byte up to the largest datagram.
TEST(PacketReport, EveryHeaderShapeGivesAWellFormedTruthfulReport) {
    for (const std::uint8_t protocol : std::initializer_list<std::uint8_t>{1, 6, 17, 99}) {
        for (unsigned ihl = 0; ihl < 16; ++ihl) {
            for (const std::uint16_t fragment :
                 std::initializer_list<std::uint16_t>{0x0000, 0x2000, 0x0001, 0x1FFF, 0x4000}) {
                for (const std::size_t size : {1, 20, 21, 23, 24, 40, 60, 61, 64, 1500, 65535}) {
                    auto d = MakeDatagram(size, protocol, 4242, 53, 0);
                    if (size > 0) {
                        d[0] = static_cast<std::uint8_t>(0x40 | ihl);
                    }
                    if (size > 7) {
                        d[6] = static_cast<std::uint8_t>(fragment >> 8);
                        d[7] = static_cast<std::uint8_t>(fragment);
                    }
                    if (size > 3) {
                        d[2] = 0xFF;  // a total length that lies
                    }
                    SCOPED_TRACE(testing::Message() << int{protocol} << " ihl " << ihl << " frag "
                                                    << fragment << " size " << size);
                    const std::string report = Report(d);
                    ASSERT_EQ(CheckReportShape(report, d), "");
                    ASSERT_EQ(test::CheckReportFields(report, d), "");
                }
            }
        }
    }
}

TEST(PacketReport, CharacterColumnHoldsPrintableAsciiOnly) {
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
    EXPECT_NE(report.find("    |}~" + std::string(13, '.') + "\r\n"), std::string::npos);
}

TEST(PacketReport, PacketNumbersPast32Bits) {
    const auto d = MakeDatagram(40, 6);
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
    EXPECT_EQ(ReadBe16(all, SIZE_MAX), std::nullopt);
    EXPECT_EQ(ReadBe32(all, 1), 0x3456789Au);
    EXPECT_EQ(ReadBe32(all, 2), std::nullopt);
    EXPECT_EQ(ReadBe32(all.first(0), 0), std::nullopt);
    EXPECT_EQ(ReadBigEndian<std::uint64_t>(all, 0), std::nullopt);
    const std::vector<std::uint8_t> minusTwo = {0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(ReadBigEndian<std::int32_t>(minusTwo, 0), -2);
    EXPECT_TRUE(ipv4::CarriesIcmp(MakeDatagram(20, 1)));
    EXPECT_FALSE(ipv4::CarriesIcmp(MakeDatagram(20, 6)));
    EXPECT_FALSE(ipv4::CarriesIcmp(std::vector<std::uint8_t>(9, 1)));  // no protocol byte
}

std::string WithoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// The view, --read and the text export take the report with '\n' line ends straight from the
// builder: it must be the CR LF report less its CRs, and the geometry a document counts by must
// fit it, at every size where a row starts, ends or is cut short.
TEST(PacketReport, LineFeedFormAndItsGeometry) {
    for (const std::uint8_t protocol : std::initializer_list<std::uint8_t>{1, 6, 17, 255}) {
        for (const std::size_t size :
             {0, 1, 9, 10, 15, 16, 17, 20, 24, 31, 32, 33, 64, 100, 1500, 65535}) {
            SCOPED_TRACE(testing::Message() << int{protocol} << " size " << size);
            const auto d = MakeDatagram(size, protocol);
            const std::string crlf = *BuildPacketReport(d, 1234567, kNoPortFilter);
            const std::string lf = *BuildPacketReport(d, 1234567, kNoPortFilter, TLineEnd::kLf);
            EXPECT_EQ(lf, WithoutCarriageReturns(crlf));
            // A report appended after other text leaves that text alone.
            std::string appended = "before\n";
            ASSERT_TRUE(AppendPacketReport(appended, d, 1234567, kNoPortFilter, TLineEnd::kLf));
            EXPECT_EQ(appended, "before\n" + lf);

            const bool icmp = size > 9 && protocol == 1;
            EXPECT_EQ(ReportLineCount(size, icmp),
                      static_cast<std::uint64_t>(std::count(lf.begin(), lf.end(), '\n')) + 1);
            EXPECT_LE(lf.size(), ReportBytesAtMost(size, icmp));
            // The bound is the one the view has always told: 79 bytes a line.
            EXPECT_EQ(ReportBytesAtMost(size, icmp), ReportLineCount(size, icmp) * 79);

            std::string dumpCrLf;
            std::string dumpLf;
            AppendDump(dumpCrLf, d);
            AppendDump(dumpLf, d, TLineEnd::kLf);
            EXPECT_EQ(dumpLf, WithoutCarriageReturns(dumpCrLf));
        }
    }
}

// The report lines are written without printf, but must read as printf would write them.
template <class... Args>
void ExpectAsPrintf(formats::TLineFormat<std::type_identity_t<Args>...> format,
                    const Args&... args) {
    std::string written;
    formats::AppendFormatted(written, format, args...);
    const std::string printfFormat(format.Text());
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
    ExpectAsPrintf("%5d|%-6d|%i", -42, std::numeric_limits<std::int32_t>::min(), 0);
    ExpectAsPrintf("%lld", std::numeric_limits<long long>::min());
    ExpectAsPrintf("%15s: %u", "198.18.0.1", 53u);
    ExpectAsPrintf("%3s|%20s|", "longer than the width", "x");
    ExpectAsPrintf("%-4s|%4s|%s|", "ab", "cd", "");
    ExpectAsPrintf("%d%s%u", -1, "adjacent", 2u);
    ExpectAsPrintf("100%% of %u%%", 3u);
    ExpectAsPrintf("%%%s%%", "x");
}

TEST(LineFormat, TextEndsAtANullPointerOrTheBuffersEnd) {
    std::string out;
    const char* none = nullptr;
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    formats::AppendFormatted(out, "[%3s][%s]", none, unterminated);
    EXPECT_EQ(out, "[   ][abcd]");
}

}  // namespace
}  // namespace kelvaro
