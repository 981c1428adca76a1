// Turns one received IPv4 datagram into the text report shown in the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kelvaro {

// A port filter value below zero lets every datagram through.
inline constexpr std::int32_t kNoPortFilter = -1;

// The fields a report shows, read from the datagram with every read bounds-checked.
struct TPacketFields {
    std::uint8_t ttl = 0;
    std::uint8_t protocol = 0;
    std::uint32_t sourceAddress = 0;       // host order
    std::uint32_t destinationAddress = 0;  // host order
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::optional<std::uint8_t> icmpType;  // only when protocol is ICMP and the byte is there
};

TPacketFields DecodePacketFields(std::span<const std::uint8_t> datagram);

bool PassesPortFilter(const TPacketFields& fields, std::int32_t portFilter);

// Appends the report for `datagram` to `out` and returns true, or leaves `out` untouched and
// returns false when the port filter drops the datagram. Any bytes of any length are accepted.
bool AppendPacketReport(std::string& out, std::span<const std::uint8_t> datagram,
                        std::uint64_t packetNumber, std::int32_t portFilter);

// The report as a string of its own; nothing when the port filter drops the datagram.
std::optional<std::string> BuildPacketReport(std::span<const std::uint8_t> datagram,
                                             std::uint64_t packetNumber, std::int32_t portFilter);

// Appends the hex-and-character dump of `bytes`, ending with an empty line.
void AppendDump(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace kelvaro
