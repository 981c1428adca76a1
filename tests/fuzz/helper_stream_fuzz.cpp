// Any bytes as the capture helper's output, fed in chunks of any size: every record handed on
// must be within the format's bounds and in its order, and the outcome (the records, whether the
// stream is damaged and why) must not depend on how read() happened to cut the bytes.
// The first input byte seeds the chunk sizes; the rest is the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "helper_stream.h"

namespace {

using kelvaro::THelperRecord;
using kelvaro::THelperRecordType;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

struct TSeen {
    THelperRecordType type;
    std::int64_t timestampNs;
    std::vector<std::uint8_t> bytes;  // the datagram or the error text
    std::uint64_t droppedTotal;
    std::int32_t error;
    bool operator==(const TSeen&) const = default;
};

struct TOutcome {
    std::vector<TSeen> records;
    bool damaged = false;
    std::string errorText;
};

void Check(const THelperRecord& r, const std::vector<TSeen>& before) {
    if (!before.empty() && before.back().type == THelperRecordType::kError) {
        Fail("a record after the error");
    }
    const bool opened = !before.empty() && before.front().type == THelperRecordType::kOpened;
    switch (r.type) {
        case THelperRecordType::kOpened:
            if (!before.empty()) {
                Fail("\"opened\" not first, or twice");
            }
            break;
        case THelperRecordType::kDatagram:
            if (!opened) {
                Fail("a datagram before \"opened\"");
            }
            if (r.datagram.empty() || r.datagram.size() > kelvaro::kHelperMaxDatagram) {
                Fail("a datagram out of bounds");
            }
            break;
        case THelperRecordType::kDrops:
            if (!opened) {
                Fail("drops before \"opened\"");
            }
            for (const auto& b : before) {
                if (b.type == THelperRecordType::kDrops && b.droppedTotal > r.droppedTotal) {
                    Fail("a falling drop total");
                }
            }
            break;
        case THelperRecordType::kError:
            if (r.text.size() > kelvaro::kHelperMaxErrorText) {
                Fail("an error text out of bounds");
            }
            break;
        default:
            Fail("an unknown record type handed on");
    }
}

TOutcome Read(std::span<const std::uint8_t> stream, std::uint32_t seed) {
    kelvaro::THelperStreamReader reader;
    TOutcome outcome;
    const auto keep = [&outcome](const THelperRecord& r) {
        Check(r, outcome.records);
        // Copying reads every byte: a span outside the reader's or the caller's bytes shows here.
        const auto text =
            std::span(reinterpret_cast<const std::uint8_t*>(r.text.data()), r.text.size());
        const auto bytes = r.type == THelperRecordType::kError ? text : r.datagram;
        outcome.records.push_back(
            {r.type, r.timestampNs, {bytes.begin(), bytes.end()}, r.droppedTotal, r.error});
    };
    std::uint32_t state = seed | 1u;
    std::size_t at = 0;
    while (at < stream.size()) {
        // xorshift32: chunks of 1 to 64 bytes mostly, now and then up to 64 KiB.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t chunk = seed == 0              ? stream.size()
                                  : (state & 0x700) == 0 ? 1 + state % 65536
                                                         : 1 + state % 64;
        const std::size_t n = std::min(chunk, stream.size() - at);
        const bool fed = reader.Feed(stream.subspan(at, n), keep);
        if (fed == reader.Damaged()) {
            Fail("Feed's result and Damaged disagree");
        }
        at += n;
    }
    const bool finished = reader.Finish();
    if (finished == reader.Damaged()) {
        Fail("Finish's result and Damaged disagree");
    }
    outcome.damaged = reader.Damaged();
    outcome.errorText = reader.ErrorText();
    if (outcome.damaged == outcome.errorText.empty()) {
        Fail("a damaged stream must come with its reason, and only then");
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const TOutcome whole = Read(stream, 0);
    const TOutcome split = Read(stream, data[0]);
    if (!(whole.records == split.records) || whole.damaged != split.damaged ||
        whole.errorText != split.errorText) {
        Fail("the outcome depends on how the stream was cut");
    }
    return 0;
}
