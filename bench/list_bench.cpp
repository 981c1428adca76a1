// The packet list over a long capture: a store of 100-byte UDP datagrams (10,000,000 by default)
// shown in the list, how long taking them in takes, how long one paint takes after a jump to a
// random place (its rows built then from the store), and how much anonymous resident memory the
// list costs per datagram once open and once scrolled all over (RssAnon: the store's file pages
// are the kernel's, not the program's).
//
//   QT_QPA_PLATFORM=offscreen build-rel/bench/list_bench [--count N] [--jumps N]
//   xvfb-run -a build-rel/bench/list_bench            (a real X server)
//
// The store goes to a fresh directory under $TMPDIR (else /tmp), about 1.5 GB for the default
// count, and is removed at the end.
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "datagram_store.h"
#include "entry_queue.h"
#include "packet_list.h"
#include "packet_list_model.h"

namespace {

using kelvaro::bench::RssAnonKiB;
using kelvaro::bench::UdpDatagram;

constexpr std::size_t kDefaultCount = 10'000'000;
constexpr int kDefaultJumps = 500;
constexpr std::size_t kDatagramSize = 100;
// Distinct datagrams cycled through: rows next to each other differ.
constexpr std::size_t kDistinct = 4096;
constexpr std::size_t kBatchDatagrams = 4096;
constexpr std::int64_t kFirstTimestampNs = 1'700'000'000'000'000'000;
constexpr int kListWidth = 1000;
constexpr int kListHeight = 600;
// The goals: a frame of a 60 Hz screen, and less than a byte per datagram.
constexpr double kPaintGoalMs = 16;
constexpr double kBytesPerDatagramGoal = 1;

double Milliseconds(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// A view's store as the window fills it: one empty text entry, then the datagrams.
bool FillStore(kelvaro::TDatagramStore& store, std::size_t count) {
    std::mt19937 random(11);
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (std::size_t i = 0; i < kDistinct; ++i) {
        datagrams.push_back(UdpDatagram(kDatagramSize, random));
    }
    store.AppendText("");
    kelvaro::TEntryBatch batch;
    for (std::size_t i = 0; i < count; ++i) {
        batch.AddDatagram(i + 1, kFirstTimestampNs + static_cast<std::int64_t>(i) * 1000,
                          datagrams[i % kDistinct]);
        if (batch.Count() == kBatchDatagrams || i + 1 == count) {
            if (const int error = store.Append(batch); error != 0) {
                std::fprintf(stderr, "store: %s\n", std::strerror(error));
                return false;
            }
            batch.Clear();
        }
    }
    return true;
}

double BytesPerDatagram(std::size_t fromKiB, std::size_t toKiB, std::size_t count) {
    return (double(toKiB) - double(fromKiB)) * 1024.0 / double(count);
}

double Percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * double(values.size() - 1));
    return values[at];
}

int Run(std::size_t count, int jumps, const std::string& directory) {
    const std::size_t startKiB = RssAnonKiB();
    kelvaro::TDatagramStore store(directory);
    QElapsedTimer fill;
    fill.start();
    if (!FillStore(store, count)) {
        return 1;
    }
    const std::size_t storeKiB = RssAnonKiB();
    std::printf("store: %zu datagrams of %zu bytes in %.1f s; RssAnon %.2f B/datagram\n", count,
                kDatagramSize, Milliseconds(fill) / 1e3,
                BytesPerDatagram(startKiB, storeKiB, count));

    kelvaro::TPacketListModel model(store);
    kelvaro::TPacketList list;
    list.resize(kListWidth, kListHeight);
    list.show();
    QCoreApplication::processEvents();
    const std::size_t shownKiB = RssAnonKiB();
    QElapsedTimer open;
    open.start();
    list.SetPacketModel(&model);
    model.Refresh();
    QCoreApplication::processEvents();
    list.viewport()->repaint();
    const double openMs = Milliseconds(open);
    const std::size_t openKiB = RssAnonKiB();
    std::printf("list: %d rows taken in and painted in %.1f ms; RssAnon %+.3f B/datagram\n",
                model.rowCount(), openMs, BytesPerDatagram(shownKiB, openKiB, count));

    // Jumps to random places, as a drag of the scroll bar's handle makes them, each painted at
    // once; every few a row is selected there, as a click does.
    std::mt19937 random(5);
    QScrollBar* bar = list.verticalScrollBar();
    std::uniform_int_distribution<int> place(0, bar->maximum());
    std::vector<double> paints;
    std::vector<double> repaints;
    std::vector<double> selects;
    for (int i = 0; i < jumps; ++i) {
        QElapsedTimer paint;
        paint.start();
        bar->setValue(place(random));
        list.viewport()->repaint();
        paints.push_back(Milliseconds(paint));
        // The same rows again, built already: what drawing alone costs.
        QElapsedTimer repaint;
        repaint.start();
        list.viewport()->repaint();
        repaints.push_back(Milliseconds(repaint));
        if (i % 10 == 0) {
            QElapsedTimer select;
            select.start();
            const int row = list.rowAt(list.viewport()->height() / 2);
            list.setCurrentIndex(model.index(std::max(row, 0), 0));
            list.viewport()->repaint();
            selects.push_back(Milliseconds(select));
        }
    }
    // The end, as Ctrl+End or following a capture shows it.
    QElapsedTimer end;
    end.start();
    list.scrollToBottom();
    list.viewport()->repaint();
    const double endMs = Milliseconds(end);
    const std::size_t scrolledKiB = RssAnonKiB();

    std::printf(
        "paint after a jump (%d jumps): median %.2f ms, 99th %.2f ms, worst %.2f ms "
        "(goal < %.0f ms)\n",
        jumps, Percentile(paints, 0.5), Percentile(paints, 0.99), Percentile(paints, 1.0),
        kPaintGoalMs);
    std::printf("the same place painted again: median %.2f ms, 99th %.2f ms, worst %.2f ms\n",
                Percentile(repaints, 0.5), Percentile(repaints, 0.99), Percentile(repaints, 1.0));
    std::printf(
        "a row selected there and painted: median %.2f ms, worst %.2f ms; the end: "
        "%.2f ms\n",
        Percentile(selects, 0.5), Percentile(selects, 1.0), endMs);
    std::printf(
        "RssAnon with the list open and scrolled all over: %+.3f B/datagram "
        "(goal < %.0f B)\n",
        BytesPerDatagram(shownKiB, scrolledKiB, count), kBytesPerDatagramGoal);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    std::size_t count = kDefaultCount;
    int jumps = kDefaultJumps;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--count" && i + 1 < argc) {
            count = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--jumps" && i + 1 < argc) {
            jumps = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--count N] [--jumps N]\n", argv[0]);
            return 2;
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string directory =
        std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/kelvaro-list-XXXXXX";
    if (!mkdtemp(directory.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const int status = Run(count, jumps, directory);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return status;
}
