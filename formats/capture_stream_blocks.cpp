// The reader's records: what a whole pcap header or record, or a whole pcapng block of a kind
// the program reads, means. Framing (gathering units, block lengths) is in capture_stream.cpp.
// Each unit's fields are read through a TFieldCursor in the file's or the section's byte order,
// named as the formats name them.
#include <algorithm>
#include <limits>
#include <string_view>

#include "capture_stream.h"
#include "capture_stream_texts.h"
#include "field_cursor.h"
#include "format_numbers.h"

namespace kelvaro {
namespace {

using namespace format;
using namespace format::pcapng;
using namespace stream_texts;

// Turns framed units into stream records and hands them on through HandOn, or ends in Fail with a
// text. ReadMagic runs first: it picks the format and, for pcap, settles the byte order and the
// fraction's unit that ReadPcapHeader and ReadPcapRecord rely on. For pcapng, ReadBlock strips the
// framing and sends the body to the reader of its type. Section headers empty FInterfaces,
// interface blocks append to it, and packets and statistics look their interface up there by
// index, so blocks must be read in stream order. Timestamps of both formats come out as signed
// nanoseconds since the epoch.
constexpr unsigned kNsExponent = 9;
constexpr unsigned kMaxUint64Exponent = 19;  // 10^19 is the largest power of 10 in 64 bits

// Wide enough for any timestamp times 10^9 (a compiler extension, hence the marker).
__extension__ typedef __int128 TWide;
__extension__ typedef unsigned __int128 TUnsignedWide;

// Before a statistics block's comment, which is the writer's own words: the capture helper's,
// "its input ended, capture stopped", or any other program's.
constexpr char kStreamCommentPrefix[] = "Комментарий потока: ";

// A pcap file header.
struct TPcapFileHeader {
    std::uint32_t magic_number = 0;
    std::uint16_t version_major = 0;
    std::uint16_t version_minor = 0;
    std::int32_t thiszone = 0;
    std::uint32_t sigfigs = 0;
    std::uint32_t snaplen = 0;
    std::uint32_t network = 0;

    // Fields are taken in their order in the file, since the cursor only moves forward: network is
    // reached by reading everything before it. The unit must begin at the magic, which is read
    // here a second time.
    static TPcapFileHeader Read(TFieldCursor& at) {
        TPcapFileHeader header;
        header.magic_number = at.U32();
        header.version_major = at.U16();
        header.version_minor = at.U16();
        header.thiszone = static_cast<std::int32_t>(at.U32());
        header.sigfigs = at.U32();
        header.snaplen = at.U32();
        header.network = at.U32();
        return header;
    }
};

// A pcap record header. Both time fields signed, as libpcap reads them: a negative value stays
// before 1970.
struct TPcapRecordHeader {
    std::int32_t ts_sec = 0;
    std::int32_t ts_usec = 0;  // ts_nsec in a nanosecond file
    std::uint32_t incl_len = 0;
    std::uint32_t orig_len = 0;

    static TPcapRecordHeader Read(TFieldCursor& at) {
        TPcapRecordHeader header;
        header.ts_sec = static_cast<std::int32_t>(at.U32());
        header.ts_usec = static_cast<std::int32_t>(at.U32());
        header.incl_len = at.U32();
        header.orig_len = at.U32();
        return header;
    }
};

// The fields of the three packet blocks that matter here, read from each block's own layout.
struct TPacketFields {
    std::uint32_t interface_id = 0;
    std::uint32_t timestamp_high = 0;
    std::uint32_t timestamp_low = 0;
    // Wider than the field in the file, so that ReadPacketBlock can compare it with body sizes and
    // limits without narrowing either.
    std::uint64_t captured_packet_length = 0;
    std::uint32_t original_packet_length = 0;

    static TPacketFields ReadEnhanced(TFieldCursor& at) {
        TPacketFields fields;
        fields.interface_id = at.U32();
        fields.timestamp_high = at.U32();
        fields.timestamp_low = at.U32();
        fields.captured_packet_length = at.U32();
        fields.original_packet_length = at.U32();
        return fields;
    }
    // The interface number is 16 bits here and shares its word with drops_count. Without the skip,
    // every later field would be read two bytes early.
    static TPacketFields ReadObsolete(TFieldCursor& at) {
        TPacketFields fields;
        fields.interface_id = at.U16();
        at.Skip(sizeof(std::uint16_t));  // drops_count
        fields.timestamp_high = at.U32();
        fields.timestamp_low = at.U32();
        fields.captured_packet_length = at.U32();
        fields.original_packet_length = at.U32();
        return fields;
    }
    // Interface 0, no timestamp; its captured length follows from the block's.
    static TPacketFields ReadSimple(TFieldCursor& at) {
        TPacketFields fields;
        fields.original_packet_length = at.U32();
        return fields;
    }

