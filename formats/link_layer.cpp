#include "link_layer.h"

#include <pcap/dlt.h>

#include "header_readers.h"
#include "ipv6_header.h"

namespace kelvaro {
namespace {

// Ethernet's minimum payload: shorter datagrams arrive padded up to it.
constexpr std::size_t kMinEthernetPayload = 46;

// DLT_RAW is 14 on OpenBSD, whose files may reach us.
constexpr int kOpenBsdRaw = 14;

constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr unsigned kIpv6Version = 6;
// Tag types that carry a 2-byte tag control field and then the next EtherType: 802.1Q, 802.1ad,
// and the pre-standard QinQ value some switches still send.
constexpr std::uint16_t kEtherTypeVlan = 0x8100;
constexpr std::uint16_t kEtherTypeQinQ = 0x88A8;
constexpr std::uint16_t kEtherTypeOldQinQ = 0x9100;
constexpr std::size_t kVlanTagSize = 4;

constexpr std::size_t kEthernetHeaderSize = 14;
constexpr std::size_t kEthernetTypeOffset = 12;
// Linux cooked v1: packet type, ARPHRD type, address length, 8 address bytes, protocol.
constexpr std::size_t kSllHeaderSize = 16;
constexpr std::size_t kSllProtocolOffset = 14;
// Linux cooked v2: protocol, reserved, interface index, ARPHRD type, packet type, address
// length, 8 address bytes.
constexpr std::size_t kSll2HeaderSize = 20;
constexpr std::size_t kSll2ProtocolOffset = 0;
// BSD loopback: the address family, in the capturing host's byte order (DLT_NULL) or in network
// order (DLT_LOOP); files travel between hosts, so both orders are accepted for both.
constexpr std::size_t kLoopbackHeaderSize = 4;
constexpr std::uint32_t kLoopbackFamilyInet = 2;
// AF_INET6 differs between the BSDs: NetBSD and OpenBSD 24, FreeBSD 28, macOS 30; 10 is Linux's.
constexpr std::uint32_t kLoopbackFamiliesInet6[] = {10, 24, 28, 30};
// The IPv6 payload length counts the bytes after the fixed header.
constexpr std::size_t kIpv6PayloadLengthOffset = 4;

using TBytes = std::span<const std::uint8_t>;

bool IsTagType(std::uint16_t etherType) {
    return etherType == kEtherTypeVlan || etherType == kEtherTypeQinQ ||
           etherType == kEtherTypeOldQinQ;
}

bool IsIpEtherType(std::uint16_t etherType) {
    return etherType == kEtherTypeIpv4 || etherType == kEtherTypeIpv6;
}

std::uint32_t SwapBytes(std::uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// The IP payload after an EtherType read at `typeOffset`, past any VLAN tags: libpcap puts the
// tags it takes back from the kernel after the cooked headers' protocol field too.
std::optional<TBytes> AfterEtherType(TBytes frame, std::size_t typeOffset) {
    std::size_t offset = typeOffset;
    std::optional<std::uint16_t> etherType = ReadBe16(frame, offset);
    // Each tag consumes 4 bytes, so the loop ends with the frame.
    while (etherType && IsTagType(*etherType)) {
        offset += kVlanTagSize;
        etherType = ReadBe16(frame, offset);
    }
    if (!etherType || !IsIpEtherType(*etherType)) {
        return std::nullopt;
    }
    return frame.subspan(offset + 2);
}

// Raw IP with a version nibble in `versions`: both for raw IP, one for the raw IPv4 and raw IPv6
// link types.
enum class EVersions { kIpv4, kIpv6, kBoth };

std::optional<TBytes> RawIp(TBytes frame, EVersions versions) {
    const std::optional<std::uint8_t> versionIhl = ReadU8(frame, ipv4::kVersionIhlOffset);
    if (!versionIhl) {
        return std::nullopt;
    }
    const unsigned version = *versionIhl >> 4;
    const bool ipv4Wanted = versions != EVersions::kIpv6;
    const bool ipv6Wanted = versions != EVersions::kIpv4;
    if ((version == ipv4::kVersion && ipv4Wanted) || (version == kIpv6Version && ipv6Wanted)) {
        return frame;
    }
    return std::nullopt;
}

bool IsLoopbackFamily(std::uint32_t family) {
    if (family == kLoopbackFamilyInet) {
        return true;
    }
    for (const std::uint32_t inet6 : kLoopbackFamiliesInet6) {
        if (family == inet6) {
            return true;
        }
    }
    return false;
}

std::optional<TBytes> LoopbackIp(TBytes frame) {
    const std::optional<std::uint32_t> family = ReadBe32(frame, 0);
    if (!family || (!IsLoopbackFamily(*family) && !IsLoopbackFamily(SwapBytes(*family)))) {
        return std::nullopt;
    }
    return frame.subspan(kLoopbackHeaderSize);
}

std::optional<TBytes> LinkPayload(int linkType, TBytes frame) {
    switch (linkType) {
        case DLT_EN10MB:
            if (frame.size() < kEthernetHeaderSize) {
                return std::nullopt;
            }
            return AfterEtherType(frame, kEthernetTypeOffset);
        case DLT_RAW:
        case kOpenBsdRaw:
        case kLinkTypeRaw:
            return RawIp(frame, EVersions::kBoth);
        case DLT_IPV4:
            return RawIp(frame, EVersions::kIpv4);
        case DLT_IPV6:
            return RawIp(frame, EVersions::kIpv6);
        case DLT_LINUX_SLL:
            if (frame.size() < kSllHeaderSize) {
                return std::nullopt;
            }
            return AfterEtherType(frame, kSllProtocolOffset);
        case DLT_LINUX_SLL2: {
            if (frame.size() < kSll2HeaderSize) {
                return std::nullopt;
            }
            // The protocol comes first here; tags, if any, follow the whole header.
            const std::optional<std::uint16_t> protocol = ReadBe16(frame, kSll2ProtocolOffset);
            if (!protocol) {
                return std::nullopt;
            }
            if (IsIpEtherType(*protocol)) {
                return frame.subspan(kSll2HeaderSize);
            }
            if (IsTagType(*protocol)) {
                return AfterEtherType(frame, kSll2HeaderSize + 2);
            }
            return std::nullopt;
        }
        case DLT_NULL:
        case DLT_LOOP:
            return LoopbackIp(frame);
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<std::span<const std::uint8_t>> IpPayloadOfFrame(int linkType,
                                                              std::span<const std::uint8_t> frame) {
    const std::optional<TBytes> payload = LinkPayload(linkType, frame);
    if (!payload) {
        return std::nullopt;
    }
    return payload->first(TrimIpPadding(*payload));
}

std::size_t TrimIpPadding(std::span<const std::uint8_t> frame) {
    if (frame.size() > kMinEthernetPayload) {
        return frame.size();
    }
    const std::optional<std::uint8_t> versionIhl = ReadU8(frame, ipv4::kVersionIhlOffset);
    if (versionIhl && (*versionIhl >> 4) == kIpv6Version) {
        const std::optional<std::uint16_t> payloadLength =
            ReadBe16(frame, kIpv6PayloadLengthOffset);
        // A payload length of 0 in a frame this short is no jumbogram's (those pass 65,535
        // bytes): it is a datagram of the fixed header alone.
        if (payloadLength && ipv6::kFixedHeaderSize + *payloadLength < frame.size()) {
            return ipv6::kFixedHeaderSize + *payloadLength;
        }
        return frame.size();
    }
    const std::optional<std::uint16_t> totalLength = ReadBe16(frame, ipv4::kTotalLengthOffset);
    if (totalLength && *totalLength >= ipv4::kMinHeaderSize && *totalLength < frame.size()) {
        return *totalLength;
    }
    return frame.size();
}

}  // namespace kelvaro
