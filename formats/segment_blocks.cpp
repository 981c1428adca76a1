/*
 * Reads pcapng blocks back from a byte span and describes packets and statistics by offsets into
 * that span. Both walks step with WholeBlockAt, which checks a block's framing before anything
 * inside it is read and whose 0 ends the loop. WalkSegment then decodes the fixed fields, lets
 * ReadOptions fill in the rest and calls the visitor. Nothing is kept between calls.
 */
#include "segment_blocks.h"

#include "field_cursor.h"
#include "format_numbers.h"

namespace kelvaro::pcapng {
namespace {

using namespace format;
using namespace format::pcapng;

// The block's options: its packet id, or its comment and drop count, whichever its kind has.
void ReadOptions(TFieldCursor& options, TSegmentBlock& block, std::size_t optionsOffset) {
    while (options.Remaining() >= kOptionHeaderSize) {
        // Offsets count from the start of the walked bytes, not of the block, so optionsOffset has
        // to move in step with the cursor.
        const std::size_t valueOffset = optionsOffset + kOptionHeaderSize;
        const std::uint16_t code = options.U16();
        const std::uint16_t length = options.U16();
        const auto value = options.Bytes(Padded(length));
        // The overrun test comes before any use of the value, since first(length) needs that many
        // bytes to be there. What earlier options gave the block is kept.
        if (code == kOptEndOfOpt || options.Overrun()) {
            return;
        }
        if (block.kind == TSegmentBlock::TKind::kPacket && code == kEpbPacketId &&
            length == sizeof(std::uint64_t)) {
            block.packetId = TFieldCursor(value.first(length), false).U64();
        } else if (block.kind == TSegmentBlock::TKind::kComment && code == kOptComment) {
            block.valueOffset = valueOffset;
            block.valueSize = length;
        } else if (block.kind == TSegmentBlock::TKind::kComment && code == kIsbIfdrop &&
                   length == sizeof(std::uint64_t)) {
            block.dropsTold = true;
            block.dropped = TFieldCursor(value.first(length), false).U64();
        }
        // Values are padded to 4 bytes but lengths are not: a 5-byte comment takes 8, so the next
        // option starts 12 bytes after this one.
        optionsOffset = valueOffset + Padded(length);
    }
}

std::int64_t TimestampNs(TFieldCursor& fields) {
    const std::uint64_t high = fields.U32();
    const std::uint64_t low = fields.U32();
    const std::uint64_t value = high << 32 | low;
    // A value past INT64_MAX would turn negative in the cast, so it is capped.
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                         : static_cast<std::int64_t>(value);
}

// The length of the whole, well-framed block at `at` and its type, or 0 when there is none.
std::uint32_t WholeBlockAt(std::span<const std::uint8_t> bytes, std::size_t at,
                           std::uint32_t& type) {
    if (bytes.size() - at < kBlockFraming) {
        return 0;
    }
    TFieldCursor framing(bytes.subspan(at), false);
    type = framing.U32();
    const std::uint32_t total = framing.U32();
    // The length must stand at both ends of the block, and the trailing copy is read only once
    // total is known to fit. As total is at least kBlockFraming, each step of a walk moves forward
    // and never past the end.
    if (total < kBlockFraming || total % kAlignment != 0 || total > bytes.size() - at ||
        TFieldCursor(bytes.subspan(at + total - sizeof(std::uint32_t)), false).U32() != total) {
        return 0;
    }
    return total;
}

}  // namespace

std::size_t WalkSegment(std::span<const std::uint8_t> bytes,
                        const std::function<void(const TSegmentBlock&)>& visit) {
    std::size_t at = 0;
    std::uint32_t type = 0;
    while (const std::uint32_t total = WholeBlockAt(bytes, at, type)) {
        const auto block = bytes.subspan(at, total);
        const std::size_t bodyOffset = at + kBlockHeaderSize;
        TFieldCursor body(block.subspan(kBlockHeaderSize, total - kBlockFraming), false);
        TSegmentBlock found;
        if (type == kEnhancedPacketBlock && body.Remaining() >= kEnhancedPacketFields) {
            body.U32();  // interface: the store writes one
            found.timestampNs = TimestampNs(body);
            const std::uint32_t captured = body.U32();
            body.U32();  // original length
            found.valueOffset = bodyOffset + kEnhancedPacketFields;
            found.valueSize = captured;
            body.Skip(Padded(captured));
            if (body.Overrun()) {
                // The captured length runs past the block's body: the walk ends with this block
                // neither visited nor counted.
                break;
            }
            ReadOptions(body, found, found.valueOffset + Padded(captured));
            visit(found);
        } else if (type == kInterfaceStatisticsBlock && body.Remaining() >= kStatisticsFields) {
            found.kind = TSegmentBlock::TKind::kComment;
            body.U32();
            found.timestampNs = TimestampNs(body);
            ReadOptions(body, found, bodyOffset + kStatisticsFields);
            visit(found);
        }
        // Blocks of other types come here unvisited, but their bytes count as whole.
        at += total;
    }
    return at;
}

std::size_t SegmentHeaderSize(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    std::uint32_t type = 0;
    while (const std::uint32_t total = WholeBlockAt(bytes, at, type)) {
        if (type != kSectionHeaderBlock && type != kInterfaceDescriptionBlock &&
            type != kPaddingBlock) {
            // The first block of another type starts the content, so its offset is the header's
            // size.
            break;
        }
        at += total;
    }
    return at;
}

}  // namespace kelvaro::pcapng
