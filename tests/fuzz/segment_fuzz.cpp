// Any bytes as a store segment read back after a crash or a power loss: the walk never reads
// past them, hands on blocks in order whose values lie within the whole blocks it counts, and
// says how far those reach; the header a Save leaves out is made of whole blocks among them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "segment_blocks.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    std::size_t previousEnd = 0;
    const std::size_t whole =
        kelvaro::pcapng::WalkSegment(bytes, [&](const kelvaro::pcapng::TSegmentBlock& block) {
            const std::size_t end = block.valueOffset + block.valueSize;
            if (block.valueSize > 0 && (end > size || block.valueOffset < previousEnd)) {
                Fail("a value outside the bytes, or out of order");
            }
            if (block.valueSize > 0) {
                // Read every byte handed on: the sanitizer sees any overrun.
                std::uint8_t sum = 0;
                for (const std::uint8_t b : bytes.subspan(block.valueOffset, block.valueSize)) {
                    sum = static_cast<std::uint8_t>(sum + b);
                }
                (void)sum;
                previousEnd = end;
            }
        });
    if (whole > size || whole % 4 != 0 || previousEnd > whole) {
        Fail("the whole blocks reach past the bytes or the values");
    }
    // Where a Save copies a later segment from: whole blocks, never past the whole blocks.
    const std::size_t header = kelvaro::pcapng::SegmentHeaderSize(bytes);
    if (header > whole || header % 4 != 0) {
        Fail("the segment's header reaches past its whole blocks");
    }
    return 0;
}
