// The report view's ingest rate and memory as it fills: how fast the window takes batches of
// reports (as the capture hands them over, painting included) with 1,000, 100,000 and
// 1,000,000 reports already shown, what each kept report costs in memory, the longest single
// step, and how long narrowing the window takes once it holds a million reports.
//
//   QT_QPA_PLATFORM=offscreen build/bench/view_bench [datagram size, default 100]
//   xvfb-run -a build/bench/view_bench            (a real X server)
#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "main_window.h"
#include "packet_report.h"
#include "process_probe.h"
#include "report_queue.h"
#include "report_view.h"

namespace {

using kelvaro::bench::UdpDatagram;
using kelvaro::test::ResidentKiB;

constexpr std::size_t kBatchBytes = 64 * 1024;  // what a capture hands over at once
constexpr std::size_t kMeasured = 50000;        // reports timed at each fill level

// Hands reports to the window from a thread of its own, in capture-sized batches, exactly as a
// capture does; the main thread runs the event loop, which drains them into the view in slices
// and paints once per turn.
class TFeeder {
public:
    TFeeder(kelvaro::TfrmMain& window, std::size_t datagramSize)
        : FWindow(window), FDatagram(UdpDatagram(datagramSize, FRandom)) {}

    // Feeds `count` reports and runs the event loop until the view holds them all. Returns the
    // event loop's longest gap in ms.
    double Feed(std::size_t count) {
        const std::size_t linesBefore = FWindow.findChild<kelvaro::TReportView*>()->LineCount();
        std::size_t linesAdded = 0;
        std::atomic<bool> produced{false};
        std::thread producer([&] {
            std::string report;
            std::size_t left = count;
            const std::atomic<bool> never{false};
            while (left > 0) {
                kelvaro::TReportBatch batch;
                while (left > 0 && batch.Bytes() < kBatchBytes) {
                    report.clear();
                    kelvaro::AppendPacketReport(report, FDatagram, ++FNumber, -1);
                    FTextBytes += report.size();
                    batch.Add(report);
                    --left;
                }
                FWindow.AppendReports(std::move(batch), never);
            }
            FReportLines =
                static_cast<std::size_t>(std::count(report.begin(), report.end(), '\n')) + 1;
            produced = true;
        });
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 longest = 0;
        const auto* view = FWindow.findChild<kelvaro::TReportView*>();
        bool producing = true;
        while (true) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
            if (producing && produced) {
                producer.join();
                producing = false;
                linesAdded = count * FReportLines;
            }
            if (!producing && view->LineCount() >= linesBefore + linesAdded) {
                break;
            }
        }
        return double(longest) / 1e6;
    }
    std::size_t Shown() const { return FNumber; }
    std::size_t TextBytes() const { return FTextBytes; }

private:
    kelvaro::TfrmMain& FWindow;
    std::mt19937 FRandom{1};
    std::vector<std::uint8_t> FDatagram;
    std::atomic<std::size_t> FReportLines{0};
    std::uint64_t FNumber = 0;
    std::size_t FTextBytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const std::size_t datagramSize = argc > 1 ? std::stoul(argv[1]) : 100;

    kelvaro::TfrmMain window([] { return std::vector<kelvaro::TInterfaceAddress>{}; });
    window.show();
    QCoreApplication::processEvents();
    window.N3Click();
    const std::size_t baseKiB = ResidentKiB();

    TFeeder feeder(window, datagramSize);
    std::printf(
        "view: %s, reports of %zu bytes (datagrams of %zu)\n",
        qPrintable(QApplication::platformName()),
        [&] {
            std::string r;
            std::mt19937 random(1);
            kelvaro::AppendPacketReport(r, UdpDatagram(datagramSize, random), 1, -1);
            return r.size();
        }(),
        datagramSize);
    std::printf("%10s %14s %12s %16s %14s\n", "shown", "reports/s", "longest ms", "memory/report",
                "vs text");
    double firstRate = 0;
    double lastRate = 0;
    double worstStep = 0;
    for (const std::size_t level : {std::size_t{1000}, std::size_t{100000}, std::size_t{1000000}}) {
        if (feeder.Shown() < level) {
            worstStep = std::max(worstStep, feeder.Feed(level - feeder.Shown()));
        }
        QElapsedTimer timer;
        timer.start();
        const double longest = feeder.Feed(kMeasured);
        const double rate = double(kMeasured) / (double(timer.nsecsElapsed()) / 1e9);
        worstStep = std::max(worstStep, longest);
        if (firstRate == 0) {
            firstRate = rate;
        }
        lastRate = rate;
        const double perReport = double(ResidentKiB() - baseKiB) * 1024.0 / double(feeder.Shown());
        const double textPerReport = double(feeder.TextBytes()) / double(feeder.Shown());
        std::printf("%10zu %14.0f %12.1f %14.0f B %13.2fx\n", feeder.Shown(), rate, longest,
                    perReport, perReport / textPerReport);
        std::fflush(stdout);
    }
    QElapsedTimer resize;
    resize.start();
    window.resize(window.width() / 2, window.height());
    QCoreApplication::processEvents();
    const double narrowMs = double(resize.nsecsElapsed()) / 1e6;
    std::printf("rate with 1M shown / rate with 1k shown: %.2f\n", lastRate / firstRate);
    std::printf("longest event-loop gap: %.1f ms; narrowing the window at %zu reports: %.0f ms\n",
                worstStep, feeder.Shown(), narrowMs);
    return 0;
}
