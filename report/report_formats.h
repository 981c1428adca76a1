// The line formats of a packet report, kept together and apart from the code that fills them,
// so that the report's wording can be changed in one place. Each is a printf format; the
// builder appends the CR LF line end.
#pragma once

#include <cinttypes>

namespace kelvaro::formats {

// 78 characters: the width of a full dump row without its line end, plus one.
inline constexpr char kSeparatorLine[] =
    "==============================================================================";
// The packet number is 64-bit: a long capture passes 2^31 datagrams.
inline constexpr char kPacketIdLine[] = "Packet ID: %-5" PRIu64 " TTL: %u";
inline constexpr char kPacketSizeLine[] = "Packet size: %-5zu bytes type: %s";
inline constexpr char kIcmpLine[] = "ICMP Type: %s";
inline constexpr char kSourceLine[] = "Source IP      : %15s: %u";
inline constexpr char kDestinationLine[] = "Destination IP : %15s: %u";
inline constexpr char kDumpHeaderLine[] =
    "------------------------------ Packet dump -----------------------------------";

}  // namespace kelvaro::formats
