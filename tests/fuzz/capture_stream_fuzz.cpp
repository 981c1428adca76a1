// Any bytes as a capture stream arriving in chunks. The input's first bytes choose the chunk
// sizes, the rest is the stream. Fed in those chunks, the reader must hand on exactly what it
// hands on when fed the stream at once, with the same end (whole, or the same one-line error);
// records come whole and in order, packets numbered 1, 2, 3..., none longer than the largest
// frame; a receiver that stops the reading gets nothing after; and the reader's memory stays
// within one block of the largest size and its interfaces.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "capture_stream.h"

namespace {

using kelvaro::TCaptureStreamReader;
using kelvaro::TStreamRecord;
using kelvaro::TStreamRecordType;

// How many leading bytes choose the chunk sizes, used in turn.
constexpr std::size_t kChunkPlanBytes = 4;
// What the reader may hold whatever the stream: one block of the largest size, the section's
// interfaces, and change.
constexpr std::int64_t kReaderMemoryBound = 640 << 10;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

struct TSeen {
    TStreamRecordType type;
    std::uint64_t recordNumber;
    int linkType;
    std::int64_t timestampNs;
    std::vector<std::uint8_t> frame;
    std::uint32_t originalLength;
    std::uint64_t droppedTotal;

    bool operator==(const TSeen&) const = default;
};

struct TRun {
    std::vector<TSeen> seen;
    bool finished = false;
    bool stopped = false;
    std::string errorText;
    std::uint64_t recordCount = 0;
};

// Reads `stream` in chunks whose sizes come in turn from `plan` (a size 0 there is an empty
// chunk, which must change nothing, and the plan holds another size too; an empty plan means
// all at once), stopping after `stopAfter` records.
TRun Read(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> plan,
          std::size_t stopAfter) {
    TRun run;
    TCaptureStreamReader reader;
    // The heap the receiver takes, told apart from the reader's own.
    std::int64_t receiverBytes = 0;
    const auto onRecord = [&run, &receiverBytes, stopAfter](const TStreamRecord& record) {
        const auto before = static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
        if (run.stopped) {
            Fail("a record after the receiver stopped the reading");
        }
        if (record.frame.size() > TCaptureStreamReader::kMaxFrameBytes) {
            Fail("a frame longer than the largest");
        }
        if (record.type != TStreamRecordType::kPacket && !record.frame.empty()) {
            Fail("a frame in a record that is not a packet");
        }
        // Copying reads every byte: a span outside the stream's bytes shows here.
        run.seen.push_back({record.type,
                            record.recordNumber,
                            record.linkType,
                            record.timestampNs,
                            {record.frame.begin(), record.frame.end()},
                            record.originalLength,
                            record.droppedTotal});
        receiverBytes +=
            static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes()) - before;
        if (run.seen.size() >= stopAfter) {
            run.stopped = true;
            return false;
        }
        return true;
    };
    const auto readerStart = static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
    std::size_t offset = 0;
    std::size_t turn = 0;
    bool damaged = false;
    while (offset < stream.size() || turn == 0) {
        std::size_t size = stream.size() - offset;
        if (!plan.empty()) {
            // Sizes 0..255, and now and then a bigger one, so that whole records also come
            // straight from a chunk.
            const std::uint8_t choice = plan[turn % plan.size()];
            size = std::min<std::size_t>(size, choice == 0xFF ? 4096 : choice);
        }
        ++turn;
        const bool fed = reader.Feed(stream.subspan(offset, size), onRecord);
        offset += size;
        const std::int64_t readerBytes =
            static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes()) - readerStart -
            receiverBytes;
        if (readerBytes > kReaderMemoryBound) {
            Fail("the reader holds " + std::to_string(readerBytes) + " bytes");
        }
        if (!fed) {
            damaged = true;
        } else if (damaged) {
            Fail("Feed returned true after damage");
        }
        if (fed == reader.Damaged()) {
            Fail("Feed's result and Damaged() disagree");
        }
    }
    run.finished = reader.Finish();
    run.errorText = reader.ErrorText();
    run.recordCount = reader.RecordCount();
    if (run.stopped != reader.Stopped()) {
        Fail("Stopped() does not tell the receiver's stop");
    }
    if (run.finished == reader.Damaged() || run.finished == !run.errorText.empty()) {
        Fail("Finish, Damaged and the error text disagree");
    }
    return run;
}

void CheckRun(const TRun& run) {
    std::uint64_t packets = 0;
    for (const TSeen& seen : run.seen) {
        if (seen.type == TStreamRecordType::kPacket && seen.recordNumber != ++packets) {
            Fail("packets not numbered 1, 2, 3...");
        }
    }
    if (!run.stopped && run.recordCount != packets) {
        Fail("RecordCount() differs from the packets handed on");
    }
    // The texts are Russian: two bytes a letter in UTF-8.
    if (run.errorText.size() > 400) {
        Fail("an error text longer than a line");
    }
    for (const char c : run.errorText) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) {
            Fail("an error text that is not plain printable text");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const std::size_t planSize = std::min(kChunkPlanBytes, size);
    std::span<const std::uint8_t> plan = input.first(planSize);
    const std::span<const std::uint8_t> stream = input.subspan(planSize);
    bool anyNonZero = false;
    for (const std::uint8_t each : plan) {
        anyNonZero = anyNonZero || each != 0;
    }
    if (!anyNonZero) {
        plan = {};  // chunks of no bytes only would never end
    }

    const TRun whole = Read(stream, {}, SIZE_MAX);
    CheckRun(whole);
    const TRun chunked = Read(stream, plan, SIZE_MAX);
    CheckRun(chunked);
    if (chunked.seen != whole.seen || chunked.finished != whole.finished ||
        chunked.errorText != whole.errorText) {
        Fail("chunks gave other records or another end than the whole stream");
    }
    if (!whole.seen.empty()) {
        // Stopping at any record gives the records before it, that one, and no damage.
        const std::size_t stopAfter = 1 + (plan.empty() ? 0 : plan[0]) % whole.seen.size();
        const TRun stopped = Read(stream, plan, stopAfter);
        CheckRun(stopped);
        if (!stopped.stopped || !stopped.finished || stopped.seen.size() != stopAfter ||
            !std::equal(stopped.seen.begin(), stopped.seen.end(), whole.seen.begin())) {
            Fail("stopping gave other records than the first ones");
        }
    }
    return 0;
}
