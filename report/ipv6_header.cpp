#include "ipv6_header.h"

#include <cstring>

namespace kelvaro::ipv6 {
namespace {

constexpr std::size_t kGroups = 8;
// Options headers count their length in 8-byte units past the first 8 bytes; the
// authentication header in 4-byte units past the first 8 (RFC 4302).
constexpr std::size_t kOptionsUnit = 8;
constexpr std::size_t kAuthenticationUnit = 4;
constexpr std::size_t kAuthenticationExtraUnits = 2;
constexpr std::size_t kFragmentHeaderSize = 8;
constexpr std::size_t kFragmentOffsetField = 2;
constexpr unsigned kFragmentOffsetShift = 3;  // the low three bits are flags
constexpr std::size_t kMappedPrefixGroups = 5;
constexpr std::uint16_t kMappedMarker = 0xFFFF;
constexpr char kMappedText[] = "::ffff:";

bool IsExtensionHeader(std::uint8_t value) {
    return value == kHopByHop || value == kRouting || value == kFragment ||
           value == kAuthentication || value == kDestinationOptions;
}

char* WriteHexGroup(char* p, std::uint16_t group) {
    constexpr char kDigits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (group >> shift) & 0xFu;
        if (digit != 0 || started || shift == 0) {
            *p++ = kDigits[digit];
            started = true;
        }
    }
    return p;
}

char* WriteDecimalOctet(char* p, unsigned octet) {
    if (octet >= 100) {
        *p++ = static_cast<char>('0' + octet / 100);
    }
    if (octet >= 10) {
        *p++ = static_cast<char>('0' + octet / 10 % 10);
    }
    *p++ = static_cast<char>('0' + octet % 10);
    return p;
}

}  // namespace

TUpperLayer FindUpperLayer(std::span<const std::uint8_t> datagram) {
    TUpperLayer result;
    if (datagram.size() <= kNextHeaderOffset) {
        return result;
    }
    std::uint8_t next = datagram[kNextHeaderOffset];
    std::size_t offset = kFixedHeaderSize;
    for (int walked = 0;; ++walked) {
        result.protocol = next;
        if (!IsExtensionHeader(next)) {
            // An upper layer, or no next header at all (59): the chain ends here.
            if (next != kNoNextHeader && offset < datagram.size()) {
                result.offset = offset;
            }
            return result;
        }
        if (walked == kMaxExtensionHeaders || offset >= datagram.size() ||
            datagram.size() - offset < 2) {
            return result;
        }
        const std::uint8_t following = datagram[offset];
        if (next == kFragment) {
            if (datagram.size() - offset < kFragmentHeaderSize) {
                return result;
            }
            const auto field =
                static_cast<unsigned>((datagram[offset + kFragmentOffsetField] << 8) |
                                      datagram[offset + kFragmentOffsetField + 1]);
            if ((field >> kFragmentOffsetShift) != 0) {
                // A later fragment carries the middle of the payload: the protocol is known,
                // its header is not here.
                result.protocol = following;
                return result;
            }
            offset += kFragmentHeaderSize;
        } else if (next == kAuthentication) {
            offset += (std::size_t{datagram[offset + 1]} + kAuthenticationExtraUnits) *
                      kAuthenticationUnit;
        } else {
            offset += (std::size_t{datagram[offset + 1]} + 1) * kOptionsUnit;
        }
        next = following;
    }
}

std::size_t FormatAddress(std::span<const std::uint8_t, kAddressSize> address,
                          char (&text)[kAddressTextCapacity]) {
    std::uint16_t groups[kGroups];
    for (std::size_t i = 0; i < kGroups; ++i) {
        groups[i] = static_cast<std::uint16_t>((address[2 * i] << 8) | address[2 * i + 1]);
    }
    char* p = text;
    bool mapped = groups[kMappedPrefixGroups] == kMappedMarker;
    for (std::size_t i = 0; i < kMappedPrefixGroups; ++i) {
        mapped = mapped && groups[i] == 0;
    }
    if (mapped) {
        std::memcpy(p, kMappedText, sizeof kMappedText - 1);
        p += sizeof kMappedText - 1;
        for (std::size_t i = 12; i < kAddressSize; ++i) {
            p = WriteDecimalOctet(p, address[i]);
            *p++ = i + 1 < kAddressSize ? '.' : '\0';
        }
        return static_cast<std::size_t>(p - text - 1);
    }

    // The longest run of zero groups; a lone zero group stays "0".
    std::size_t bestStart = kGroups;
    std::size_t bestLength = 1;
    for (std::size_t i = 0; i < kGroups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < kGroups && groups[end] == 0) {
            ++end;
        }
        if (end - i > bestLength) {
            bestStart = i;
            bestLength = end - i;
        }
        i = end;
    }
    for (std::size_t i = 0; i < kGroups;) {
        if (i == bestStart) {
            *p++ = ':';
            *p++ = ':';
            i += bestLength;
            continue;
        }
        if (i != 0 && i != bestStart + bestLength) {
            *p++ = ':';
        }
        p = WriteHexGroup(p, groups[i]);
        ++i;
    }
    *p = '\0';
    return static_cast<std::size_t>(p - text);
}

}  // namespace kelvaro::ipv6
