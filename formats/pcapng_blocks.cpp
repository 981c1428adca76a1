#include "pcapng_blocks.h"

#include <algorithm>

#include "format_numbers.h"

namespace kelvaro::pcapng {
namespace {

using namespace format;
using namespace format::pcapng;

constexpr std::uint32_t kInterfaceId = 0;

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
    PutLe16(out, kOptEndOfOpt);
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
    PutLe16(out, static_cast<std::uint16_t>(kLinkTypeRaw));
    PutLe16(out, 0);
    PutLe32(out, static_cast<std::uint32_t>(kMaxSnapLength));
    PutLe16(out, kIfTsresol);
    PutLe16(out, 1);
    out.insert(out.end(), {kTsresolNanoseconds, 0, 0, 0});
    PutEndOfOptions(out);
    EndBlock(out, total);
}

void AppendEnhancedPacket(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                          std::span<const std::uint8_t> datagram) {
    const std::size_t captured = std::min(datagram.size(), kMaxSnapLength);
    const auto original =
        static_cast<std::uint32_t>(std::min<std::size_t>(datagram.size(), UINT32_MAX));
    const std::uint32_t total =
        BeginBlock(out, kEnhancedPacketBlock, kEnhancedPacketFields + captured);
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
    const std::size_t commentSize =
        comment.empty() ? 0 : kOptionHeaderSize + Padded(comment.size());
    const std::uint32_t total =
        BeginBlock(out, kInterfaceStatisticsBlock, 4 + 8 + 12 + 12 + commentSize + 4);
    PutLe32(out, kInterfaceId);
    PutTimestamp(out, timestampNs);
    PutOption64(out, kIsbIfrecv, received);
    PutOption64(out, kIsbIfdrop, dropped);
    if (!comment.empty()) {
        PutLe16(out, kOptComment);
        PutLe16(out, static_cast<std::uint16_t>(comment.size()));
        out.insert(out.end(), comment.begin(), comment.end());
        out.resize(out.size() + (Padded(comment.size()) - comment.size()), 0);
    }
    PutEndOfOptions(out);
    EndBlock(out, total);
}

}  // namespace kelvaro::pcapng
