#include "packet_report.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "report_formats.h"

namespace kelvaro {
namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr std::size_t kLineEndSize = 2;

// IPv4 header offsets (RFC 791).
constexpr std::size_t kVersionIhlOffset = 0;
constexpr std::size_t kFlagsFragmentOffset = 6;
constexpr std::size_t kTtlOffset = 8;
constexpr std::size_t kProtocolOffset = 9;
constexpr std::size_t kSourceAddressOffset = 12;
constexpr std::size_t kDestinationAddressOffset = 16;
constexpr std::size_t kMinIpv4HeaderSize = 20;
constexpr std::uint16_t kFragmentOffsetMask = 0x1FFF;

constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpEcho = 8;

// Dump layout: "%.6d " label, 16 hex groups of "XX " with "| " after the eighth, four blanks,
// then the 16 characters; the characters always start in column 62.
constexpr std::size_t kBytesPerRow = 16;
constexpr std::size_t kBytesPerHalfRow = 8;
constexpr std::size_t kLabelDigits = 6;
constexpr std::size_t kLabelSize = kLabelDigits + 1;
constexpr std::size_t kHexGroupSize = 3;
constexpr char kBar[] = "| ";
constexpr std::size_t kBarSize = 2;
constexpr std::size_t kCharColumnStart = 61;  // zero-based column 62
constexpr std::size_t kFullRowSize = kCharColumnStart + kBytesPerRow + kLineEndSize;

// Only printable ASCII reaches the view: any other byte, control characters above all,
// would act on a terminal the copied text is pasted into.
constexpr std::uint8_t kFirstPrintable = 32;
constexpr std::uint8_t kLastPrintable = 126;

// Hex groups are stored four bytes wide so a row can be written with whole-word copies; the
// fourth byte is a blank that the next write covers.
constexpr std::size_t kHexSlot = 4;

struct TDumpTables {
    std::array<char, 256 * kHexSlot> hex{};
    std::array<char, 256> printable{};
};

constexpr TDumpTables MakeDumpTables() {
    constexpr char kHexDigits[] = "0123456789ABCDEF";
    TDumpTables tables;
    for (std::size_t value = 0; value < 256; ++value) {
        tables.hex[value * kHexSlot] = kHexDigits[value >> 4];
        tables.hex[value * kHexSlot + 1] = kHexDigits[value & 0x0F];
        tables.hex[value * kHexSlot + 2] = ' ';
        tables.hex[value * kHexSlot + 3] = ' ';
        tables.printable[value] =
            (value >= kFirstPrintable && value <= kLastPrintable) ? static_cast<char>(value) : '.';
    }
    return tables;
}

constexpr TDumpTables kDumpTables = MakeDumpTables();

std::optional<std::uint8_t> ReadU8(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset >= bytes.size()) {
        return std::nullopt;
    }
    return bytes[offset];
}

std::optional<std::uint16_t> ReadBE16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset >= bytes.size() || bytes.size() - offset < 2) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

std::optional<std::uint32_t> ReadBE32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset >= bytes.size() || bytes.size() - offset < 4) {
        return std::nullopt;
    }
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

// Where the transport header starts, when this datagram carries one in the received bytes:
// at the header's own length, and only in the first fragment.
std::optional<std::size_t> TransportOffset(std::span<const std::uint8_t> datagram) {
    const auto versionIhl = ReadU8(datagram, kVersionIhlOffset);
    const auto flagsFragment = ReadBE16(datagram, kFlagsFragmentOffset);
    if (!versionIhl || !flagsFragment) {
        return std::nullopt;
    }
    const std::size_t headerSize = std::size_t{*versionIhl & 0x0Fu} * 4;
    if (headerSize < kMinIpv4HeaderSize || (*flagsFragment & kFragmentOffsetMask) != 0) {
        return std::nullopt;
    }
    return headerSize;
}

const char* ProtocolName(std::uint8_t protocol, std::array<char, 24>& scratch) {
    switch (protocol) {
        case kProtocolIcmp:
            return "ICMP";
        case kProtocolTcp:
            return "TCP";
        case kProtocolUdp:
            return "UDP";
        default:
            std::snprintf(scratch.data(), scratch.size(), "Unsupported (0x%02X)", protocol);
            return scratch.data();
    }
}

const char* IcmpTypeName(std::optional<std::uint8_t> type) {
    if (type == kIcmpEchoReply) {
        return "Echo reply";
    }
    if (type == kIcmpEcho) {
        return "Echo";
    }
    return "Unknown";
}

void FormatAddress(std::uint32_t address, char (&text)[16]) {
    char* p = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (address >> shift) & 0xFFu;
        if (octet >= 100) {
            *p++ = static_cast<char>('0' + octet / 100);
        }
        if (octet >= 10) {
            *p++ = static_cast<char>('0' + octet / 10 % 10);
        }
        *p++ = static_cast<char>('0' + octet % 10);
        *p++ = shift ? '.' : '\0';
    }
}

// Appends one line and its CR LF. The format is checked against the arguments when compiling.
template <class... Args>
void AppendLine(std::string& out, formats::TLineFormat<std::type_identity_t<Args>...> format,
                const Args&... args) {
    formats::AppendFormatted(out, format, args...);
    out.append(kLineEnd, kLineEndSize);
}

char* WriteRowLabel(char* p, std::size_t offset) {
    for (std::size_t i = kLabelDigits; i-- > 0;) {
        p[i] = static_cast<char>('0' + offset % 10);
        offset /= 10;
    }
    p[kLabelDigits] = ' ';
    return p + kLabelSize;
}

