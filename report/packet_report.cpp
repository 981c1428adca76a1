/*
 * Turns a received IPv4 or IPv6 datagram into a text report: header lines, then a hex and
 * character dump. AppendPacketReport decodes the fields, applies the port filter, and only then
 * picks the template for the line end, which formats addresses and names and appends the lines and
 * the dump. ReportLineCount, DumpPlaceOfByte and ReportBytesAtMost compute the same layout without
 * building the text, so a change to the lines or columns has to be made in both halves. The only
 * shared data are tables built at compile time.
 */
#include "packet_report.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "header_readers.h"
#include "ipv6_header.h"
#include "report_formats.h"

namespace kelvaro {
namespace {

// Dump layout: a six-digit offset and a blank, 16 hex groups of "XX " with "| " after the
// eighth, four blanks, then the 16 characters from the zero-based column 61.
constexpr std::size_t kBytesPerRow = 16;
constexpr std::size_t kBytesPerHalfRow = 8;
constexpr std::size_t kLabelDigits = 6;
constexpr std::size_t kLabelSize = kLabelDigits + 1;
constexpr std::size_t kHexGroupSize = 3;
constexpr char kBar[] = "| ";
constexpr std::size_t kBarSize = 2;
// The label, the hex groups and the bar take 7 + 16 * 3 + 2 = 57 columns, and four blanks lead to
// 61. AppendDumpWith writes those blanks as a literal, so this value and that gap change together.
constexpr std::size_t kCharColumnStart = 61;
constexpr std::size_t kRowWidth = kCharColumnStart + kBytesPerRow;
// Separator, ID, size, source, destination, dump header; the ICMP line comes on top.
constexpr std::uint64_t kHeaderLines = 6;
constexpr std::uint64_t kClosingLines = 2;
// The widest line of a report: the separator (the dump header is as wide, rows one less).
constexpr std::size_t kWidestLine = formats::kWidestReportLine;
// Rows have to stay within kWidestLine, because ReportBytesAtMost multiplies it by the number of
// lines, dump rows included.
static_assert(sizeof formats::kDumpHeaderLine - 1 == kWidestLine && kRowWidth < kWidestLine);

// A line end's characters, chosen once per report so that the dump's loops know its size.
template <TLineEnd End>
struct TEnd;
// The primary template is only declared, so a line end without its own specialisation does not
// compile. kSize leaves out the terminating zero of kText.
template <>
struct TEnd<TLineEnd::kCrLf> {
    static constexpr char kText[] = "\r\n";
    static constexpr std::size_t kSize = 2;
};
template <>
struct TEnd<TLineEnd::kLf> {
    static constexpr char kText[] = "\n";
    static constexpr std::size_t kSize = 1;
};

// Only printable ASCII reaches the view: any other byte, control characters above all,
// would act on a terminal the copied text is pasted into.
constexpr std::uint8_t kFirstPrintable = 32;
constexpr std::uint8_t kLastPrintable = 126;

// Hex groups are stored four bytes wide so a row can be written with whole-word copies; the
// fourth byte is a blank that the next write covers.
constexpr std::size_t kHexSlot = 4;

// Both tables are indexed by the byte's value; in hex the entry starts at value * kHexSlot. Byte
// 0x4A finds "4A" and two blanks at 296, and 'J' in printable; byte 0x0A finds "0A" and '.'.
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

constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpEcho = 8;
constexpr std::uint8_t kIcmpv6Echo = 128;
constexpr std::uint8_t kIcmpv6EchoReply = 129;
constexpr unsigned kIpv6Version = 6;

// The address lines are the widest header lines; even an IPv6 address of 39 characters keeps
// them within the separator, so a report's rows and its byte bound stay as they are.
constexpr std::size_t kWidestPortText = 5;
// With the longest address and port this is 17 + 39 + 2 + 5 = 63 characters.
static_assert(sizeof "Destination IP : " - 1 + ipv6::kAddressTextCapacity - 1 + sizeof ": " - 1 +
                  kWidestPortText <=
              kWidestLine);

// Where the transport header starts, when this datagram carries one in the received bytes:
// at the header's own length, and only in the first fragment.
std::optional<std::size_t> TransportOffset(std::span<const std::uint8_t> datagram) {
    // The flags and fragment field ends at byte 8, so a shorter datagram gives no transport offset
    // at all.
    const auto versionIhl = ReadU8(datagram, ipv4::kVersionIhlOffset);
    const auto flagsFragment = ReadBe16(datagram, ipv4::kFlagsFragmentOffset);
    if (!versionIhl || !flagsFragment) {
        return std::nullopt;
    }
    // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with one word
    // of options.
    const std::size_t headerSize = std::size_t{*versionIhl & 0x0Fu} * 4;
    // A later fragment holds the middle of the payload, whose bytes would be misread as ports or
    // an ICMP type. The mask leaves out the flag bits, so a first fragment with more to follow
    // still passes. The result is not compared with the datagram's size; callers read through the
    // bounds-checked readers.
    if (headerSize < ipv4::kMinHeaderSize || (*flagsFragment & ipv4::kFragmentOffsetMask) != 0) {
        return std::nullopt;
    }
    return headerSize;
}

// The result points into scratch, so the caller keeps the array alive as long as the name is used.
// The longest text, "Unsupported (0xFF)", takes 18 characters and its terminating zero.
const char* UnsupportedName(std::uint8_t protocol, std::array<char, 24>& scratch) {
    std::snprintf(scratch.data(), scratch.size(), "Unsupported (0x%02X)", protocol);
    return scratch.data();
}

const char* ProtocolName(std::uint8_t protocol, std::array<char, 24>& scratch) {
    switch (protocol) {
        case ipv4::kProtocolIcmp:
            return "ICMP";
        case ipv4::kProtocolTcp:
            return "TCP";
        case ipv4::kProtocolUdp:
            return "UDP";
        default:
            return UnsupportedName(protocol, scratch);
    }
}

// The ICMP numbers of the two IP versions are kept apart: protocol 1 in an IPv6 datagram is shown
// as "Unsupported (0x01)", and 58 in an IPv4 one as "Unsupported (0x3A)".
const char* Ipv6ProtocolName(std::uint8_t protocol, std::array<char, 24>& scratch) {
    switch (protocol) {
        case ipv6::kIcmpv6:
            return "ICMPv6";
        case ipv4::kProtocolTcp:
            return "TCP";
        case ipv4::kProtocolUdp:
            return "UDP";
        default:
            return UnsupportedName(protocol, scratch);
    }
}

// An empty optional equals no value, not even 0, so a type byte that was not received gives
// "Unknown" and not "Echo reply".
const char* IcmpTypeName(std::optional<std::uint8_t> type) {
    if (type == kIcmpEchoReply) {
        return "Echo reply";
    }
    if (type == kIcmpEcho) {
        return "Echo";
    }
    return "Unknown";
}

const char* Icmpv6TypeName(std::optional<std::uint8_t> type) {
    if (type == kIcmpv6EchoReply) {
        return "Echo reply";
    }
    if (type == kIcmpv6Echo) {
        return "Echo";
    }
    return "Unknown";
}

// Decided by the protocol alone, so a later fragment gets the line too, with the type "Unknown".
// ReportHasIcmpLine has to give the same answer from the raw bytes, or line counts and dump places
// would be off by one.
bool HasIcmpLine(const TPacketFields& fields) {
    return fields.protocol == (fields.ipv6 ? ipv6::kIcmpv6 : ipv4::kProtocolIcmp);
}

void ReadIpv6Address(std::span<const std::uint8_t> datagram, std::size_t offset,
                     std::array<std::uint8_t, ipv6::kAddressSize>& address) {
    // The first test keeps the subtraction from wrapping. An address that is cut short is not
    // copied in part: the array stays as it was.
    if (offset <= datagram.size() && datagram.size() - offset >= ipv6::kAddressSize) {
        std::memcpy(address.data(), datagram.data() + offset, ipv6::kAddressSize);
    }
}

TPacketFields DecodeIpv6Fields(std::span<const std::uint8_t> datagram) {
    TPacketFields fields;
    fields.ipv6 = true;
    fields.ttl = ReadU8(datagram, ipv6::kHopLimitOffset).value_or(0);
    ReadIpv6Address(datagram, ipv6::kSourceAddressOffset, fields.sourceAddress6);
    ReadIpv6Address(datagram, ipv6::kDestinationAddressOffset, fields.destinationAddress6);
    const ipv6::TUpperLayer upper = ipv6::FindUpperLayer(datagram);
    // Set before the offset is tested: a later fragment or a chain that was cut short still shows
    // the protocol found, while its ports and ICMP type keep their initial values.
    fields.protocol = upper.protocol;
    if (!upper.offset) {
        return fields;
    }
    if (fields.protocol == ipv6::kIcmpv6) {
        fields.icmpType = ReadU8(datagram, *upper.offset);
    } else if (fields.protocol == ipv4::kProtocolTcp || fields.protocol == ipv4::kProtocolUdp) {
        fields.sourcePort = ReadBe16(datagram, *upper.offset).value_or(0);
        fields.destinationPort = ReadBe16(datagram, *upper.offset + 2).value_or(0);
    }
    return fields;
}

// The first octet is the top byte of the number, as ReadBe32 delivers it. The buffer holds exactly
// four three-digit octets, three dots and the terminating zero, which the last round writes in
// place of a dot.
void FormatAddress(std::uint32_t address, char (&text)[16]) {
    char* p = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (address >> shift) & 0xFFu;
        if (octet >= 100) {
            *p++ = static_cast<char>('0' + octet / 100);
        }
        // The test is on the octet, not on the digit, so 205 keeps its middle 0 while 7 is written
        // as one digit.
        if (octet >= 10) {
            *p++ = static_cast<char>('0' + octet / 10 % 10);
        }
        *p++ = static_cast<char>('0' + octet % 10);
        *p++ = shift ? '.' : '\0';
    }
}

// Appends one line and its line end. The format is checked against the arguments when compiling.
template <TLineEnd End, class... Args>
void AppendLine(std::string& out, formats::TLineFormat<std::type_identity_t<Args>...> format,
                const Args&... args) {
    formats::AppendFormatted(out, format, args...);
    out.append(TEnd<End>::kText, TEnd<End>::kSize);
}

// Fills the digits from the right, in decimal, with leading zeros: the second row gets "000016 ".
// The width is fixed so that the columns stay in place; from offset 1000000 on only the last six
// digits are shown.
char* WriteRowLabel(char* p, std::size_t offset) {
    for (std::size_t i = kLabelDigits; i-- > 0;) {
        p[i] = static_cast<char>('0' + offset % 10);
        offset /= 10;
    }
    p[kLabelDigits] = ' ';
    return p + kLabelSize;
}

// The exact size of what AppendDumpWith writes, which it relies on when writing through raw
// pointers; the two must change together. For 20 bytes and LF there are two rows, the last with 4
// bytes: 78 + 61 + 4 + 2 = 145, where the final 2 are the row's line end and the closing one.
template <TLineEnd End>
std::size_t DumpSize(std::size_t byteCount) {
    constexpr std::size_t kEnd = TEnd<End>::kSize;
    // Without bytes there is no row, only the closing line end; the formula below would wrap at
    // rows - 1.
    if (byteCount == 0) {
        return kEnd;
    }
    const std::size_t rows = (byteCount + kBytesPerRow - 1) / kBytesPerRow;
    const std::size_t lastRowBytes = byteCount - (rows - 1) * kBytesPerRow;
    return (rows - 1) * (kRowWidth + kEnd) + kCharColumnStart + lastRowBytes + 2 * kEnd;
}

template <TLineEnd End>
char* WriteLineEnd(char* p) {
    std::memcpy(p, TEnd<End>::kText, TEnd<End>::kSize);
    return p + TEnd<End>::kSize;
}

// Grows the string once to its final size, then fills the new part through a pointer, leaving
// earlier text alone. The bytes must not lie in the string itself, since the resize may move its
// storage.
template <TLineEnd End>
void AppendDumpWith(std::string& out, std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kFullRowSize = kRowWidth + TEnd<End>::kSize;
    const std::size_t start = out.size();
    out.resize(start + DumpSize<End>(bytes.size()));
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
        // Fills columns 57 to 60 and covers the blank spilled by the sixteenth group.
        std::memcpy(q, "    ", 4);
        char* chars = rowBegin + kCharColumnStart;
        for (std::size_t i = 0; i < kBytesPerRow; ++i) {
            chars[i] = printable[data[i]];
        }
        WriteLineEnd<End>(chars + kBytesPerRow);
        p = rowBegin + kFullRowSize;
    }

