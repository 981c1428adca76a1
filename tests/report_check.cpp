/*
 * Rebuilds from a datagram the text its packet report should hold and compares the two, so a
 * report is tested against a second reading of the same bytes. CheckReportShape covers characters,
 * line ends and the hex dump; CheckReportFields covers the header lines. The field check and the
 * two Expected predicates share ReadIndependently, which passes IPv6 datagrams to a reader of
 * their own. Both checks return an empty string on success and otherwise describe the first
 * mismatch. The two Make functions build input for the tests.
 */
#include "report_check.h"

#include <array>
#include <cstdio>

namespace kelvaro::test {

// Whatever follows the last CR LF is kept as a piece too, so "a\r\n" gives "a" and an empty
// string. The shape check counts on that extra piece. Empty text gives one empty string, so the
// result is never empty.
std::vector<std::string> SplitCrLf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

std::string CheckReportShape(const std::string& report, std::span<const std::uint8_t> datagram) {
    for (const char c : report) {
        // Plain char may be signed, which would make bytes from 0x80 up negative; after the cast
        // they compare above 126.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 32 && c != '\r' && c != '\n') || u > 126) {
            return "a byte outside printable ASCII";
        }
    }
    const auto lines = SplitCrLf(report);
    for (const auto& line : lines) {
        // The split consumed the CR LF pairs, so a CR or LF still inside a line stood alone:
        // "\r\r\n" leaves one "\r" behind.
        if (line.find_first_of("\r\n") != std::string::npos) {
            return "a lone CR or LF";
        }
    }
    std::size_t header = 0;
    while (header < lines.size() && lines[header].rfind("------------------------------", 0) != 0) {
        ++header;
    }
    if (header == lines.size()) {
        return "no dump header";
    }
    // Rounds up to whole rows: 40 bytes give 55 / 16 = 3, an empty datagram gives none. With the
    // dump header at index 5, a 40-byte report must split into 5 + 1 + 3 + 2 = 11 pieces.
    const std::size_t rows = (datagram.size() + 15) / 16;
    // Rows, then the empty line, then nothing after the last CR LF.
    if (lines.size() != header + 1 + rows + 2 || !lines[lines.size() - 2].empty() ||
        !lines.back().empty()) {
        return "wrong number of dump rows or no closing empty line";
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const std::string& row = lines[header + 1 + r];
        const std::size_t offset = r * 16;
        const std::size_t n = std::min<std::size_t>(16, datagram.size() - offset);
        std::string expected;
        char label[32];
        std::snprintf(label, sizeof label, "%.6zu ", offset);
        expected += label;
        for (std::size_t i = 0; i < n; ++i) {
            if (i == 8) {
                expected += "| ";
            }
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X ", datagram[offset + i]);
            expected += hex;
        }
        // A full row has 7 characters of offset, 48 of hex and 2 for the bar, 57 in all, so four
        // spaces follow. A row of eight bytes has no bar, reaches 31 and gets 30 spaces, which
        // keeps the character column in place.
        expected.resize(61, ' ');
        for (std::size_t i = 0; i < n; ++i) {
            const auto b = datagram[offset + i];
            expected += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
        }
        if (row != expected) {
            return "row " + std::to_string(r) + " is '" + row + "', expected '" + expected + "'";
        }
    }
    return {};
}

