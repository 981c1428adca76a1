// Turns one received IP datagram (IPv4 or IPv6) into the text report shown in the view.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kelvaro {

// A port filter value below zero lets every datagram through.
inline constexpr std::int32_t kNoPortFilter = -1;

// How a report's lines end: CR LF, or '\n' alone as the view, `--read` and the text export show
// them (built so, not stripped afterwards: stripping was a quarter of an export's work).
enum class TLineEnd : std::uint8_t { kCrLf, kLf };

// The fields a report shows, read from the datagram with every read bounds-checked. A datagram
// whose version nibble is 6 is read as IPv6; any other as IPv4, as it always was.
struct TPacketFields {
    bool ipv6 = false;
    std::uint8_t ttl = 0;                  // IPv6: the hop limit
    std::uint8_t protocol = 0;             // IPv6: where the extension header chain leads
    std::uint32_t sourceAddress = 0;       // IPv4, host order
    std::uint32_t destinationAddress = 0;  // IPv4, host order
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::optional<std::uint8_t> icmpType;  // only when the ICMP line is shown and the byte is there
    // IPv6 only: all zero where the received bytes end before the address does.
    std::array<std::uint8_t, 16> sourceAddress6{};
    std::array<std::uint8_t, 16> destinationAddress6{};
};

// Whether `datagram` is read as IPv6: its version nibble is 6.
bool IsIpv6Datagram(std::span<const std::uint8_t> datagram);

// Whether the report of `datagram` has the "ICMP Type" line: IPv4 protocol 1, or an IPv6 chain
// that leads to ICMPv6.
bool ReportHasIcmpLine(std::span<const std::uint8_t> datagram);

TPacketFields DecodePacketFields(std::span<const std::uint8_t> datagram);

bool PassesPortFilter(const TPacketFields& fields, std::int32_t portFilter);

// Appends the report for `datagram` to `out` and returns true, or leaves `out` untouched and
// returns false when the port filter drops the datagram. Any bytes of any length are accepted.
bool AppendPacketReport(std::string& out, std::span<const std::uint8_t> datagram,
                        std::uint64_t packetNumber, std::int32_t portFilter,
                        TLineEnd lineEnd = TLineEnd::kCrLf);

// The report as a string of its own; nothing when the port filter drops the datagram.
std::optional<std::string> BuildPacketReport(std::span<const std::uint8_t> datagram,
                                             std::uint64_t packetNumber, std::int32_t portFilter,
                                             TLineEnd lineEnd = TLineEnd::kCrLf);

// Appends the hex-and-character dump of `bytes`, ending with an empty line.
void AppendDump(std::string& out, std::span<const std::uint8_t> bytes,
                TLineEnd lineEnd = TLineEnd::kCrLf);

// Where byte `offset` of a datagram is shown in the dump of its report (whose ICMP line `icmp`
// says it has): the report's line, counted from its first, and the column where the byte's
// kDumpHexDigits hex digits begin.
struct TDumpPlace {
    std::uint64_t line = 0;
    std::size_t column = 0;
};
inline constexpr std::size_t kDumpHexDigits = 2;
TDumpPlace DumpPlaceOfByte(std::size_t offset, bool icmp);

// A report's geometry follows from the datagram's size and whether it has the ICMP type line
// (ReportHasIcmpLine), so the lines of many reports are counted without building any of them.
//
// The lines the report shows as when its line ends break it: six header lines, the ICMP line, a
// dump row per 16 bytes, and two empty lines (the report ends with an empty line, and what
// follows its last line end is a line too).
std::uint64_t ReportLineCount(std::size_t datagramSize, bool icmp);
// The most bytes the report takes with '\n' line ends: no line is wider than the separator (an
// IPv6 address line neither), and the header lines vary a little with the fields.
std::uint64_t ReportBytesAtMost(std::size_t datagramSize, bool icmp);

}  // namespace kelvaro
