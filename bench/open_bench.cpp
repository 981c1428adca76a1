// Opening a long capture file in the window with the packet list shown: the time from Open until
// the open job has ended and the list holds a row for every datagram, and the anonymous resident
// memory the window grows by meanwhile (its peak, sampled as it goes), against tshark reading the
// same file to /dev/null (its time, and its peak resident memory from wait4) in the same run.
//
//   build/bench/export_bench --write-pcap FILE --count 10000000
//   QT_QPA_PLATFORM=offscreen build/bench/open_bench FILE [--count N] [--no-tshark]
//
// --count is the number of datagrams the file holds; without it a classic pcap's records are
// counted (which also brings the file into the page cache, so both sides read it from memory).
// The window's settings and cache of captures go to fresh directories under $TMPDIR (else /tmp),
// removed at the end; the cache takes about as much disk as the file.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "main_window.h"
#include "packet_list.h"
#include "packet_list_model.h"

namespace {

using kelvaro::bench::RssAnonKiB;

constexpr int kWindowWidth = 1000;
constexpr int kWindowHeight = 700;
// How often the window's memory is sampled and the end looked for while the file opens.
constexpr int kSampleMs = 5;
// Long enough for any file this is meant for; the run fails rather than waiting forever.
constexpr qint64 kOpenLimitMs = 30LL * 60 * 1000;
// The goals: at least this many times faster, in at most this share of tshark's memory.
constexpr double kSpeedGoal = 5;
constexpr double kMemoryShareGoal = 0.1;
// The display filter measured once the file is open, and how long the window may go without
// answering meanwhile.
constexpr char kDisplayFilter[] = "udp port 53";
constexpr qint64 kAnswerGoalMs = 50;

constexpr std::size_t kPcapHeaderBytes = 24;
constexpr std::size_t kRecordHeaderBytes = 16;
constexpr std::size_t kReadChunkBytes = 1 << 20;

// The peak resident set (VmHWM) in KiB: every page the program ever held at once, the file pages
// it mapped included.
std::size_t PeakRssKiB() {
    return kelvaro::bench::StatusKiB("VmHWM:");
}

std::uint32_t Read32(const unsigned char* at, bool swapped) {
    const std::uint32_t b0 = at[0];
    const std::uint32_t b1 = at[1];
    const std::uint32_t b2 = at[2];
    const std::uint32_t b3 = at[3];
    return swapped ? (b0 << 24) | (b1 << 16) | (b2 << 8) | b3
                   : (b3 << 24) | (b2 << 16) | (b1 << 8) | b0;
}

// The records of a classic pcap file, or nothing when it is not one (pcapng: pass --count).
std::optional<std::size_t> CountPcapRecords(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return std::nullopt;
    }
    std::array<unsigned char, kPcapHeaderBytes> header{};
    if (std::fread(header.data(), 1, header.size(), file) != header.size()) {
        std::fclose(file);
        return std::nullopt;
    }
    const std::uint32_t magic = Read32(header.data(), false);
    bool swapped = false;
    if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) {
        swapped = false;
    } else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) {
        swapped = true;
    } else {
        std::fclose(file);
        return std::nullopt;
    }
    // Walked through in chunks: `base` is the file offset of the buffer's first byte, `next` that
    // of the next record's header.
    std::vector<unsigned char> buffer(kReadChunkBytes);
    std::size_t base = kPcapHeaderBytes;
    std::size_t have = 0;
    std::size_t next = kPcapHeaderBytes;
    std::size_t records = 0;
    while (true) {
        const std::size_t got = std::fread(buffer.data() + have, 1, buffer.size() - have, file);
        if (got == 0) {
            break;
        }
        have += got;
        while (next + kRecordHeaderBytes <= base + have) {
            next += kRecordHeaderBytes + Read32(buffer.data() + (next - base) + 8, swapped);
            ++records;
        }
        if (next < base + have) {
            // A header cut by the chunk's end: its start kept for the next.
            have = base + have - next;
            std::memmove(buffer.data(), buffer.data() + (next - base), have);
        } else {
            have = 0;
            if (std::fseek(file, static_cast<long>(next), SEEK_SET) != 0) {
                break;
            }
        }
        base = next;
    }
    std::fclose(file);
    return records;
}

