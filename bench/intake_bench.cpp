// The capture thread's share of a datagram's cost: the capture helper's stream, as it comes out
// of the pipe (a section header, a raw IP interface, enhanced packet blocks with packet ids), read
// in 256 KiB chunks into the batch the way the capture thread reads it, walked by the stream road
// and taken by the batching intake into batches that a stand-in host hands straight back. Against
// a plain memcpy of the same chunks in the same run: the copy read() makes and cannot avoid.
// Prints nanoseconds per datagram for each.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench_support.h"
#include "capture_host.h"
#include "capture_intake.h"
#include "pcapng_blocks.h"
#include "stream_road.h"

namespace {

constexpr std::size_t kDatagrams = 2'000'000;
constexpr std::size_t kDatagramSize = 100;
constexpr std::size_t kChunkBytes = 256 * 1024;  // the capture thread's read
constexpr std::size_t kRounds = 5;               // the best round is kept
constexpr std::int64_t kFirstTimestampNs = 1'700'000'000'000'000'000;

using TClock = std::chrono::steady_clock;

// Takes every batch and gives it straight back to be filled again, as the window's queue does.
class TBenchHost : public kelvaro::TSnifferHost {
public:
    std::uint64_t TakePacketNumbers(std::uint64_t count) override {
        const std::uint64_t first = FNext;
        FNext += count;
        return first;
    }
    std::int32_t PortFilter() const override { return -1; }
    bool AppendEntries(kelvaro::TEntryBatch&& batch, const std::atomic<bool>&) override {
        FTaken += batch.Count();
        FKeptAsRead += batch.KeptAsRead();
        batch.Clear();
        FSpare = std::move(batch);
        return true;
    }
    kelvaro::TEntryBatch SpareBatch() override { return std::move(FSpare); }

    std::uint64_t FNext = 1;
    std::uint64_t FTaken = 0;
    std::uint64_t FKeptAsRead = 0;
    kelvaro::TEntryBatch FSpare;
};

std::vector<std::uint8_t> HelperStream() {
    // A few payloads over and over: what the bytes are costs the intake nothing.
    constexpr std::size_t kPayloads = 64;
    std::mt19937 random(1);
    std::vector<std::vector<std::uint8_t>> payloads;
    for (std::size_t i = 0; i < kPayloads; ++i) {
        payloads.push_back(kelvaro::bench::UdpDatagram(kDatagramSize, random));
    }
    std::vector<std::uint8_t> stream;
    stream.reserve(kDatagrams * kelvaro::pcapng::EnhancedPacketWithIdSize(kDatagramSize) + 4096);
    kelvaro::pcapng::AppendSectionHeader(stream);
    kelvaro::pcapng::AppendRawIpInterface(stream);
    for (std::size_t i = 0; i < kDatagrams; ++i) {
        kelvaro::pcapng::AppendEnhancedPacket(stream, kFirstTimestampNs + std::int64_t(i) * 3000,
                                              payloads[i % kPayloads], i + 1);
    }
    return stream;
}

double NsPerDatagramIntake(const std::vector<std::uint8_t>& stream, std::uint64_t& taken,
                           std::uint64_t& keptAsRead) {
    double best = 1e300;
    for (std::size_t round = 0; round < kRounds; ++round) {
        auto host = std::make_shared<TBenchHost>();
        std::atomic<bool> cancel{false};
        kelvaro::TBatchIntake intake(host, kelvaro::TBatchIntake::TNumbering::kHost, cancel);
        kelvaro::TStreamRoad road(intake);
        const auto start = TClock::now();
        for (std::size_t at = 0; at < stream.size(); at += kChunkBytes) {
            const std::size_t size = std::min(kChunkBytes, stream.size() - at);
            const auto room = intake.ReadRoom(kChunkBytes);
            std::memcpy(room.data(), stream.data() + at, size);
            intake.ReadTaken(room.size(), size);
            road.Feed({room.data(), size});
        }
        intake.HandOver();
        const double ns = std::chrono::duration<double, std::nano>(TClock::now() - start).count();
        best = std::min(best, ns / double(kDatagrams));
        taken = host->FTaken;
        keptAsRead = host->FKeptAsRead;
    }
    return best;
}

double NsPerDatagramCopy(const std::vector<std::uint8_t>& stream) {
    std::vector<std::uint8_t> buffer(kChunkBytes);
    double best = 1e300;
    for (std::size_t round = 0; round < kRounds; ++round) {
        const auto start = TClock::now();
        for (std::size_t at = 0; at < stream.size(); at += kChunkBytes) {
            const std::size_t size = std::min(kChunkBytes, stream.size() - at);
            std::memcpy(buffer.data(), stream.data() + at, size);
            asm volatile("" : : "g"(buffer.data()) : "memory");
        }
        const double ns = std::chrono::duration<double, std::nano>(TClock::now() - start).count();
        best = std::min(best, ns / double(kDatagrams));
    }
    return best;
}

}  // namespace

int main() {
    const auto stream = HelperStream();
    std::uint64_t taken = 0;
    std::uint64_t keptAsRead = 0;
    const double intake = NsPerDatagramIntake(stream, taken, keptAsRead);
    const double copy = NsPerDatagramCopy(stream);
    std::printf(
        "%zu datagrams of %zu bytes: intake %.1f ns each (taken %llu, kept as read %llu),"
        " memcpy of the chunks %.1f ns, ratio %.1fx\n",
        kDatagrams, kDatagramSize, intake, static_cast<unsigned long long>(taken),
        static_cast<unsigned long long>(keptAsRead), copy, intake / copy);
    return taken == kDatagrams && keptAsRead == kDatagrams ? 0 : 1;
}