    // The last, short row: its characters still start in the same column.
    const std::size_t n = bytes.size() - fullRows * kBytesPerRow;
    // Skipped when the size is a multiple of 16, zero included.
    if (n > 0) {
        char* const rowBegin = p;
        p = WriteRowLabel(p, fullRows * kBytesPerRow);
        for (std::size_t i = 0; i < n; ++i) {
            // The bar comes only with a ninth byte; a row of eight or fewer has blanks there, from
            // the fill below.
            if (i == kBytesPerHalfRow) {
                std::memcpy(p, kBar, kBarSize);
                p += kBarSize;
            }
            std::memcpy(p, &hex[std::size_t{data[i]} * kHexSlot], kHexGroupSize);
            p += kHexGroupSize;
        }
        char* const chars = rowBegin + kCharColumnStart;
        // With 4 bytes the hex part ends at column 7 + 12 = 19, so 42 blanks lead up to column 61.
        std::memset(p, ' ', static_cast<std::size_t>(chars - p));
        p = chars;
        for (std::size_t i = 0; i < n; ++i) {
            *p++ = printable[data[i]];
        }
        p = WriteLineEnd<End>(p);
    }
    // The blank line that closes the dump, and all that is written for an empty datagram.
    WriteLineEnd<End>(p);
}

