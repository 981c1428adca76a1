// The packet list's one line per datagram: a table of crafted datagrams, every cut of them, and
// real loopback traffic against tshark's own fields.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "capture_file.h"
#include "command_output.h"
#include "failure_print.h"
#include "file_fixtures.h"
#include "packet_summary.h"

namespace kelvaro {
namespace {

using TBytes = std::vector<std::uint8_t>;

// An IPv4 header of 20 bytes before `payload`; `fragment` is the flags-and-offset field.
TBytes Ipv4(std::uint8_t protocol, const TBytes& payload, std::uint16_t fragment = 0) {
    // The total length field counts the header too: Udp(12) is 20 bytes, so the field says 40. The
    // 20 must agree with 0x45, whose low half gives a header of five 4-byte words. The header
    // checksum stays zero.
    const std::size_t total = 20 + payload.size();
    TBytes d = {0x45,
                0,
                static_cast<std::uint8_t>(total >> 8),
                static_cast<std::uint8_t>(total),
                0x12,
                0x34,
                static_cast<std::uint8_t>(fragment >> 8),
                static_cast<std::uint8_t>(fragment),
                64,
                protocol,
                0,
                0,
                198,
                18,
                0,
                2,
                198,
                18,
                0,
                1};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// An IPv6 header of 40 bytes before `payload`, from 2001:db8::2 to 2001:db8::1.
TBytes Ipv6(std::uint8_t nextHeader, const TBytes& payload) {
    // Unlike the IPv4 total length, this length field leaves the header out: a bare Tcp header
    // gives 20, not 60.
    TBytes d = {0x60,
                0,
                0,
                0,
                static_cast<std::uint8_t>(payload.size() >> 8),
                static_cast<std::uint8_t>(payload.size()),
                nextHeader,
                64};
    // The source address comes first in the header, so the order 2 then 1 makes ::2 the sender and
    // ::1 the receiver.
    for (const std::uint8_t last : {std::uint8_t{2}, std::uint8_t{1}}) {
        const TBytes address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
        d.insert(d.end(), address.begin(), address.end());
    }
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// A TCP header of 20 bytes from port 40000 to 443, and `data` bytes after it.
TBytes Tcp(std::uint16_t flags, std::size_t data = 0) {
    // The expected rows repeat these bytes in decimal: 0x9c40 is 40000, 0x01bb is 443, sequence 1,
    // acknowledgement 2, and window 0xfaf0 is 64240. The ninth flag bit shares a byte with the
    // header length, so flags of 0x1FF become 0x51 and 0xff.
    TBytes t = {0x9c,
                0x40,
                0x01,
                0xbb,
                0,
                0,
                0,
                1,
                0,
                0,
                0,
                2,
                static_cast<std::uint8_t>(0x50 | (flags >> 8)),
                static_cast<std::uint8_t>(flags),
                0xfa,
                0xf0,
                0,
                0,
                0,
                0};
    // TCP has no length field of its own. The data length follows from the IP header: with 10
    // bytes here the IPv4 total is 50, and 50 - 20 - 20 gives the Len=10 of the row.
    t.resize(t.size() + data, 'k');
    return t;
}

// A UDP header of 8 bytes from port 5000 (0x1388) to 53, and `data` bytes after it. Its length
// field covers both, so 12 data bytes are stored as 20.
TBytes Udp(std::size_t data) {
    const std::size_t length = 8 + data;
    TBytes u = {0x13,
                0x88,
                0,
                53,
                static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length),
                0,
                0};
    u.resize(length, 'u');
    return u;
}

// `after` counts the bytes behind type, code and the zero checksum. The default of 4 keeps just
// the identifier 0x002a and sequence 7; a larger value pads with zeros, so 28 gives a message of
// 32 bytes. A value below 4 would cut the identifier or sequence.
TBytes Icmp(std::uint8_t type, std::uint8_t code, std::size_t after = 4) {
    TBytes i = {type, code, 0, 0, 0x00, 0x2a, 0x00, 0x07};
    i.resize(4 + after, 0);
    return i;
}

// The four columns as text. Equality lets one EXPECT_EQ check a whole row, and the stream operator
// makes a mismatch readable.
struct TRow {
    std::string source, destination, protocol, info;
    friend bool operator==(const TRow&, const TRow&) = default;
    friend std::ostream& operator<<(std::ostream& out, const TRow& r) {
        return out << r.source << " | " << r.destination << " | " << r.protocol << " | " << r.info;
    }
};

// Decodes once and formats all four columns from that one summary, so a row cannot mix two
// decodings.
TRow RowOf(const TBytes& datagram) {
    const TPacketSummary s = SummarizePacket(datagram);
    return {SummarySource(s), SummaryDestination(s), SummaryProtocol(s), SummaryInfo(s)};
}

TEST(PacketSummary, EachKindHasItsColumns) {
    // The message is 24 bytes long, with the target address in bytes 8 to 23. Setting its first
    // four bytes and its last one turns the zero padding into 2001:db8::9.
    TBytes neighbour = Icmp(135, 0, 20);
    neighbour[8] = 0x20, neighbour[9] = 0x01, neighbour[10] = 0x0d, neighbour[11] = 0xb8;
    neighbour[23] = 0x09;
    TBytes cutTcp = Ipv4(6, Tcp(0x02));
    // Leaves 10 bytes of the TCP header: the ports survive, but the flags at offsets 12 and 13 are
    // gone, so the row can name the ports and nothing after them.
    cutTcp.resize(30);
    TBytes longerThanCaptured = Ipv4(17, Udp(100));
    // The headers still declare 128 bytes while 60 remain. The row is expected to show the
    // declared Len=100, not the 32 data bytes present.
    longerThanCaptured.resize(60);
    // In the fragment field 0x2000 is the more-fragments bit and the low bits count units of 8
    // bytes, so 185 means offset 1480. Later fragments hold no transport header, hence rows
    // without ports. The cut IPv6 header has 7 bytes, just enough to include the next header 17,
    // while the single IPv4 byte ends before its protocol, which shows as 0.
    const struct {
        const char* name;
        TBytes datagram;
        TRow row;
    } cases[] = {
        {"TCP SYN",
         Ipv4(6, Tcp(0x02)),
         {"198.18.0.2:40000", "198.18.0.1:443", "TCP", "40000 → 443 [SYN] Seq=1 Win=64240 Len=0"}},
        {"TCP data with every flag",
         Ipv4(6, Tcp(0x1FF, 10)),
         {"198.18.0.2:40000", "198.18.0.1:443", "TCP",
          "40000 → 443 [FIN, SYN, RST, PSH, ACK, URG, ECE, CWR, AE] Seq=1 Ack=2 Win=64240 "
          "Len=10"}},
        {"TCP over IPv6",
         Ipv6(6, Tcp(0x12)),
         {"[2001:db8::2]:40000", "[2001:db8::1]:443", "TCP",
          "40000 → 443 [SYN, ACK] Seq=1 Ack=2 Win=64240 Len=0"}},
        {"UDP", Ipv4(17, Udp(12)), {"198.18.0.2:5000", "198.18.0.1:53", "UDP", "5000 → 53 Len=12"}},
        {"ICMP echo request",
         Ipv4(1, Icmp(8, 0)),
         {"198.18.0.2", "198.18.0.1", "ICMP", "Echo request id=0x002a seq=7"}},
        {"ICMP port unreachable",
         Ipv4(1, Icmp(3, 3, 28)),
         {"198.18.0.2", "198.18.0.1", "ICMP", "Destination unreachable (Port unreachable)"}},
        {"ICMP time exceeded",
         Ipv4(1, Icmp(11, 0, 28)),
         {"198.18.0.2", "198.18.0.1", "ICMP", "Time exceeded (TTL exceeded in transit)"}},
        {"ICMP redirect",
         Ipv4(1, Icmp(5, 1, 28)),
         {"198.18.0.2", "198.18.0.1", "ICMP", "Redirect (for the host)"}},
        {"ICMP of an unknown type",
         Ipv4(1, Icmp(42, 3)),
         {"198.18.0.2", "198.18.0.1", "ICMP", "Type 42 code 3"}},
        {"ICMPv6 echo reply",
         Ipv6(58, Icmp(129, 0)),
         {"2001:db8::2", "2001:db8::1", "ICMPv6", "Echo reply id=0x002a seq=7"}},
        {"ICMPv6 neighbour solicitation",
         Ipv6(58, neighbour),
         {"2001:db8::2", "2001:db8::1", "ICMPv6", "Neighbor solicitation for 2001:db8::9"}},
        {"ICMPv6 address unreachable",
         Ipv6(58, Icmp(1, 3, 48)),
         {"2001:db8::2", "2001:db8::1", "ICMPv6", "Destination unreachable (Address unreachable)"}},
        {"first IPv4 fragment",
         Ipv4(17, Udp(12), 0x2000),
         {"198.18.0.2:5000", "198.18.0.1:53", "UDP", "5000 → 53 Len=12 (fragment offset=0, MF)"}},
        {"later IPv4 fragment",
         Ipv4(17, TBytes(16, 'f'), 0x2000 | 185),
         {"198.18.0.2", "198.18.0.1", "UDP", "Fragment offset=1480, MF"}},
        {"last IPv4 fragment",
         Ipv4(6, TBytes(16, 'f'), 185),
         {"198.18.0.2", "198.18.0.1", "TCP", "Fragment offset=1480"}},
        {"unknown protocol", Ipv4(253, TBytes(4, 0)), {"198.18.0.2", "198.18.0.1", "IPv4 253", ""}},
        {"TCP header cut",
         cutTcp,
         {"198.18.0.2:40000", "198.18.0.1:443", "TCP", "40000 → 443 [truncated]"}},
        {"datagram longer than its bytes",
         longerThanCaptured,
         {"198.18.0.2:5000", "198.18.0.1:53", "UDP", "5000 → 53 Len=100 [truncated]"}},
        {"one byte", TBytes{0x45}, {"", "", "IPv4 0", "truncated"}},
        {"IPv6 header cut", TBytes{0x60, 0, 0, 0, 0, 8, 17}, {"", "", "IPv6 17", "truncated"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RowOf(c.datagram), c.row) << c.name;
    }
}

// Every cut of every kind gives a row without a control character, and says "truncated" once the
// bytes end before the IP header does.
TEST(PacketSummary, EveryCutOfADatagramGivesAWellFormedRow) {
    // The last entry is an IPv6 fragment header alone: it names UDP as next, with offset 0 and
    // more fragments to come, but no UDP byte follows.
    const TBytes datagrams[] = {Ipv4(6, Tcp(0x18, 30)),  Ipv6(6, Tcp(0x18, 30)),
                                Ipv4(17, Udp(20)),       Ipv6(58, Icmp(135, 0, 20)),
                                Ipv4(1, Icmp(3, 1, 28)), Ipv6(44, TBytes{17, 0, 0, 1, 0, 0, 0, 1})};
    for (const TBytes& whole : datagrams) {
        // Runs from the empty datagram up to and including the uncut one.
        for (std::size_t length = 0; length <= whole.size(); ++length) {
            const TBytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
            const TRow row = RowOf(cut);
            SCOPED_TRACE(std::to_string(length) + " bytes: " + row.info);
            for (const std::string* text :
                 {&row.source, &row.destination, &row.protocol, &row.info}) {
                for (const char c : *text) {
                    // The arrow is made of UTF-8 bytes above 0x7f. Where char is signed they are
                    // negative and would count as below 0x20 without the cast.
                    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
                }
            }
            // Read from the whole datagram, because the cut may be empty.
            const std::size_t header = (whole[0] >> 4) == 6 ? 40 : 20;
            // Any missing byte must be reported, be it from the IP header, the transport header or
            // the data. The uncut datagram is exempt.
            if (length < whole.size()) {
                EXPECT_NE(row.info.find("truncated"), std::string::npos);
            }
            // The arrow stands between two ports, and those lie behind the IP header, so a row
            // from a partial header must not have one.
            if (length < header) {
                EXPECT_EQ(row.info.find(" \u2192 "), std::string::npos);
            }
        }
    }
}

using test::RunCommand;

// tshark's fields for each frame, as our decoded numbers would print them; a field it leaves
// empty is printed empty here too.
std::string OurFields(const TPacketSummary& s) {
    std::ostringstream out;
    const bool tcp = s.transport == TTransport::kTcp;
    const bool udp = s.transport == TTransport::kUdp;
    const bool icmp = s.transport == TTransport::kIcmp;
    const bool icmpv6 = s.transport == TTransport::kIcmpv6;
    // The tab is written even when the value is not, which keeps later columns in place for a
    // frame of another protocol.
    const auto number = [&out](bool shown, unsigned long long value) {
        if (shown) {
            out << value;
        }
        out << '\t';
    };
    number(tcp, s.sourcePort.value_or(0));
    number(tcp, s.destinationPort.value_or(0));
    if (tcp) {
        char flags[16];
        // Matches how tshark prints tcp.flags: a SYN alone is 0x0002.
        std::snprintf(flags, sizeof flags, "0x%04x", s.tcpFlags);
        out << flags;
    }
    out << '\t';
    number(tcp, s.sequence);
    number(tcp, s.acknowledgement);
    number(tcp, s.window);
    number(tcp, s.payloadLength.value_or(0));
    number(udp, s.sourcePort.value_or(0));
    number(udp, s.destinationPort.value_or(0));
    // tshark's udp.length includes the 8-byte header and payloadLength does not: a payload of 12
    // is printed as 20.
    number(udp, s.payloadLength.value_or(0) + 8);
    number(icmp, s.icmpType.value_or(0));
    number(icmp, s.icmpCode.value_or(0));
    number(icmpv6, s.icmpType.value_or(0));
    // The last column ends the line without a tab, as the joined tshark fields do.
    out << (icmpv6 ? std::to_string(s.icmpCode.value_or(0)) : std::string()) << '\n';
    return out.str();
}

// The number of -e options in the tshark command and the zero-based places of icmp.type and
// icmpv6.type among them. The options, these constants and the column order of OurFields must
// change together.
constexpr std::size_t kTsharkFields = 14;
constexpr std::size_t kIcmpTypeField = 10;
constexpr std::size_t kIcmpv6TypeField = 12;

TEST(PacketSummary, LoopbackTrafficReadsAsTsharkReadsIt) {
    if (geteuid() != 0 || access("/usr/bin/tshark", X_OK) != 0 ||
        std::system("tcpdump --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root, tcpdump and tshark (scripts/setup.sh)";
    }
    const test::TScratchDirectory scratch("kelvaro-summary");
    const std::string path = scratch.Path() + "/loopback.pcap";
    ASSERT_EQ(std::system(("bash " KELVARO_SUMMARY_TRAFFIC " " + path).c_str()), 0);
    // The first of each field: an ICMP error carries the datagram it answers, whose headers
    // tshark reads too.
    const std::string tshark = RunCommand(
        "LC_ALL=C /usr/bin/tshark -n -r " + path +
        " -T fields -E occurrence=f -e tcp.srcport -e tcp.dstport -e tcp.flags -e tcp.seq_raw"
        " -e tcp.ack_raw -e tcp.window_size_value -e tcp.len -e udp.srcport -e udp.dstport"
        " -e udp.length -e icmp.type -e icmp.code -e icmpv6.type -e icmpv6.code 2>/dev/null");
    // An ICMP error quotes the datagram it answers, whose ports tshark reads as well: the list
    // shows the ICMP message's own fields.
    std::string theirs;
    std::istringstream lines(tshark);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) {
            fields.push_back(cell);
        }
        // getline yields no cell after a final tab, so a line whose last field is empty comes out
        // one short. Padding restores all 14 and makes the indexing below valid.
        fields.resize(kTsharkFields);
        if (!fields[kIcmpTypeField].empty() || !fields[kIcmpv6TypeField].empty()) {
            // Clears columns 0 to 9, the TCP and UDP ones, and leaves the ICMP columns from 10 on.
            // OurFields leaves the same ones empty for an ICMP message.
            std::fill(fields.begin(), fields.begin() + kIcmpTypeField, std::string());
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            theirs += fields[i] + (i + 1 < fields.size() ? "\t" : "\n");
        }
    }
    std::string ours;
    std::size_t tcp = 0, udp = 0, icmp = 0;
    ASSERT_EQ(ReadCaptureFile(path,
                              [&](const TFileDatagram& record) {
                                  const TPacketSummary s = SummarizePacket(record.datagram);
                                  ours += OurFields(s);
                                  tcp += s.transport == TTransport::kTcp;
                                  udp += s.transport == TTransport::kUdp;
                                  // Counts ICMP and ICMPv6 together, since both use icmpType.
                                  icmp += s.icmpType.has_value();
                                  EXPECT_FALSE(s.truncated) << SummaryInfo(s);
                                  return true;
                              }),
              TFailure{});
    // Comparing the whole texts also catches a missing, extra or reordered frame. Two empty texts
    // would be equal as well, which the minimum counts below rule out.
    EXPECT_EQ(ours, theirs);
    // The traffic had each kind.
    EXPECT_GE(tcp, 10u);
    EXPECT_GE(udp, 2u);
    EXPECT_GE(icmp, 5u);
}

}  // namespace
}  // namespace kelvaro
