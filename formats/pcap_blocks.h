// The pcap file Kelvaro writes, appended to a buffer that the caller writes out: raw IP (IPv4
// and IPv6, no link header) with nanosecond timestamps, which tcpdump, tshark and libpcap since
// 1.5 read. Little-endian, which the magic number tells every reader.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format_numbers.h"

namespace kelvaro::pcap {

// The latest time a record holds as libpcap reads it: the last second, to its last nanosecond.
inline constexpr std::int64_t kLastHeldNs =
    format::pcap::kLastTimestampSecond * format::kNsPerSecond + (format::kNsPerSecond - 1);

// The file header: the nanosecond magic, version 2.4, UTC, snaplen format::kMaxSnapLength,
// network LINKTYPE_RAW.
void AppendFileHeader(std::vector<std::uint8_t>& out);

// One record header and its datagram; bytes past format::kMaxSnapLength are cut, the original
// length kept (up to 2^32 - 1). A timestamp before 1970 or after kLastHeldNs does not fit the
// format as libpcap reads it: the record gets the nearest time that does, and the return value
// says so, for the writer to count.
bool AppendRecord(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                  std::span<const std::uint8_t> datagram);

}  // namespace kelvaro::pcap
