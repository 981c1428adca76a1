// How long the capture helper takes to turn one datagram into an enhanced packet block, against a
// plain memcpy of the same bytes in the same run: the ratio says how far the block's framing is
// from the cost of the copy it cannot avoid. Prints one line per datagram size.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.h"
#include "pcapng_blocks.h"

namespace {

// Blocks gathered before the buffer starts over, as the helper gathers them between writes.
constexpr std::size_t kBufferBytes = 1 << 20;
constexpr std::size_t kBlocksPerSize = 2'000'000;
constexpr std::size_t kRounds = 5;  // the best round is kept: the least disturbed by the machine
constexpr std::int64_t kTimestampNs = 1'700'000'000'123'456'789;

using TClock = std::chrono::steady_clock;

// Keeps the compiler from dropping work whose result nothing reads.
void Escape(const void* pointer) {
    asm volatile("" : : "g"(pointer) : "memory");
}

double NsPerBlockAppend(const std::vector<std::uint8_t>& datagram) {
    std::vector<std::uint8_t> out;
    out.reserve(kBufferBytes + kelvaro::pcapng::kMaxEnhancedPacketBlock);
    double best = 1e300;
    for (std::size_t round = 0; round < kRounds; ++round) {
        const auto start = TClock::now();
        for (std::size_t i = 0; i < kBlocksPerSize; ++i) {
            if (out.size() >= kBufferBytes) {
                Escape(out.data());
                out.clear();
            }
            kelvaro::pcapng::AppendEnhancedPacket(out, kTimestampNs, datagram);
        }
        Escape(out.data());
        const std::chrono::duration<double, std::nano> elapsed = TClock::now() - start;
        best = std::min(best, elapsed.count() / kBlocksPerSize);
    }
    return best;
}

// The same bytes (the whole block's size) copied with memcpy into the same kind of buffer.
double NsPerBlockMemcpy(const std::vector<std::uint8_t>& block) {
    std::vector<std::uint8_t> out(kBufferBytes + block.size());
    double best = 1e300;
    for (std::size_t round = 0; round < kRounds; ++round) {
        std::size_t used = 0;
        const auto start = TClock::now();
        for (std::size_t i = 0; i < kBlocksPerSize; ++i) {
            if (used >= kBufferBytes) {
                Escape(out.data());
                used = 0;
            }
            std::memcpy(out.data() + used, block.data(), block.size());
            used += block.size();
            Escape(out.data());
        }
        const std::chrono::duration<double, std::nano> elapsed = TClock::now() - start;
        best = std::min(best, elapsed.count() / kBlocksPerSize);
    }
    return best;
}

}  // namespace

int main() {
    std::mt19937 random(7);
    std::printf("%10s %10s %14s %14s %8s\n", "datagram", "block", "append ns", "memcpy ns",
                "ratio");
    for (const std::size_t size : {40, 64, 576, 1500, 9000, 65535}) {
        const std::vector<std::uint8_t> datagram = kelvaro::bench::UdpDatagram(size, random);
        std::vector<std::uint8_t> block;
        kelvaro::pcapng::AppendEnhancedPacket(block, kTimestampNs, datagram);
        const double append = NsPerBlockAppend(datagram);
        const double copy = NsPerBlockMemcpy(block);
        std::printf("%10zu %10zu %14.1f %14.1f %8.2f\n", size, block.size(), append, copy,
                    append / copy);
    }
    return 0;
}
