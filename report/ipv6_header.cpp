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
constexpr std::size_t kMappedPrefixGroups = 5;
constexpr unsigned kMappedPrefixMask = (1u << kMappedPrefixGroups) - 1;
constexpr std::uint16_t kMappedMarker = 0xFFFF;
constexpr char kMappedText[] = "::ffff:";

bool IsExtensionHeader(std::uint8_t value) {
    return value == kHopByHop || value == kRouting || value == kFragment ||
           value == kAuthentication || value == kDestinationOptions;
}

// A group in lower-case hex without leading zeros; the digit count is decided once, so the
// digits are written without a branch each (a report writes sixteen groups).
char* WriteHexGroup(char* p, std::uint16_t group) {
    constexpr char kDigits[] = "0123456789abcdef";
    const int digits = group > 0xFFF ? 4 : group > 0xFF ? 3 : group > 0xF ? 2 : 1;
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = kDigits[group & 0xFu];
        group = static_cast<std::uint16_t>(group >> 4);
    }
    return p + digits;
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
