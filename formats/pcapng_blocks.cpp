#include "pcapng_blocks.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "format_numbers.h"
#include "little_endian_fields.h"

namespace kelvaro::pcapng {
namespace {

using namespace format;
using namespace format::pcapng;

constexpr std::uint32_t kInterfaceId = 0;
// An option of a 64-bit value: option_code, option_length, the value.
constexpr std::size_t kOption64Size = kOptionHeaderSize + sizeof(std::uint64_t);
// A section header's body: byte_order_magic, major_version, minor_version, section_length.
constexpr std::size_t kSectionHeaderBody = kSectionHeaderFields;
// The raw IP interface's body: LinkType, reserved, SnapLen; if_tsresol (1 byte, padded to 4);
// the end of options.
constexpr std::size_t kRawIpInterfaceBody =
    kInterfaceFields + kOptionHeaderSize + Padded(1) + kOptionHeaderSize;
// What follows a block's last value: up to 3 bytes of padding, then block_total_length again.
constexpr std::size_t kMaxBlockTail = kAlignment - 1 + sizeof(std::uint32_t);
// The end of options and the block's tail.
constexpr std::size_t kOptionsEndAndTail = kOptionHeaderSize + sizeof(std::uint32_t);

// block_total_length of a block whose body is `bodySize` bytes (padded): written before the body
// and again after it, so that readers can walk a file both ways.
std::uint32_t BlockTotalLength(std::size_t bodySize) {
    return static_cast<std::uint32_t>(kBlockFraming + Padded(bodySize));
}

// A timestamp's two 32-bit words, in the interface's units (nanoseconds), never before 1970.
std::uint64_t Timestamp(std::int64_t timestampNs) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(timestampNs, 0));
}

// `value` (already on `out`) padded to 4 bytes, then the block's trailing block_total_length.
void AppendTail(std::vector<std::uint8_t>& out, std::size_t valueSize, std::uint32_t total) {
    TLittleEndianFields<kMaxBlockTail> tail;
    tail.Zeros(Padded(valueSize) - valueSize).U32(total);
    tail.AppendTo(out);
}

}  // namespace

void AppendSectionHeader(std::vector<std::uint8_t>& out) {
    const std::uint32_t total = BlockTotalLength(kSectionHeaderBody);
    TLittleEndianFields<kBlockFraming + kSectionHeaderBody> block;
    block.U32(kSectionHeaderBlock)
        .U32(total)
        .U32(kByteOrderMagic)
        .U16(kVersionMajor)
        .U16(kVersionMinor)
        .U64(kSectionLengthUnknown)
        .U32(total);
    block.AppendTo(out);
}

void AppendRawIpInterface(std::vector<std::uint8_t>& out) {
    const std::uint32_t total = BlockTotalLength(kRawIpInterfaceBody);
    TLittleEndianFields<kBlockFraming + kRawIpInterfaceBody> block;
    block.U32(kInterfaceDescriptionBlock)
        .U32(total)
        .U16(static_cast<std::uint16_t>(kLinkTypeRaw))
        .Zeros(sizeof(std::uint16_t))  // reserved
        .U32(static_cast<std::uint32_t>(kMaxSnapLength))
        .U16(kIfTsresol)
        .U16(1)
        .U32(kTsresolNanoseconds)  // the one byte of value, then padding
        .U16(kOptEndOfOpt)
        .U16(0)
        .U32(total);
    block.AppendTo(out);
}