namespace {

// The defaults double as the answer for bytes that were not received. An ICMP type of -1 cannot be
// confused with the real type 0.
struct TExpected {
    bool ipv6 = false;
    unsigned protocol = 0;
    unsigned sourcePort = 0;
    unsigned destinationPort = 0;
    int icmpType = -1;  // -1: not received or not there
    int hopLimit = -1;  // IPv6 only
};

bool LooksIpv6(std::span<const std::uint8_t> d) {
    return !d.empty() && (d[0] >> 4) == 6;
}

// IPv6 (RFC 8200): the chain of extension headers followed one header at a time, at most eight of
// them, every byte looked at only when it was received.
TExpected ReadIpv6Independently(std::span<const std::uint8_t> d) {
    TExpected e;
    e.ipv6 = true;
    auto byte = [&](std::size_t i) -> int { return i < d.size() ? d[i] : -1; };
    e.hopLimit = std::max(byte(7), 0);
    int next = byte(6);
    if (next < 0) {
        return e;  // protocol 0
    }
    std::size_t at = 40;
    int headersPassed = 0;
    while (true) {
        // Set before the header is opened, so when the chain is too long or cut short the protocol
        // is the last number named, even if that is an extension header.
        e.protocol = static_cast<unsigned>(next);
        const bool extension = next == 0 || next == 43 || next == 44 || next == 51 || next == 60;
        if (!extension) {
            break;
        }
        if (headersPassed == 8 || byte(at + 1) < 0) {
            return e;  // too long a chain, or cut short: the last value stands
        }
        const int following = byte(at);
        if (next == 44) {
            if (byte(at + 7) < 0) {
                return e;
            }
            // The offset fills the upper 13 bits; dividing by 8 drops the low three, where the
            // more-fragments flag sits. Bytes 05 C8 are 1480, so the offset is 185.
            const unsigned fragmentOffset = (unsigned(byte(at + 2)) * 256 + byte(at + 3)) / 8;
            if (fragmentOffset != 0) {
                e.protocol = static_cast<unsigned>(following);
                return e;  // a later fragment: no upper-layer header in it
            }
            at += 8;
        } else if (next == 51) {
            // This header counts 4-byte units and leaves out two of them: 4 means 24 bytes. The
            // others count 8-byte units after the first, so there 2 means 24 bytes.
            at += (std::size_t(byte(at + 1)) + 2) * 4;
        } else {
            at += (std::size_t(byte(at + 1)) + 1) * 8;
        }
        next = following;
        ++headersPassed;
    }
    // A claimed length can carry the position past the received bytes. The protocol then stands,
    // while ports and ICMP type keep their defaults.
    if (byte(at) < 0 || e.protocol == 59) {
        return e;
    }
    auto port = [&](std::size_t i) -> unsigned {
        return byte(i) < 0 || byte(i + 1) < 0 ? 0u : unsigned(byte(i) * 256 + byte(i + 1));
    };
    if (e.protocol == 6 || e.protocol == 17) {
        e.sourcePort = port(at);
        e.destinationPort = port(at + 2);
    } else if (e.protocol == 58) {
        e.icmpType = byte(at);
    }
    return e;
}

// Only version nibble 6 leads to the IPv6 reader; anything else, an empty datagram included, is
// read as IPv4. Ports and ICMP type are taken only from a first fragment whose header length is at
// least 20 bytes.
TExpected ReadIndependently(std::span<const std::uint8_t> d) {
    if (LooksIpv6(d)) {
        return ReadIpv6Independently(d);
    }
    TExpected e;
    auto byte = [&](std::size_t i) -> int { return i < d.size() ? d[i] : -1; };
    e.protocol = d.size() > 9 ? d[9] : 0;
    const std::size_t ihlBytes = d.empty() ? 0 : (d[0] & 15u) * 4u;
    // The mask drops the flag bits, so fragment fields 0x2000 and 0x4000 still mean offset 0. With
    // fewer than 8 bytes the offset is unknown and no transport header is read.
    const bool firstFragment = d.size() >= 8 && ((d[6] & 0x1F) == 0 && d[7] == 0);
    if (ihlBytes < 20 || !firstFragment) {
        return e;
    }
    auto port = [&](std::size_t at) -> unsigned {
        return byte(at) < 0 || byte(at + 1) < 0 ? 0u : unsigned(byte(at) * 256 + byte(at + 1));
    };
    if (e.protocol == 6 || e.protocol == 17) {
        e.sourcePort = port(ihlBytes);
        e.destinationPort = port(ihlBytes + 2);
    } else if (e.protocol == 1) {
        e.icmpType = byte(ihlBytes);
    }
    return e;
}

// Takes all four bytes or none: an address cut after three bytes reads 0.0.0.0.
std::string Dotted(std::span<const std::uint8_t> d, std::size_t at) {
    unsigned octets[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        octets[i] = at + i < d.size() && d.size() >= at + 4 ? d[at + i] : 0;
    }
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
           std::to_string(octets[2]) + "." + std::to_string(octets[3]);
}

// RFC 5952, spelled out: all eight groups in short hex, then the first longest run of two or
// more zero groups replaced by "::"; ::ffff:0:0/96 with its last 32 bits dotted. Bytes past the
// received ones make the whole address zero.
std::string Ipv6Text(std::span<const std::uint8_t> d, std::size_t at) {
    std::array<unsigned, 8> groups{};
    if (d.size() >= at + 16) {
        for (std::size_t i = 0; i < 8; ++i) {
            groups[i] = d[at + 2 * i] * 256u + d[at + 2 * i + 1];
        }
    }
    if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
        groups[5] == 0xFFFF) {
        return "::ffff:" + std::to_string(groups[6] >> 8) + "." + std::to_string(groups[6] & 255) +
               "." + std::to_string(groups[7] >> 8) + "." + std::to_string(groups[7] & 255);
    }
    // Lengths fall and starts rise, so the first match is the longest run and the leftmost of
    // equals: 1,0,0,2,0,0,0,3 matches at length 3, start 4, and gives 1:0:0:2::3. A lone zero
    // group never matches and is left to the plain form below.
    for (std::size_t length = 8; length >= 2; --length) {
        for (std::size_t start = 0; start + length <= 8; ++start) {
            bool zeros = true;
            for (std::size_t i = start; i < start + length; ++i) {
                zeros = zeros && groups[i] == 0;
            }
            if (!zeros) {
                continue;
            }
            auto join = [&](std::size_t from, std::size_t to) {
                std::string text;
                for (std::size_t i = from; i < to; ++i) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "%x", groups[i]);
                    text += (i == from ? "" : ":") + std::string(hex);
                }
                return text;
            };
            return join(0, start) + "::" + join(start + length, 8);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < 8; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", groups[i]);
        text += (i == 0 ? "" : ":") + std::string(hex);
    }
    return text;
}