// The report's lines around the fields already turned into text.
template <TLineEnd End>
void AppendReportLines(std::string& out, std::span<const std::uint8_t> datagram,
                       std::uint64_t packetNumber, const TPacketFields& fields,
                       const char* protocol, const char* icmpTypeName, std::string_view source,
                       std::string_view destination) {
    // Room for the whole report at once: every header line is counted at the widest width, and the
    // extra one is the ICMP line. A longer line would cost a reallocation, nothing more.
    out.reserve(out.size() + (kHeaderLines + 1) * (kWidestLine + TEnd<End>::kSize) +
                DumpSize<End>(datagram.size()));
    out.append(formats::kSeparatorLine).append(TEnd<End>::kText, TEnd<End>::kSize);
    AppendLine<End>(out, formats::kPacketIdLine, packetNumber, fields.ttl);
    // The size shown is the number of bytes received, not the length the IP header states.
    AppendLine<End>(out, formats::kPacketSizeLine, datagram.size(), protocol);
    // Null means the protocol is not ICMP and the line is left out; an unknown type still has a
    // name and keeps its line.
    if (icmpTypeName) {
        AppendLine<End>(out, formats::kIcmpLine, icmpTypeName);
    }
    AppendLine<End>(out, formats::kSourceLine, source, fields.sourcePort);
    AppendLine<End>(out, formats::kDestinationLine, destination, fields.destinationPort);
    out.append(formats::kDumpHeaderLine).append(TEnd<End>::kText, TEnd<End>::kSize);
    AppendDumpWith<End>(out, datagram);
}

