// Reading header fields out of received bytes: bounds-checked big-endian readers, and where the
// fields of an IPv4 header lie. Every datagram and frame is read through these, never through a
// struct laid over the buffer; the capture stream reader, whose fields come in either byte order,
// has readers of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

namespace kelvaro {

// The integer of sizeof(T) bytes at `offset`, most significant byte first; nothing when the
// bytes end before it does.
template <typename T>
requires std::is_integral_v<T>
constexpr std::optional<T> ReadBigEndian(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return std::nullopt;
    }
    using TUnsigned = std::make_unsigned_t<T>;
    TUnsigned bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bits = static_cast<TUnsigned>(static_cast<TUnsigned>(bits << 8) | bytes[offset + i]);
    }
    return static_cast<T>(bits);
}

constexpr std::optional<std::uint8_t> ReadU8(std::span<const std::uint8_t> bytes,
                                             std::size_t offset) {
    return ReadBigEndian<std::uint8_t>(bytes, offset);
}
constexpr std::optional<std::uint16_t> ReadBe16(std::span<const std::uint8_t> bytes,
                                                std::size_t offset) {
    return ReadBigEndian<std::uint16_t>(bytes, offset);
}
constexpr std::optional<std::uint32_t> ReadBe32(std::span<const std::uint8_t> bytes,
                                                std::size_t offset) {
    return ReadBigEndian<std::uint32_t>(bytes, offset);
}

// The IPv4 header (RFC 791).
namespace ipv4 {

inline constexpr unsigned kVersion = 4;
inline constexpr std::size_t kVersionIhlOffset = 0;  // version in the high nibble, then IHL
inline constexpr std::size_t kTotalLengthOffset = 2;
inline constexpr std::size_t kFlagsFragmentOffset = 6;
inline constexpr std::size_t kTtlOffset = 8;
inline constexpr std::size_t kProtocolOffset = 9;
inline constexpr std::size_t kSourceAddressOffset = 12;
inline constexpr std::size_t kDestinationAddressOffset = 16;
inline constexpr std::size_t kMinHeaderSize = 20;
inline constexpr std::uint16_t kFragmentOffsetMask = 0x1FFF;
// The total length is a 16-bit field.
inline constexpr std::size_t kMaxDatagramSize = 65535;

inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// Whether `datagram` says it carries ICMP (its protocol byte is there and is 1).
constexpr bool CarriesIcmp(std::span<const std::uint8_t> datagram) {
    return ReadU8(datagram, kProtocolOffset) == kProtocolIcmp;
}

}  // namespace ipv4
}  // namespace kelvaro