std::string RightAligned(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

bool ExpectedIcmpLine(std::span<const std::uint8_t> datagram) {
    const TExpected e = ReadIndependently(datagram);
    return e.protocol == (e.ipv6 ? 58u : 1u);
}

// A negative filter passes everything. Datagrams without readable ports hold 0 for both, so filter
// 0 lets them through.
bool ExpectedToPass(std::span<const std::uint8_t> datagram, std::int32_t filter) {
    const TExpected e = ReadIndependently(datagram);
    return filter < 0 || static_cast<unsigned>(filter) == e.sourcePort ||
           static_cast<unsigned>(filter) == e.destinationPort;
}

std::string CheckReportFields(const std::string& report, std::span<const std::uint8_t> datagram) {
    const TExpected e = ReadIndependently(datagram);
    const auto lines = SplitCrLf(report);
    if (e.ipv6) {
        const std::string ttl = " TTL: " + std::to_string(e.hopLimit);
        // The length is tested first because the subtraction would wrap on a line shorter than the
        // suffix.
        if (lines.size() < 2 || lines[1].size() < ttl.size() ||
            lines[1].compare(lines[1].size() - ttl.size(), ttl.size(), ttl) != 0) {
            return "the ID line does not end with the hop limit '" + ttl + "'";
        }
    }
    std::size_t next = 2;
    const unsigned icmpProtocol = e.ipv6 ? 58 : 1;
    std::string type = e.protocol == icmpProtocol ? (e.ipv6 ? "ICMPv6" : "ICMP")
                       : e.protocol == 6          ? "TCP"
                       : e.protocol == 17         ? "UDP"
                                                  : "";
    if (type.empty()) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", e.protocol);
        type = std::string("Unsupported (0x") + hex + ")";
    }
    std::string sizeField = std::to_string(datagram.size());
    // Pads on the right to five columns and never cuts: 40 gains three spaces, 65535 none.
    sizeField.resize(std::max<std::size_t>(5, sizeField.size()), ' ');
    std::vector<std::string> expected = {"Packet size: " + sizeField + " bytes type: " + type};
    // The ICMP line exists only for this protocol and moves the address lines down by one. A type
    // of -1 matches neither echo number and so reads "Unknown".
    if (e.protocol == icmpProtocol) {
        const int echo = e.ipv6 ? 128 : 8;
        const int echoReply = e.ipv6 ? 129 : 0;
        expected.push_back(std::string("ICMP Type: ") + (e.icmpType == echoReply ? "Echo reply"
                                                         : e.icmpType == echo    ? "Echo"
                                                                                 : "Unknown"));
    }
    const std::string source = e.ipv6 ? Ipv6Text(datagram, 8) : Dotted(datagram, 12);
    const std::string destination = e.ipv6 ? Ipv6Text(datagram, 24) : Dotted(datagram, 16);
    expected.push_back("Source IP      : " + RightAligned(source, 15) + ": " +
                       std::to_string(e.sourcePort));
    expected.push_back("Destination IP : " + RightAligned(destination, 15) + ": " +
                       std::to_string(e.destinationPort));
    for (const auto& line : expected) {
        if (next >= lines.size() || lines[next] != line) {
            return "line " + std::to_string(next) + " is '" +
                   (next < lines.size() ? lines[next] : "") + "', expected '" + line + "'";
        }
        ++next;
    }
    return {};
}

