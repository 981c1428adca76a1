// Reading an IPv6 header (RFC 8200) and writing an address in its standard text form (RFC 5952).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kelvaro::ipv6 {

inline constexpr std::size_t kFixedHeaderSize = 40;
inline constexpr std::size_t kAddressSize = 16;
inline constexpr std::size_t kNextHeaderOffset = 6;
inline constexpr std::size_t kHopLimitOffset = 7;
inline constexpr std::size_t kSourceAddressOffset = 8;
inline constexpr std::size_t kDestinationAddressOffset = 24;
// "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" and its terminating zero; a mapped IPv4 address,
// the only form with a dotted tail here, is shorter.
inline constexpr std::size_t kAddressTextCapacity = 40;

inline constexpr std::uint8_t kHopByHop = 0;
inline constexpr std::uint8_t kRouting = 43;
inline constexpr std::uint8_t kFragment = 44;
inline constexpr std::uint8_t kAuthentication = 51;
inline constexpr std::uint8_t kNoNextHeader = 59;
inline constexpr std::uint8_t kDestinationOptions = 60;
inline constexpr std::uint8_t kIcmpv6 = 58;
// Longer chains are not walked: real ones hold a few headers, and a hostile one must not cost
// more than a fixed amount of work.
inline constexpr int kMaxExtensionHeaders = 8;

// Where the extension header chain leads.
struct TUpperLayer {
    // The upper-layer protocol, or, when the chain ends without one (no next header, cut
    // short, too long), the last next-header value met.
    std::uint8_t protocol = 0;
    // Where the upper layer's header starts: only in a first fragment (or an unfragmented
    // datagram) whose chain was walked to the end, and only when that offset lies inside the
    // received bytes.
    std::optional<std::size_t> offset;
    // A fragment header's offset in bytes and whether more fragments follow, when one was met.
    std::optional<std::uint16_t> fragmentOffset;
    bool moreFragments = false;
};

TUpperLayer FindUpperLayer(std::span<const std::uint8_t> datagram);

// Writes the address with its terminating zero and returns its length: lower-case hex groups
// without leading zeros, the longest run of two or more zero groups (the first of equals) as
// "::", and an IPv4-mapped address as ::ffff:a.b.c.d.
std::size_t FormatAddress(std::span<const std::uint8_t, kAddressSize> address,
                          char (&text)[kAddressTextCapacity]);

}  // namespace kelvaro::ipv6
