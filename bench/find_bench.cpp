// The report view's find over many kept datagrams against `kelvaro --read FILE > /dev/null` over
// the same datagrams, in the same run: a search that finds nothing builds every report's text
// once, as --read does. Also the event loop's longest gap while the search runs (the window
// answers meanwhile).
//
//   QT_QPA_PLATFORM=offscreen build-find/bench/find_bench [--count N] [--text TEXT]
//       [--kelvaro PATH] [--rounds N]
//
// Defaults: 10,000,000 UDP datagrams of 100 bytes, "10.99.99.99" (digits and dots abound in the
// reports: many near misses), kelvaro next to the benchmark in the build tree, best of 3 rounds.
// The files go to a fresh directory under $TMPDIR (else /tmp) and are removed at the end: about
// 2.5 GB of disk for the store and the pcap.
#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "capture_file.h"
#include "entry_queue.h"
#include "report_data.h"
#include "report_view.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultCount = 10'000'000;
constexpr std::size_t kDatagramSize = 100;
constexpr std::size_t kDistinct = 4096;  // datagrams cycled through
constexpr std::size_t kBatchDatagrams = 4096;
constexpr std::int64_t kFirstTimestampNs = 1'700'000'000'000'000'000;
constexpr int kDefaultRounds = 3;
constexpr double kGoal = 1.5;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::vector<std::uint8_t>> Datagrams() {
    std::mt19937 random(11);
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (std::size_t i = 0; i < kDistinct; ++i) {
        datagrams.push_back(kelvaro::bench::UdpDatagram(kDatagramSize, random));
    }
    return datagrams;
}

// Runs `program --read path` with its output to /dev/null; the wall time in seconds, or -1.
double TimeRead(const std::string& program, const std::string& path) {
    std::fflush(stdout);  // else the child writes what is buffered once more
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            _exit(127);
        }
        execl(program.c_str(), program.c_str(), "--read", path.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    std::size_t count = kDefaultCount;
    int rounds = kDefaultRounds;
    QString text = QStringLiteral("10.99.99.99");
    std::string kelvaro =
        (std::filesystem::absolute(argv[0]).parent_path().parent_path() / "app" / "kelvaro")
            .string();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--count" && i + 1 < argc) {
            count = std::stoul(argv[++i]);
        } else if (arg == "--text" && i + 1 < argc) {
            text = QString::fromUtf8(argv[++i]);
        } else if (arg == "--kelvaro" && i + 1 < argc) {
            kelvaro = argv[++i];
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::stoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--count N] [--text TEXT] [--kelvaro PATH] [--rounds N]\n",
                         argv[0]);
            return 2;
        }
    }
    QApplication app(argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string scratch = std::string(tmp != nullptr ? tmp : "/tmp") + "/find_bench.XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string pcap = scratch + "/capture.pcap";
    int result = 0;
    {
        const auto datagrams = Datagrams();
        auto start = Clock::now();
        kelvaro::TCaptureFileWriter writer;
        int error = writer.Open(pcap);
        for (std::size_t i = 0; i < count && error == 0; ++i) {
            error = writer.Write(kFirstTimestampNs + static_cast<std::int64_t>(i) * 1000,
                                 datagrams[i % kDistinct]);
        }
        error = error != 0 ? error : writer.Commit();
        if (error != 0) {
            std::fprintf(stderr, "%s: %s\n", pcap.c_str(), std::strerror(error));
            std::filesystem::remove_all(scratch);
            return 1;
        }
        std::printf("pcap of %zu datagrams of %zu bytes written in %.1f s\n", count, kDatagramSize,
                    Seconds(start));

        kelvaro::TReportData data(scratch + "/cache");
        start = Clock::now();
        for (std::size_t i = 0; i < count;) {
            kelvaro::TEntryBatch batch;
            for (std::size_t end = std::min(count, i + kBatchDatagrams); i < end; ++i) {
                batch.AddDatagram(i + 1, kFirstTimestampNs + static_cast<std::int64_t>(i) * 1000,
                                  datagrams[i % kDistinct]);
            }
            if (const int failed = data.Append(batch); failed != 0) {
                std::fprintf(stderr, "store: %s\n", std::strerror(failed));
                std::filesystem::remove_all(scratch);
                return 1;
            }
        }
        std::printf("kept in the view's store in %.1f s\n", Seconds(start));

        kelvaro::TReportView view;
        view.resize(900, 700);
        view.SetData(&data);
        view.show();
        QCoreApplication::processEvents();

        double bestFind = 0;
        double bestRead = 0;
        double longestGapMs = 0;
        for (int round = 0; round < rounds; ++round) {
            // The view's own search, from the top, as the find bar starts it.
            view.Select({0, 0}, {0, 0});
            QSignalSpy finished(&view, &kelvaro::TReportView::FindFinished);
            QElapsedTimer gap;
            qint64 longest = 0;
            qint64 longestAt = 0;
            QElapsedTimer since;
            since.start();
            // Ticks of the event loop: the longest wait between two is how long input waited.
            QTimer tick;
            tick.setInterval(1);
            QObject::connect(&tick, &QTimer::timeout,
                             [&] { longest = std::max(longest, gap.restart()); });
            start = Clock::now();
            const auto first = view.Find(text, false);
            // Find's own turn (its first slice) is as long as before; then the threads search
            // while the event loop runs.
            const double findTurnMs = Seconds(start) * 1e3;
            gap.start();
            since.start();
            tick.start();
            bool found = first == kelvaro::TReportView::TFindResult::kFound;
            if (first == kelvaro::TReportView::TFindResult::kSearching) {
                while (finished.isEmpty()) {
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                }
                found = finished.at(0).at(0).toBool();
            }
            const double findSeconds = Seconds(start);
            tick.stop();
            if (found) {
                std::fprintf(stderr, "\"%s\" was found: choose a text that misses\n",
                             qPrintable(text));
                result = 1;
                break;
            }
            const double readSeconds = TimeRead(kelvaro, pcap);
            if (readSeconds < 0) {
                std::fprintf(stderr, "%s --read %s failed\n", kelvaro.c_str(), pcap.c_str());
                result = 1;
                break;
            }
            std::printf(
                "round %d: find %.3f s (Find's own turn %.1f ms, then longest event-loop gap %lld "
                "ms, ending %lld ms in), --read %.3f s\n",
                round + 1, findSeconds, findTurnMs, static_cast<long long>(longest),
                static_cast<long long>(longestAt), readSeconds);
            std::fflush(stdout);
            bestFind = round == 0 ? findSeconds : std::min(bestFind, findSeconds);
            bestRead = round == 0 ? readSeconds : std::min(bestRead, readSeconds);
            longestGapMs = std::max(longestGapMs, static_cast<double>(longest));
        }
        if (result == 0) {
            const double ratio = bestFind / bestRead;
            std::printf("find missing \"%s\" over %zu datagrams: %.3f s (best of %d)\n",
                        qPrintable(text), count, bestFind, rounds);
            std::printf("kelvaro --read FILE > /dev/null: %.3f s (best of %d)\n", bestRead, rounds);
            std::printf("find / --read: %.2f (goal at most %.1f): %s\n", ratio, kGoal,
                        ratio <= kGoal ? "met" : "MISSED");
            std::printf("longest event-loop gap while searching: %.0f ms\n", longestGapMs);
        }
        view.SetData(nullptr);
    }
    std::filesystem::remove_all(scratch);
    return result;
}
