// The IPv4 datagram inside a link-layer frame, for every link type a capture or a capture file
// may give. Pure functions over the bytes; any bytes, any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kelvaro {

// The link type number capture files carry for raw IP (LINKTYPE_RAW): libpcap turns it into
// DLT_RAW when reading, but a caller may hand the file's value on unchanged.
inline constexpr int kLinkTypeRaw = 101;
// libpcap's largest snapshot length: the largest IPv4 datagram with any link header and tags in
// front of it. Readers reject file records longer than this.
inline constexpr int kMaxSnapshotBytes = 262144;

// The IPv4 datagram a frame of link type `linkType` (a DLT_* value, as pcap_datalink gives it;
// LINKTYPE_RAW 101 is accepted too) carries: the link header removed (Ethernet II with any number
// of 802.1Q / 802.1ad tags, raw IP, raw IPv4, Linux cooked v1 and v2, BSD loopback with the
// family in either byte order), then TrimIpv4Padding. Nothing when the frame carries no IPv4:
// another protocol, a frame too short for its link header, an IP version other than 4 on a raw
// link, a link type not listed here.
std::optional<std::span<const std::uint8_t>> Ipv4PayloadOfFrame(
    int linkType, std::span<const std::uint8_t> frame);

// The size of the IPv4 datagram at the start of `frame`. Link layers pad short frames (Ethernet to
// 60 bytes, leaving at most 46 bytes of payload), so when a frame that short holds a datagram whose
// own total-length field is at least 20 and less than the frame, the datagram ends there;
// otherwise it is the whole frame. Longer frames are never cut: whatever follows the datagram is
// shown, not hidden.
std::size_t TrimIpv4Padding(std::span<const std::uint8_t> frame);

}  // namespace kelvaro