std::size_t DumpSize(std::size_t byteCount) {
    if (byteCount == 0) {
        return kLineEndSize;
    }
    const std::size_t rows = (byteCount + kBytesPerRow - 1) / kBytesPerRow;
    const std::size_t lastRowBytes = byteCount - (rows - 1) * kBytesPerRow;
    return (rows - 1) * kFullRowSize + kCharColumnStart + lastRowBytes + 2 * kLineEndSize;
}

}  // namespace

TPacketFields DecodePacketFields(std::span<const std::uint8_t> datagram) {
    TPacketFields fields;
    fields.ttl = ReadU8(datagram, kTtlOffset).value_or(0);
    fields.protocol = ReadU8(datagram, kProtocolOffset).value_or(0);
    fields.sourceAddress = ReadBE32(datagram, kSourceAddressOffset).value_or(0);
    fields.destinationAddress = ReadBE32(datagram, kDestinationAddressOffset).value_or(0);
    const auto transport = TransportOffset(datagram);
    if (fields.protocol == kProtocolIcmp) {
        if (transport) {
            fields.icmpType = ReadU8(datagram, *transport);
        }
    } else if ((fields.protocol == kProtocolTcp || fields.protocol == kProtocolUdp) && transport) {
        fields.sourcePort = ReadBE16(datagram, *transport).value_or(0);
        fields.destinationPort = ReadBE16(datagram, *transport + 2).value_or(0);
    }
    return fields;
}

bool PassesPortFilter(const TPacketFields& fields, std::int32_t portFilter) {
    return portFilter < 0 || portFilter == fields.sourcePort ||
           portFilter == fields.destinationPort;
}

void AppendDump(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + DumpSize(bytes.size()));
    char* p = out.data() + start;
    const auto& hex = kDumpTables.hex;
    const auto& printable = kDumpTables.printable;
    const std::uint8_t* data = bytes.data();
    const std::size_t fullRows = bytes.size() / kBytesPerRow;

    // Full rows: every piece has a fixed place, and each four-byte hex copy spills one blank
    // into the next group, the bar or the gap, all of which are written after it.
    for (std::size_t row = 0; row < fullRows; ++row, data += kBytesPerRow) {
        char* const rowBegin = WriteRowLabel(p, row * kBytesPerRow) - kLabelSize;
        char* q = rowBegin + kLabelSize;
        for (std::size_t i = 0; i < kBytesPerHalfRow; ++i, q += kHexGroupSize) {
            std::memcpy(q, &hex[std::size_t{data[i]} * kHexSlot], kHexSlot);
        }
        std::memcpy(q, kBar, kBarSize);
        q += kBarSize;
        for (std::size_t i = kBytesPerHalfRow; i < kBytesPerRow; ++i, q += kHexGroupSize) {
            std::memcpy(q, &hex[std::size_t{data[i]} * kHexSlot], kHexSlot);
        }
        std::memcpy(q, "    ", 4);
        char* chars = rowBegin + kCharColumnStart;
        for (std::size_t i = 0; i < kBytesPerRow; ++i) {
            chars[i] = printable[data[i]];
        }
        chars[kBytesPerRow] = '\r';
        chars[kBytesPerRow + 1] = '\n';
        p = rowBegin + kFullRowSize;
    }

    // The last, short row: its characters still start in the same column.
    const std::size_t n = bytes.size() - fullRows * kBytesPerRow;
    if (n > 0) {
        char* const rowBegin = p;
        p = WriteRowLabel(p, fullRows * kBytesPerRow);
        for (std::size_t i = 0; i < n; ++i) {
            if (i == kBytesPerHalfRow) {
                std::memcpy(p, kBar, kBarSize);
                p += kBarSize;
            }
            std::memcpy(p, &hex[std::size_t{data[i]} * kHexSlot], kHexGroupSize);
            p += kHexGroupSize;
        }
        char* const chars = rowBegin + kCharColumnStart;
        std::memset(p, ' ', static_cast<std::size_t>(chars - p));
        p = chars;
        for (std::size_t i = 0; i < n; ++i) {
            *p++ = printable[data[i]];
        }
        *p++ = '\r';
        *p++ = '\n';
    }
    *p++ = '\r';
    *p++ = '\n';
}

bool AppendPacketReport(std::string& out, std::span<const std::uint8_t> datagram,
                        std::uint64_t packetNumber, std::int32_t portFilter) {
    const TPacketFields fields = DecodePacketFields(datagram);
    if (!PassesPortFilter(fields, portFilter)) {
        return false;
    }
    std::array<char, 24> protocolScratch;
    const char* const protocol = ProtocolName(fields.protocol, protocolScratch);
    char source[16];
    char destination[16];
    FormatAddress(fields.sourceAddress, source);
    FormatAddress(fields.destinationAddress, destination);

    out.reserve(out.size() + 6 * 80 + DumpSize(datagram.size()));
    out.append(formats::kSeparatorLine).append(kLineEnd, kLineEndSize);
    AppendLine(out, formats::kPacketIdLine, packetNumber, fields.ttl);
    AppendLine(out, formats::kPacketSizeLine, datagram.size(), protocol);
    if (fields.protocol == kProtocolIcmp) {
        AppendLine(out, formats::kIcmpLine, IcmpTypeName(fields.icmpType));
    }
    AppendLine(out, formats::kSourceLine, source, fields.sourcePort);
    AppendLine(out, formats::kDestinationLine, destination, fields.destinationPort);
    out.append(formats::kDumpHeaderLine).append(kLineEnd, kLineEndSize);
    AppendDump(out, datagram);
    return true;
}

std::optional<std::string> BuildPacketReport(std::span<const std::uint8_t> datagram,
                                             std::uint64_t packetNumber, std::int32_t portFilter) {
    std::string report;
    if (!AppendPacketReport(report, datagram, packetNumber, portFilter)) {
        return std::nullopt;
    }
    return report;
}

}  // namespace kelvaro
