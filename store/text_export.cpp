#include "text_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "report_document.h"

namespace kelvaro {
namespace {

constexpr mode_t kFileMode = 0600;
// Progress is told after each slice of entries: at most this many slices, none smaller than
// kMinSliceEntries, so that a small export is not cut into slices of a few entries.
constexpr std::size_t kProgressSteps = 256;
constexpr std::size_t kMinSliceEntries = 1024;
// Written text is handed to the disk in runs of this size, and the run before waited for, so that
// the disk works while the text is made instead of all at the final sync, and the text does not
// push everything else out of the page cache.
constexpr std::uint64_t kWriteBehindBytes = 64u << 20;
// Attempts at a fresh hidden name before giving up.
constexpr int kTempNameAttempts = 64;

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A hidden name beside the target, unlikely to be taken; the caller retries on EEXIST.
std::string TempNameFor(const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t mix = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^
                              (static_cast<std::uint64_t>(getpid()) << 40) ^ ++counter;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(mix));
    return DirectoryOf(path) + "/." + BaseNameOf(path) + suffix;
}

// close(2) has released the descriptor even when it reports EINTR.
int CloseChecked(int fd) {
    if (close(fd) != 0 && errno != EINTR) {
        return errno;
    }
    return 0;
}

// The file being written, under no name (or a hidden one) until Commit; the destructor removes
// whatever was not committed.
class TPendingFile {
public:
    ~TPendingFile() {
        if (FFd >= 0) {
            close(FFd);
        }
        if (!FTempPath.empty()) {
            unlink(FTempPath.c_str());
        }
    }

    int Open(const std::string& path) {
        if (path.empty()) {
            return ENOENT;
        }
        if (BaseNameOf(path).empty()) {
            return EISDIR;
        }
        FPath = path;
        FFd = open(DirectoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
        if (FFd < 0) {
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
                return errno;
            }
            // File systems without unnamed files.
            std::string name = DirectoryOf(path) + "/." + BaseNameOf(path) + ".XXXXXX";
            FFd = mkostemp(name.data(), O_CLOEXEC);
            if (FFd < 0) {
                return errno;
            }
            FTempPath = std::move(name);
        }
        // The mode given to open is narrowed by the umask; the file must be exactly user-only.
        return fchmod(FFd, kFileMode) == 0 ? 0 : errno;
    }

    // Writes `head` then `body`, all of both.
    int Write(std::string_view head, std::string_view body) {
        while (!head.empty() || !body.empty()) {
            iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                              {const_cast<char*>(body.data()), body.size()}};
            const ssize_t written = writev(FFd, parts, 2);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            if (written == 0) {
                return EIO;
            }
            auto done = static_cast<std::size_t>(written);
            const std::size_t fromHead = std::min(done, head.size());
            head.remove_prefix(fromHead);
            body.remove_prefix(done - fromHead);
            FWritten += done;
        }
        if (FWritten - FFlushed >= kWriteBehindBytes) {
            WriteBehind();
        }
        return 0;
    }

    int Commit() {
        if (fsync(FFd) != 0) {
            return errno;
        }
        // A temporary name first: linkat cannot replace an existing file, rename can, atomically.
        if (FTempPath.empty()) {
            int error = EEXIST;
            for (int attempt = 0; attempt < kTempNameAttempts && error == EEXIST; ++attempt) {
                std::string name = TempNameFor(FPath);
                error = LinkUnnamed(name);
                if (error == 0) {
                    FTempPath = std::move(name);
                }
            }
            if (error != 0) {
                return error;
            }
        }
        const int fd = FFd;
        FFd = -1;
        if (const int error = CloseChecked(fd); error != 0) {
            return error;
        }
        if (rename(FTempPath.c_str(), FPath.c_str()) != 0) {
            return errno;
        }
        FTempPath.clear();
        // Makes the rename itself durable; the file is in place already, so a failure here is
        // not reported.
        const int directory = open(DirectoryOf(FPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0) {
            fsync(directory);
            close(directory);
        }
        return 0;
    }

private:
    // Starts the disk on the text written since the last call and waits for the run before,
    // then drops that run from the page cache. Failures are not told here: the sync in Commit
    // reports any failed write of the file.
    void WriteBehind() {
        sync_file_range(FFd, static_cast<off_t>(FFlushed), static_cast<off_t>(FWritten - FFlushed),
                        SYNC_FILE_RANGE_WRITE);
        if (FWaited < FFlushed) {
            const auto start = static_cast<off_t>(FWaited);
            const auto length = static_cast<off_t>(FFlushed - FWaited);
            sync_file_range(
                FFd, start, length,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            posix_fadvise(FFd, start, length, POSIX_FADV_DONTNEED);
        }
        FWaited = FFlushed;
        FFlushed = FWritten;
    }

    // /proc is the unprivileged way to name an unnamed file; without /proc only AT_EMPTY_PATH
    // remains, which needs CAP_DAC_READ_SEARCH.
    int LinkUnnamed(const std::string& name) const {
        const std::string procPath = "/proc/self/fd/" + std::to_string(FFd);
        if (linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return 0;
        }
        const int error = errno;
        if (error == ENOENT && access("/proc/self/fd", F_OK) != 0) {
            return linkat(FFd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
        }
        return error;
    }

    int FFd = -1;
    std::uint64_t FWritten = 0;  // bytes of text in the file
    std::uint64_t FFlushed = 0;  // handed to the disk up to here
    std::uint64_t FWaited = 0;   // on the disk up to here
    std::string FPath;
    std::string FTempPath;  // the hidden name, while the file has one
};

}  // namespace

int ExportText(const TDatagramStore& store, std::size_t entryCount, const std::string& path,
               const std::atomic<bool>& cancel,
               const std::function<void(std::size_t done, std::size_t total)>& progress) {
    entryCount = std::min(entryCount, store.Count());
    if (cancel.load(std::memory_order_relaxed)) {
        return ECANCELED;
    }
    TPendingFile file;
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
        const int readError =
            TReportDocument::WriteText(store, first, last, [&](std::string_view piece) {
                if (cancel.load(std::memory_order_relaxed)) {
                    error = ECANCELED;
                } else {
                    error = file.Write(joint, piece);
                    joint = {};
                }
                return error == 0;
            });
        if (error == 0 && readError != 0) {
            error = readError;
        }
        if (error == 0 && !joint.empty()) {
            error = file.Write(joint, {});  // the slice's text was empty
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

}  // namespace kelvaro
