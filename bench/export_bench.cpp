// Saving a long capture's text: ExportText over a store of 100-byte UDP datagrams, its time and
// how much resident memory it takes on top of the store, against tcpdump printing the same
// datagrams from a pcap file to a file.
//
//   build/bench/export_bench [--count N] [--no-tcpdump]   (default 10,000,000 datagrams)
//   build/bench/export_bench --save [--count N]   Save as pcapng: the segments copied against
//   the same file written record by record
//   build/bench/export_bench --keep [--count N]   how much anonymous memory the store grows by
//   while it keeps N datagrams (try 100000000: about 14 GB of disk)
//   build/bench/export_bench --write-pcap PATH [--count N]   only writes the pcap, for
//   read_bench.sh
//   build/bench/export_bench --display-filters | --display-filter EXPR… [--count N]   the
//   window's display filter over the kept datagrams (compiled as the window compiles it, every
//   datagram tested, the view's document narrowed) against tcpdump -r FILE EXPR -w /dev/null
//   over the same datagrams; --display-filters: a few of various reach
//
// The files go to a fresh directory under $TMPDIR (else /tmp) and are removed at the end; the
// full run needs about 2.5 GB of disk for the store and the pcap, plus 8.5 GB for each text.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "capture_file.h"
#include "datagram_store.h"
#include "display_filter.h"
#include "entry_queue.h"
#include "import_export.h"
#include "report_document.h"
#include "segment_copy.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvaro::bench::UdpDatagram;

constexpr std::size_t kDefaultCount = 10'000'000;
constexpr std::size_t kDatagramSize = 100;
// Distinct datagrams cycled through: enough that no two neighbours are alike.
constexpr std::size_t kDistinct = 4096;
constexpr std::size_t kBatchDatagrams = 4096;
constexpr std::int64_t kFirstTimestampNs = 1'700'000'000'000'000'000;
constexpr auto kSampleInterval = std::chrono::milliseconds(5);
// The memory the export may take on top of what the program held before it.
constexpr double kRssGoalMiB = 64;
constexpr double kSpeedGoal = 8;
constexpr double kSaveSpeedGoal = 10;

// Display filters measured when none is named: one that passes every datagram, one that passes
// none, and one that looks into the payload and passes about half.
const char* const kDefaultDisplayFilters[] = {"udp port 53", "tcp",
                                              "udp and ip[8] = 64 and udp[8] & 1 = 1"};
// Each side is timed this many times, the best kept: both read files the page cache holds.
constexpr int kFilterRounds = 3;

enum class TMode { kText, kSave, kKeep, kDisplayFilter };

struct TMemory {
    std::size_t rssKiB = 0;
    std::size_t anonKiB = 0;
};

TMemory ReadMemory() {
    std::ifstream status("/proc/self/status");
    std::string key;
    TMemory memory;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> memory.rssKiB;
        } else if (key == "RssAnon:") {
            status >> memory.anonKiB;
        }
    }
    return memory;
}

// Keeps the highest VmRSS and RssAnon seen while it runs.
class TMemorySampler {
public:
    TMemorySampler() : FPeak(ReadMemory()), FThread([this] { Run(); }) {}
    ~TMemorySampler() { Stop(); }
    TMemory Stop() {
        if (FThread.joinable()) {
            FStop = true;
            FThread.join();
        }
        return FPeak;
    }

private:
    void Run() {
        while (!FStop) {
            const TMemory now = ReadMemory();
            FPeak.rssKiB = std::max(FPeak.rssKiB, now.rssKiB);
            FPeak.anonKiB = std::max(FPeak.anonKiB, now.anonKiB);
            std::this_thread::sleep_for(kSampleInterval);
        }
    }

    TMemory FPeak;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

std::vector<std::vector<std::uint8_t>> Datagrams() {
    std::mt19937 random(11);
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (std::size_t i = 0; i < kDistinct; ++i) {
        datagrams.push_back(UdpDatagram(kDatagramSize, random));
    }
    return datagrams;
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int WritePcap(const std::string& path, std::size_t count) {
    const auto datagrams = Datagrams();
    kelvaro::TCaptureFileWriter writer;
    int error = writer.Open(path);
    for (std::size_t i = 0; i < count && error == 0; ++i) {
        error = writer.Write(kFirstTimestampNs + static_cast<std::int64_t>(i) * 1000,
                             datagrams[i % kDistinct]);
    }
    if (error == 0) {
        error = writer.Commit();
    }
    if (error != 0) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(error));
        return 1;
    }
    return 0;
}

std::uintmax_t FileSize(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::file_size(path, ignored);
}

// A view as the window makes it: one empty text entry, then the datagrams.
bool FillStore(kelvaro::TDatagramStore& store, std::size_t count) {
    store.AppendText("");
    const auto datagrams = Datagrams();
    const auto start = Clock::now();
    const double cpuStart = kelvaro::bench::CpuSeconds(RUSAGE_SELF);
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
    // The writes' processor time, the file system's share of it most of all.
    std::printf("store: %zu datagrams of %zu bytes, filled in %.2f s, %.3f CPU-s\n", count,
                kDatagramSize, Seconds(start), kelvaro::bench::CpuSeconds(RUSAGE_SELF) - cpuStart);
    return true;
}

