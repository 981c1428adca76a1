// The capture helper's output ring: every byte reaches a reader through a pipe as it was
// appended, lap after lap, whether the pipe gets copies or the ring's own pages, however slowly
// the reader takes them.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "output_ring.h"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;

// The stream's byte at `position`: no two nearby runs alike, so that bytes written over too soon
// or sent twice show.
std::uint8_t StreamByte(std::uint64_t position) {
    return static_cast<std::uint8_t>((position * 2654435761u) >> 13);
}

TEST(OutputRing, EveryByteReachesAPipesSlowReaderInOrderThroughManyLaps) {
    constexpr std::size_t kRingBytes = 256 * 1024;
    constexpr std::size_t kPipeBytes = 64 * 1024;
    constexpr std::uint64_t kStreamBytes = 48ull << 20;  // about 200 laps
    constexpr std::size_t kLargestRecord = 20 * 1024;
    constexpr auto kLimit = 60s;
    for (const TOutputRing::TSink sink : {TOutputRing::TSink::kLend, TOutputRing::TSink::kWrite}) {
        SCOPED_TRACE(sink == TOutputRing::TSink::kLend ? "lent" : "copied");
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
        fcntl(pipeFds[1], F_SETPIPE_SZ, kPipeBytes);
        TOutputRing ring(kRingBytes);
        ASSERT_TRUE(ring.Valid());
        ring.SetSink(pipeFds[1], sink);

        const auto end = std::chrono::steady_clock::now() + kLimit;
        std::uint64_t roomWaits = 0;
        std::thread writer([&] {
            std::mt19937 sizes(7);
            std::uint64_t appended = 0;
            while (appended < kStreamBytes && std::chrono::steady_clock::now() < end) {
                const std::size_t size =
                    std::min<std::uint64_t>(kStreamBytes - appended, 1 + sizes() % kLargestRecord);
                const std::span<std::uint8_t> room = ring.Room(size);
                if (room.empty()) {
                    ++roomWaits;
                    ring.Send();
                    pollfd out{pipeFds[1], POLLOUT, 0};
                    poll(&out, 1, 1);
                    continue;
                }
                for (std::size_t i = 0; i < size; ++i) {
                    room[i] = StreamByte(appended + i);
                }
                ring.Commit(size);
                appended += size;
                if (sizes() % 4 == 0) {
                    ring.Send();
                }
            }
            while (ring.Pending() > 0 && std::chrono::steady_clock::now() < end) {
                if (ring.Send() == EAGAIN) {
                    pollfd out{pipeFds[1], POLLOUT, 0};
                    poll(&out, 1, 1);
                }
            }
            close(pipeFds[1]);
        });

        // Small reads of varying size, with pauses now and then, so that the pipe is often full.
        std::mt19937 reads(11);
        std::vector<std::uint8_t> buffer(kPipeBytes);
        std::uint64_t received = 0;
        std::uint64_t firstWrong = UINT64_MAX;
        for (;;) {
            const std::size_t want = 1 + reads() % buffer.size();
            const ssize_t got = read(pipeFds[0], buffer.data(), want);
            if (got == 0) {
                break;
            }
            if (got < 0) {
                pollfd in{pipeFds[0], POLLIN, 0};
                poll(&in, 1, 10);
                continue;
            }
            for (ssize_t i = 0; i < got && firstWrong == UINT64_MAX; ++i) {
                if (buffer[i] != StreamByte(received + i)) {
                    firstWrong = received + i;
                }
            }
            received += static_cast<std::uint64_t>(got);
            if (reads() % 64 == 0) {
                std::this_thread::sleep_for(200us);
            }
        }
        writer.join();
        close(pipeFds[0]);
        EXPECT_EQ(received, kStreamBytes);
        EXPECT_EQ(firstWrong, UINT64_MAX) << "the first byte that is not the one appended";
        // The reader held the writer back: the ring did wait for its room.
        EXPECT_GT(roomWaits, 0u);
    }
}

TEST(OutputRing, RoomIsAtMostAQuarterOfTheRingAndAskingAgainGivesTheSame) {
    TOutputRing ring(64 * 1024);
    ASSERT_TRUE(ring.Valid());
    EXPECT_TRUE(ring.Room(0).empty());
    EXPECT_TRUE(ring.Room(16 * 1024 + 1).empty());
    const std::span<std::uint8_t> room = ring.Room(16 * 1024);
    ASSERT_EQ(room.size(), 16u * 1024);
    EXPECT_EQ(ring.Room(100).data(), room.data());
    EXPECT_TRUE(ring.Append({}));
    EXPECT_EQ(ring.Pending(), 0u);
}

}  // namespace
}  // namespace kelvaro
