// Reads a pcap or pcapng stream from chunks of any size, as read() returns them from a file, a
// pipe, a FIFO or the capture helper, and hands on each record as soon as it is whole. The one
// reader of capture data in the program: files, standard input and the helper's live stream all
// go through it. The stream is hostile input: any bytes, cut anywhere, absurd lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "field_cursor.h"
#include "format_numbers.h"

namespace kelvaro {

enum class TStreamRecordType : std::uint8_t {
    // A pcap file header, or a pcapng interface description block: the stream now carries
    // packets of `linkType`. The helper's stream says so once its capture is open.
    kInterface,
    // One packet record (pcap record; pcapng enhanced, simple or obsolete packet block).
    kPacket,
    // A pcapng interface statistics block that carries a drop count or a comment.
    kStatistics,
};

// One record as read. `frame` points into the reader's or the caller's bytes and stays valid only
// during the call that hands the record on.
struct TStreamRecord {
    TStreamRecordType type = TStreamRecordType::kPacket;
    // kPacket: the record's 1-based position among the stream's packet records, whatever they
    // carry, as Open numbers them.
    std::uint64_t recordNumber = 0;
    // kInterface, kPacket: the LINKTYPE_* value of the packet's interface (for IpPayloadOfFrame).
    int linkType = 0;
    // kPacket, kStatistics: nanoseconds since the epoch, saturated when the value does not fit.
    std::int64_t timestampNs = 0;
    // kPacket: the bytes captured (at most kMaxFrameBytes) and the length the packet had.
    std::span<const std::uint8_t> frame;
    std::uint32_t originalLength = 0;
    // kStatistics: the packets the capture dropped so far (isb_ifdrop), summed over the
    // section's interfaces, each interface's latest count.
    std::uint64_t droppedTotal = 0;
    // kStatistics: the block itself gave a drop count (isb_ifdrop).
    bool dropsTold = false;
    // kStatistics: the block's first comment (opt_comment), made one line and cut to
    // TCaptureStreamReader::kMaxCommentBytes; empty when it has none. The capture helper says
    // here why its capture ended.
    std::string_view comment;
};

// The line the window and `kelvaro --read` show for a statistics record's `comment` (made one
// line already): what the stream's writer says, such as why its capture stopped.
std::string StreamCommentLine(std::string_view comment);

// Anything the formats do not allow ends the stream with one error: an unknown magic, a version
// it cannot read, a block or record length that is not possible (too short, not a multiple of 4,
// the two copies of a pcapng length differing, a packet longer than kMaxFrameBytes), a packet of
// an interface not described, too many interfaces, and at the end a header or record cut short.
// Memory stays bounded by one record whatever the stream holds: blocks that carry nothing for
// the program are skipped as they pass, however long.
class TCaptureStreamReader {
public:
    static constexpr std::size_t kMaxFrameBytes = format::kMaxSnapLength;
    // A pcapng section may describe this many interfaces; a stream of endless descriptions ends.
    static constexpr std::size_t kMaxInterfaces = 4096;
    // A statistics block's comment is kept up to this many bytes: it is one line of the view.
    static constexpr std::size_t kMaxCommentBytes = 256;

    // Hands every whole record in `bytes` (after what earlier calls left over) to
    // `onRecord(const TStreamRecord&) -> bool`; a false return stops the reading there for good
    // (Stopped()), which is not damage. Returns false once the stream is damaged: ErrorText()
    // says how, and every later call is false too. A throwing `onRecord` leaves the reader
    // unusable.
    template <typename TOnRecord>
    bool Feed(std::span<const std::uint8_t> bytes, TOnRecord&& onRecord) {
        using TFunction = std::remove_reference_t<TOnRecord>;
        return FeedTo(
            bytes,
            [](void* context, const TStreamRecord& record) {
                return (*static_cast<TFunction*>(context))(record);
            },
            const_cast<void*>(static_cast<const void*>(&onRecord)));
    }

    // At the end of the stream: false (damaged, ErrorText() set) when it stopped inside a header
    // or a record, or held no header at all ("empty stream"-like text).
    bool Finish();

    bool Damaged() const { return !FErrorText.empty(); }
    // Why the stream is damaged, in the window's words (Russian), fit for one line; empty while
    // it is not.
    const std::string& ErrorText() const { return FErrorText; }
    bool Stopped() const { return FStopped; }
    // The stream's header is read: it is pcap or pcapng.
    bool Started() const { return FStarted; }
    // Packet records read so far, handed on or not.
    std::uint64_t RecordCount() const { return FRecordCount; }

private:
    using TSink = bool (*)(void* context, const TStreamRecord& record);
    bool FeedTo(std::span<const std::uint8_t> bytes, TSink sink, void* context);

    // What the next bytes of the stream are.
    enum class TState : std::uint8_t {
        kMagic,        // the first four bytes: which format
        kPcapHeader,   // the rest of a pcap file header
        kPcapRecord,   // a pcap record header and its bytes
        kBlock,        // a whole pcapng block, from its type field
        kSkipBody,     // the body of a block that carries nothing here, passing by
        kSkipTrailer,  // that block's trailing length
        kEnded,        // damaged or stopped: nothing more is read
    };

