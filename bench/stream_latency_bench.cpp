// How soon a record written into a quiet pcapng stream shows in the real window: the window reads
// a pipe as Open reads a FIFO (through /proc/self/fd), a writer thread writes COUNT records at
// RATE a second, and each is timed from its write until its report is in the view. Prints p50,
// p99 and the worst in milliseconds.
//
//   stream_latency_bench [--count N] [--rate R]     (defaults 1000 and 10)
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "main_window.h"
#include "pcapng_blocks.h"
#include "report_view.h"

namespace {

using TClock = std::chrono::steady_clock;

// A 100-byte UDP datagram from 198.18.0.1 to 198.18.0.2 whose payload carries its number.
std::vector<std::uint8_t> Datagram(std::uint32_t number) {
    constexpr std::size_t kSize = 100;
    // The total length sits in one byte with its high byte fixed at 0, so kSize can't exceed 255.
    // The IP checksum stays zero.
    std::vector<std::uint8_t> ip = {0x45, 0, 0,   kSize, 0x12, 0x34, 0x40, 0,  64, 17,
                                    0,    0, 198, 18,    0,    1,    198,  18, 0,  2};
    // Port 12345 to 53. The UDP length is 80: this 8-byte header and 72 bytes of payload. A zero
    // checksum means "not computed" in UDP over IPv4.
    const std::uint8_t udp[] = {0x30, 0x39, 0, 53, 0, kSize - 20, 0, 0};
    ip.insert(ip.end(), std::begin(udp), std::end(udp));
    while (ip.size() < kSize) {
        // The payload starts at offset 28, a multiple of 4, so the number repeats in little-endian
        // order: 258 gives 2, 1, 0, 0, 2, 1 and so on.
        ip.push_back(static_cast<std::uint8_t>(number >> (8 * (ip.size() % 4))));
    }
    return ip;
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A pipe may take only part of the bytes, so each turn goes on from what is already
        // written.
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

std::int64_t NowNs() {
    // Wall-clock time, for the timestamp inside the block; latencies are taken from the steady
    // clock instead.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::size_t count = 1000;
    double rate = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--count") == 0) {
            count = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--rate") == 0) {
            rate = std::strtod(argv[i + 1], nullptr);
        }
    }
    // Text that is no number parses as 0 and ends here too, before the rate is used as a divisor.
    if (count == 0 || rate <= 0) {
        std::fprintf(stderr, "usage: %s [--count N] [--rate R]\n", argv[0]);
        return 2;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        return 1;
    }
    kelvaro::TfrmMain window;
    window.show();
    auto* view = window.findChild<kelvaro::TReportView*>(QStringLiteral("memReport"));
    window.OpenCapture(QStringLiteral("/proc/self/fd/%1").arg(fds[0]));

    // The section header and the interface block have to come before the first packet block, which
    // refers to that interface.
    std::vector<std::uint8_t> header;
    kelvaro::pcapng::AppendSectionHeader(header);
    kelvaro::pcapng::AppendRawIpInterface(header);
    if (!WriteAll(fds[1], header)) {
        std::perror("write");
        return 1;
    }
    // Entries already in the view (its first line and any notice) before the first record.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const std::size_t before = view->Store().Count();

    std::vector<std::atomic<std::int64_t>> written(count);
    std::thread writer([&] {
        const auto start = TClock::now();
        for (std::size_t i = 0; i < count; ++i) {
            // Deadlines count from the start, not from the previous record, so a late wake-up
            // doesn't shift the rest: at 10 a second, record 0 is due at 100 ms and record 9 at 1
            // s.
            std::this_thread::sleep_until(start +
                                          std::chrono::duration_cast<TClock::duration>(
                                              std::chrono::duration<double>(double(i + 1) / rate)));
            std::vector<std::uint8_t> record;
            kelvaro::pcapng::AppendEnhancedPacket(record, NowNs(),
                                                  Datagram(static_cast<std::uint32_t>(i + 1)));
            // Stored before the write, so the time is in place by the time the window can show the
            // record.
            written[i].store(TClock::now().time_since_epoch().count(), std::memory_order_release);
            if (!WriteAll(fds[1], record)) {
                return;
            }
        }
    });

    std::vector<double> latencies;
    latencies.reserve(count);
    QElapsedTimer limit;
    limit.start();
    // The planned sending time plus ten seconds: 1000 records at 10 a second give 110,000 ms.
    const qint64 limitMs = static_cast<qint64>(double(count) / rate * 1000) + 10000;
    while (latencies.size() < count && limit.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const std::size_t shown = view->Store().Count() - before;
        const auto now = TClock::now().time_since_epoch().count();
        // The nth new entry is taken as the nth record. Records that appear in one turn share one
        // `now`, and the cap at count keeps the index inside `written`.
        while (latencies.size() < std::min(shown, count)) {
            const std::int64_t at = written[latencies.size()].load(std::memory_order_acquire);
            latencies.push_back(double(now - at) / 1e6);
        }
    }
    // The writer uses fds[1] and `written`, so it has to end before the descriptor is closed.
    writer.join();
    close(fds[1]);
    window.StopAllCaptures();
    if (latencies.size() < count) {
        std::printf("only %zu of %zu records shown\n", latencies.size(), count);
        return 1;
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double share) {
        // With 1000 records, 0.5 picks index 500 and 0.99 index 990 of the sorted times.
        return latencies[std::min(latencies.size() - 1, std::size_t(share * double(count)))];
    };
    std::printf("window: %zu records at %g/s: p50 %.2f ms p99 %.2f ms worst %.2f ms\n", count, rate,
                at(0.5), at(0.99), latencies.back());
    return 0;
}
