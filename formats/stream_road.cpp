/*
 * Carries capture data from a source of bytes to an intake. ReadCaptureStream pulls chunks from a
 * TChunkSource and gives them to TStreamRoad::Feed, whose reader calls Take for its records; Take
 * passes on openings, drop counts, comments and datagrams. A false from the intake travels back
 * the same way and ends the reading. The first failure stays in FFailure, so an ending without one
 * means a whole stream or a requested stop.
 */
#include "stream_road.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "report_formats.h"

namespace kelvaro {

TChunkSource::TRead TDescriptorSource::Read(std::span<const std::uint8_t>& chunk, int& error) {
    for (;;) {
        const ssize_t got = read(FFd, FBuffer.data(), FBuffer.size());
        if (got > 0) {
            // The chunk is a view of FBuffer, which the next call overwrites.
            FBytesRead += static_cast<std::uint64_t>(got);
            chunk = {FBuffer.data(), static_cast<std::size_t>(got)};
            return TRead::kBytes;
        }
        if (got == 0) {
            return TRead::kEnd;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            pollfd ready{FFd, POLLIN, 0};
            // Waits without a time limit; the result is not needed, because the read that follows
            // reports data, end or error itself.
            poll(&ready, 1, -1);
            continue;
        }
        error = errno;
        return TRead::kFailed;
    }
}

TChunkSource::TRead TImageSource::Read(std::span<const std::uint8_t>& chunk, int& /*error*/) {
    if (FOffset == FImage.size()) {
        return TRead::kEnd;
    }
    // The last chunk may be shorter: 600 KiB in chunks of 256 KiB come as 256, 256 and 88, and the
    // next call tells the end.
    const std::size_t size = std::min(FChunkBytes, FImage.size() - FOffset);
    chunk = FImage.subspan(FOffset, size);
    FOffset += size;
    return TRead::kBytes;
}

TStreamRoad::TStreamRoad(TRecordIntake& intake, std::string filter, std::string sourceName)
    : FIntake(intake), FDatagrams(std::move(filter)), FSourceName(std::move(sourceName)) {}

bool TStreamRoad::CheckFilter() {
    if (FDatagrams.CheckExpression()) {
        return true;
    }
    // Once this is set, Feed refuses every chunk.
    FFailure = TFailure::Filter(FDatagrams.ErrorText());
    return false;
}

bool TStreamRoad::Feed(std::span<const std::uint8_t> bytes) {
    if (FFailure) {
        return false;
    }
    const bool whole =
        FReader.Feed(bytes, [this](const TStreamRecord& record) { return Take(record); });
    // A refused filter has already set FFailure in TakePacket and must not be overwritten as
    // damage.
    if (!whole && !FFailure) {
        FFailure = TFailure::Damaged(FReader.ErrorText(), FSourceName);
    }
    // ChunkTaken is asked only when the chunk was read whole and nothing stopped the reader.
    return whole && !FReader.Stopped() && FIntake.ChunkTaken();
}

void TStreamRoad::Finish() {
    FEnded = true;
    // A reader that was stopped is not asked whether its stream ended whole, as it may have been
    // left in the middle.
    if (!FFailure && !FReader.Stopped() && !FReader.Finish()) {
        FFailure = TFailure::Damaged(FReader.ErrorText(), FSourceName);
    }
}

bool TStreamRoad::Take(const TStreamRecord& record) {
    switch (record.type) {
        case TStreamRecordType::kInterface:
            // Further interface records do not tell the intake again.
            if (!FOpened) {
                FOpened = true;
                FIntake.Opened();
            }
            return true;
        case TStreamRecordType::kStatistics:
            return TakeStatistics(record);
        case TStreamRecordType::kPacket:
            break;
    }
    // Ignored packets leave LastRecord unchanged and do not reach the intake at all.
    return FIgnorePackets || TakePacket(record);
}

bool TStreamRoad::TakeStatistics(const TStreamRecord& record) {
    // A count lower than the last one marks a new section. Counts of 5, 8 and then 3 give
    // FDropsBefore 8 and are told as 5, 8 and 11; a repeated count tells nothing.
    if (record.droppedTotal < FSectionDrops) {
        FDropsBefore += FSectionDrops;  // a new section counts from nothing again
    }
    FSectionDrops = record.droppedTotal;
    if (const std::uint64_t total = FDropsBefore + FSectionDrops; total > FDropsTold) {
        FDropsTold = total;
        FIntake.Drops(total);
    }
    // Drops has been called by now if the total grew, so the intake knows the number before it
    // gets the line about it.
    if (record.dropsTold && formats::IsKernelDropsLine(record.comment)) {
        return FIntake.DropsLine(std::string(record.comment));  // a capture kept it so
    }
    // Why a capture at the stream's other end stopped, which only its standard error, out of
    // sight over ssh, would tell otherwise.
    return record.comment.empty() || FIntake.Comment(StreamCommentLine(record.comment));
}

bool TStreamRoad::TakePacket(const TStreamRecord& record) {
    // Numbered before the filter runs, so skipped packets count too and a shown datagram keeps its
    // place in the stream.
    FLastRecord = record.recordNumber;
    FIntake.Record(record.recordNumber);
    std::span<const std::uint8_t> datagram;
    switch (FDatagrams.Take(record, datagram)) {
        case TStreamDatagrams::TResult::kSkipped:
            return true;
        case TStreamDatagrams::TResult::kFilterRefused:
            FFailure = TFailure::Filter(FDatagrams.ErrorText());
            return false;
        case TStreamDatagrams::TResult::kShown:
            break;
    }
    return FIntake.Datagram(record.recordNumber, record.timestampNs, datagram);
}

TFailure ReadCaptureStream(TChunkSource& source, TStreamRoad& road) {
    for (;;) {
        std::span<const std::uint8_t> chunk;
        int error = 0;
        switch (source.Read(chunk, error)) {
            case TChunkSource::TRead::kBytes:
                if (!road.Feed(chunk)) {
                    // The failure is empty when it was the intake that ended the reading.
                    return road.Failure();
                }
                continue;
            case TChunkSource::TRead::kEnd:
                road.Finish();
                return road.Failure();
            case TChunkSource::TRead::kStopped:
                // Finish is not called here: a record cut by the stop is not damage.
                return {};
            case TChunkSource::TRead::kFailed:
                return TFailure::System(error, road.SourceName());
        }
    }
}

TFailure ReadCaptureStream(TChunkSource& source, const std::string& filter, TRecordIntake& intake,
                           const std::string& sourceName) {
    TStreamRoad road(intake, filter, sourceName);
    // A refused filter returns before the first read, leaving the source untouched.
    if (!road.CheckFilter()) {
        return road.Failure();
    }
    return ReadCaptureStream(source, road);
}

}  // namespace kelvaro
