#include "ipv6_header.h"

#include <array>
#include <cstring>

#include "header_readers.h"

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
constexpr std::uint16_t kMoreFragmentsFlag = 1;
constexpr unsigned kFragmentUnit = 8;  // a fragment's offset counts 8-byte units
constexpr std::size_t kMappedPrefixGroups = 5;
constexpr unsigned kMappedPrefixMask = (1u << kMappedPrefixGroups) - 1;
constexpr std::uint16_t kMappedMarker = 0xFFFF;
constexpr char kMappedText[] = "::ffff:";

bool IsExtensionHeader(std::uint8_t value) {
    return value == kHopByHop || value == kRouting || value == kFragment ||
           value == kAuthentication || value == kDestinationOptions;
}

// A byte in lower-case hex, with and without its leading zero: a group is written as two table
// copies, not digit by digit (a report writes sixteen groups).
struct THexByte {
    char full[2];
    char shortest[2];  // the digits without a leading zero, then padding the next write covers
    std::uint8_t shortestLength;
};

constexpr std::array<THexByte, 256> MakeHexBytes() {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<THexByte, 256> bytes{};
    for (unsigned value = 0; value < bytes.size(); ++value) {
        THexByte& b = bytes[value];
        b.full[0] = kDigits[value >> 4];
        b.full[1] = kDigits[value & 0xF];
        if (value > 0xF) {
            b.shortest[0] = b.full[0];
            b.shortest[1] = b.full[1];
            b.shortestLength = 2;
        } else {
            b.shortest[0] = b.full[1];
            b.shortest[1] = ':';
            b.shortestLength = 1;
        }
    }
    return bytes;
}

constexpr std::array<THexByte, 256> kHexBytes = MakeHexBytes();

// A group without leading zeros. It may write one byte past its end, which the caller's next
// write covers (a separator, or the terminating zero, for which the text buffer has room).
char* WriteHexGroup(char* p, std::uint16_t group) {
    const unsigned high = group >> 8;
    const unsigned low = group & 0xFFu;
    if (high != 0) {
        std::memcpy(p, kHexBytes[high].shortest, 2);
        p += kHexBytes[high].shortestLength;
        std::memcpy(p, kHexBytes[low].full, 2);
        return p + 2;
    }
    std::memcpy(p, kHexBytes[low].shortest, 2);
    return p + kHexBytes[low].shortestLength;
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

// The longest run of two or more zero groups (the first of equals) for each set of zero groups,
// one bit a group: none when start is kGroups. Looked up, not searched, for every address.
struct TZeroRun {
    std::uint8_t start = kGroups;
    std::uint8_t length = 0;
};

constexpr std::array<TZeroRun, 1u << kGroups> MakeZeroRuns() {
    std::array<TZeroRun, 1u << kGroups> runs{};
    for (unsigned mask = 0; mask < runs.size(); ++mask) {
        std::size_t bestLength = 1;
        for (std::size_t i = 0; i < kGroups;) {
            if ((mask & (1u << i)) == 0) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < kGroups && (mask & (1u << end)) != 0) {
                ++end;
            }
            if (end - i > bestLength) {
                bestLength = end - i;
                runs[mask] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(end - i)};
            }
            i = end;
        }
    }
    return runs;
}

constexpr std::array<TZeroRun, 1u << kGroups> kZeroRuns = MakeZeroRuns();

}  // namespace

TUpperLayer FindUpperLayer(std::span<const std::uint8_t> datagram) {
    TUpperLayer result;
    const std::optional<std::uint8_t> first = ReadU8(datagram, kNextHeaderOffset);
    if (!first) {
        return result;
    }
    std::uint8_t next = *first;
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
        // Every extension header starts with its next header and, but for the fragment header,
        // its length.
        const std::optional<std::uint8_t> following = ReadU8(datagram, offset);
        const std::optional<std::uint8_t> length = ReadU8(datagram, offset + 1);
        if (walked == kMaxExtensionHeaders || !following || !length) {
            return result;
        }
        if (next == kFragment) {
            const std::optional<std::uint16_t> field =
                ReadBe16(datagram, offset + kFragmentOffsetField);
            if (!ReadU8(datagram, offset + kFragmentHeaderSize - 1) || !field) {
                return result;
            }
            result.fragmentOffset =
                static_cast<std::uint16_t>((*field >> kFragmentOffsetShift) * kFragmentUnit);
            result.moreFragments = (*field & kMoreFragmentsFlag) != 0;
            if ((*field >> kFragmentOffsetShift) != 0) {
                // A later fragment carries the middle of the payload: the protocol is known,
                // its header is not here.
                result.protocol = *following;
                return result;
            }
            offset += kFragmentHeaderSize;
        } else if (next == kAuthentication) {
            offset += (std::size_t{*length} + kAuthenticationExtraUnits) * kAuthenticationUnit;
        } else {
            offset += (std::size_t{*length} + 1) * kOptionsUnit;
        }
        next = *following;
    }
}

std::size_t FormatAddress(std::span<const std::uint8_t, kAddressSize> address,
                          char (&text)[kAddressTextCapacity]) {
    std::uint16_t groups[kGroups];
    unsigned zeroMask = 0;
    // Eight fixed steps: unrolled, each is a load, a swap and a compare.
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kGroups; ++i) {
        groups[i] = static_cast<std::uint16_t>((address[2 * i] << 8) | address[2 * i + 1]);
        zeroMask |= groups[i] == 0 ? 1u << i : 0u;
    }
    char* p = text;
    if ((zeroMask & kMappedPrefixMask) == kMappedPrefixMask &&
        groups[kMappedPrefixGroups] == kMappedMarker) {
        std::memcpy(p, kMappedText, sizeof kMappedText - 1);
        p += sizeof kMappedText - 1;
        for (std::size_t i = 12; i < kAddressSize; ++i) {
            p = WriteDecimalOctet(p, address[i]);
            *p++ = i + 1 < kAddressSize ? '.' : '\0';
        }
        return static_cast<std::size_t>(p - text - 1);
    }

    const TZeroRun run = kZeroRuns[zeroMask];
    const std::size_t runEnd = run.start + run.length;
    for (std::size_t i = 0; i < kGroups;) {
        if (i == run.start) {
            *p++ = ':';
            *p++ = ':';
            i = runEnd;
            continue;
        }
        if (i != 0 && i != runEnd) {
            *p++ = ':';
        }
        p = WriteHexGroup(p, groups[i]);
        ++i;
    }
    *p = '\0';
    return static_cast<std::size_t>(p - text);
}

}  // namespace kelvaro::ipv6
