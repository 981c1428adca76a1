#include "pcapng_blocks.h"

#include <algorithm>

namespace kelvaro::pcapng {
namespace {

constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kVersionMajor = 1;
constexpr std::uint16_t kVersionMinor = 0;
constexpr std::uint64_t kSectionLengthUnknown = UINT64_MAX;
constexpr std::uint32_t kInterfaceDescriptionBlock = 1;
constexpr std::uint32_t kInterfaceStatisticsBlock = 5;
constexpr std::uint32_t kEnhancedPacketBlock = 6;
constexpr std::uint16_t kLinkTypeRaw = 101;  // raw IPv4/IPv6, no link-layer header
constexpr std::uint32_t kInterfaceId = 0;
constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionComment = 1;  // opt_comment
constexpr std::size_t kOptionHeader = 4;     // code and length
// An option's value holds at most this many bytes: its length is 16 bits, and padded to 4.
constexpr std::size_t kMaxOptionValue = 0xFFFC;
constexpr std::uint16_t kOptionTimestampResolution = 9;  // if_tsresol
constexpr std::uint8_t kNanoseconds = 9;                 // 10^-9 s
constexpr std::uint16_t kOptionReceived = 4;             // isb_ifrecv
constexpr std::uint16_t kOptionDropped = 5;              // isb_ifdrop
constexpr std::size_t kBlockAlignment = 4;
// Type and total length before the body, total length again after it.
constexpr std::size_t kBlockFraming = 12;
constexpr std::size_t kPacketFields = 20;  // interface, timestamp (2), captured and original length

void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void PutLe64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    PutLe32(out, static_cast<std::uint32_t>(value));
    PutLe32(out, static_cast<std::uint32_t>(value >> 32));
}

// A timestamp as two 32-bit words, the high one first, in the interface's units.
void PutTimestamp(std::vector<std::uint8_t>& out, std::int64_t timestampNs) {
    const auto timestamp = static_cast<std::uint64_t>(std::max<std::int64_t>(timestampNs, 0));
    PutLe32(out, static_cast<std::uint32_t>(timestamp >> 32));
    PutLe32(out, static_cast<std::uint32_t>(timestamp));
}

std::size_t Padded(std::size_t size) {
    return (size + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
}

// Starts a block whose body is `bodySize` bytes (padded) and returns its total length, which
// EndBlock writes again after the body: readers can walk a file both ways.
std::uint32_t BeginBlock(std::vector<std::uint8_t>& out, std::uint32_t type, std::size_t bodySize) {
    const auto total = static_cast<std::uint32_t>(kBlockFraming + Padded(bodySize));
    PutLe32(out, type);
    PutLe32(out, total);
    return total;
}

void EndBlock(std::vector<std::uint8_t>& out, std::uint32_t total) {
    PutLe32(out, total);
}

void PutEndOfOptions(std::vector<std::uint8_t>& out) {
    PutLe16(out, kOptionEnd);
    PutLe16(out, 0);
}

void PutOption64(std::vector<std::uint8_t>& out, std::uint16_t code, std::uint64_t value) {
    PutLe16(out, code);
    PutLe16(out, sizeof value);
    PutLe64(out, value);
}

}  // namespace

void AppendSectionHeader(std::vector<std::uint8_t>& out) {
    const std::uint32_t total = BeginBlock(out, kSectionHeaderBlock, 4 + 2 + 2 + 8);
    PutLe32(out, kByteOrderMagic);
    PutLe16(out, kVersionMajor);
    PutLe16(out, kVersionMinor);
    PutLe64(out, kSectionLengthUnknown);
    EndBlock(out, total);
}

void AppendRawIpInterface(std::vector<std::uint8_t>& out) {
    // Link type, reserved, snapshot length; the resolution option (4 bytes of header, 1 of value,
    // padded to 4); the end of options.
    const std::uint32_t total = BeginBlock(out, kInterfaceDescriptionBlock, 2 + 2 + 4 + 8 + 4);
    PutLe16(out, kLinkTypeRaw);
    PutLe16(out, 0);
    PutLe32(out, kSnapLength);
    PutLe16(out, kOptionTimestampResolution);
    PutLe16(out, 1);
    out.insert(out.end(), {kNanoseconds, 0, 0, 0});
    PutEndOfOptions(out);
    EndBlock(out, total);
}

void AppendEnhancedPacket(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                          std::span<const std::uint8_t> datagram) {
    const std::size_t captured = std::min<std::size_t>(datagram.size(), kSnapLength);
    const auto original =
        static_cast<std::uint32_t>(std::min<std::size_t>(datagram.size(), UINT32_MAX));
    const std::uint32_t total = BeginBlock(out, kEnhancedPacketBlock, kPacketFields + captured);
    PutLe32(out, kInterfaceId);
    PutTimestamp(out, timestampNs);
    PutLe32(out, static_cast<std::uint32_t>(captured));
    PutLe32(out, original);
    out.insert(out.end(), datagram.begin(),
               datagram.begin() + static_cast<std::ptrdiff_t>(captured));
    out.resize(out.size() + (Padded(captured) - captured), 0);
    EndBlock(out, total);
}

void AppendInterfaceStatistics(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                               std::uint64_t received, std::uint64_t dropped,
                               std::string_view comment) {
    comment = comment.substr(0, kMaxOptionValue);
    const std::size_t commentSize = comment.empty() ? 0 : kOptionHeader + Padded(comment.size());
    const std::uint32_t total =
        BeginBlock(out, kInterfaceStatisticsBlock, 4 + 8 + 12 + 12 + commentSize + 4);
    PutLe32(out, kInterfaceId);
    PutTimestamp(out, timestampNs);
    PutOption64(out, kOptionReceived, received);
    PutOption64(out, kOptionDropped, dropped);
    if (!comment.empty()) {
        PutLe16(out, kOptionComment);
        PutLe16(out, static_cast<std::uint16_t>(comment.size()));
        out.insert(out.end(), comment.begin(), comment.end());
        out.resize(out.size() + (Padded(comment.size()) - comment.size()), 0);
    }
    PutEndOfOptions(out);
    EndBlock(out, total);
}

}  // namespace kelvaro::pcapng
