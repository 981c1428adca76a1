// What moving the capture helper's stream through a pipe costs, the pipe given copies (write) or
// the ring's own pages (vmsplice): 100-byte datagrams made into blocks in the ring, as the
// helper makes them, flushed 256 KiB at a time, and read 256 KiB at a time by another thread, as
// the capture thread reads them. Prints each side's processor time per million datagrams, for
// each way taken in turn, and the ratio of copies to lent pages.
//
//   output_ring_bench [--datagrams N] [--rounds R]
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "output_ring.h"
#include "pcapng_blocks.h"

namespace {

using kelvaro::TOutputRing;

constexpr std::size_t kRingBytes = 4u << 20;  // the helper's
constexpr std::size_t kPipeBytes = 1u << 20;  // the window's
constexpr std::size_t kFlushBytes = 256u << 10;
constexpr std::size_t kReadBytes = 256u << 10;
constexpr std::size_t kDatagramBytes = 100;

double ThreadCpuSeconds() {
    return kelvaro::bench::CpuSeconds(RUSAGE_THREAD);
}

struct TCost {
    double writer = 0;
    double reader = 0;
    std::uint64_t bytes = 0;
};

void WaitFor(int fd, short events) {
    pollfd wait{fd, events, 0};
    poll(&wait, 1, 100);
}

TCost Run(TOutputRing::TSink sink, std::uint64_t datagrams) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    fcntl(fds[0], F_SETPIPE_SZ, kPipeBytes);
    TCost cost;
    std::thread reader([&] {
        const double start = ThreadCpuSeconds();
        std::vector<std::uint8_t> buffer(kReadBytes);
        for (;;) {
            const ssize_t got = read(fds[0], buffer.data(), buffer.size());
            if (got == 0) {
                break;
            }
            if (got < 0) {
                WaitFor(fds[0], POLLIN);
                continue;
            }
            cost.bytes += static_cast<std::uint64_t>(got);
        }
        cost.reader = ThreadCpuSeconds() - start;
    });
    const double start = ThreadCpuSeconds();
    TOutputRing ring(kRingBytes);
    ring.SetSink(fds[1], sink);
    std::vector<std::uint8_t> datagram(kDatagramBytes, 0x45);
    const std::size_t size = kelvaro::pcapng::EnhancedPacketWithIdSize(datagram.size());
    for (std::uint64_t n = 1; n <= datagrams;) {
        const std::span<std::uint8_t> room = ring.Room(size);
        if (room.empty() || ring.Pending() >= kFlushBytes) {
            if (ring.Send() == EAGAIN || room.empty()) {
                WaitFor(fds[1], POLLOUT);
            }
            continue;
        }
        std::memcpy(datagram.data() + 4, &n, sizeof n);
        kelvaro::pcapng::MakeEnhancedPacket(room, static_cast<std::int64_t>(n), datagram, n);
        ring.Commit(size);
        ++n;
    }
    while (ring.Pending() > 0) {
        if (ring.Send() == EAGAIN) {
            WaitFor(fds[1], POLLOUT);
        }
    }
    cost.writer = ThreadCpuSeconds() - start;
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return cost;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t datagrams = 5'000'000;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--datagrams") == 0) {
            datagrams = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::atoi(argv[i + 1]);
        }
    }
    const double perMillion = 1e6 / double(datagrams);
    std::printf("%llu datagrams of %zu bytes a round; processor-seconds per million datagrams\n",
                static_cast<unsigned long long>(datagrams), kDatagramBytes);
    for (int round = 1; round <= rounds; ++round) {
        const TCost copied = Run(TOutputRing::TSink::kWrite, datagrams);
        const TCost lent = Run(TOutputRing::TSink::kLend, datagrams);
        const double copiedTotal = copied.writer + copied.reader;
        const double lentTotal = lent.writer + lent.reader;
        std::printf(
            "round %d copied: writer %.4f reader %.4f | lent: writer %.4f reader %.4f | "
            "copied / lent %.2fx (%llu and %llu bytes read)\n",
            round, copied.writer * perMillion, copied.reader * perMillion, lent.writer * perMillion,
            lent.reader * perMillion, lentTotal > 0 ? copiedTotal / lentTotal : 0.0,
            static_cast<unsigned long long>(copied.bytes),
            static_cast<unsigned long long>(lent.bytes));
    }
    return 0;
}
