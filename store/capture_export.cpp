#include "capture_export.h"

#include <cerrno>

#include "capture_file.h"

namespace kelvaro {

int ExportCapture(const TDatagramStore& store, std::size_t entryCount, const std::string& path,
                  const std::atomic<bool>& cancel,
                  const std::function<void(std::size_t done, std::size_t total)>& progress) {
    TCaptureFileWriter writer;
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
    // The writer's destructor leaves no file when it was not committed.
    return error != 0 ? error : writer.Commit();
}

}  // namespace kelvaro