namespace {

std::uint32_t PacketBlockSize(std::size_t datagramSize, bool withId);

// The block of one datagram, with its epb_packetid option when `packetId` is given, made in
// `block` (exactly its size, else nothing is written): this runs once per datagram in the capture
// helper, and in the capture thread for a block it cannot keep. Each field is written where it
// goes.
void MakePacketBlock(std::span<std::uint8_t> block, std::int64_t timestampNs,
                     std::span<const std::uint8_t> datagram, const std::uint64_t* packetId) {
    if (block.size() != PacketBlockSize(datagram.size(), packetId != nullptr)) {
        return;
    }
    const std::size_t captured = std::min(datagram.size(), kMaxSnapLength);
    const auto original =
        static_cast<std::uint32_t>(std::min<std::size_t>(datagram.size(), UINT32_MAX));
    const auto total = static_cast<std::uint32_t>(block.size());
    const std::uint64_t timestamp = Timestamp(timestampNs);
    constexpr std::size_t kWord = sizeof(std::uint32_t);
    std::uint8_t* const out = block.data();
    StoreLittleEndian(out, kEnhancedPacketBlock);
    StoreLittleEndian(out + kWord, total);
    StoreLittleEndian(out + 2 * kWord, kInterfaceId);
    StoreLittleEndian(out + 3 * kWord, static_cast<std::uint32_t>(timestamp >> 32));
    StoreLittleEndian(out + 4 * kWord, static_cast<std::uint32_t>(timestamp));
    StoreLittleEndian(out + 5 * kWord, static_cast<std::uint32_t>(captured));
    StoreLittleEndian(out + 6 * kWord, original);
    if (captured > 0) {
        std::memcpy(out + kEnhancedPacketDataOffset, datagram.data(), captured);
    }
    std::uint8_t* tail = out + kEnhancedPacketDataOffset + captured;
    const std::size_t padding = Padded(captured) - captured;
    std::memset(tail, 0, padding);
    tail += padding;
    if (packetId) {
        StoreLittleEndian(tail, kEpbPacketId);
        StoreLittleEndian(tail + sizeof(std::uint16_t),
                          static_cast<std::uint16_t>(sizeof *packetId));
        StoreLittleEndian(tail + kOptionHeaderSize, *packetId);
        tail += kOption64Size;
        StoreLittleEndian(tail, kOptEndOfOpt);
        StoreLittleEndian(tail + sizeof(std::uint16_t), std::uint16_t{0});
        tail += kOptionHeaderSize;
    }
    StoreLittleEndian(tail, total);
}

std::uint32_t PacketBlockSize(std::size_t datagramSize, bool withId) {
    const std::size_t options = withId ? kOption64Size + kOptionHeaderSize : 0;
    return BlockTotalLength(kEnhancedPacketFields + Padded(std::min(datagramSize, kMaxSnapLength)) +
                            options);
}

void AppendPacketBlock(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                       std::span<const std::uint8_t> datagram, const std::uint64_t* packetId) {
    const std::size_t start = out.size();
    const std::uint32_t total = PacketBlockSize(datagram.size(), packetId != nullptr);
    // One growth of `out`, which every byte of the block then overwrites.
    out.resize(start + total);
    MakePacketBlock({out.data() + start, total}, timestampNs, datagram, packetId);
}

}  // namespace

void AppendEnhancedPacket(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                          std::span<const std::uint8_t> datagram) {
    AppendPacketBlock(out, timestampNs, datagram, nullptr);
}

void AppendEnhancedPacket(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                          std::span<const std::uint8_t> datagram, std::uint64_t packetId) {
    AppendPacketBlock(out, timestampNs, datagram, &packetId);
}

std::size_t EnhancedPacketWithIdSize(std::size_t datagramSize) {
    return PacketBlockSize(datagramSize, true);
}

void MakeEnhancedPacket(std::span<std::uint8_t> block, std::int64_t timestampNs,
                        std::span<const std::uint8_t> datagram, std::uint64_t packetId) {
    MakePacketBlock(block, timestampNs, datagram, &packetId);
}

bool IsEnhancedPacketWithId(std::span<const std::uint8_t> block, std::int64_t timestampNs,
                            std::size_t datagramSize) {
    if (datagramSize > kMaxSnapLength || block.size() != EnhancedPacketWithIdSize(datagramSize)) {
        return false;
    }
    // Each field read from the block, whose size is checked above, against the value
    // MakePacketBlock writes there: the capture thread checks every datagram so, and a copy of
    // the expected bytes made first, then compared wider than it was written, stalls the
    // processor on every block.
    const auto field32 = [&block](std::size_t offset) {
        std::uint32_t value = 0;
        std::memcpy(&value, block.data() + offset, sizeof value);
        return std::endian::native == std::endian::big ? __builtin_bswap32(value) : value;
    };
    const auto total = static_cast<std::uint32_t>(block.size());
    const auto captured = static_cast<std::uint32_t>(datagramSize);
    const std::uint64_t timestamp = Timestamp(timestampNs);
    constexpr std::size_t kWord = sizeof(std::uint32_t);
    if (field32(0) != kEnhancedPacketBlock || field32(kWord) != total ||
        field32(2 * kWord) != kInterfaceId ||
        field32(3 * kWord) != static_cast<std::uint32_t>(timestamp >> 32) ||
        field32(4 * kWord) != static_cast<std::uint32_t>(timestamp) ||
        field32(5 * kWord) != captured || field32(6 * kWord) != captured) {
        return false;
    }
    const std::size_t padded = kEnhancedPacketDataOffset + Padded(datagramSize);
    for (std::size_t at = kEnhancedPacketDataOffset + datagramSize; at < padded; ++at) {
        if (block[at] != 0) {
            return false;
        }
    }
    // epb_packetid (its value any), the end of options, the trailing length. Two 16-bit fields
    // read as one 32-bit field of a little-endian block: the first is the low half.
    constexpr std::uint32_t kIdOptionHeader = kEpbPacketId | std::uint32_t{sizeof(std::uint64_t)}
                                                                 << 8 * sizeof(std::uint16_t);
    constexpr std::uint32_t kEndOfOptions = kOptEndOfOpt;
    return field32(padded) == kIdOptionHeader && field32(padded + kOption64Size) == kEndOfOptions &&
           field32(padded + kOption64Size + kWord) == total;
}

