#include "import_export.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "capture_file.h"

namespace kelvaro {

TCaptureFormat CaptureFormatOfName(const std::string& path) {
    constexpr std::string_view kPcapngSuffix = ".pcapng";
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

template <typename TWriter>
int ExportWith(TWriter& writer, const TDatagramStore& store, std::size_t entryCount,
               const std::string& path, const std::atomic<bool>& cancel,
               const std::function<void(std::size_t done, std::size_t total)>& progress,
               std::size_t& clampedTimes) {
    clampedTimes = 0;
    int error = writer.Open(path);
    if (error != 0) {
        return error;
    }
    const int readError = store.ForEach(
        0, entryCount,
        [&](std::size_t index, const TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
            if (entry.kind != TStoredKind::kText) {
                error = writer.Write(entry.timestampNs, bytes);
            }
            progress(index + 1, entryCount);
            return error == 0 && !cancel.load(std::memory_order_relaxed);
        });
    if (error == 0) {
        error = readError;
    }
    if (error == 0 && cancel.load()) {
        error = ECANCELED;
    }
    // A writer not committed leaves no file.
    if (error == 0 && (error = writer.Commit()) == 0) {
        clampedTimes = writer.ClampedTimes();
    }
    return error;
}

}  // namespace

int ExportCapture(const TDatagramStore& store, std::size_t entryCount, const std::string& path,
                  TCaptureFormat format, const std::atomic<bool>& cancel,
                  const std::function<void(std::size_t done, std::size_t total)>& progress,
                  std::size_t& clampedTimes) {
    if (format == TCaptureFormat::kPcapng) {
        TPcapngWriter writer;
        return ExportWith(writer, store, entryCount, path, cancel, progress, clampedTimes);
    }
    TCaptureFileWriter writer;
    return ExportWith(writer, store, entryCount, path, cancel, progress, clampedTimes);
}

}  // namespace kelvaro