    std::uint64_t Timestamp() const { return std::uint64_t{timestamp_high} << 32 | timestamp_low; }
};

// Holds up to exponent 19; 10^20 would wrap around. PcapngTimestampNs checks the exponent before
// it calls.
std::uint64_t PowerOf10(unsigned exponent) {
    std::uint64_t value = 1;
    for (unsigned i = 0; i < exponent; ++i) {
        value *= 10;
    }
    return value;
}

// Clamps to the nearest end of the 64-bit range, so a timestamp too far off stays at the far
// future or past; a plain cast could turn a late time into an early one.
std::int64_t Saturated(TWide value) {
    if (value > std::numeric_limits<std::int64_t>::max()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value < std::numeric_limits<std::int64_t>::min()) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

// Sticks at the maximum: a sum that wrapped would show a huge number of drops as a small one.
std::uint64_t SaturatedSum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The length of `text`'s longest prefix of at most `limit` bytes that does not cut a UTF-8
// character: a cut never leaves half a character at the end of a line.
std::size_t Utf8Prefix(std::string_view text, std::size_t limit) {
    constexpr unsigned char kContinuationMask = 0xC0;
    constexpr unsigned char kContinuation = 0x80;
    if (text.size() <= limit) {
        return text.size();
    }
    std::size_t end = limit;
    // text[end] is the first byte left out, and it exists because the text is longer than the
    // limit. While it is a continuation byte, the cut lies inside a character and moves back. With
    // a limit of 3 and two 2-byte characters, byte 3 is a continuation and byte 2 starts a
    // character, so the result is 2.
    while (end > 0 &&
           (static_cast<unsigned char>(text[end]) & kContinuationMask) == kContinuation) {
        --end;
    }
    return end;
}

// A pcapng timestamp in its interface's units, as nanoseconds since the epoch.
template <typename TInterface>
std::int64_t PcapngTimestampNs(std::uint64_t units, const TInterface& interface) {
    // The quick path: one multiplication when ReadInterface found a whole number of nanoseconds
    // per unit and no offset. With microseconds nsPerUnit is 1000, so 1,500,000 units give
    // 1,500,000,000 ns. A product beyond the signed range falls through to the wide arithmetic
    // below, which saturates it.
    if (std::uint64_t product = 0;
        interface.nsPerUnit != 0 && !__builtin_mul_overflow(units, interface.nsPerUnit, &product) &&
        product <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(product);
    }
    TUnsignedWide ns = units;
    if (interface.binary) {
        // At most 2^64 * 10^9 < 2^94: no overflow, and the shift is below 128.
        ns = ns * kNsPerSecond >> interface.exponent;
    } else if (interface.exponent <= kNsExponent) {
        ns *= PowerOf10(kNsExponent - interface.exponent);
    } else if (interface.exponent - kNsExponent <= kMaxUint64Exponent) {
        // Units finer than a nanosecond are cut down, not rounded: with exponent 12, 1999 units
        // give 1 ns.
        ns /= PowerOf10(interface.exponent - kNsExponent);
    } else {
        // From exponent 29 on the divisor is at least 10^20, more than any 64-bit count, so the
        // quotient is 0 anyway; PowerOf10 could not hold that divisor.
        ns = 0;
    }
    // The offset may be negative, so the sum is made in the signed wide type and clamped only at
    // the end. An offset can thus bring a count back into range.
    return Saturated(static_cast<TWide>(ns) +
                     static_cast<TWide>(interface.offsetSeconds) * kNsPerSecond);
}

// An option value of 8 bytes (if_tsoffset, isb_ifdrop) in the section's byte order.
std::uint64_t OptionU64(std::span<const std::uint8_t> value, bool swapped) {
    TFieldCursor at(value, swapped);
    return at.U64();
}

}  // namespace

std::string StreamCommentLine(std::string_view comment) {
    // A capture saved after it was read keeps that line as its comment: not named twice.
    if (comment.starts_with(kStreamCommentPrefix)) {
        return std::string(comment);
    }
    return kStreamCommentPrefix + std::string(comment);
}

bool TCaptureStreamReader::ReadMagic(std::span<const std::uint8_t> unit) {
    TFieldCursor at(unit, false);
    const std::uint32_t magic = at.U32();
    // The section header's type reads the same in both byte orders, so it is recognised before the
    // order is known. FSwapped is not set on this path.
    if (magic == kSectionHeaderBlock) {
        FPcapng = true;
        FState = TState::kBlock;
        return true;
    }
    // The magic is tried as read, then with its bytes reversed; the form that matches tells
    // whether all later fields need swapping. On a little-endian machine, the bytes A1 B2 C3 D4
    // read as 0xD4C3B2A1 and match only when swapped.
    for (const bool swap : {false, true}) {
        const std::uint32_t value = swap ? __builtin_bswap32(magic) : magic;
        if (value == pcap::kMagicMicroseconds || value == pcap::kMagicNanoseconds) {
            FSwapped = swap;
            // Nanoseconds in one unit of a record's fraction field: 1000 or 1. ReadPcapRecord
            // multiplies by it and so needs no case for the file's kind.
            FPcapFractionNs = value == pcap::kMagicMicroseconds ? kNsPerMicrosecond : 1;
            FState = TState::kPcapHeader;
            return true;
        }
    }
    return Fail(kNotCaptureText);
}

bool TCaptureStreamReader::ReadPcapHeader(std::span<const std::uint8_t> unit, const TFeed& feed) {
    TFieldCursor at(unit, FSwapped);
    const TPcapFileHeader header = TPcapFileHeader::Read(at);
    // Only the major version decides; the minor one just appears in the message.
    if (header.version_major != pcap::kVersionMajor) {
        return Fail(FilledText(
            kVersionText, {kPcapName, Number(header.version_major), Number(header.version_minor)}));
    }
    // The records say their own lengths; snaplen only bounds what a writer kept.
    FPcapLinkType = static_cast<int>(header.network & pcap::kLinkTypeMask);
    FStarted = true;
    FState = TState::kPcapRecord;
    // A pcap file has a single link type and no interface blocks, so its header is announced as an
    // interface, and both formats give an interface record before their packets.
    TStreamRecord record;
    record.type = TStreamRecordType::kInterface;
    record.linkType = FPcapLinkType;
    return HandOn(record, feed);
}

bool TCaptureStreamReader::ReadPcapRecord(std::span<const std::uint8_t> unit, const TFeed& feed) {
    TFieldCursor at(unit, FSwapped);
    const TPcapRecordHeader header = TPcapRecordHeader::Read(at);
    // One record object serves all packets of both formats, so each field that differs between
    // packets must be set every time, or the previous packet's value stays.
    TStreamRecord& record = FPacketRecord;
    record.recordNumber = ++FRecordCount;
    record.linkType = FPcapLinkType;
    // Widened before multiplying, as seconds times 10^9 do not fit 32 bits. The fraction is added
    // even to negative seconds: -1 s and 500,000 us give -500,000,000 ns.
    record.timestampNs =
        std::int64_t{header.ts_sec} * kNsPerSecond + header.ts_usec * FPcapFractionNs;
    record.frame = at.Bytes(header.incl_len);  // the framing gathered exactly this many
    record.originalLength = header.orig_len;
    return HandOn(record, feed);
}

bool TCaptureStreamReader::ReadBlock(std::span<const std::uint8_t> block, const TFeed& feed) {
    TFieldCursor at(block, FSwapped);
    const std::uint32_t blockType = at.U32();
    const std::uint32_t blockTotalLength = at.U32();
    // The total length also counts the type and both length fields, 12 bytes: a total of 32 leaves
    // a body of 20. Cutting the body here keeps the trailing length from being read as options or
    // packet bytes.
    TFieldCursor body(at.Bytes(blockTotalLength - kBlockFraming), FSwapped);
    switch (blockType) {
        case kSectionHeaderBlock:
            return ReadSectionHeader(body, blockTotalLength);
        case kInterfaceDescriptionBlock:
            return ReadInterface(body, blockTotalLength, feed);
        case kInterfaceStatisticsBlock:
            return ReadStatistics(body, blockTotalLength, feed);
        default:
            return ReadPacketBlock(blockType, body, blockTotalLength, feed);
    }
}

bool TCaptureStreamReader::ReadSectionHeader(TFieldCursor& body, std::uint32_t blockTotalLength) {
    // Checked before any field is taken, since the cursor returns 0 past the end and a missing
    // version would be reported as version 0.0.
    if (body.Remaining() < kSectionHeaderFields) {
        return Fail(FilledText(kTooShortText, {kSectionHeaderName, Number(blockTotalLength)}));
    }
    body.Skip(sizeof(std::uint32_t));  // byte_order_magic, read by the framing
    const std::uint16_t majorVersion = body.U16();
    const std::uint16_t minorVersion = body.U16();
    // section_length and the options: nothing here needs them.
    if (majorVersion != kVersionMajor) {
        return Fail(
            FilledText(kVersionText, {kPcapngName, Number(majorVersion), Number(minorVersion)}));
    }
    // A new section describes its interfaces anew.
    FInterfaces.clear();
    FStarted = true;
    return true;
}

// Walks the options and passes each value, without padding, to `take`. Returns false, through
// Fail, when an option does not fit. The list may end with the end marker or simply with the body;
// fewer than 4 bytes left over are ignored. Options before a damaged one have already been taken,
// so callers must check the result before using what they gathered.
template <typename TTake>
bool TCaptureStreamReader::ReadOptions(TFieldCursor& options, const char* block, TTake&& take) {
    while (options.Remaining() >= kOptionHeaderSize) {
        const std::uint16_t optionCode = options.U16();
        const std::uint16_t optionLength = options.U16();
        if (optionCode == kOptEndOfOpt) {
            break;
        }
        // The padding must fit too, also after the last option. A value of 5 bytes needs 8: 5 are
        // handed over and 3 skipped, which puts the cursor on the next option's header.
        if (options.Remaining() < Padded(optionLength)) {
            return Fail(FilledText(kOptionsPastEndText, {block}));
        }
        const auto value = options.Bytes(optionLength);
        options.Skip(Padded(optionLength) - optionLength);
        take(optionCode, value);
    }
    return true;
}

bool TCaptureStreamReader::ReadInterface(TFieldCursor& body, std::uint32_t blockTotalLength,
                                         const TFeed& feed) {
    if (body.Remaining() < kInterfaceFields) {
        return Fail(FilledText(kTooShortText, {kInterfaceBlockName, Number(blockTotalLength)}));
    }
    // A limit per section, as the list is emptied at each section header; it bounds the memory a
    // stream can make the reader hold.
    if (FInterfaces.size() >= kMaxInterfaces) {
        return Fail(FilledText(kTooManyInterfacesText, {Number(kMaxInterfaces)}));
    }
    TInterface interface;
    interface.linkType = body.U16();    // LinkType
    body.Skip(sizeof(std::uint16_t));   // reserved
    interface.snapLength = body.U32();  // SnapLen
    const bool whole = ReadOptions(
        body, kOfInterfaceBlock,
        [&](std::uint16_t optionCode, std::span<const std::uint8_t> value) {
            // The high bit picks the base and the rest is the exponent: 0x06 means 10^-6 s, 0x8A
            // means 2^-10 s. An option of the wrong size is passed over, and the interface keeps
            // its default.
            if (optionCode == kIfTsresol && value.size() == 1) {
                interface.binary = (value[0] & kTsresolBinary) != 0;
                interface.exponent = static_cast<std::uint8_t>(value[0] & ~kTsresolBinary);
            } else if (optionCode == kIfTsoffset && value.size() == sizeof(std::uint64_t)) {
                interface.offsetSeconds = static_cast<std::int64_t>(OptionU64(value, FSwapped));
            }
        });
    if (!whole) {
        return false;
    }
    // Worked out only after all options, which may come in any order. Binary units, units finer
    // than a nanosecond and any offset leave nsPerUnit as it was, and PcapngTimestampNs takes its
    // slow path when that is 0.
    if (!interface.binary && interface.exponent <= kNsExponent && interface.offsetSeconds == 0) {
        interface.nsPerUnit = PowerOf10(kNsExponent - interface.exponent);
    }
    // The position in this list is the interface's number, so every accepted block must add
    // exactly one entry, in order.
    FInterfaces.push_back(interface);
    TStreamRecord record;
    record.type = TStreamRecordType::kInterface;
    record.linkType = interface.linkType;
    return HandOn(record, feed);
}

bool TCaptureStreamReader::ReadStatistics(TFieldCursor& body, std::uint32_t blockTotalLength,
                                          const TFeed& feed) {
    if (body.Remaining() < kStatisticsFields) {
        return Fail(FilledText(kTooShortText, {kStatisticsBlockName, Number(blockTotalLength)}));
    }
    const std::uint32_t interfaceId = body.U32();
    if (interfaceId >= FInterfaces.size()) {
        return Fail(FilledText(kUndescribedText, {kStatisticsName, Number(interfaceId)}));
    }
    TInterface& interface = FInterfaces[interfaceId];
    const std::uint32_t timestampHigh = body.U32();
    const std::uint32_t timestampLow = body.U32();
    bool dropsTold = false;
    bool commented = false;
    // FComment outlives the call; without this, a block with no comment would repeat the last
    // one's.
    FComment.clear();
    const bool whole =
        ReadOptions(body, kOfStatisticsBlock,
                    [&](std::uint16_t optionCode, std::span<const std::uint8_t> value) {
                        if (optionCode == kIsbIfdrop && value.size() == sizeof(std::uint64_t)) {
                            // Replaced, not added to: isb_ifdrop counts from the start of the
                            // capture, so each block's value already includes the earlier ones.
                            interface.dropped = OptionU64(value, FSwapped);
                            dropsTold = true;
                        } else if (optionCode == kOptComment && !commented) {
                            // Any bytes: one line, and no longer than a line of the view needs.
                            FComment = OneLineText(std::string_view(
                                reinterpret_cast<const char*>(value.data()), value.size()));
                            // Cut after OneLineText, so the limit applies to the text as it will
                            // be shown. Only the first comment of a block is kept.
                            FComment.resize(Utf8Prefix(FComment, kMaxCommentBytes));
                            commented = true;
                        }
                    });
    // A damaged block returns false. A sound one with neither a drop count nor a comment returns
    // true and hands nothing on.
    if (!whole || (!dropsTold && FComment.empty())) {
        return whole;
    }
    TStreamRecord record;
    record.type = TStreamRecordType::kStatistics;
    record.linkType = interface.linkType;
    record.timestampNs =
        PcapngTimestampNs(std::uint64_t{timestampHigh} << 32 | timestampLow, interface);
    // The total covers all interfaces of the section, each with its last told count: after 3 drops
    // on one and 5 on another, a block from either gives 8. dropsTold says whether this very block
    // brought a count.
    for (const TInterface& each : FInterfaces) {
        record.droppedTotal = SaturatedSum(record.droppedTotal, each.dropped);
    }
    record.dropsTold = dropsTold;
    record.comment = FComment;
    return HandOn(record, feed);
}

bool TCaptureStreamReader::ReadPacketBlock(std::uint32_t blockType, TFieldCursor& body,
                                           std::uint32_t blockTotalLength, const TFeed& feed) {
    // Any type other than simple and obsolete is read as an enhanced packet block, so a caller
    // must not pass block types that hold no packet.
    const std::size_t fixed = blockType == kSimplePacketBlock     ? kSimplePacketFields
                              : blockType == kObsoletePacketBlock ? kObsoletePacketFields
                                                                  : kEnhancedPacketFields;
    if (body.Remaining() < fixed) {
        return Fail(FilledText(kTooShortText, {kPacketBlockName, Number(blockTotalLength)}));
    }
    TPacketFields fields = blockType == kSimplePacketBlock     ? TPacketFields::ReadSimple(body)
                           : blockType == kObsoletePacketBlock ? TPacketFields::ReadObsolete(body)
                                                               : TPacketFields::ReadEnhanced(body);
    // A simple block has interface number 0, so it too is refused until the section has described
    // an interface.
    if (fields.interface_id >= FInterfaces.size()) {
        return Fail(FilledText(kUndescribedText, {kPacketName, Number(fields.interface_id)}));
    }
    const TInterface& interface = FInterfaces[fields.interface_id];
    if (blockType == kSimplePacketBlock) {
        // The block holds the packet as the interface's snapshot length cut it, then padding.
        fields.captured_packet_length =
            std::min<std::uint64_t>(fields.original_packet_length, body.Remaining());
        if (interface.snapLength != 0) {
            fields.captured_packet_length =
                std::min<std::uint64_t>(fields.captured_packet_length, interface.snapLength);
        }
    }
    // Comes before the check against the block, so an oversized length is reported as such even
    // when the block is also too short for it.
    if (fields.captured_packet_length > kMaxSnapLength) {
        return Fail(TooLongText(fields.captured_packet_length));
    }
    if (fields.captured_packet_length > body.Remaining()) {
        return Fail(kPacketPastBlockText);
    }
    TStreamRecord& record = FPacketRecord;
    // Counted only once all checks have passed, so a refused block uses up no number.
    record.recordNumber = ++FRecordCount;
    record.linkType = interface.linkType;
    // A simple block has no time; 0 is written explicitly because the shared record still holds
    // the previous packet's.
    record.timestampNs =
        blockType == kSimplePacketBlock ? 0 : PcapngTimestampNs(fields.Timestamp(), interface);
    record.frame = body.Bytes(static_cast<std::size_t>(fields.captured_packet_length));
    record.originalLength = fields.original_packet_length;
    return HandOn(record, feed);
}

}  // namespace kelvaro