// The export's time in seconds, or a negative value when it failed.
double MeasureExport(const kelvaro::TDatagramStore& store, const std::string& path) {
    const TMemory before = ReadMemory();
    TMemorySampler sampler;
    const std::atomic<bool> cancel{false};
    std::size_t progressCalls = 0;
    const auto start = Clock::now();
    const int error = kelvaro::ExportText(store, store.Count(), path, cancel,
                                          [&](std::size_t, std::size_t) { ++progressCalls; });
    const double seconds = Seconds(start);
    const TMemory peak = sampler.Stop();
    if (error != 0) {
        std::fprintf(stderr, "export: %s\n", std::strerror(error));
        return -1;
    }
    const double megabytes = static_cast<double>(FileSize(path)) / 1e6;
    std::printf(
        "ExportText: %.2f s for %.0f MB of text (%.0f MB/s, %.0f datagrams/s, synced), "
        "%zu progress calls\n",
        seconds, megabytes, megabytes / seconds, double(store.Count()) / seconds, progressCalls);
    std::printf(
        "memory rise during the export: VmRSS %.1f MiB, RssAnon %.1f MiB "
        "(goal <= %.0f MiB)\n",
        double(peak.rssKiB - before.rssKiB) / 1024.0,
        double(peak.anonKiB - before.anonKiB) / 1024.0, kRssGoalMiB);
    return seconds;
}

// tcpdump's time in seconds for the same datagrams, or a negative value when it failed.
double MeasureTcpdump(const std::string& directory, std::size_t count) {
    const std::string pcap = directory + "/capture.pcap";
    const std::string text = directory + "/tcpdump.txt";
    if (WritePcap(pcap, count) != 0) {
        return -1;
    }
    const std::string command = "tcpdump -n -X -r " + pcap + " > " + text + " 2>/dev/null";
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double seconds = Seconds(start);
    if (status != 0) {
        std::fprintf(stderr, "tcpdump failed: is it installed?\n");
        return -1;
    }
    std::printf("tcpdump -n -X -r > file: %.2f s for %.0f MB of text (not synced)\n", seconds,
                double(FileSize(text)) / 1e6);
    return seconds;
}

// Save of everything as pcapng: the store's segments copied, against every record written anew.
bool MeasureSave(const kelvaro::TDatagramStore& store, const std::string& directory) {
    const std::atomic<bool> cancel{false};
    const auto nothing = [](std::size_t, std::size_t) {};
    std::size_t clamped = 0;
    // A running capture has its segments on the disk within a second; so have they here. The
    // copy goes first, and each file goes before the next is written: neither waits for the
    // other's writes to reach the disk.
    sync();
    auto start = Clock::now();
    int error =
        kelvaro::CopySegments(store.Segments(), directory + "/copied.pcapng", cancel, nothing);
    const double copySeconds = Seconds(start);
    const double copiedMB = double(FileSize(directory + "/copied.pcapng")) / 1e6;
    std::filesystem::remove(directory + "/copied.pcapng");
    sync();
    start = Clock::now();
    error =
        error ? error
              : kelvaro::ExportCapture(store, store.Count(), directory + "/records.pcapng",
                                       kelvaro::TCaptureFormat::kPcapng, cancel, nothing, clamped);
    const double recordsSeconds = Seconds(start);
    if (error != 0) {
        std::fprintf(stderr, "save: %s\n", std::strerror(error));
        return false;
    }
    std::printf("save as pcapng, record by record: %.2f s; segments copied: %.2f s (%.0f MB)\n",
                recordsSeconds, copySeconds, copiedMB);
    std::printf("ratio: %.1fx (goal >= %.0fx)\n", recordsSeconds / copySeconds, kSaveSpeedGoal);
    return true;
}

// The window's display filter over every kept datagram: its time in seconds, or a negative
// value when it failed.
double MeasureOurFilter(const kelvaro::TDatagramStore& store, kelvaro::TReportDocument& document,
                        const std::string& expression, std::size_t& shownCount,
                        double& narrowSeconds) {
    const auto start = Clock::now();
    kelvaro::TDisplayFilter filter;
    if (const kelvaro::TFailure failure = filter.Compile(expression, -1)) {
        std::fprintf(stderr, "%s: %s\n", expression.c_str(),
                     kelvaro::FailureReason(failure).c_str());
        return -1;
    }
    const std::atomic<bool> cancel{false};
    std::vector<std::size_t> shown;
    if (const int error =
            kelvaro::FilterEntries(store, filter, 0, store.Count(), cancel, {}, shown);
        error != 0) {
        std::fprintf(stderr, "display filter: %s\n", std::strerror(error));
        return -1;
    }
    shownCount = shown.size();
    // The worker makes the view's line index too; the window's thread only takes it in.
    kelvaro::TShownIndex index = kelvaro::TReportDocument::IndexShown(store, std::move(shown));
    const double workerSeconds = Seconds(start);
    const auto narrow = Clock::now();
    document.SetIndexedDisplayFilter(filter, std::move(index), store.Count());
    narrowSeconds = Seconds(narrow);
    return workerSeconds + narrowSeconds;
}

