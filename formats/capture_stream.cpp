// The reader's framing: gathering each unit of the stream across chunks, the lengths of blocks
// and their checks, and letting blocks that carry nothing here pass by. What a whole unit means
// is read in capture_stream_blocks.cpp.
#include "capture_stream.h"

#include <algorithm>
#include <utility>

#include "capture_stream_texts.h"
#include "field_cursor.h"
#include "format_numbers.h"

namespace kelvaro {
namespace {

using namespace format;
using namespace format::pcapng;
using namespace stream_texts;

// magic_number, or a section header's block_type: the first field of either format tells which.
constexpr std::size_t kMagicSize = sizeof(std::uint32_t);
// A pcap record header's ts_sec and ts_usec, before incl_len.
constexpr std::size_t kRecordTimestampSize = 2 * sizeof(std::uint32_t);
// A block's trailing copy of block_total_length.
constexpr std::size_t kTrailerSize = sizeof(std::uint32_t);
// Room for a parsed block's fields and options beside its packet: a block any longer than a
// packet and this is damage, so that memory stays bounded by one record.
constexpr std::size_t kBlockAllowance = 64 << 10;
constexpr std::size_t kMaxBlockBytes = kMaxSnapLength + kBlockAllowance;

// The blocks read here; any other passes by unkept, however long.
bool CarriesRecords(std::uint32_t blockType) {
    switch (blockType) {
        case kSectionHeaderBlock:
        case kInterfaceDescriptionBlock:
        case kInterfaceStatisticsBlock:
        case kEnhancedPacketBlock:
        case kSimplePacketBlock:
        case kObsoletePacketBlock:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool TCaptureStreamReader::FeedTo(std::span<const std::uint8_t> bytes, TSink sink, void* context) {
    TFeed feed{bytes, 0, sink, context};
    for (;;) {
        if (FState == TState::kBlock && FPartial.empty()) {
            const TWholePacket packet = StepWholePacket(feed);
            if (packet == TWholePacket::kGoOn) {
                continue;
            }
            if (packet == TWholePacket::kEnd) {
                break;
            }
        }
        if (!Step(feed)) {
            break;
        }
    }
    return !Damaged();
}

TCaptureStreamReader::TWholePacket TCaptureStreamReader::StepWholePacket(TFeed& feed) {
    const auto left = feed.bytes.subspan(feed.offset);
    if (left.size() < kBlockHeaderSize) {
        return TWholePacket::kNotOne;
    }
    TFieldCursor header(left, FSwapped);
    const std::uint32_t blockType = header.U32();
    const std::uint32_t blockTotalLength = header.U32();
    // What StepBlock checks before it reads a block, which tells the damage it finds.
    if (blockType != kEnhancedPacketBlock || blockTotalLength < kBlockFraming ||
        blockTotalLength % kAlignment != 0 || blockTotalLength > kMaxBlockBytes ||
        blockTotalLength > left.size() ||
        TFieldCursor(left.subspan(blockTotalLength - kTrailerSize), FSwapped).U32() !=
            blockTotalLength) {
        return TWholePacket::kNotOne;
    }
    TFieldCursor body(left.subspan(kBlockHeaderSize, blockTotalLength - kBlockFraming), FSwapped);
    const bool read = ReadPacketBlock(blockType, body, blockTotalLength, feed);
    Consume(feed, blockTotalLength);
    return read ? TWholePacket::kGoOn : TWholePacket::kEnd;
}

bool TCaptureStreamReader::Step(TFeed& feed) {
    switch (FState) {
        case TState::kMagic:
            return StepMagic(feed);
        case TState::kPcapHeader:
            return StepPcapHeader(feed);
        case TState::kPcapRecord:
            return StepPcapRecord(feed);
        case TState::kBlock:
            return StepBlock(feed);
        case TState::kSkipBody:
            return StepSkipBody(feed);
        case TState::kSkipTrailer:
            return StepSkipTrailer(feed);
        case TState::kEnded:
            break;
    }
    return false;
}

bool TCaptureStreamReader::StepMagic(TFeed& feed) {
    // Not consumed: the magic is the first field of the header read next.
    const auto unit = Gather(feed, kMagicSize);
    return !unit.empty() && ReadMagic(unit);
}

bool TCaptureStreamReader::StepPcapHeader(TFeed& feed) {
    const auto unit = Gather(feed, pcap::kFileHeaderSize);
    if (unit.empty()) {
        return false;
    }
    const bool read = ReadPcapHeader(unit, feed);
    Consume(feed, unit.size());
    return read;
}

bool TCaptureStreamReader::StepPcapRecord(TFeed& feed) {
    auto unit = Gather(feed, pcap::kRecordHeaderSize);
    if (unit.empty()) {
        return false;
    }
    TFieldCursor header(unit, FSwapped);
    header.Skip(kRecordTimestampSize);
    const std::uint32_t inclLen = header.U32();
    if (inclLen > kMaxSnapLength) {
        return Fail(TooLongText(inclLen));
    }
    unit = Gather(feed, pcap::kRecordHeaderSize + inclLen);
    if (unit.empty()) {
        return false;
    }
    const bool read = ReadPcapRecord(unit, feed);
    Consume(feed, unit.size());
    return read;
}

bool TCaptureStreamReader::StepBlock(TFeed& feed) {
    auto unit = Gather(feed, kBlockHeaderSize);
    if (unit.empty()) {
        return false;
    }
    // A section header's block_type reads the same in both byte orders; its byte_order_magic
    // says how to read the section, its block_total_length included.
    if (TFieldCursor(unit, FSwapped).U32() == kSectionHeaderBlock) {
        unit = Gather(feed, kSectionHeaderPeek);
        if (unit.empty() || !ReadByteOrder(unit)) {
            return false;
        }
    }
    TFieldCursor header(unit, FSwapped);
    const std::uint32_t blockType = header.U32();
    const std::uint32_t blockTotalLength = header.U32();
    if (!CheckBlockLength(blockTotalLength)) {
        return false;
    }
    if (!CarriesRecords(blockType)) {
        StartSkip(feed, blockTotalLength);
        return true;
    }
    if (blockTotalLength > kMaxBlockBytes) {
        return Fail(
            FilledText(kBlockTooLongText, {Number(blockTotalLength), Number(kMaxBlockBytes)}));
    }
    unit = Gather(feed, blockTotalLength);
    if (unit.empty()) {
        return false;
    }
    if (TFieldCursor(unit.last(kTrailerSize), FSwapped).U32() != blockTotalLength) {
        return Fail(kLengthsDifferText);
    }
    const bool read = ReadBlock(unit, feed);
    Consume(feed, unit.size());
    return read;
}

bool TCaptureStreamReader::ReadByteOrder(std::span<const std::uint8_t> peek) {
    TFieldCursor header(peek, false);
    header.Skip(kBlockHeaderSize);
    const std::uint32_t byteOrderMagic = header.U32();
    if (byteOrderMagic != kByteOrderMagic && __builtin_bswap32(byteOrderMagic) != kByteOrderMagic) {
        return Fail(FStarted ? kUnknownByteOrderText : kNotCaptureText);
    }
    FSwapped = byteOrderMagic != kByteOrderMagic;
    return true;
}

bool TCaptureStreamReader::CheckBlockLength(std::uint32_t blockTotalLength) {
    if (blockTotalLength < kBlockFraming) {
        return Fail(
            FilledText(kBlockLengthShortText, {Number(blockTotalLength), Number(kBlockFraming)}));
    }
    if (blockTotalLength % kAlignment != 0) {
        return Fail(
            FilledText(kBlockLengthUnalignedText, {Number(blockTotalLength), Number(kAlignment)}));
    }
    return true;
}

void TCaptureStreamReader::StartSkip(TFeed& feed, std::uint32_t blockTotalLength) {
    Consume(feed, kBlockHeaderSize);
    FSkipLength = blockTotalLength;
    FSkipLeft = blockTotalLength - kBlockFraming;
    FState = TState::kSkipBody;
}

bool TCaptureStreamReader::StepSkipBody(TFeed& feed) {
    const std::uint64_t take = std::min<std::uint64_t>(FSkipLeft, feed.bytes.size() - feed.offset);
    feed.offset += take;
    FSkipLeft -= take;
    if (FSkipLeft != 0) {
        return false;  // the chunk is all body
    }
    FState = TState::kSkipTrailer;
    return true;
}

bool TCaptureStreamReader::StepSkipTrailer(TFeed& feed) {
    const auto unit = Gather(feed, kTrailerSize);
    if (unit.empty()) {
        return false;
    }
    if (TFieldCursor(unit, FSwapped).U32() != FSkipLength) {
        return Fail(kLengthsDifferText);
    }
    Consume(feed, unit.size());
    FState = TState::kBlock;
    return true;
}

std::span<const std::uint8_t> TCaptureStreamReader::Gather(TFeed& feed, std::size_t need) {
    const auto left = feed.bytes.subspan(feed.offset);
    if (FPartial.empty()) {
        if (left.size() >= need) {
            return left.first(need);  // whole in the caller's chunk: no copy
        }
        FPartial.assign(left.begin(), left.end());
        feed.offset = feed.bytes.size();
        return {};
    }
    if (FPartial.size() < need) {
        FPartial.reserve(need);  // one record's size, not the doubling growth's
        const auto taken = left.first(std::min(need - FPartial.size(), left.size()));
        FPartial.insert(FPartial.end(), taken.begin(), taken.end());
        feed.offset += taken.size();
    }
    if (FPartial.size() < need) {
        return {};
    }
    return std::span<const std::uint8_t>(FPartial).first(need);
}

void TCaptureStreamReader::Consume(TFeed& feed, std::size_t size) {
    if (Damaged()) {
        return;  // nothing more is read, and Fail let go of FPartial
    }
    if (FPartial.empty()) {
        feed.offset += size;
    } else {
        FPartial.clear();  // it held exactly this unit
    }
}

bool TCaptureStreamReader::Fail(std::string text) {
    FErrorText = std::move(text);
    FState = TState::kEnded;
    FPartial.clear();
    FPartial.shrink_to_fit();
    return false;
}

bool TCaptureStreamReader::HandOn(const TStreamRecord& record, const TFeed& feed) {
    if (feed.sink(feed.context, record)) {
        return true;
    }
    FStopped = true;
    FState = TState::kEnded;
    return false;
}

bool TCaptureStreamReader::Finish() {
    if (Damaged()) {
        return false;
    }
    if (FStopped) {
        return true;
    }
    const TState state = std::exchange(FState, TState::kEnded);
    switch (state) {
        case TState::kMagic:
            return Fail(FPartial.empty() ? kEmptyText : kShortForHeaderText);
        case TState::kPcapHeader:
            return Fail(kEndsInHeaderText);
        case TState::kPcapRecord:
            return FPartial.empty() || Fail(kEndsInRecordText);
        case TState::kBlock:
            if (!FStarted) {
                return Fail(kEndsInHeaderText);
            }
            return FPartial.empty() || Fail(kEndsInBlockText);
        case TState::kSkipBody:
        case TState::kSkipTrailer:
            return Fail(kEndsInBlockText);
        case TState::kEnded:
            break;
    }
    return true;
}

}  // namespace kelvaro