template <TLineEnd End>
void AppendReport(std::string& out, std::span<const std::uint8_t> datagram,
                  std::uint64_t packetNumber, const TPacketFields& fields) {
    // The scratch array and the address buffers below live in this frame, and the names and views
    // passed on point into them; AppendReportLines copies their text into the string before they
    // go.
    std::array<char, 24> protocolScratch;
    if (fields.ipv6) {
        char source[ipv6::kAddressTextCapacity];
        char destination[ipv6::kAddressTextCapacity];
        // The lengths come with the texts: no scan for their ends.
        const std::string_view sourceText(source,
                                          ipv6::FormatAddress(fields.sourceAddress6, source));
        const std::string_view destinationText(
            destination, ipv6::FormatAddress(fields.destinationAddress6, destination));
        AppendReportLines<End>(out, datagram, packetNumber, fields,
                               Ipv6ProtocolName(fields.protocol, protocolScratch),
                               HasIcmpLine(fields) ? Icmpv6TypeName(fields.icmpType) : nullptr,
                               sourceText, destinationText);
        return;
    }
    char source[16];
    char destination[16];
    FormatAddress(fields.sourceAddress, source);
    FormatAddress(fields.destinationAddress, destination);
    AppendReportLines<End>(
        out, datagram, packetNumber, fields, ProtocolName(fields.protocol, protocolScratch),
        HasIcmpLine(fields) ? IcmpTypeName(fields.icmpType) : nullptr, source, destination);
}

}  // namespace

bool IsIpv6Datagram(std::span<const std::uint8_t> datagram) {
    const std::optional<std::uint8_t> versionIhl = ReadU8(datagram, ipv4::kVersionIhlOffset);
    // The version is the high nibble: 0x60 >> 4 is 6. An empty datagram or any other version is
    // false, and the callers then treat it as IPv4.
    return versionIhl && (*versionIhl >> 4) == kIpv6Version;
}

bool ReportHasIcmpLine(std::span<const std::uint8_t> datagram) {
    if (IsIpv6Datagram(datagram)) {
        return ipv6::FindUpperLayer(datagram).protocol == ipv6::kIcmpv6;
    }
    return ipv4::CarriesIcmp(datagram);
}

