// Checks that a report is well formed and agrees with the datagram it was built from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvaro::test {

std::vector<std::string> SplitCrLf(const std::string& text);

// Empty when `report` is a well-formed report of `datagram`; otherwise what is wrong.
std::string CheckReportShape(const std::string& report, std::span<const std::uint8_t> datagram);

// Empty when the header lines of `report` (type, ICMP, addresses, ports; for IPv6 the hop limit
// too) agree with a reading
// of `datagram` done here from first principles; otherwise what disagrees.
std::string CheckReportFields(const std::string& report, std::span<const std::uint8_t> datagram);

// Whether the report of `datagram` has the ICMP type line, by the same independent reading.
bool ExpectedIcmpLine(std::span<const std::uint8_t> datagram);

// Whether the port filter lets `datagram` through, by the same independent reading.
bool ExpectedToPass(std::span<const std::uint8_t> datagram, std::int32_t filter);

// An IPv4 datagram of `size` bytes with a 20-byte header: TTL 64, 198.18.0.1 -> 198.18.0.2,
// the given protocol and, where the protocol has them, the ports (or the ICMP type).
std::vector<std::uint8_t> MakeDatagram(std::size_t size, std::uint8_t protocol,
                                       std::uint16_t sourcePort = 1025,
                                       std::uint16_t destinationPort = 80,
                                       std::uint8_t icmpType = 8);

// An IPv6 datagram from 2001:db8::1 to 2001:db8::2 whose fixed header names `nextHeader` and is
// followed by `afterFixedHeader` (its payload length says so).
std::vector<std::uint8_t> MakeIpv6Datagram(std::span<const std::uint8_t> afterFixedHeader,
                                           std::uint8_t nextHeader, std::uint8_t hopLimit = 64);

}  // namespace kelvaro::test
