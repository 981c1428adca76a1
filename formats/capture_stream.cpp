#include "capture_stream.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>

#include "error_line.h"
#include "format_numbers.h"

namespace kelvaro {
namespace {

using namespace format;
using namespace format::pcapng;

constexpr std::size_t kMagicSize = 4;
constexpr std::size_t kPcapHeaderSize = format::pcap::kFileHeaderSize;
constexpr std::size_t kPcapRecordHeaderSize = format::pcap::kRecordHeaderSize;
constexpr std::uint32_t kPcapMagicMicro = format::pcap::kMagicMicroseconds;
constexpr std::uint32_t kPcapMagicNano = format::pcap::kMagicNanoseconds;
constexpr std::uint16_t kPcapVersionMajor = format::pcap::kVersionMajor;
constexpr std::uint16_t kPcapngVersionMajor = format::pcapng::kVersionMajor;
// Room for a parsed block's fields and options beside its packet: a block any longer than a
// packet and this is damage, so that memory stays bounded by one record.
constexpr std::size_t kBlockAllowance = 64 << 10;
constexpr std::size_t kMaxBlockBytes = kMaxSnapLength + kBlockAllowance;
constexpr unsigned kNsExponent = 9;
constexpr unsigned kMaxUint64Exponent = 19;  // 10^19 is the largest power of 10 in 64 bits

// Wide enough for any timestamp times 10^9 (a compiler extension, hence the marker).
__extension__ typedef __int128 TWide;
__extension__ typedef unsigned __int128 TUnsignedWide;

std::uint64_t PowerOf10(unsigned exponent) {
    std::uint64_t value = 1;
    for (unsigned i = 0; i < exponent; ++i) {
        value *= 10;
    }
    return value;
}

std::int64_t Saturated(TWide value) {
    if (value > std::numeric_limits<std::int64_t>::max()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value < std::numeric_limits<std::int64_t>::min()) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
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
    while (end > 0 &&
           (static_cast<unsigned char>(text[end]) & kContinuationMask) == kContinuation) {
        --end;
    }
    return end;
}

std::uint64_t SaturatedSum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Before a statistics block's comment, which is the writer's own words: the capture helper's,
// "its input ended, capture stopped", or any other program's.
constexpr char kStreamCommentPrefix[] = "Комментарий потока: ";

// What the reader says of damage, each text whole, in the window's language; "{}" stands for a
// number or a word, filled in order. Sizes in "Б" (bytes), which needs no plural form.
constexpr char kEmptyText[] = "поток пуст";
constexpr char kNotCaptureText[] = "это не поток pcap или pcapng";
constexpr char kShortForHeaderText[] = "поток короче заголовка pcap или pcapng";
constexpr char kEndsInHeaderText[] = "поток обрывается внутри заголовка";
constexpr char kEndsInRecordText[] = "поток обрывается внутри записи";
constexpr char kEndsInBlockText[] = "поток обрывается внутри блока";
constexpr char kVersionText[] = "версия {} {}.{} не поддерживается";
constexpr char kUnknownByteOrderText[] = "заголовок секции pcapng с неизвестным порядком байтов";
constexpr char kTooShortText[] = "{} длиной {} Б слишком короткий";
constexpr char kRecordTooLongText[] = "запись длиной {} Б больше предела в {} Б";
constexpr char kBlockTooLongText[] = "блок длиной {} Б больше предела в {} Б";
constexpr char kBlockLengthShortText[] = "длина блока {} Б меньше наименьшей в {} Б";
constexpr char kBlockLengthUnalignedText[] = "длина блока {} Б не кратна {}";
constexpr char kLengthsDifferText[] = "два поля длины блока не совпадают";
constexpr char kTooManyInterfacesText[] = "в секции описано больше {} интерфейсов";
constexpr char kUndescribedText[] =
    "{} интерфейса {}, который не описан ни одним блоком интерфейса";
constexpr char kOptionsPastEndText[] = "параметры {} выходят за его конец";
constexpr char kPacketPastBlockText[] = "блок пакета короче своего пакета";
// The words filled into the texts above.
constexpr char kPcapName[] = "pcap";
constexpr char kPcapngName[] = "pcapng";
constexpr char kSectionHeaderName[] = "заголовок секции pcapng";
constexpr char kInterfaceBlockName[] = "блок интерфейса";
constexpr char kStatisticsBlockName[] = "блок статистики";
constexpr char kPacketBlockName[] = "блок пакета";
constexpr char kOfInterfaceBlock[] = "блока интерфейса";
constexpr char kOfStatisticsBlock[] = "блока статистики";
constexpr char kPacketName[] = "пакет";
constexpr char kStatisticsName[] = "статистика";

std::string Number(std::uint64_t value) {
    return std::to_string(value);
}

std::string TooLongText(std::uint64_t size) {
    return FilledText(kRecordTooLongText, {Number(size), Number(kMaxSnapLength)});
}

}  // namespace

std::string StreamCommentLine(std::string_view comment) {
    return kStreamCommentPrefix + std::string(comment);
}

std::uint16_t TCaptureStreamReader::U16(const std::uint8_t* at) const {
    std::uint16_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return FSwapped ? __builtin_bswap16(value) : value;
}

std::uint32_t TCaptureStreamReader::U32(const std::uint8_t* at) const {
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return FSwapped ? __builtin_bswap32(value) : value;
}

std::uint64_t TCaptureStreamReader::U64(const std::uint8_t* at) const {
    std::uint64_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return FSwapped ? __builtin_bswap64(value) : value;
}

namespace {

// A pcapng timestamp in its interface's units, as nanoseconds since the epoch.
template <typename TInterface>
std::int64_t PcapngTimestampNs(std::uint64_t units, const TInterface& interface) {
    TUnsignedWide ns = units;
    if (interface.binary) {
        // At most 2^64 * 10^9 < 2^94: no overflow, and the shift is below 128.
        ns = ns * kNsPerSecond >> interface.exponent;
    } else if (interface.exponent <= kNsExponent) {
        ns *= PowerOf10(kNsExponent - interface.exponent);
    } else if (interface.exponent - kNsExponent <= kMaxUint64Exponent) {
        ns /= PowerOf10(interface.exponent - kNsExponent);
    } else {
        ns = 0;
    }
    return Saturated(static_cast<TWide>(ns) +
                     static_cast<TWide>(interface.offsetSeconds) * kNsPerSecond);
}

}  // namespace

const std::uint8_t* TCaptureStreamReader::Gather(std::span<const std::uint8_t> bytes,
                                                 std::size_t& offset, std::size_t need) {
    const std::size_t left = bytes.size() - offset;
    if (FPartial.empty()) {
        if (left >= need) {
            return bytes.data() + offset;  // whole in the caller's chunk: no copy
        }
        FPartial.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
        offset = bytes.size();
        return nullptr;
    }
    if (FPartial.size() < need) {
        FPartial.reserve(need);  // one record's size, not the doubling growth's
        const std::size_t take = std::min(need - FPartial.size(), left);
        FPartial.insert(FPartial.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                        bytes.begin() + static_cast<std::ptrdiff_t>(offset + take));
        offset += take;
    }
    return FPartial.size() >= need ? FPartial.data() : nullptr;
}

void TCaptureStreamReader::Consume(std::size_t& offset, std::size_t size) {
    if (FPartial.empty()) {
        offset += size;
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

bool TCaptureStreamReader::HandOn(const TStreamRecord& record, TSink sink, void* context) {
    if (sink(context, record)) {
        return true;
    }
    FStopped = true;
    FState = TState::kEnded;
    return false;
}

bool TCaptureStreamReader::ReadMagic(const std::uint8_t* unit) {
    std::uint32_t magic = 0;
    std::memcpy(&magic, unit, sizeof magic);
    const std::uint32_t swapped = __builtin_bswap32(magic);
    if (magic == kSectionHeaderBlock) {
        FPcapng = true;
        FState = TState::kBlock;
        return true;
    }
    for (const bool swap : {false, true}) {
        const std::uint32_t value = swap ? swapped : magic;
        if (value == kPcapMagicMicro || value == kPcapMagicNano) {
            FSwapped = swap;
            FPcapFractionNs = value == kPcapMagicMicro ? kNsPerMicrosecond : 1;
            FState = TState::kPcapHeader;
            return true;
        }
    }
    return Fail(kNotCaptureText);
}

bool TCaptureStreamReader::ReadPcapHeader(const std::uint8_t* unit) {
    const std::uint16_t major = U16(unit + 4);
    const std::uint16_t minor = U16(unit + 6);
    if (major != kPcapVersionMajor) {
        return Fail(FilledText(kVersionText, {kPcapName, Number(major), Number(minor)}));
    }
    FPcapLinkType = static_cast<int>(U32(unit + 20) & format::pcap::kLinkTypeMask);
    FStarted = true;
    FState = TState::kPcapRecord;
    return true;
}

bool TCaptureStreamReader::ReadSectionHeader(const std::uint8_t* unit, std::size_t size) {
    if (size < kBlockFraming + kSectionHeaderFields) {
        return Fail(FilledText(kTooShortText, {kSectionHeaderName, Number(size)}));
    }
    const std::uint16_t major = U16(unit + 12);
    const std::uint16_t minor = U16(unit + 14);
    if (major != kPcapngVersionMajor) {
        return Fail(FilledText(kVersionText, {kPcapngName, Number(major), Number(minor)}));
    }
    // A new section describes its interfaces anew.
    FInterfaces.clear();
    FStarted = true;
    return true;
}

bool TCaptureStreamReader::ReadInterface(const std::uint8_t* unit, std::size_t size, TSink sink,
                                         void* context) {
    if (size < kBlockFraming + kInterfaceFields) {
        return Fail(FilledText(kTooShortText, {kInterfaceBlockName, Number(size)}));
    }
    if (FInterfaces.size() >= kMaxInterfaces) {
        return Fail(FilledText(kTooManyInterfacesText, {Number(kMaxInterfaces)}));
    }
    TInterface interface;
    interface.linkType = U16(unit + 8);
    interface.snapLength = U32(unit + 12);
    const bool whole = ReadOptions(
        unit + kBlockHeaderSize + kInterfaceFields, unit + size - 4, kOfInterfaceBlock,
        [&](const TOption& option) {
            if (option.code == kIfTsresol && option.length == 1) {
                interface.binary = (*option.value & kTsresolBinary) != 0;
                interface.exponent = static_cast<std::uint8_t>(*option.value & ~kTsresolBinary);
            } else if (option.code == kIfTsoffset && option.length == sizeof(std::uint64_t)) {
                interface.offsetSeconds = static_cast<std::int64_t>(U64(option.value));
            }
        });
    if (!whole) {
        return false;
    }
    FInterfaces.push_back(interface);
    TStreamRecord record;
    record.type = TStreamRecordType::kInterface;
    record.linkType = interface.linkType;
    return HandOn(record, sink, context);
}

bool TCaptureStreamReader::ReadOptions(const std::uint8_t* option, const std::uint8_t* end,
                                       const char* block,
                                       const std::function<void(const TOption&)>& take) {
    while (end - option >= static_cast<std::ptrdiff_t>(kOptionHeaderSize)) {
        const TOption current{U16(option), U16(option + 2), option + kOptionHeaderSize};
        if (current.code == kOptEndOfOpt) {
            break;
        }
        if (static_cast<std::size_t>(end - current.value) < Padded(current.length)) {
            return Fail(FilledText(kOptionsPastEndText, {block}));
        }
        take(current);
        option = current.value + Padded(current.length);
    }
    return true;
}

bool TCaptureStreamReader::ReadStatistics(const std::uint8_t* unit, std::size_t size, TSink sink,
                                          void* context) {
    if (size < kBlockFraming + kStatisticsFields) {
        return Fail(FilledText(kTooShortText, {kStatisticsBlockName, Number(size)}));
    }
    const std::uint32_t id = U32(unit + 8);
    if (id >= FInterfaces.size()) {
        return Fail(FilledText(kUndescribedText, {kStatisticsName, Number(id)}));
    }
    TInterface& interface = FInterfaces[id];
    const std::uint64_t units = std::uint64_t{U32(unit + 12)} << 32 | U32(unit + 16);
    bool dropsTold = false;
    bool commented = false;
    FComment.clear();
    const bool whole = ReadOptions(
        unit + kBlockHeaderSize + kStatisticsFields, unit + size - 4, kOfStatisticsBlock,
        [&](const TOption& option) {
            if (option.code == kIsbIfdrop && option.length == sizeof(std::uint64_t)) {
                interface.dropped = U64(option.value);
                dropsTold = true;
            } else if (option.code == kOptComment && !commented) {
                // Any bytes: one line, and no longer than a line of the view needs.
                FComment = OneLineText(
                    std::string_view(reinterpret_cast<const char*>(option.value), option.length));
                FComment.resize(Utf8Prefix(FComment, TCaptureStreamReader::kMaxCommentBytes));
                commented = true;
            }
        });
    if (!whole || (!dropsTold && FComment.empty())) {
        return whole;
    }
    TStreamRecord record;
    record.type = TStreamRecordType::kStatistics;
    record.linkType = interface.linkType;
    record.timestampNs = PcapngTimestampNs(units, interface);
    for (const TInterface& each : FInterfaces) {
        record.droppedTotal = SaturatedSum(record.droppedTotal, each.dropped);
    }
    record.comment = FComment;
    return HandOn(record, sink, context);
}

bool TCaptureStreamReader::ReadBlock(const std::uint8_t* unit, std::size_t size, TSink sink,
                                     void* context) {
    const std::uint32_t type = U32(unit);
    if (type == kSectionHeaderBlock) {
        return ReadSectionHeader(unit, size);
    }
    if (type == kInterfaceDescriptionBlock) {
        return ReadInterface(unit, size, sink, context);
    }
    if (type == kInterfaceStatisticsBlock) {
        return ReadStatistics(unit, size, sink, context);
    }
    // A packet block.
    const std::size_t fields = type == kSimplePacketBlock     ? kSimplePacketFields
                               : type == kObsoletePacketBlock ? kObsoletePacketFields
                                                              : kEnhancedPacketFields;
    if (size < kBlockFraming + fields) {
        return Fail(FilledText(kTooShortText, {kPacketBlockName, Number(size)}));
    }
    const std::uint8_t* const body = unit + kBlockHeaderSize;
    const std::size_t room = size - kBlockFraming - fields;
    std::uint32_t id = 0;
    std::uint64_t units = 0;
    std::uint64_t captured = 0;
    std::uint32_t original = 0;
    if (type == kSimplePacketBlock) {
        original = U32(body);
    } else {
        id = type == kObsoletePacketBlock ? U16(body) : U32(body);
        units = std::uint64_t{U32(body + 4)} << 32 | U32(body + 8);
        captured = U32(body + 12);
        original = U32(body + 16);
    }
    if (id >= FInterfaces.size()) {
        return Fail(FilledText(kUndescribedText, {kPacketName, Number(id)}));
    }
    const TInterface& interface = FInterfaces[id];
    if (type == kSimplePacketBlock) {
        // The block holds the packet as the interface's snapshot length cut it, then padding.
        captured = std::min<std::uint64_t>(original, room);
        if (interface.snapLength != 0) {
            captured = std::min<std::uint64_t>(captured, interface.snapLength);
        }
    }
    if (captured > kMaxSnapLength) {
        return Fail(TooLongText(captured));
    }
    if (captured > room) {
        return Fail(kPacketPastBlockText);
    }
    TStreamRecord record;
    record.type = TStreamRecordType::kPacket;
    record.recordNumber = ++FRecordCount;
    record.linkType = interface.linkType;
    record.timestampNs = type == kSimplePacketBlock ? 0 : PcapngTimestampNs(units, interface);
    record.frame = {body + fields, static_cast<std::size_t>(captured)};
    record.originalLength = original;
    return HandOn(record, sink, context);
}

bool TCaptureStreamReader::FeedTo(std::span<const std::uint8_t> bytes, TSink sink, void* context) {
    std::size_t offset = 0;
    for (;;) {
        switch (FState) {
            case TState::kEnded:
                return !Damaged();
            case TState::kMagic: {
                const std::uint8_t* unit = Gather(bytes, offset, kMagicSize);
                if (!unit) {
                    return true;
                }
                if (!ReadMagic(unit)) {
                    return false;
                }
                break;  // the magic is part of the header read next
            }
            case TState::kPcapHeader: {
                const std::uint8_t* unit = Gather(bytes, offset, kPcapHeaderSize);
                if (!unit) {
                    return true;
                }
                if (!ReadPcapHeader(unit)) {
                    return false;
                }
                TStreamRecord record;
                record.type = TStreamRecordType::kInterface;
                record.linkType = FPcapLinkType;
                const bool handedOn = HandOn(record, sink, context);
                Consume(offset, kPcapHeaderSize);
                if (!handedOn) {
                    return true;
                }
                break;
            }
            case TState::kPcapRecord: {
                const std::uint8_t* unit = Gather(bytes, offset, kPcapRecordHeaderSize);
                if (!unit) {
                    return true;
                }
                const std::uint32_t captured = U32(unit + 8);
                if (captured > kMaxSnapLength) {
                    return Fail(TooLongText(captured));
                }
                const std::size_t size = kPcapRecordHeaderSize + captured;
                unit = Gather(bytes, offset, size);
                if (!unit) {
                    return true;
                }
                // Both fields signed, as libpcap reads them: a negative value stays before 1970.
                const auto seconds = static_cast<std::int32_t>(U32(unit));
                const auto fraction = static_cast<std::int32_t>(U32(unit + 4));
                TStreamRecord record;
                record.type = TStreamRecordType::kPacket;
                record.recordNumber = ++FRecordCount;
                record.linkType = FPcapLinkType;
                record.timestampNs =
                    std::int64_t{seconds} * kNsPerSecond + fraction * FPcapFractionNs;
                record.frame = {unit + kPcapRecordHeaderSize, captured};
                record.originalLength = U32(unit + 12);
                const bool handedOn = HandOn(record, sink, context);
                Consume(offset, size);
                if (!handedOn) {
                    return true;
                }
                break;
            }
            case TState::kBlock: {
                const std::uint8_t* unit = Gather(bytes, offset, kBlockHeaderSize);
                if (!unit) {
                    return true;
                }
                std::uint32_t type = U32(unit);
                if (type == kSectionHeaderBlock) {
                    // The byte-order magic says how to read this section, its length included.
                    unit = Gather(bytes, offset, kSectionHeaderPeek);
                    if (!unit) {
                        return true;
                    }
                    std::uint32_t magic = 0;
                    std::memcpy(&magic, unit + kBlockHeaderSize, sizeof magic);
                    if (magic != kByteOrderMagic && __builtin_bswap32(magic) != kByteOrderMagic) {
                        return Fail(FStarted ? kUnknownByteOrderText : kNotCaptureText);
                    }
                    FSwapped = magic != kByteOrderMagic;
                }
                const std::uint32_t length = U32(unit + 4);
                if (length < kBlockFraming) {
                    return Fail(
                        FilledText(kBlockLengthShortText, {Number(length), Number(kBlockFraming)}));
                }
                if (length % kAlignment != 0) {
                    return Fail(FilledText(kBlockLengthUnalignedText,
                                           {Number(length), Number(kAlignment)}));
                }
                type = U32(unit);
                const bool parsed =
                    type == kSectionHeaderBlock || type == kInterfaceDescriptionBlock ||
                    type == kInterfaceStatisticsBlock || type == kEnhancedPacketBlock ||
                    type == kSimplePacketBlock || type == kObsoletePacketBlock;
                if (!parsed) {
                    // Nothing here for the program: let it pass without keeping it.
                    Consume(offset, kBlockHeaderSize);
                    FSkipLength = length;
                    FSkipLeft = length - kBlockFraming;
                    FState = TState::kSkipBody;
                    break;
                }
                if (length > kMaxBlockBytes) {
                    return Fail(
                        FilledText(kBlockTooLongText, {Number(length), Number(kMaxBlockBytes)}));
                }
                unit = Gather(bytes, offset, length);
                if (!unit) {
                    return true;
                }
                if (U32(unit + length - 4) != length) {
                    return Fail(kLengthsDifferText);
                }
                const bool read = ReadBlock(unit, length, sink, context);
                if (Damaged()) {
                    return false;
                }
                Consume(offset, length);
                if (!read) {
                    return true;  // stopped
                }
                break;
            }
            case TState::kSkipBody: {
                const std::uint64_t take =
                    std::min<std::uint64_t>(FSkipLeft, bytes.size() - offset);
                offset += take;
                FSkipLeft -= take;
                if (FSkipLeft != 0) {
                    return true;
                }
                FState = TState::kSkipTrailer;
                break;
            }
            case TState::kSkipTrailer: {
                const std::uint8_t* unit = Gather(bytes, offset, 4);
                if (!unit) {
                    return true;
                }
                if (U32(unit) != FSkipLength) {
                    return Fail(kLengthsDifferText);
                }
                Consume(offset, 4);
                FState = TState::kBlock;
                break;
            }
        }
    }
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