struct TOpenResult {
    bool done = false;
    double seconds = 0;
    int rows = 0;
    std::size_t peakAnonGrowthKiB = 0;
    std::size_t endAnonGrowthKiB = 0;
    std::size_t peakRssGrowthKiB = 0;
    // The display filter over every datagram opened, from Enter until the list is narrowed.
    bool filtered = false;
    double filterSeconds = 0;
    qint64 longestGapMs = 0;
    int filteredRows = 0;
};

// The display filter typed into "Показать:" and applied with Enter, one that every datagram
// passes (the most the window takes in): its time, and the longest the window's event loop went
// without a turn meanwhile (a timer due every millisecond tells).
void MeasureDisplayFilter(kelvaro::TfrmMain& window, const kelvaro::TPacketListModel& model,
                          TOpenResult& result) {
    auto* field = window.findChild<QLineEdit*>(QStringLiteral("edtShow"));
    if (!field) {
        return;
    }
    field->setText(QString::fromLatin1(kDisplayFilter));
    QElapsedTimer clock;
    clock.start();
    window.ApplyDisplayFilter();
    QEventLoop loop;
    QTimer ticker;
    qint64 lastTickMs = clock.elapsed();
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        result.longestGapMs = std::max(result.longestGapMs, now - lastTickMs);
        lastTickMs = now;
        if ((!window.DisplayFilterRunning() && model.Filtered()) || now > kOpenLimitMs) {
            result.filtered = !window.DisplayFilterRunning() && model.Filtered();
            result.filterSeconds = double(clock.nsecsElapsed()) / 1e9;
            loop.quit();
        }
    });
    ticker.start(1);
    loop.exec();
    result.filteredRows = model.rowCount();
}

TOpenResult MeasureOpen(const QString& path, std::size_t datagrams) {
    kelvaro::TfrmMain window([] { return std::vector<kelvaro::TInterfaceAddress>{}; });
    window.resize(kWindowWidth, kWindowHeight);
    window.show();
    QCoreApplication::processEvents();
    auto* list = window.findChild<kelvaro::TPacketList*>(QStringLiteral("lstPackets"));
    TOpenResult result;
    if (!list || !list->PacketModel() || !list->isVisible()) {
        std::fprintf(stderr, "the window shows no packet list\n");
        return result;
    }
    const kelvaro::TPacketListModel* model = list->PacketModel();
    const std::size_t anonBeforeKiB = RssAnonKiB();
    const std::size_t peakBeforeKiB = PeakRssKiB();
    std::size_t anonPeakKiB = anonBeforeKiB;

    QElapsedTimer clock;
    clock.start();
    window.OpenCapture(path);
    // The window runs its own event loop as it would for a user; a timer samples and looks for
    // the end between its turns.
    QEventLoop loop;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        anonPeakKiB = std::max(anonPeakKiB, RssAnonKiB());
        const bool ended =
            !window.JobRunning() && static_cast<std::size_t>(model->rowCount()) == datagrams;
        if (ended || clock.elapsed() > kOpenLimitMs) {
            result.done = ended;
            result.seconds = double(clock.nsecsElapsed()) / 1e9;
            loop.quit();
        }
    });
    sampler.start(kSampleMs);
    loop.exec();
    sampler.stop();
    // What the list paints once it is there belongs to opening.
    list->viewport()->repaint();
    result.rows = model->rowCount();
    const std::size_t anonEndKiB = RssAnonKiB();
    anonPeakKiB = std::max(anonPeakKiB, anonEndKiB);
    result.peakAnonGrowthKiB = anonPeakKiB - anonBeforeKiB;
    result.endAnonGrowthKiB = anonEndKiB > anonBeforeKiB ? anonEndKiB - anonBeforeKiB : 0;
    result.peakRssGrowthKiB = PeakRssKiB() - peakBeforeKiB;
    if (result.done) {
        MeasureDisplayFilter(window, *model, result);
    }
    return result;
}

struct TPeerResult {
    bool ran = false;
    double seconds = 0;
    std::size_t maxRssKiB = 0;
};

