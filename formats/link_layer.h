// The IP datagram (IPv4 or IPv6) inside a link-layer frame, for every link type a capture or a
// capture file may give. Pure functions over the bytes; any bytes, any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "format_numbers.h"

namespace kelvaro {

// The IP datagram a frame of link type `linkType` (a DLT_* value, as pcap_datalink gives it;
// LINKTYPE_RAW 101 is accepted too) carries: the link header removed (Ethernet II with EtherType
// 0x0800 or 0x86DD behind any number of 802.1Q / 802.1ad tags, raw IP of version 4 or 6, raw IPv4,
// raw IPv6, Linux cooked v1 and v2, BSD loopback with AF_INET or any BSD's AF_INET6 in either byte
// order), then TrimIpPadding. Nothing when the frame carries no IP: another protocol, a frame too
// short for its link header, a version nibble other than 4 or 6 on raw IP (other than 4 on raw
// IPv4, other than 6 on raw IPv6), a link type not listed here.
std::optional<std::span<const std::uint8_t>> IpPayloadOfFrame(int linkType,
                                                              std::span<const std::uint8_t> frame);

// The size of the IP datagram at the start of `frame`. Link layers pad short frames (Ethernet to
// 60 bytes, leaving at most 46 bytes of payload), so when a frame that short holds a datagram
// whose own length field says it is shorter than the frame, the datagram ends there: IPv4's total
// length when it is at least 20, IPv6's payload length plus the 40-byte fixed header; otherwise it
// is the whole frame. Longer frames are never cut: whatever follows the datagram is shown, not
// hidden.
std::size_t TrimIpPadding(std::span<const std::uint8_t> frame);

}  // namespace kelvaro
