#include "import_export.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "private_file.h"
#include "report_document.h"

namespace kelvaro {
namespace {

// Progress is told after each slice of entries: at most this many slices, none smaller than
// kMinSliceEntries, so that a small export is not cut into slices of a few entries.
constexpr std::size_t kProgressSteps = 256;
constexpr std::size_t kMinSliceEntries = 1024;
// Written text is handed to the disk in runs of this size, and the run before waited for, so that
// the disk works while the text is made instead of all at the final sync, and the text does not
// push everything else out of the page cache.
constexpr std::uint64_t kWriteBehindBytes = 64u << 20;

// The export's file, which the disk writes as it grows.
class TTextFile {
public:
    int Open(const std::string& path) { return FFile.Open(path); }

    int Write(std::string_view text) {
        if (const int error = FFile.Write(text); error != 0) {
            return error;
        }
        FWritten += text.size();
        if (FWritten - FFlushed >= kWriteBehindBytes) {
            WriteBehind();
        }
        return 0;
    }

    int Commit() { return FFile.Commit(); }

private:
    // Starts the disk on the text written since the last call and waits for the run before,
    // then drops that run from the page cache. Failures are not told here: the sync in Commit
    // reports any failed write of the file.
    void WriteBehind() {
        const int fd = FFile.Fd();
        sync_file_range(fd, static_cast<off_t>(FFlushed), static_cast<off_t>(FWritten - FFlushed),
                        SYNC_FILE_RANGE_WRITE);
        if (FWaited < FFlushed) {
            const auto start = static_cast<off_t>(FWaited);
            const auto length = static_cast<off_t>(FFlushed - FWaited);
            sync_file_range(
                fd, start, length,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            posix_fadvise(fd, start, length, POSIX_FADV_DONTNEED);
        }
        FWaited = FFlushed;
        FFlushed = FWritten;
    }

    TPrivateFile FFile;
    std::uint64_t FWritten = 0;  // bytes of text in the file
    std::uint64_t FFlushed = 0;  // handed to the disk up to here
    std::uint64_t FWaited = 0;   // on the disk up to here
};

}  // namespace

namespace {

// Writes `entryCount` entries' text in slices, `writeSlice(first, last, write)` giving the text
// of entries [first, last) of them.
int ExportSlices(
    std::size_t entryCount, const std::string& path, const std::atomic<bool>& cancel,
    const std::function<void(std::size_t done, std::size_t total)>& progress,
    const std::function<int(std::size_t, std::size_t,
                            const std::function<bool(std::string_view)>&)>& writeSlice) {
    if (cancel.load(std::memory_order_relaxed)) {
        return ECANCELED;
    }
    TTextFile file;
    if (const int error = file.Open(path); error != 0) {
        return error;
    }
    const std::size_t slice =
        std::max(kMinSliceEntries, (entryCount + kProgressSteps - 1) / kProgressSteps);
    int error = 0;
    for (std::size_t first = 0; first < entryCount && error == 0;) {
        const std::size_t last = std::min(entryCount, first + slice);
        // A slice's text does not begin with the line break that parts it from the one before.
        std::string_view joint = first > 0 ? "\n" : "";
        const int readError = writeSlice(first, last, [&](std::string_view piece) {
            if (cancel.load(std::memory_order_relaxed)) {
                error = ECANCELED;
            } else {
                error = file.Write(joint);
                if (error == 0) {
                    error = file.Write(piece);
                }
                joint = {};
            }
            return error == 0;
        });
        if (error == 0 && readError != 0) {
            error = readError;
        }
        if (error == 0 && !joint.empty()) {
            error = file.Write(joint);  // the slice's text was empty
        }
        if (error == 0 && cancel.load(std::memory_order_relaxed)) {
            error = ECANCELED;
        }
        first = last;
        if (error == 0 && progress) {
            progress(first, entryCount);
        }
    }
    if (error != 0) {
        return error;
    }
    return file.Commit();
}

}  // namespace

int ExportText(const TDatagramStore& store, std::size_t entryCount, const std::string& path,
               const std::atomic<bool>& cancel,
               const std::function<void(std::size_t done, std::size_t total)>& progress) {
    entryCount = std::min(entryCount, store.Count());
    return ExportSlices(entryCount, path, cancel, progress,
                        [&store](std::size_t first, std::size_t last,
                                 const std::function<bool(std::string_view)>& write) {
                            return TReportDocument::WriteText(store, first, last, write);
                        });
}

int ExportText(const TDatagramStore& store, std::span<const std::size_t> entries,
               const std::string& path, const std::atomic<bool>& cancel,
               const std::function<void(std::size_t done, std::size_t total)>& progress) {
    return ExportSlices(entries.size(), path, cancel, progress,
                        [&store, entries](std::size_t first, std::size_t last,
                                          const std::function<bool(std::string_view)>& write) {
                            return TReportDocument::WriteText(
                                store, entries.subspan(first, last - first), write);
                        });
}

}  // namespace kelvaro
