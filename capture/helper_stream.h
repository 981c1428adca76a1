// What the capture helper writes to its standard output and the program reads: a header, then
// records of {type u8, payload length u32 big-endian, payload}, in this order: "opened" once the
// interface is open, then datagrams and drop totals, and last an error when the capture failed.
// The reader takes the helper's output as hostile input, as a file reader takes a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvaro {

// "KvCp" and the format's version, big-endian.
inline constexpr std::uint8_t kHelperStreamMagic[] = {'K', 'v', 'C', 'p'};
inline constexpr std::uint16_t kHelperStreamVersion = 1;
inline constexpr std::size_t kHelperStreamHeaderSize = sizeof kHelperStreamMagic + 2;
inline constexpr std::size_t kHelperRecordHeaderSize = 1 + 4;

enum class THelperRecordType : std::uint8_t {
    kOpened = 1,    // empty: the interface is open and capture rights are dropped
    kDatagram = 2,  // i64 kernel time stamp in ns since the epoch, then the datagram's bytes
    kDrops = 3,     // u64: datagrams the kernel dropped since the capture opened (running total)
    kError = 4,     // i32 errno value (0: none, see the text), then a text of at most 512 bytes
};

// An IPv4 datagram is at most this long (its total-length field); an IPv6 one past it (on
// loopback, whose MTU is 65,536) is cut to it.
inline constexpr std::size_t kHelperMaxDatagram = 65535;
inline constexpr std::size_t kHelperMaxErrorText = 512;
inline constexpr std::size_t kHelperTimestampSize = 8;
inline constexpr std::size_t kHelperDropsSize = 8;
inline constexpr std::size_t kHelperErrnoSize = 4;
inline constexpr std::size_t kHelperMaxPayload = kHelperTimestampSize + kHelperMaxDatagram;
inline constexpr std::size_t kHelperMaxRecord = kHelperRecordHeaderSize + kHelperMaxPayload;

// One record as read. The spans point into the reader's or the caller's bytes and stay valid only
// during the call that hands the record on.
struct THelperRecord {
    THelperRecordType type = THelperRecordType::kOpened;
    std::int64_t timestampNs = 0;            // kDatagram
    std::span<const std::uint8_t> datagram;  // kDatagram: 1..65535 bytes
    std::uint64_t droppedTotal = 0;          // kDrops
    std::int32_t error = 0;                  // kError
    std::string_view text;                   // kError: any bytes, at most 512
};

// Appends the stream's parts to a buffer; the caller writes the buffer out.
class THelperStreamWriter {
public:
    static void AppendHeader(std::vector<std::uint8_t>& out);
    static void AppendOpened(std::vector<std::uint8_t>& out);
    // `datagram` must hold 1..65535 bytes; longer ones are cut there.
    static void AppendDatagram(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                               std::span<const std::uint8_t> datagram);
    static void AppendDrops(std::vector<std::uint8_t>& out, std::uint64_t droppedTotal);
    // `text` is cut at 512 bytes.
    static void AppendError(std::vector<std::uint8_t>& out, std::int32_t error,
                            std::string_view text);
};

// Reads the stream from chunks of any size, as read() returns them, and hands on every whole
// record. Memory stays bounded by one record whatever the stream holds. Anything the format does
// not allow ends the stream with one error: a wrong header, an unknown type, a length that does
// not fit its type, a datagram of 0 or more than 65535 bytes, a record out of order (anything
// before "opened" but an error, a second "opened", a falling drop total), anything after an
// error, and at the end a record or header cut short.
class THelperStreamReader {
public:
    // Hands every whole record in `bytes` (after what earlier calls left over) to
    // `onRecord(const THelperRecord&)`. False once the stream is damaged; ErrorText() says how,
    // and every later call is false too. A throwing `onRecord` leaves the reader unusable.
    template <typename TOnRecord>
    bool Feed(std::span<const std::uint8_t> bytes, TOnRecord&& onRecord) {
        using TFunction = std::remove_reference_t<TOnRecord>;
        return FeedTo(
            bytes,
            [](void* context, const THelperRecord& record) {
                (*static_cast<TFunction*>(context))(record);
            },
            const_cast<void*>(static_cast<const void*>(&onRecord)));
    }

    // At the end of the stream: false (damaged) when it stopped inside the header or a record.
    bool Finish();

    bool Damaged() const { return !FErrorText.empty(); }
    // Why the stream is damaged, in plain words; empty while it is not.
    const std::string& ErrorText() const { return FErrorText; }
    // An error record has been read: the stream must end here.
    bool Ended() const { return FState == TState::kEnded; }
    bool Opened() const { return FOpened; }

private:
    using TSink = void (*)(void* context, const THelperRecord& record);
    enum class TState { kHeader, kRecords, kEnded };

    bool FeedTo(std::span<const std::uint8_t> bytes, TSink sink, void* context);
    // Takes the header from the front of `bytes`; the number of bytes used.
    std::size_t TakeHeader(std::span<const std::uint8_t> bytes);
    // Checks a record's type and length before its payload is read.
    bool CheckRecordHeader(std::uint8_t type, std::uint32_t length);
    // Decodes and hands on one whole record; false when it is damaged.
    bool Deliver(std::uint8_t type, std::span<const std::uint8_t> payload, TSink sink,
                 void* context);
    bool Fail(std::string text);

    TState FState = TState::kHeader;
    bool FOpened = false;
    std::uint64_t FDroppedTotal = 0;
    // A header or record split between chunks, at most one record long.
    std::vector<std::uint8_t> FPartial;
    std::string FErrorText;
};

}  // namespace kelvaro
