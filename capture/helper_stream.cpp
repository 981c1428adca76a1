/*
 * Encodes and decodes the byte stream between the capture helper and the program. The writer
 * functions append to the caller's buffer and keep no state, so the order of header, "opened",
 * data and error is up to their caller. The reader is a state machine over chunks cut at any byte:
 * FeedTo gathers the header through TakeHeader, then has CheckRecordHeader approve a record's type
 * and length before waiting for its payload, and Deliver decodes whole records for the sink.
 * Records that lie whole in one chunk are decoded in place; split ones are gathered in FPartial.
 * Failures go through Fail, whose text marks the reader damaged for good.
 */
#include "helper_stream.h"

#include <algorithm>
#include <array>

#include "header_readers.h"

namespace kelvaro {
namespace {

constexpr int kBitsPerByte = 8;

template <typename T>
void AppendBigEndian(std::vector<std::uint8_t>& out, T value) {
    using TUnsigned = std::make_unsigned_t<T>;
    // The shifts below work on the unsigned form, so a negative time stamp or errno keeps its
    // two's complement bits: a 32-bit -1 is written as ff ff ff ff.
    auto bits = static_cast<TUnsigned>(value);
    std::array<std::uint8_t, sizeof(T)> bytes{};
    // Filled from the back, lowest byte first, which gives big-endian order on any machine: 0x0102
    // becomes 01 02.
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        *it = static_cast<std::uint8_t>(bits);
        bits = static_cast<TUnsigned>(bits >> kBitsPerByte);
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The field at `offset`, which the caller has checked `bytes` holds.
template <typename T>
T FieldAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return ReadBigEndian<T>(bytes, offset).value_or(T{});
}

void AppendRecordHeader(std::vector<std::uint8_t>& out, THelperRecordType type,
                        std::size_t length) {
    out.push_back(static_cast<std::uint8_t>(type));
    // The length counts the payload only, not these five header bytes; the reader adds them
    // itself.
    AppendBigEndian(out, static_cast<std::uint32_t>(length));
}

}  // namespace

void THelperStreamWriter::AppendHeader(std::vector<std::uint8_t>& out) {
    out.insert(out.end(), std::begin(kHelperStreamMagic), std::end(kHelperStreamMagic));
    AppendBigEndian(out, kHelperStreamVersion);
}

void THelperStreamWriter::AppendOpened(std::vector<std::uint8_t>& out) {
    AppendRecordHeader(out, THelperRecordType::kOpened, 0);
}

void THelperStreamWriter::AppendDatagram(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                                         std::span<const std::uint8_t> datagram) {
    // The cut comes before the record header, so that the announced length matches the bytes that
    // follow: 70,000 bytes are announced as 8 + 65,535 = 65,543. An empty datagram would be
    // announced as 8, which CheckRecordHeader refuses.
    const std::size_t size = std::min(datagram.size(), kHelperMaxDatagram);
    AppendRecordHeader(out, THelperRecordType::kDatagram, kHelperTimestampSize + size);
    AppendBigEndian(out, timestampNs);
    out.insert(out.end(), datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(size));
}

void THelperStreamWriter::AppendDrops(std::vector<std::uint8_t>& out, std::uint64_t droppedTotal) {
    AppendRecordHeader(out, THelperRecordType::kDrops, kHelperDropsSize);
    AppendBigEndian(out, droppedTotal);
}

void THelperStreamWriter::AppendError(std::vector<std::uint8_t>& out, std::int32_t error,
                                      std::string_view text) {
    // Cut first, because the length written next is taken from the shortened text.
    text = text.substr(0, kHelperMaxErrorText);
    AppendRecordHeader(out, THelperRecordType::kError, kHelperErrnoSize + text.size());
    AppendBigEndian(out, error);
    out.insert(out.end(), text.begin(), text.end());
}

// Returns false so that a caller can fail and return in one statement. The text must not be empty,
// since Damaged() is nothing but a test for it. Spans into FPartial are dead afterwards, so
// callers stop at once.
bool THelperStreamReader::Fail(std::string text) {
    // The first cause is kept; a later failure does not replace it.
    if (FErrorText.empty()) {
        FErrorText = std::move(text);
    }
    FPartial.clear();
    FPartial.shrink_to_fit();
    return false;
}

std::size_t THelperStreamReader::TakeHeader(std::span<const std::uint8_t> bytes) {
    // While the header is being read FPartial holds fewer than its 6 bytes, so the subtraction
    // cannot wrap. With 4 bytes held and a chunk of 10, 2 are taken and 8 remain for the records.
    const std::size_t taken = std::min(kHelperStreamHeaderSize - FPartial.size(), bytes.size());
    FPartial.insert(FPartial.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    if (FPartial.size() < kHelperStreamHeaderSize) {
        return taken;
    }
    const std::span<const std::uint8_t> header(FPartial);
    const bool magic =
        std::equal(std::begin(kHelperStreamMagic), std::end(kHelperStreamMagic), header.begin());
    if (!magic) {
        Fail("it does not start as the capture helper's output");
        return taken;
    }
    const auto version = FieldAt<std::uint16_t>(header, sizeof kHelperStreamMagic);
    if (version != kHelperStreamVersion) {
        Fail("format version " + std::to_string(version) + ", expected " +
             std::to_string(kHelperStreamVersion));
        return taken;
    }
    // From here on a non-empty FPartial means a split record, so the header's bytes must not stay
    // in it.
    FPartial.clear();
    FState = TState::kRecords;
    return taken;
}

// The length is the stream's own claim, so it is judged before any payload is gathered; this is
// what bounds FPartial. A split record's header can be checked more than once, so a successful
// check must change no state.
bool THelperStreamReader::CheckRecordHeader(std::uint8_t type, std::uint32_t length) {
    const auto lengthIn = [length](std::size_t low, std::size_t high) {
        return length >= low && length <= high;
    };
    bool fits = false;
    switch (static_cast<THelperRecordType>(type)) {
        case THelperRecordType::kOpened:
            if (FOpened) {
                return Fail("a second \"opened\" record");
            }
            fits = length == 0;
            break;
        case THelperRecordType::kDatagram:
        case THelperRecordType::kDrops:
            if (!FOpened) {
                return Fail("a record of type " + std::to_string(type) + " before \"opened\"");
            }
            // A drop total is exactly 8 bytes; a datagram record is 9 to 65,543, the time stamp
            // and at least one byte.
            fits = static_cast<THelperRecordType>(type) == THelperRecordType::kDrops
                       ? length == kHelperDropsSize
                       : lengthIn(kHelperTimestampSize + 1, kHelperMaxPayload);
            break;
        case THelperRecordType::kError:
            // Allowed before "opened" too, as opening the interface may be what failed. The length
            // is 4 to 516 bytes, so the text may be empty.
            fits = lengthIn(kHelperErrnoSize, kHelperErrnoSize + kHelperMaxErrorText);
            break;
        default:
            return Fail("unknown record type " + std::to_string(type));
    }
    if (!fits) {
        return Fail("a record of type " + std::to_string(type) + " with " + std::to_string(length) +
                    " bytes");
    }
    return true;
}

// Relies on CheckRecordHeader having accepted this type and length: the fixed-size reads and
// subspans below do not test the payload again.
bool THelperStreamReader::Deliver(std::uint8_t type, std::span<const std::uint8_t> payload,
                                  TSink sink, void* context) {
    THelperRecord record;
    record.type = static_cast<THelperRecordType>(type);
    switch (record.type) {
        case THelperRecordType::kOpened:
            FOpened = true;
            break;
        case THelperRecordType::kDatagram:
            record.timestampNs = FieldAt<std::int64_t>(payload, 0);
            record.datagram = payload.subspan(kHelperTimestampSize);
            break;
        case THelperRecordType::kDrops:
            record.droppedTotal = FieldAt<std::uint64_t>(payload, 0);
            // An equal total is accepted; only a fall is damage, and then the record is not handed
            // on.
            if (record.droppedTotal < FDroppedTotal) {
                return Fail("the drop total fell from " + std::to_string(FDroppedTotal) + " to " +
                            std::to_string(record.droppedTotal));
            }
            FDroppedTotal = record.droppedTotal;
            break;
        case THelperRecordType::kError: {
            record.error = FieldAt<std::int32_t>(payload, 0);
            const auto text = payload.subspan(kHelperErrnoSize);
            record.text = {reinterpret_cast<const char*>(text.data()), text.size()};
            FState = TState::kEnded;
            break;
        }
    }
    // Called after the state is updated, so Opened() and Ended() already reflect this record
    // inside the callback.
    sink(context, record);
    return true;
}

bool THelperStreamReader::FeedTo(std::span<const std::uint8_t> bytes, TSink sink, void* context) {
    if (Damaged()) {
        return false;
    }
    while (!bytes.empty()) {
        // Tested only while bytes are left: an error record that ends its chunk is fine, and one
        // more byte after it is damage.
        if (FState == TState::kEnded) {
            return Fail("data after the error record");
        }
        if (FState == TState::kHeader) {
            bytes = bytes.subspan(TakeHeader(bytes));
            if (Damaged()) {
                return false;
            }
            continue;
        }
        if (!FPartial.empty()) {
            // Complete the record begun in an earlier chunk: first its header, then its payload.
            std::size_t want = kHelperRecordHeaderSize;
            // A length found here was checked on an earlier pass, so a record grows to at most
            // 65,548 bytes. A 13-byte drop record that arrives as 3 and then 20 bytes takes 2 to
            // finish its header, 8 for its payload, and leaves 10 for what follows.
            if (FPartial.size() >= kHelperRecordHeaderSize) {
                want += FieldAt<std::uint32_t>(FPartial, 1);
            }
            const std::size_t taken = std::min(want - FPartial.size(), bytes.size());
            FPartial.insert(FPartial.end(), bytes.begin(),
                            bytes.begin() + static_cast<std::ptrdiff_t>(taken));
            bytes = bytes.subspan(taken);
            if (FPartial.size() < kHelperRecordHeaderSize) {
                return true;
            }
            const auto length = FieldAt<std::uint32_t>(FPartial, 1);
            if (!CheckRecordHeader(FPartial[0], length)) {
                return false;
            }
            if (FPartial.size() < kHelperRecordHeaderSize + length) {
                continue;  // the header just completed: take its payload from what is left
            }
            const std::uint8_t type = FPartial[0];
            if (!Deliver(type, std::span(FPartial).subspan(kHelperRecordHeaderSize), sink,
                         context)) {
                return false;
            }
            // Only now, because the record just delivered may point into these bytes.
            FPartial.clear();
            continue;
        }
        // Whole records straight from the caller's bytes, without copying them.
        if (bytes.size() >= kHelperRecordHeaderSize) {
            const auto length = FieldAt<std::uint32_t>(bytes, 1);
            // Checked before the size is compared, so an impossible length fails at once instead
            // of waiting for bytes that may not come.
            if (!CheckRecordHeader(bytes[0], length)) {
                return false;
            }
            if (bytes.size() - kHelperRecordHeaderSize >= length) {
                if (!Deliver(bytes[0], bytes.subspan(kHelperRecordHeaderSize, length), sink,
                             context)) {
                    return false;
                }
                bytes = bytes.subspan(kHelperRecordHeaderSize + length);
                continue;
            }
        }
        // What is left is less than one record and FPartial is empty here, so the tail can simply
        // replace it.
        FPartial.assign(bytes.begin(), bytes.end());
        bytes = {};
    }
    return true;
}

// A stream that stops between records passes, even one without "opened" or an error record;
// Opened() and Ended() tell those cases apart.
bool THelperStreamReader::Finish() {
    if (Damaged()) {
        return false;
    }
    if (FState == TState::kHeader) {
        return Fail("it ended before its header");
    }
    if (!FPartial.empty()) {
        return Fail("it ended inside a record");
    }
    return true;
}

}  // namespace kelvaro
