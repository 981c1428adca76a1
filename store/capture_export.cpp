/*
 * Copies stored datagrams into a pcap or pcapng file, leaving text entries out. Both ExportCapture
 * overloads wrap their source, a range or a list of indexes, in a `forEach` callable; ExportIn
 * picks the writer for the format, and ExportWith drives it through Open, Write and Commit.
 * Entries pass one at a time from the store through a visitor to the writer, and the visitor
 * returns false to stop the reading on a write error or a cancellation.
 */
#include "import_export.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <span>
#include <vector>

#include "capture_file.h"

namespace kelvaro {

TCaptureFormat CaptureFormatOfName(const std::string& path) {
    constexpr std::string_view kPcapngSuffix = ".pcapng";
    // A shorter name would make the unsigned subtraction below wrap and substr throw. For
    // "A.PCAPNG", 8 - 7 = 1, so the tail is ".PCAPNG" and matches.
    if (path.size() < kPcapngSuffix.size()) {
        return TCaptureFormat::kPcap;
    }
    const std::string_view tail = std::string_view(path).substr(path.size() - kPcapngSuffix.size());
    const bool pcapng =
        std::equal(tail.begin(), tail.end(), kPcapngSuffix.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return pcapng ? TCaptureFormat::kPcapng : TCaptureFormat::kPcap;
}

namespace {

// Writes the datagrams `forEach` visits (texts are passed over), `total` entries in all.
// `forEach(visit)` visits each entry in order, stopping when `visit` returns false, and returns 0
// or the errno of a failed read.
template <typename TWriter, typename TForEach>
int ExportWith(TWriter& writer, const std::string& path, std::size_t total, const TForEach& forEach,
               const std::atomic<bool>& cancel,
               const std::function<void(std::size_t done, std::size_t total)>& progress,
               std::size_t& clampedTimes) {
    // Stays 0 on every failing path: the writer's count is taken only after a successful Commit.
    clampedTimes = 0;
    int error = writer.Open(path);
    if (error != 0) {
        return error;
    }
    std::size_t done = 0;
    const int readError =
        forEach([&](const TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
            if (entry.kind != TStoredKind::kText) {
                error = writer.Write(entry.timestampNs, bytes);
            }
            // Texts advance the progress too, since `total` includes them.
            progress(++done, total);
            return error == 0 && !cancel.load(std::memory_order_relaxed);
        });
    // A write error stops the visit without making it a failed read, so the write's error must be
    // kept here.
    if (error == 0) {
        error = readError;
    }
    // Checked again after the loop, so that a cancel arriving after the last entry still prevents
    // the commit.
    if (error == 0 && cancel.load()) {
        error = ECANCELED;
    }
    // A writer not committed leaves no file.
    if (error == 0 && (error = writer.Commit()) == 0) {
        clampedTimes = writer.ClampedTimes();
    }
    return error;
}

using TEntryVisit = std::function<bool(const TStoredEntry&, std::span<const std::uint8_t>)>;

// The two writers share no base class, so each branch instantiates ExportWith for its own type.
template <typename TForEach>
int ExportIn(TCaptureFormat format, const std::string& path, std::size_t total,
             const TForEach& forEach, const std::atomic<bool>& cancel,
             const std::function<void(std::size_t done, std::size_t total)>& progress,
             std::size_t& clampedTimes) {
    if (format == TCaptureFormat::kPcapng) {
        TPcapngWriter writer;
        return ExportWith(writer, path, total, forEach, cancel, progress, clampedTimes);
    }
    TCaptureFileWriter writer;
    return ExportWith(writer, path, total, forEach, cancel, progress, clampedTimes);
}

}  // namespace

int ExportCapture(const TDatagramStore& store, std::size_t entryCount, const std::string& path,
                  TCaptureFormat format, const std::atomic<bool>& cancel,
                  const std::function<void(std::size_t done, std::size_t total)>& progress,
                  std::size_t& clampedTimes) {
    // ForEach starts at the store's first remaining entry, so `done` can end below `total`: with
    // 100 entries asked for and the first 30 dropped beforehand, progress ends at 70 of 100.
    const auto forEach = [&](const TEntryVisit& visit) {
        return store.ForEach(
            0, entryCount,
            [&](std::size_t, const TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
                return visit(entry, bytes);
            });
    };
    return ExportIn(format, path, entryCount, forEach, cancel, progress, clampedTimes);
}

int ExportCapture(const TDatagramStore& store, std::span<const std::size_t> entries,
                  const std::string& path, TCaptureFormat format, const std::atomic<bool>& cancel,
                  const std::function<void(std::size_t done, std::size_t total)>& progress,
                  std::size_t& clampedTimes) {
    // Reads follow the list's order, and an index listed twice is written twice.
    const auto forEach = [&](const TEntryVisit& visit) {
        std::vector<std::uint8_t> bytes;
        for (const std::size_t index : entries) {
            const TStoredEntry entry = store.Entry(index);
            // A text's bytes are never written: only a datagram's are read.
            if (entry.kind != TStoredKind::kText) {
                if (const int error = store.Read(index, bytes); error != 0) {
                    return error;
                }
            } else {
                bytes.clear();
            }
            if (!visit(entry, bytes)) {
                break;
            }
        }
        return 0;
    };
    return ExportIn(format, path, entries.size(), forEach, cancel, progress, clampedTimes);
}

}  // namespace kelvaro