// tshark -r FILE, its output to /dev/null, timed from fork to wait4.
TPeerResult MeasureTshark(const std::string& path) {
    TPeerResult result;
    QElapsedTimer clock;
    clock.start();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return result;
    }
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
        ::execlp("tshark", "tshark", "-r", path.c_str(), static_cast<char*>(nullptr));
        std::perror("tshark");
        std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return result;
        }
    }
    result.seconds = double(clock.nsecsElapsed()) / 1e9;
    result.maxRssKiB = static_cast<std::size_t>(usage.ru_maxrss);
    result.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!result.ran) {
        std::fprintf(stderr, "tshark ended with status %d\n", status);
    }
    return result;
}

double MiB(std::size_t kib) {
    return double(kib) / 1024.0;
}

// A fresh directory under $TMPDIR (else /tmp), or empty.
std::string FreshDirectory(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string directory = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/" + name;
    return mkdtemp(directory.data()) ? directory : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    std::string path;
    std::optional<std::size_t> count;
    bool withTshark = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--count" && i + 1 < argc) {
            count = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--no-tshark") {
            withTshark = false;
        } else if (path.empty() && !arg.empty() && arg[0] != '-') {
            path = arg;
        } else {
            path.clear();
            break;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: %s FILE [--count N] [--no-tshark]\n", argv[0]);
        return 2;
    }
    if (!count) {
        count = CountPcapRecords(path);
        if (!count) {
            std::fprintf(stderr, "%s: not a classic pcap file; say how many datagrams (--count)\n",
                         path.c_str());
            return 2;
        }
    }
    // Settings and the cache of captures of this run only, so no earlier run's recent files or
    // kept captures take part; tshark gets the same (its profile, under the configuration).
    const std::string cache = FreshDirectory("kelvaro-open-cache-XXXXXX");
    const std::string config = FreshDirectory("kelvaro-open-config-XXXXXX");
    if (cache.empty() || config.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);

    int status = 1;
    {
        QApplication app(argc, argv);
        std::printf("file: %s, %zu datagrams, %.1f MB; view: %s\n", path.c_str(), *count,
                    double(std::filesystem::file_size(path)) / 1e6,
                    qPrintable(QApplication::platformName()));
        std::fflush(stdout);
        const TOpenResult open = MeasureOpen(QString::fromStdString(path), *count);
        std::printf(
            "open: %s in %.2f s (%d rows); RssAnon growth peak %.1f MiB (sampled every %d ms), at "
            "the end %.1f MiB; VmHWM growth %.1f MiB (file pages included)\n",
            open.done ? "all rows shown" : "NOT FINISHED", open.seconds, open.rows,
            MiB(open.peakAnonGrowthKiB), kSampleMs, MiB(open.endAnonGrowthKiB),
            MiB(open.peakRssGrowthKiB));
        if (open.done) {
            std::printf(
                "display filter \"%s\": %s in %.2f s (%d rows); longest event-loop gap %lld ms "
                "(goal <= %lld ms): %s\n",
                kDisplayFilter, open.filtered ? "applied" : "NOT FINISHED", open.filterSeconds,
                open.filteredRows, static_cast<long long>(open.longestGapMs),
                static_cast<long long>(kAnswerGoalMs),
                open.longestGapMs <= kAnswerGoalMs ? "met" : "NOT met");
        }
        std::fflush(stdout);
        status = open.done ? 0 : 1;
        if (withTshark && open.done) {
            const TPeerResult peer = MeasureTshark(path);
            if (peer.ran) {
                std::printf("tshark -r FILE > /dev/null: %.2f s, peak RSS %.1f MiB (ru_maxrss)\n",
                            peer.seconds, MiB(peer.maxRssKiB));
                const double speed = peer.seconds / open.seconds;
                const double share = double(open.peakAnonGrowthKiB) / double(peer.maxRssKiB);
                const double shareHwm = double(open.peakRssGrowthKiB) / double(peer.maxRssKiB);
                std::printf(
                    "time: tshark / open = %.2fx (goal >= %.0fx): %s\n"
                    "memory: open's peak RssAnon growth / tshark's peak RSS = %.3f (goal <= "
                    "%.1f): %s; by VmHWM growth %.3f\n",
                    speed, kSpeedGoal, speed >= kSpeedGoal ? "met" : "NOT met", share,
                    kMemoryShareGoal, share <= kMemoryShareGoal ? "met" : "NOT met", shareHwm);
            } else {
                status = 1;
            }
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(cache, ignored);
    std::filesystem::remove_all(config, ignored);
    return status;
}