    // A pcapng interface of the current section.
    struct TInterface {
        int linkType = 0;
        std::uint32_t snapLength = 0;  // 0: none
        // Timestamp units: 10^-exponent seconds, or 2^-exponent when `binary`.
        std::uint8_t exponent = 6;
        bool binary = false;
        std::int64_t offsetSeconds = 0;
        std::uint64_t dropped = 0;  // the latest isb_ifdrop
        // Decimal units of a nanosecond or longer and no offset, as nearly every interface has:
        // the nanoseconds in one unit, which make a timestamp by one multiplication. 0 otherwise.
        std::uint64_t nsPerUnit = 0;
    };

    // The chunk being fed, how far it is read, and who receives its records.
    struct TFeed {
        std::span<const std::uint8_t> bytes;
        std::size_t offset = 0;
        TSink sink = nullptr;
        void* context = nullptr;
    };

    // Framing (capture_stream.cpp): each step reads the unit FState expects next and returns
    // whether to go on; false when the chunk ran out first, the stream is damaged or the
    // receiver stopped.
    bool Step(TFeed& feed);
    // What StepWholePacket did.
    enum class TWholePacket : std::uint8_t {
        kNotOne,  // the next bytes are not such a block: nothing read
        kGoOn,    // the block was read and handed on
        kEnd,     // the stream is damaged or the receiver stopped
    };
    // An enhanced packet block that lies whole in the chunk, its framing checked and its record
    // read as StepBlock would: nearly every block of a capture, and all but a few of the capture
    // helper's, taken without the steps every other kind of block needs.
    TWholePacket StepWholePacket(TFeed& feed);
    bool StepMagic(TFeed& feed);
    bool StepPcapHeader(TFeed& feed);
    bool StepPcapRecord(TFeed& feed);
    bool StepBlock(TFeed& feed);
    bool StepSkipBody(TFeed& feed);
    bool StepSkipTrailer(TFeed& feed);
    // A section header's byte_order_magic (in its first kSectionHeaderPeek bytes) sets FSwapped.
    bool ReadByteOrder(std::span<const std::uint8_t> peek);
    // The block_total_length checks every block passes, read or skipped.
    bool CheckBlockLength(std::uint32_t blockTotalLength);
    // Lets a block that carries nothing here pass by unkept, from its body on.
    void StartSkip(TFeed& feed, std::uint32_t blockTotalLength);
    // The next `need` bytes of the current unit, whole: in the caller's chunk when they are all
    // there, else gathered in FPartial; empty when the chunk ran out first (kept in FPartial).
    std::span<const std::uint8_t> Gather(TFeed& feed, std::size_t need);
    // The current unit of `size` bytes (as gathered) is done with.
    void Consume(TFeed& feed, std::size_t size);
    bool Fail(std::string text);
    bool HandOn(const TStreamRecord& record, const TFeed& feed);

    // Records (capture_stream_blocks.cpp): each reads one whole unit and returns false when the
    // stream is damaged or the record's receiver stopped.
    bool ReadMagic(std::span<const std::uint8_t> unit);
    bool ReadPcapHeader(std::span<const std::uint8_t> unit, const TFeed& feed);
    bool ReadPcapRecord(std::span<const std::uint8_t> unit, const TFeed& feed);
    // A whole pcapng block of a type read here, its framing checked.
    bool ReadBlock(std::span<const std::uint8_t> block, const TFeed& feed);
    // Each takes the block's body (between its block_total_length fields) and that length.
    bool ReadSectionHeader(format::TFieldCursor& body, std::uint32_t blockTotalLength);
    bool ReadInterface(format::TFieldCursor& body, std::uint32_t blockTotalLength,
                       const TFeed& feed);
    bool ReadStatistics(format::TFieldCursor& body, std::uint32_t blockTotalLength,
                        const TFeed& feed);
    bool ReadPacketBlock(std::uint32_t blockType, format::TFieldCursor& body,
                         std::uint32_t blockTotalLength, const TFeed& feed);
    // Hands each option left in `options` to `take(optionCode, value)`, up to the end marker,
    // which a stream may leave out; false (damage) when one runs past the block's end. `block`
    // names the block as the damage text has it ("блока интерфейса").
    template <typename TTake>
    bool ReadOptions(format::TFieldCursor& options, const char* block, TTake&& take);

    TState FState = TState::kMagic;
    bool FPcapng = false;
    // The stream's (pcap) or the section's (pcapng) byte order differs from this machine's.
    bool FSwapped = false;
    // pcap: the timestamp fraction's unit in nanoseconds (1000 or 1), and the link type.
    std::int64_t FPcapFractionNs = 1000;
    int FPcapLinkType = 0;
    std::vector<TInterface> FInterfaces;
    // Of the block being skipped: the bytes still to pass before its trailing length, and the
    // length that trailer must repeat.
    std::uint64_t FSkipLeft = 0;
    std::uint32_t FSkipLength = 0;
    // A pcap file header or a first pcapng section header has been read.
    bool FStarted = false;

    std::uint64_t FRecordCount = 0;
    bool FStopped = false;
    // A header or record split between chunks, at most one record long.
    std::vector<std::uint8_t> FPartial;
    // The comment of the statistics record being handed on.
    std::string FComment;
    // Every packet record is handed on in this one: only the fields a packet record has are set,
    // the rest keep their defaults. One made afresh for each packet is cleared whole first, which
    // costs more than reading the record's fields.
    TStreamRecord FPacketRecord;
    std::string FErrorText;
};

}  // namespace kelvaro