void SetEnhancedPacketId(std::span<std::uint8_t> block, std::uint64_t packetId) {
    // The id is the block's last option value, before the end of options and the tail.
    constexpr std::size_t kIdFromEnd = sizeof packetId + kOptionsEndAndTail;
    if (block.size() < kEnhancedPacketDataOffset + kIdFromEnd) {
        return;
    }
    StoreLittleEndian(block.data() + block.size() - kIdFromEnd, packetId);
}

namespace {

// A statistics block of interface 0: `comment` first when it is not empty (where the store
// finds a line's text), then the counters given (isb_ifrecv, isb_ifdrop).
void AppendStatisticsBlock(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                           std::string_view comment, const std::uint64_t* received,
                           const std::uint64_t* dropped) {
    comment = comment.substr(0, kMaxOptionValue);
    const std::size_t commentSize =
        comment.empty() ? 0 : kOptionHeaderSize + Padded(comment.size());
    const std::size_t countersSize = (received ? kOption64Size : 0) + (dropped ? kOption64Size : 0);
    const std::uint32_t total =
        BlockTotalLength(kStatisticsFields + commentSize + countersSize + kOptionHeaderSize);
    const std::uint64_t timestamp = Timestamp(timestampNs);
    TLittleEndianFields<kBlockHeaderSize + kStatisticsFields + kOptionHeaderSize> head;
    head.U32(kInterfaceStatisticsBlock)
        .U32(total)
        .U32(kInterfaceId)
        .U32(static_cast<std::uint32_t>(timestamp >> 32))
        .U32(static_cast<std::uint32_t>(timestamp));
    if (!comment.empty()) {
        head.U16(kOptComment).U16(static_cast<std::uint16_t>(comment.size()));
    }
    head.AppendTo(out);
    out.insert(out.end(), comment.begin(), comment.end());
    TLittleEndianFields<kAlignment - 1 + 2 * kOption64Size + kOptionsEndAndTail> tail;
    tail.Zeros(Padded(comment.size()) - comment.size());
    if (received) {
        tail.U16(kIsbIfrecv).U16(sizeof *received).U64(*received);
    }
    if (dropped) {
        tail.U16(kIsbIfdrop).U16(sizeof *dropped).U64(*dropped);
    }
    tail.U16(kOptEndOfOpt).U16(0).U32(total);
    tail.AppendTo(out);
}

}  // namespace

void AppendCommentStatistics(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                             std::string_view comment) {
    AppendStatisticsBlock(out, timestampNs, comment, nullptr, nullptr);
}

void AppendInterfaceStatistics(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                               std::uint64_t received, std::uint64_t dropped,
                               std::string_view comment) {
    AppendStatisticsBlock(out, timestampNs, comment, &received, &dropped);
}

void AppendDropsStatistics(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                           std::uint64_t dropped, std::string_view line) {
    AppendStatisticsBlock(out, timestampNs, line, nullptr, &dropped);
}

void AppendPaddingTo(std::vector<std::uint8_t>& out, std::uint64_t fileSize, std::size_t boundary) {
    std::size_t size = static_cast<std::size_t>((boundary - fileSize % boundary) % boundary);
    if (size == 0) {
        return;
    }
    // A gap too small for a block's framing takes the next boundary as well.
    size += size < kBlockFraming ? boundary : 0;
    const auto total = static_cast<std::uint32_t>(size);
    TLittleEndianFields<kBlockHeaderSize> header;
    header.U32(kPaddingBlock).U32(total);
    header.AppendTo(out);
    out.resize(out.size() + size - kBlockFraming);
    AppendTail(out, 0, total);
}

}  // namespace kelvaro::pcapng
