#include "report_check.h"

#include <cstdio>

namespace kelvaro::test {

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
        const auto u = static_cast<unsigned char>(c);
        if ((u < 32 && c != '\r' && c != '\n') || u > 126) {
            return "a byte outside printable ASCII";
        }
    }
    const auto lines = SplitCrLf(report);
    for (const auto& line : lines) {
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

struct TExpected {
    unsigned protocol = 0;
    unsigned sourcePort = 0;
    unsigned destinationPort = 0;
    int icmpType = -1;  // -1: not received or not there
};

TExpected ReadIndependently(std::span<const std::uint8_t> d) {
    TExpected e;
    auto byte = [&](std::size_t i) -> int { return i < d.size() ? d[i] : -1; };
    e.protocol = d.size() > 9 ? d[9] : 0;
    const std::size_t ihlBytes = d.empty() ? 0 : (d[0] & 15u) * 4u;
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

std::string Dotted(std::span<const std::uint8_t> d, std::size_t at) {
    unsigned octets[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        octets[i] = at + i < d.size() && d.size() >= at + 4 ? d[at + i] : 0;
    }
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
           std::to_string(octets[2]) + "." + std::to_string(octets[3]);
}

std::string RightAligned(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

bool ExpectedToPass(std::span<const std::uint8_t> datagram, std::int32_t filter) {
    const TExpected e = ReadIndependently(datagram);
    return filter < 0 || static_cast<unsigned>(filter) == e.sourcePort ||
           static_cast<unsigned>(filter) == e.destinationPort;
}

std::string CheckReportFields(const std::string& report, std::span<const std::uint8_t> datagram) {
    const TExpected e = ReadIndependently(datagram);
    const auto lines = SplitCrLf(report);
    std::size_t next = 2;
    std::string type = e.protocol == 1    ? "ICMP"
                       : e.protocol == 6  ? "TCP"
                       : e.protocol == 17 ? "UDP"
                                          : "";
    if (type.empty()) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", e.protocol);
        type = std::string("Unsupported (0x") + hex + ")";
    }
    std::string sizeField = std::to_string(datagram.size());
    sizeField.resize(std::max<std::size_t>(5, sizeField.size()), ' ');
    std::vector<std::string> expected = {"Packet size: " + sizeField + " bytes type: " + type};
    if (e.protocol == 1) {
        expected.push_back(std::string("ICMP Type: ") + (e.icmpType == 0   ? "Echo reply"
                                                         : e.icmpType == 8 ? "Echo"
                                                                           : "Unknown"));
    }
    expected.push_back("Source IP      : " + RightAligned(Dotted(datagram, 12), 15) + ": " +
                       std::to_string(e.sourcePort));
    expected.push_back("Destination IP : " + RightAligned(Dotted(datagram, 16), 15) + ": " +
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
    for (std::size_t i = 24; i < size; ++i) {
        d[i] = static_cast<std::uint8_t>(i * 7);
    }
    return d;
}

}  // namespace kelvaro::test
