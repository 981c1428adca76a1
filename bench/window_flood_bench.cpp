// One end-to-end run: the real window, capturing the first interface of the namespace it runs
// in, while a rate-controlled flood comes in from the peer namespace. Prints one line of
// figures. Run by bench/e2e_bench.sh, which builds the namespaces and the display.
//
//   window_flood_bench <kelvaro_flood> <peer namespace> <destination> <rate> <seconds> <size>
//                      [filter expression]
//   NO_STATUS_ROW=1: the status row hidden and its timer stopped, to measure what it costs.
//   NO_PACKET_LIST=1: the packet list hidden, to measure what it costs.
//   NO_GAP_TICKER=1: no timer waking every millisecond to find the event loop's longest gap
//   (printed as 0), so that the processor time is the window's alone.
//
// Also the processor time the capture helper and the window's threads other than the main one
// (the capture thread above all) used during the flood, in percent of one core; and in
// processor-seconds from the flood's start until every datagram sent is counted: the whole
// window process, the helper, and the X server when KELVARO_XSERVER_PID names it (the window's
// drawing costs there too). The event loop waits for events here, never spins, so the main
// thread's time is the window's own.
#include <dirent.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "frame_pacing.h"
#include "interface_list.h"
#include "main_window.h"
#include "process_probe.h"
#include "report_view.h"

namespace {

using kelvaro::bench::RssAnonKiB;

// How often a wait looks at its condition: the event loop sleeps in between.
constexpr int kPollMs = 10;

// Runs the event loop until `done` or `limitMs`, asleep while no event comes.
bool SpinUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer timer;
    timer.start();
    QTimer poll;
    poll.start(kPollMs);
    while (!done()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The capture helper: this process's child (the window runs one capture).
pid_t HelperPid() {
    DIR* tasks = opendir("/proc/self/task");
    pid_t pid = -1;
    while (dirent* task = tasks ? readdir(tasks) : nullptr) {
        std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
        if (children >> pid) {
            break;
        }
    }
    if (tasks) {
        closedir(tasks);
    }
    return pid;
}

// Processor seconds a process or thread has used, user and system, from its stat file.
double CpuSecondsOf(const std::string& statPath) {
    std::ifstream stat(statPath);
    std::string line;
    std::getline(stat, line);
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) {
        return 0;  // gone
    }
    // The fields after the command's name, which ends with the last ')'.
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            user = std::stoull(field);
        } else if (i == 15) {
            system = std::stoull(field);
        }
    }
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// Of another process: to the nanosecond from the scheduler's count of each of its threads when
// the kernel keeps one (the helper's few tenths of a second would weigh 10 ms ticks), else from
// its stat file. Threads that ended are not counted: the helper and the X server keep theirs.
double CpuSeconds(pid_t pid) {
    const std::string process = "/proc/" + std::to_string(pid);
    double seconds = 0;
    DIR* tasks = opendir((process + "/task").c_str());
    while (dirent* task = tasks ? readdir(tasks) : nullptr) {
        unsigned long long ns = 0;
        if (task->d_name[0] != '.' &&
            std::ifstream(process + "/task/" + task->d_name + "/schedstat") >> ns) {
            seconds += double(ns) / 1e9;
        }
    }
    if (tasks) {
        closedir(tasks);
    }
    return seconds > 0 ? seconds : CpuSecondsOf(process + "/stat");
}

// The X server's pid, when the caller names it; 0 when not.
pid_t XServerPid() {
    const QByteArray pid = qgetenv("KELVARO_XSERVER_PID");
    return pid.isEmpty() ? 0 : static_cast<pid_t>(pid.toLong());
}