bool MeasureDisplayFilters(const kelvaro::TDatagramStore& store, const std::string& directory,
                           std::size_t count, const std::vector<std::string>& expressions) {
    const std::string pcap = directory + "/capture.pcap";
    if (WritePcap(pcap, count) != 0) {
        return false;
    }
    kelvaro::TReportDocument document(store);
    document.Refresh();
    for (const std::string& expression : expressions) {
        if (expression.find('\'') != std::string::npos) {
            std::fprintf(stderr, "%s: no quotes, please\n", expression.c_str());
            return false;
        }
        const std::string command =
            "tcpdump -r " + pcap + " '" + expression + "' -w /dev/null 2>/dev/null";
        double ours = -1;
        double narrow = 0;
        double theirs = -1;
        std::size_t shown = 0;
        for (int round = 0; round < kFilterRounds; ++round) {
            double narrowSeconds = 0;
            const double seconds =
                MeasureOurFilter(store, document, expression, shown, narrowSeconds);
            if (seconds < 0) {
                return false;
            }
            if (ours < 0 || seconds < ours) {
                ours = seconds;
                narrow = narrowSeconds;
            }
            const auto start = Clock::now();
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "tcpdump failed: is it installed?\n");
                return false;
            }
            const double tcpdumpSeconds = Seconds(start);
            theirs = theirs < 0 ? tcpdumpSeconds : std::min(theirs, tcpdumpSeconds);
        }
        // The entry count holds the view's own empty line, which every filter shows.
        std::printf(
            "\"%s\": shows %zu of %zu; ours %.2f s (of which %.2f s narrowing the view), "
            "tcpdump -r -w /dev/null %.2f s; tcpdump / ours: %.2f\n",
            expression.c_str(), shown - 1, count, ours, narrow, theirs, theirs / ours);
        std::fflush(stdout);
    }
    return true;
}

int Run(std::size_t count, bool withTcpdump, TMode mode,
        const std::vector<std::string>& displayFilters) {
    const char* tmp = std::getenv("TMPDIR");
    std::string directory =
        std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/kelvaro-export-XXXXXX";
    if (!mkdtemp(directory.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    int status = 1;
    {
        const TMemory before = ReadMemory();
        kelvaro::TDatagramStore store(directory);
        const std::string path = directory + "/export.txt";
        const bool filled = FillStore(store, count);
        if (filled && mode == TMode::kKeep) {
            const TMemory after = ReadMemory();
            std::printf("RssAnon grew by %.1f MiB while keeping %zu datagrams (goal <= %.0f MiB)\n",
                        double(after.anonKiB - before.anonKiB) / 1024.0, count, kRssGoalMiB);
            status = 0;
        } else if (filled && mode == TMode::kDisplayFilter) {
            status = MeasureDisplayFilters(store, directory, count, displayFilters) ? 0 : 1;
        } else if (filled && mode == TMode::kSave) {
            status = MeasureSave(store, directory) ? 0 : 1;
        } else if (filled) {
            const double exportSeconds = MeasureExport(store, path);
            // Disk for tcpdump's text.
            std::filesystem::remove(path);
            if (exportSeconds >= 0 && !withTcpdump) {
                status = 0;
            } else if (exportSeconds >= 0) {
                const double tcpdumpSeconds = MeasureTcpdump(directory, count);
                if (tcpdumpSeconds >= 0) {
                    std::printf("ratio: %.1fx (goal >= %.0fx)\n", tcpdumpSeconds / exportSeconds,
                                kSpeedGoal);
                    status = 0;
                }
            }
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = kDefaultCount;
    std::string pcapPath;
    bool withTcpdump = true;
    TMode mode = TMode::kText;
    std::vector<std::string> displayFilters;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--count" && i + 1 < argc) {
            count = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--save" || arg == "--keep") {
            mode = arg == "--save" ? TMode::kSave : TMode::kKeep;
        } else if (arg == "--display-filter" && i + 1 < argc) {
            mode = TMode::kDisplayFilter;
            displayFilters.emplace_back(argv[++i]);
        } else if (arg == "--display-filters") {
            mode = TMode::kDisplayFilter;
        } else if (arg == "--no-tcpdump") {
            withTcpdump = false;
        } else if (arg == "--write-pcap" && i + 1 < argc) {
            pcapPath = argv[++i];
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--count N] [--no-tcpdump | --save | --keep | --write-pcap PATH | "
                "--display-filters | --display-filter EXPR…]\n",
                argv[0]);
            return 2;
        }
    }
    if (!pcapPath.empty()) {
        return WritePcap(pcapPath, count);
    }
    if (mode == TMode::kDisplayFilter && displayFilters.empty()) {
        displayFilters.assign(std::begin(kDefaultDisplayFilters), std::end(kDefaultDisplayFilters));
    }
    return Run(count, withTcpdump, mode, displayFilters);
}
