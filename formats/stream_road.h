// The one road capture data takes into the program, whatever it comes from (a file, standard
// input, a FIFO, the capture helper's output): chunks of bytes from a source, the stream reader,
// the step from a record to its IP datagram, an intake that takes the datagrams, and at the end
// one failure that names the source. Adding a kind of source means writing a TChunkSource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "capture_stream.h"
#include "error_line.h"
#include "stream_datagrams.h"

namespace kelvaro {

// The name that stands for standard input wherever a capture file is named.
inline constexpr char kStandardInputName[] = "-";

// Takes what a capture stream carries, in the stream's order.
class TRecordIntake {
public:
    virtual ~TRecordIntake() = default;
    // The stream carries packets from here on: its header was read, or the capture helper opened
    // its interface.
    virtual void Opened() {}
    // A packet record was read, whatever it carries: its 1-based place among the stream's
    // packet records.
    virtual void Record(std::uint64_t /*recordNumber*/) {}
    // An IP datagram of the record just told; `datagram` is valid during the call. False stops
    // the reading, which is no failure.
    virtual bool Datagram(std::uint64_t recordNumber, std::int64_t timestampNs,
                          std::span<const std::uint8_t> datagram) = 0;
    // The packets the capture behind the stream dropped since it began, every section's counts
    // summed; told when it grows.
    virtual void Drops(std::uint64_t /*droppedTotal*/) {}
    // A line the stream's writer left in it (StreamCommentLine: why its capture stopped, say).
    // False stops the reading.
    virtual bool Comment(const std::string& /*line*/) { return true; }
    // A line that tells the drops just told (Drops), as its writer kept it among its records:
    // shown as it is, in place of a line of one's own for them. False stops the reading.
    virtual bool DropsLine(const std::string& line) { return Comment(line); }
    // The records of a chunk were all taken. False stops the reading.
    virtual bool ChunkTaken() { return true; }
};

// Where a stream's bytes come from.
class TChunkSource {
public:
    enum class TRead : std::uint8_t {
        kBytes,    // `chunk` holds the next bytes
        kEnd,      // the stream ended
        kStopped,  // the reading was asked to stop: no failure
        kFailed,   // reading failed: `error` is the errno value
    };
    virtual ~TChunkSource() = default;
    // The next bytes, as soon as there are any; `chunk` stays valid until the next call.
    virtual TRead Read(std::span<const std::uint8_t>& chunk, int& error) = 0;
};

// Reads a descriptor that waits for its bytes (a file, a pipe, a FIFO, a socket), retrying
// interrupted reads; a descriptor left non-blocking by whoever shares it is waited on with poll.
class TDescriptorSource : public TChunkSource {
public:
    static constexpr std::size_t kDefaultChunkBytes = 256u << 10;
    explicit TDescriptorSource(int fd, std::size_t chunkBytes = kDefaultChunkBytes)
        : FFd(fd), FBuffer(chunkBytes) {}
    TRead Read(std::span<const std::uint8_t>& chunk, int& error) override;
    // The bytes read so far.
    std::uint64_t BytesRead() const { return FBytesRead; }

private:
    int FFd;
    std::vector<std::uint8_t> FBuffer;
    std::uint64_t FBytesRead = 0;
};

// The same over bytes in memory, in chunks as a file's would arrive.
class TImageSource : public TChunkSource {
public:
    explicit TImageSource(std::span<const std::uint8_t> image,
                          std::size_t chunkBytes = TDescriptorSource::kDefaultChunkBytes)
        : FImage(image), FChunkBytes(chunkBytes) {}
    TRead Read(std::span<const std::uint8_t>& chunk, int& error) override;

private:
    std::span<const std::uint8_t> FImage;
    std::size_t FChunkBytes;
    std::size_t FOffset = 0;
};

// A stream's records, from its bytes to its intake. The capture thread feeds it chunk by chunk
// between other work; everything else reads a whole source with ReadCaptureStream.
class TStreamRoad {
public:
    // `filter`: a libpcap expression records must pass (empty or blank: none). `sourceName`
    // names the source in a failure's line; empty: none (standard input, the capture helper).
    TStreamRoad(TRecordIntake& intake, std::string filter = {}, std::string sourceName = {});

    // Checks the filter once, before any record: false, with Failure() set, when it is refused.
    bool CheckFilter();
    // Takes a chunk's records; false once the reading should end: the stream is damaged, the
    // filter was refused for a link type the stream carries, or the intake stopped it.
    bool Feed(std::span<const std::uint8_t> bytes);
    // The stream ended: damage when it ended inside a record or held nothing at all.
    void Finish();
    // The records still to come are taken for their statistics and comments only: what a capture
    // that was asked to stop says last.
    void IgnorePackets() { FIgnorePackets = true; }

    // The stream's header is read: it carries an interface.
    bool Opened() const { return FOpened; }
    bool Damaged() const { return FReader.Damaged(); }
    // Finish was called: the source reached its end.
    bool Ended() const { return FEnded; }
    // The last packet record read (its 1-based place, shown or not); 0 before the first.
    std::uint64_t LastRecord() const { return FLastRecord; }
    // The damage or the refused filter that ended the reading, naming the source; none else.
    const TFailure& Failure() const { return FFailure; }
    const std::string& SourceName() const { return FSourceName; }
    // How the reader saw the damage (its text alone), for a caller that words it its own way.
    const std::string& DamageText() const { return FReader.ErrorText(); }

private:
    bool Take(const TStreamRecord& record);
    bool TakeStatistics(const TStreamRecord& record);
    bool TakePacket(const TStreamRecord& record);

    TRecordIntake& FIntake;
    TStreamDatagrams FDatagrams;
    TCaptureStreamReader FReader;
    std::string FSourceName;
    TFailure FFailure;
    bool FOpened = false;
    bool FEnded = false;
    bool FIgnorePackets = false;
    std::uint64_t FLastRecord = 0;
    // A stream's drop counts start again with each section: the totals of sections gone by, the
    // current section's latest, and the sum last told.
    std::uint64_t FDropsBefore = 0;
    std::uint64_t FSectionDrops = 0;
    std::uint64_t FDropsTold = 0;
};

// Reads `source` to its end through `road`: the first failure (a failed read naming the road's
// source, the stream's damage or a refused filter), or none when the stream ended whole, the
// intake stopped it or the source was asked to stop.
TFailure ReadCaptureStream(TChunkSource& source, TStreamRoad& road);

// The same with a road of its own: `filter` checked first, `sourceName` in the failure's line.
TFailure ReadCaptureStream(TChunkSource& source, const std::string& filter, TRecordIntake& intake,
                           const std::string& sourceName = {});

}  // namespace kelvaro