// Never fails: numeric fields beyond the received bytes read as 0, so even a datagram cut short,
// or an empty one, gets a report.
TPacketFields DecodePacketFields(std::span<const std::uint8_t> datagram) {
    if (IsIpv6Datagram(datagram)) {
        return DecodeIpv6Fields(datagram);
    }
    TPacketFields fields;
    fields.ttl = ReadU8(datagram, ipv4::kTtlOffset).value_or(0);
    fields.protocol = ReadU8(datagram, ipv4::kProtocolOffset).value_or(0);
    fields.sourceAddress = ReadBe32(datagram, ipv4::kSourceAddressOffset).value_or(0);
    fields.destinationAddress = ReadBe32(datagram, ipv4::kDestinationAddressOffset).value_or(0);
    const auto transport = TransportOffset(datagram);
    if (fields.protocol == ipv4::kProtocolIcmp) {
        // Without a transport header the type stays unset, which IcmpTypeName shows as "Unknown".
        if (transport) {
            fields.icmpType = ReadU8(datagram, *transport);
        }
    } else if ((fields.protocol == ipv4::kProtocolTcp || fields.protocol == ipv4::kProtocolUdp) &&
               transport) {
        fields.sourcePort = ReadBe16(datagram, *transport).value_or(0);
        fields.destinationPort = ReadBe16(datagram, *transport + 2).value_or(0);
    }
    return fields;
}

// A negative filter lets everything pass; otherwise either port may match. Ports that were cut off
// read as 0, so a filter of 0 matches them.
bool PassesPortFilter(const TPacketFields& fields, std::int32_t portFilter) {
    return portFilter < 0 || portFilter == fields.sourcePort ||
           portFilter == fields.destinationPort;
}

// The line end is turned into a template argument here, once, outside the loops; whatever is not
// kLf is written as CR LF.
void AppendDump(std::string& out, std::span<const std::uint8_t> bytes, TLineEnd lineEnd) {
    if (lineEnd == TLineEnd::kLf) {
        AppendDumpWith<TLineEnd::kLf>(out, bytes);
    } else {
        AppendDumpWith<TLineEnd::kCrLf>(out, bytes);
    }
}

bool AppendPacketReport(std::string& out, std::span<const std::uint8_t> datagram,
                        std::uint64_t packetNumber, std::int32_t portFilter, TLineEnd lineEnd) {
    const TPacketFields fields = DecodePacketFields(datagram);
    // Tested before anything is appended, so a refused packet leaves the string untouched.
    if (!PassesPortFilter(fields, portFilter)) {
        return false;
    }
    if (lineEnd == TLineEnd::kLf) {
        AppendReport<TLineEnd::kLf>(out, datagram, packetNumber, fields);
    } else {
        AppendReport<TLineEnd::kCrLf>(out, datagram, packetNumber, fields);
    }
    return true;
}

std::optional<std::string> BuildPacketReport(std::span<const std::uint8_t> datagram,
                                             std::uint64_t packetNumber, std::int32_t portFilter,
                                             TLineEnd lineEnd) {
    std::string report;
    if (!AppendPacketReport(report, datagram, packetNumber, portFilter, lineEnd)) {
        return std::nullopt;
    }
    return report;
}

// The division rounds up to whole rows: 60 bytes with an ICMP line give 6 + 1 + 4 + 2 = 13 lines,
// and an empty datagram without one gives 8.
std::uint64_t ReportLineCount(std::size_t datagramSize, bool icmp) {
    return kHeaderLines + (icmp ? 1 : 0) + (datagramSize + kBytesPerRow - 1) / kBytesPerRow +
           kClosingLines;
}

TDumpPlace DumpPlaceOfByte(std::size_t offset, bool icmp) {
    const std::size_t inRow = offset % kBytesPerRow;
    return {kHeaderLines + (icmp ? 1 : 0) + offset / kBytesPerRow,
            kLabelSize + inRow * kHexGroupSize + (inRow >= kBytesPerHalfRow ? kBarSize : 0)};
}

// Takes every line as the widest one plus a one-byte line end, so the bound is meant for text with
// LF. The 13 lines of the example above ReportLineCount give 13 * (kWidestLine + 1).
std::uint64_t ReportBytesAtMost(std::size_t datagramSize, bool icmp) {
    return ReportLineCount(datagramSize, icmp) * (kWidestLine + TEnd<TLineEnd::kLf>::kSize);
}

}  // namespace kelvaro