// Any size works, since each header byte is written only if it fits. The two length bytes go in
// together, and the checksum stays 0. Protocols other than 1 get the port bytes at offset 20 even
// if they have no ports, so a test can show that such bytes are ignored.
std::vector<std::uint8_t> MakeDatagram(std::size_t size, std::uint8_t protocol,
                                       std::uint16_t sourcePort, std::uint16_t destinationPort,
                                       std::uint8_t icmpType) {
    std::vector<std::uint8_t> d(size);
    const std::uint8_t header[20] = {0x45, 0, 0,   0,  0x12, 0x34, 0,   0,  64, protocol,
                                     0,    0, 198, 18, 0,    1,    198, 18, 0,  2};
    for (std::size_t i = 0; i < size && i < 20; ++i) {
        d[i] = header[i];
    }
    if (size >= 4) {
        d[2] = static_cast<std::uint8_t>(size >> 8);
        d[3] = static_cast<std::uint8_t>(size);
    }
    const std::uint8_t transport[4] = {static_cast<std::uint8_t>(sourcePort >> 8),
                                       static_cast<std::uint8_t>(sourcePort),
                                       static_cast<std::uint8_t>(destinationPort >> 8),
                                       static_cast<std::uint8_t>(destinationPort)};
    for (std::size_t i = 0; i < 4 && 20 + i < size; ++i) {
        d[20 + i] = protocol == 1 ? (i == 0 ? icmpType : 0) : transport[i];
    }
    // Starts after the four transport bytes so that they survive. The filler varies with the
    // position, modulo 256: byte 37 holds 259 - 256 = 3.
    for (std::size_t i = 24; i < size; ++i) {
        d[i] = static_cast<std::uint8_t>(i * 7);
    }
    return d;
}

std::vector<std::uint8_t> MakeIpv6Datagram(std::span<const std::uint8_t> afterFixedHeader,
                                           std::uint8_t nextHeader, std::uint8_t hopLimit) {
    const std::uint8_t fixedHeader[40] = {
        0x60, 0, 0, 0, 0, 0, nextHeader, hopLimit,
        // 2001:db8::1
        0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
        // 2001:db8::2
        0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::vector<std::uint8_t> d(sizeof fixedHeader + afterFixedHeader.size());
    std::copy(std::begin(fixedHeader), std::end(fixedHeader), d.begin());
    std::copy(afterFixedHeader.begin(), afterFixedHeader.end(), d.begin() + sizeof fixedHeader);
    // The payload length leaves out the 40-byte fixed header: 12 bytes after it make a 52-byte
    // datagram that states 12.
    const std::size_t payload = afterFixedHeader.size();
    d[4] = static_cast<std::uint8_t>(payload >> 8);
    d[5] = static_cast<std::uint8_t>(payload);
    return d;
}

}  // namespace kelvaro::test
