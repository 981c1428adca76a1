// The report view's ingest rate and memory as it fills: how fast the window takes batches of
// datagrams (as the capture hands them over, through the real queue, painting included) with
// 1,000 up to 10,000,000 entries already shown, what each kept datagram costs in anonymous
// resident memory (RssAnon: the store's file pages are not the program's memory) and on disk,
// the longest single step, how long painting one screen takes (the view alone, and the whole
// window with the status row's graph showing a full minute), what one status update costs, and
// how long narrowing the window takes once it holds them all.
//
//   QT_QPA_PLATFORM=offscreen build-rel/bench/view_bench [datagram size, default 100] [max entries]
//   xvfb-run -a build-rel/bench/view_bench            (a real X server)
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "entry_queue.h"
#include "main_window.h"
#include "packet_report.h"
#include "process_probe.h"
#include "rate_graph.h"
#include "report_view.h"

namespace {

using kelvaro::bench::RssAnonKiB;
using kelvaro::bench::UdpDatagram;

constexpr std::size_t kBatchBytes = 256 * 1024;  // what a capture hands over at once
constexpr std::size_t kMeasured = 100000;        // entries timed at each fill level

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
            std::size_t left = count;
            const std::atomic<bool> never{false};
            while (left > 0) {
                kelvaro::TEntryBatch batch = FWindow.SpareBatch();
                batch.Reserve(kBatchBytes + FDatagram.size());
                while (left > 0 && batch.Bytes() < kBatchBytes) {
                    ++FNumber;
                    batch.AddDatagram(FNumber, static_cast<std::int64_t>(FNumber), FDatagram);
                    --left;
                }
                FWindow.AppendEntries(std::move(batch), never);
            }
            const std::string report =
                kelvaro::BuildPacketReport(FDatagram, FNumber, -1).value_or(std::string());
            FReportLines = kelvaro::TDatagramStore::LinesOfText(report);
            FTextBytes += count * report.size();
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
    // Datagrams in the view (its first entry is its own empty line).
    std::size_t Shown() const {
        return FWindow.findChild<kelvaro::TReportView*>()->Store().Count() - 1;
    }
    void Reset() { FTextBytes = 0; }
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
    const std::size_t maxEntries = argc > 2 ? std::stoul(argv[2]) : 10'000'000;

    kelvaro::TfrmMain window([] { return std::vector<kelvaro::TInterfaceAddress>{}; });
    window.resize(900, 700);
    window.show();
    QCoreApplication::processEvents();
    TFeeder feeder(window, datagramSize);
    // One round first, so that what every run pays once (the batches that then go round, the
    // store's file) is not counted against the first fill level.
    feeder.Feed(200'000);
    window.N3Click();
    feeder.Reset();
    auto* view = window.findChild<kelvaro::TReportView*>();
    const std::size_t baseKiB = RssAnonKiB();

    std::printf("view: %s, datagrams of %zu bytes through the capture hand-off\n",
                qPrintable(QApplication::platformName()), datagramSize);
    std::printf("%10s %14s %12s %18s %16s %10s %10s %10s\n", "shown", "entries/s", "longest ms",
                "RssAnon/datagram", "disk/datagram", "paint ms", "window ms", "status ms");
    auto* graph = window.findChild<kelvaro::TRateGraph*>();
    // A busy minute: every bar drawn, of many heights.
    std::vector<std::uint64_t> minute(kelvaro::TRateGraph::kSeconds);
    for (std::size_t i = 0; i < minute.size(); ++i) {
        minute[i] = 100'000 + (i * 7919) % 400'000;
    }
    double firstRate = 0;
    double lastRate = 0;
    double worstStep = 0;
    double lastPaintMs = 0;
    for (const std::size_t level : {std::size_t{1000}, std::size_t{100'000}, std::size_t{1'000'000},
                                    std::size_t{10'000'000}}) {
        if (level > maxEntries) {
            break;
        }
        if (feeder.Shown() < level) {
            worstStep = std::max(worstStep, feeder.Feed(level - feeder.Shown()));
        }
        QElapsedTimer timer;
        timer.start();
        const std::size_t from = feeder.Shown();
        const double longest = feeder.Feed(kMeasured);
        const double rate = double(kMeasured) / (double(timer.nsecsElapsed()) / 1e9);
        worstStep = std::max(worstStep, longest);
        if (firstRate == 0) {
            firstRate = rate;
        }
        lastRate = rate;
        // One screen painted, at the end and somewhere in the middle, a few times each.
        constexpr int kPaints = 10;
        QElapsedTimer paint;
        paint.start();
        for (int i = 0; i < kPaints; ++i) {
            view->verticalScrollBar()->setValue(i % 2 ? view->verticalScrollBar()->maximum()
                                                      : view->verticalScrollBar()->maximum() / 2);
            view->viewport()->repaint();
        }
        lastPaintMs = double(paint.nsecsElapsed()) / 1e6 / kPaints;
        // The whole window, the graph full and the time of a report under the cursor shown.
        const auto middle = view->verticalScrollBar()->maximum() / 2;
        view->verticalScrollBar()->setValue(middle);
        view->Select({std::size_t(middle), 0}, {std::size_t(middle), 0});
        QElapsedTimer status;
        status.start();
        for (int i = 0; i < kPaints; ++i) {
            window.UpdateStatusRow();
        }
        const double statusMs = double(status.nsecsElapsed()) / 1e6 / kPaints;
        QElapsedTimer whole;
        whole.start();
        for (int i = 0; i < kPaints; ++i) {
            std::rotate(minute.begin(), minute.begin() + 1, minute.end());
            graph->SetCounts(minute);
            window.repaint();
        }
        const double windowMs = double(whole.nsecsElapsed()) / 1e6 / kPaints;
        view->ClearSelection();
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        const double perDatagram = double(RssAnonKiB() - baseKiB) * 1024.0 / double(feeder.Shown());
        const double diskPerDatagram = double(view->Store().FileBytes()) / double(feeder.Shown());
        std::printf("%10zu %14.0f %12.1f %16.1f B %14.1f B %10.2f %10.2f %10.3f\n", from, rate,
                    longest, perDatagram, diskPerDatagram, lastPaintMs, windowMs, statusMs);
        std::fflush(stdout);
    }
    QElapsedTimer resize;
    resize.start();
    window.resize(window.width() / 2, window.height());
    QCoreApplication::processEvents();
    view->viewport()->repaint();
    const double narrowMs = double(resize.nsecsElapsed()) / 1e6;
    std::printf("rate with %zu shown / rate with 1k shown: %.2f\n", feeder.Shown(),
                lastRate / firstRate);
    std::printf("longest event-loop gap: %.1f ms; narrowing the window at %zu entries: %.1f ms\n",
                worstStep, feeder.Shown(), narrowMs);
    std::printf("report text these datagrams stand for: %.0f B each\n",
                double(feeder.TextBytes()) / double(feeder.Shown()));
    return 0;
}