// Processor seconds of this process's threads but the main one: the capture thread and Qt's
// helpers. The main thread spins its event loop here (SpinUntil), so its time says nothing.
double BackgroundCpuSeconds() {
    const std::string main = std::to_string(getpid());
    double seconds = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* task = tasks ? readdir(tasks) : nullptr) {
        if (task->d_name[0] != '.' && main != task->d_name) {
            seconds += CpuSecondsOf(std::string("/proc/self/task/") + task->d_name + "/stat");
        }
    }
    if (tasks) {
        closedir(tasks);
    }
    return seconds;
}

// How long the window may take, after the sender ends, to count what it sent.
constexpr int kCatchUpLimitMs = 10000;
// Time for the frames due after the last batch to be drawn.
constexpr int kLastFramesMs = 200;

// Spins the event loop for `ms`.
void SpinFor(int ms) {
    SpinUntil([] { return false; }, ms);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr,
                     "usage: %s <kelvaro_flood> <peer netns> <to> <rate> <seconds> <size> "
                     "[filter]\n",
                     argv[0]);
        return 2;
    }
    const QString flood = QString::fromLocal8Bit(argv[1]);
    const QString peer = QString::fromLocal8Bit(argv[2]);
    const QString to = QString::fromLocal8Bit(argv[3]);
    const QString rate = QString::fromLocal8Bit(argv[4]);
    const QString seconds = QString::fromLocal8Bit(argv[5]);
    const QString size = QString::fromLocal8Bit(argv[6]);

    // A cache and settings of the run's own: the user's cache holds earlier runs' captures,
    // which the window would let go of to keep within its budget, on the measured clock.
    const QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "no temporary folder: %s\n", qPrintable(home.errorString()));
        return 1;
    }
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath(QStringLiteral("cache"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));

    kelvaro::TfrmMain window;
    if (!qEnvironmentVariableIsEmpty("NO_STATUS_ROW")) {
        window.findChild<QWidget*>(QStringLiteral("statusRow"))->hide();
        window.findChild<QTimer*>(QStringLiteral("statusTimer"))->stop();
    }
    if (!qEnvironmentVariableIsEmpty("NO_PACKET_LIST")) {
        window.findChild<QWidget*>(QStringLiteral("lstPackets"))->hide();
    }
    if (argc == 8) {
        window.findChild<QLineEdit*>(QStringLiteral("edtFilter"))
            ->setText(QString::fromLocal8Bit(argv[7]));
    }
    window.show();
    auto* view = window.findChild<kelvaro::TReportView*>(QStringLiteral("memReport"));
    SpinFor(300);  // mapped and painted once
    const std::size_t baseKiB = RssAnonKiB();

    // The event loop's longest gap, seen by a timer that wants to run every millisecond.
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    bool measuring = false;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (measuring) {
            longestGap = std::max(longestGap, now - lastTick);
        }
        lastTick = now;
    });
    if (qEnvironmentVariableIsEmpty("NO_GAP_TICKER")) {
        ticker.start(1);
    }

    window.btnStartStopClick();
    // Wait until the socket is open: a first datagram must find it.
    SpinFor(300);

    // Before the sender, which is a child too.
    const pid_t helper = HelperPid();
    QProcess sender;
    sender.start(QStringLiteral("ip"),
                 {QStringLiteral("netns"), QStringLiteral("exec"), peer, flood,
                  QStringLiteral("--to"), to, QStringLiteral("--rate"), rate,
                  QStringLiteral("--seconds"), seconds, QStringLiteral("--size"), size});
    lastTick = clock.nsecsElapsed();
    measuring = true;
    const pid_t xServer = XServerPid();
    const auto* pacer = window.findChild<kelvaro::TWindowFramePacer*>();
    const std::uint64_t windowFramesStart = pacer ? pacer->Frames() : 0;
    const std::uint64_t viewFramesStart = view->FramesPainted();
    const double helperStart = helper > 0 ? CpuSeconds(helper) : 0;
    const double backgroundStart = BackgroundCpuSeconds();
    const double windowStart = CpuSecondsOf("/proc/self/stat");
    const double xServerStart = xServer > 0 ? CpuSeconds(xServer) : 0;
    QElapsedTimer flooding;
    flooding.start();
    SpinUntil([&] { return sender.state() == QProcess::NotRunning; }, 120000);
    const double floodSeconds = double(flooding.nsecsElapsed()) / 1e9;
    const double helperCpu = helper > 0 ? (CpuSeconds(helper) - helperStart) / floodSeconds : 0;
    const double backgroundCpu = (BackgroundCpuSeconds() - backgroundStart) / floodSeconds;
    const std::string sent = sender.readAllStandardOutput().toStdString();
    std::uint64_t sentCount = 0;
    std::sscanf(sent.c_str(), "sent %" SCNu64, &sentCount);
    // The cost of a datagram includes taking in and showing what was still on its way when the
    // sender ended: counted until every datagram sent is, and the frames after it are drawn.
    SpinUntil([&] { return window.PacketCount() >= sentCount; }, kCatchUpLimitMs);
    SpinFor(kLastFramesMs);
    measuring = false;
    const double helperSeconds = helper > 0 ? CpuSeconds(helper) - helperStart : 0;
    const double windowSeconds = CpuSecondsOf("/proc/self/stat") - windowStart;
    const double xServerSeconds = xServer > 0 ? CpuSeconds(xServer) - xServerStart : 0;
    const double measuredSeconds = double(flooding.nsecsElapsed()) / 1e9;
    const double windowFps =
        pacer ? double(pacer->Frames() - windowFramesStart) / measuredSeconds : 0.0;
    const double viewFps = double(view->FramesPainted() - viewFramesStart) / measuredSeconds;

    QElapsedTimer stop;
    stop.start();
    window.btnStartStopClick();
    SpinUntil([&] { return window.CapturesAlive() == 0; }, 10000);
    const double stopMs = double(stop.nsecsElapsed()) / 1e6;

    // Drain whatever is still queued for the view, then count what it holds.
    QElapsedTimer drain;
    drain.start();
    std::size_t lines = 0;
    while (lines != view->LineCount()) {
        lines = view->LineCount();
        window.DrainEntries();
        QCoreApplication::processEvents();
    }
    const double drainMs = double(drain.nsecsElapsed()) / 1e6;
    std::uint64_t reports = 0;
    std::uint64_t dropped = 0;
    const kelvaro::TDatagramStore& store = view->Store();
    store.ForEach(
        0, store.Count(),
        [&](std::size_t, const kelvaro::TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
            if (entry.kind != kelvaro::TStoredKind::kText) {
                ++reports;
                return true;
            }
            const std::string text(bytes.begin(), bytes.end());
            constexpr std::string_view kDropped = "Dropped by the kernel: ";
            if (text.rfind(kDropped, 0) == 0) {
                dropped += std::stoull(text.substr(kDropped.size()));
            }
            return true;
        });
    const std::size_t memKiB = RssAnonKiB() - baseKiB;
    std::printf("rate %s sent %" PRIu64 " counted %" PRIu64 " shown %" PRIu64
                " kernel-drops %" PRIu64
                " longest-gap-ms %.1f stop-ms %.1f drain-after-stop-ms "
                "%.0f rssanon-per-datagram %.0f disk-per-datagram %.0f helper-cpu-pct %.1f "
                "capture-thread-cpu-pct %.1f window-cpu-s %.3f helper-cpu-s %.3f "
                "xserver-cpu-s %.3f window-fps %.0f view-fps %.0f frame-ms %d\n",
                qPrintable(rate), sentCount, window.PacketCount(), reports, dropped,
                double(longestGap) / 1e6, stopMs, drainMs,
                reports ? double(memKiB) * 1024.0 / double(reports) : 0.0,
                reports ? double(store.FileBytes()) / double(reports) : 0.0, helperCpu * 100,
                backgroundCpu * 100, windowSeconds, helperSeconds, xServerSeconds, windowFps,
                viewFps, kelvaro::FrameIntervalMs(view));
    return 0;
}
