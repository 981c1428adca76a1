/*
 * Keeps packet captures as folders on disk, with the file system as the only shared state: a
 * folder's name gives its age, its lock tells whether a window is using it, and its state file
 * holds its flags and counts. A new capture is locked and described before its final name appears.
 * Listing and trimming the cache both walk those names, try each lock, and leave alone what they
 * can't lock. RemoveCapture takes no lock itself, so callers hold it first. Budgets are measured
 * in disk blocks, with the captures' present use counted as space they may fill again.
 */
#include "capture_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_line.h"
#include "plural_forms.h"
#include "private_file.h"

namespace kelvaro {
namespace {

constexpr mode_t kPrivateDirectory = 0700;
// Hidden folders still being made start with a dot, so a search for this prefix passes over them.
constexpr char kFolderPrefix[] = "capture-";
// A state file that doesn't begin with this reads as no state at all, and KeptCaptures removes
// such a capture. Changing the text therefore discards the captures already on disk.
constexpr char kStateMagic[] = "kelvaro-capture 1";
// Without a budget set, the cache keeps at most this share of the space free when it starts.
constexpr std::uint64_t kDefaultBudgetPercent = 20;
constexpr std::uint64_t kBytesPerBlock = 512;  // st_blocks' unit

// lstat looks at the entry itself, so a symbolic link to a directory doesn't count as one and its
// target is never listed or emptied as a capture.
bool IsDirectory(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The names in `folder` that start with `prefix`, sorted.
std::vector<std::string> NamesIn(const std::string& folder, std::string_view prefix) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        // A folder that can't be opened looks the same as an empty one to callers.
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix)) {
            names.emplace_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Counts allocated blocks, not file lengths, since the budget is about disk space. It doesn't
// descend: a subfolder adds only its own blocks.
std::uint64_t BytesOnDisk(const std::string& folder) {
    std::uint64_t bytes = 0;
    for (const std::string& name : NamesIn(folder, "")) {
        struct stat info {};
        if (name != "." && name != ".." && lstat((folder + "/" + name).c_str(), &info) == 0) {
            bytes += static_cast<std::uint64_t>(info.st_blocks) * kBytesPerBlock;
        }
    }
    return bytes;
}

// The fields run from year down to nanosecond, zero-padded, so sorting by name sorts by start time
// on the local clock. The process id keeps two windows that start in the same nanosecond apart.
std::string FolderName(std::int64_t startedNs) {
    const time_t seconds = static_cast<time_t>(startedNs / 1'000'000'000);
    tm local{};
    localtime_r(&seconds, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%s%04d%02d%02d-%02d%02d%02d-%09lld-%d", kFolderPrefix,
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<long long>(startedNs % 1'000'000'000),
                  static_cast<int>(getpid()));
    return stamp;
}

std::optional<std::uint64_t> NumberAfter(std::string_view text, std::string_view key) {
    // The newline before the key and the space after it make the match a whole word at a line's
    // start, so "dropped" doesn't match inside "kernel-dropped". The first line, the magic, has no
    // newline before it and is never searched as a key.
    const std::size_t at = text.find("\n" + std::string(key) + " ");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // Steps over the newline, the key and the space: for "\nkept 1", 4 + 2 = 6 characters on is
    // the "1". The value is unsigned, so a minus sign makes the field count as absent.
    const char* first = text.data() + at + key.size() + 2;
    std::uint64_t value = 0;
    if (std::from_chars(first, text.data() + text.size(), value).ec != std::errc{}) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string CacheFolder(const std::string& override) {
    if (!override.empty()) {
        // The result is ignored because the folder usually exists already. A real failure shows
        // when a capture's folder is made inside it. Only the last level of the path is created.
        mkdir(override.c_str(), kPrivateDirectory);
        return override;
    }
    std::string cache;
    // A relative path is passed over, as it would put the cache wherever the program was started.
    // HOME is then tried under the same condition.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        cache = std::string(home) + "/.cache";
    }
    if (cache.empty()) {
        return {};
    }
    mkdir(cache.c_str(), kPrivateDirectory);
    const std::string own = cache + "/kelvaro";
    mkdir(own.c_str(), kPrivateDirectory);
    return own;
}

std::string NewCaptureFolder(const std::string& cacheFolder, const TCaptureState& state,
                             int& lockFd) {
    // Made under a hidden name, locked and described first: a window that lists the cache
    // meanwhile never takes it for one left behind.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Each retry moves the name on by one nanosecond; the state written keeps the true start
        // time.
        const std::string name = FolderName(state.startedNs + attempt);
        const std::string hidden = cacheFolder + "/." + name;
        std::string folder = cacheFolder + "/" + name;
        if (mkdir(hidden.c_str(), kPrivateDirectory) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return {};
        }
        // The lock belongs to the open file, not to its path, so it stays held through the rename
        // below and passes to the caller with the descriptor.
        lockFd = LockCapture(hidden);
        int error = lockFd < 0 ? errno : WriteCaptureState(hidden, state);
        if (error == 0 && rename(hidden.c_str(), folder.c_str()) != 0) {
            error = errno;
        }
        if (error == 0) {
            return folder;
        }
        if (lockFd >= 0) {
            close(lockFd);
            lockFd = -1;
        }
        RemoveCapture(hidden);
        // Closing and removing may have changed errno, so the first failure is put back for the
        // caller.
        errno = error;
        return {};
    }
    errno = EEXIST;
    return {};
}

std::string SegmentPath(const std::string& folder, std::uint32_t segment) {
    char name[32];
    // Six padded digits make name order equal number order up to 999999, which SegmentNumbers
    // relies on for its result.
    std::snprintf(name, sizeof name, "%s%06u%s", kSegmentPrefix, segment, kSegmentSuffix);
    return folder + "/" + name;
}

std::vector<std::uint32_t> SegmentNumbers(const std::string& folder) {
    std::vector<std::uint32_t> numbers;
    for (const std::string& name : NamesIn(folder, kSegmentPrefix)) {
        const char* first = name.data() + std::strlen(kSegmentPrefix);
        std::uint32_t number = 0;
        const auto [end, error] = std::from_chars(first, name.data() + name.size(), number);
        // Parsing stops at the first non-digit, and what remains must be exactly the suffix:
        // "segment-000012.pcapng" gives 12, while a name with anything more after it is skipped.
        if (error == std::errc{} && std::string_view(end) == kSegmentSuffix) {
            numbers.push_back(number);
        }
    }
    return numbers;
}

std::optional<TCaptureState> ReadCaptureState(const std::string& folder) {
    const int fd = open((folder + "/" + kStateName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    char buffer[512];
    // One read is enough: WriteCaptureState builds the whole text in a buffer of this same size.
    const ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    if (got <= 0) {
        return std::nullopt;
    }
    const std::string_view text(buffer, static_cast<std::size_t>(got));
    if (!text.starts_with(kStateMagic)) {
        return std::nullopt;
    }
    TCaptureState state;
    const auto started = NumberAfter(text, "started");
    const auto kept = NumberAfter(text, "kept");
    const auto closed = NumberAfter(text, "closed");
    const auto indexed = NumberAfter(text, "indexed");
    const auto entries = NumberAfter(text, "entries");
    const auto datagrams = NumberAfter(text, "datagrams");
    const auto dropped = NumberAfter(text, "dropped");
    // These seven fields are required; one missing makes the whole state unreadable. The two read
    // below default to 0, so a state without them is still accepted.
    if (!started || !kept || !closed || !indexed || !entries || !datagrams || !dropped) {
        return std::nullopt;
    }
    state.startedNs = static_cast<std::int64_t>(*started);
    state.kept = *kept != 0;
    state.closed = *closed != 0;
    state.indexed = *indexed != 0;
    state.entries = *entries;
    state.datagrams = *datagrams;
    state.dropped = *dropped;
    // Written only by versions that drop a running capture's oldest segments.
    state.first = NumberAfter(text, "first").value_or(0);
    // Absent in some state files, where 0 stands for nothing known to be dropped.
    state.kernelDropped = NumberAfter(text, "kernel-dropped").value_or(0);
    return state;
}

int WriteCaptureState(const std::string& folder, const TCaptureState& state) {
    // Ample for the longest text: even with all numbers at 20 digits it stays well under 512, so
    // the size returned by snprintf is what the buffer holds. A new field needs this checked
    // again, along with the reader's buffer.
    char text[512];
    const int size = std::snprintf(
        text, sizeof text,
        "%s\nstarted %lld\nkept %d\nclosed %d\nindexed %d\nentries "
        "%llu\ndatagrams %llu\ndropped %llu\nfirst %llu\nkernel-dropped %llu\n",
        kStateMagic, static_cast<long long>(state.startedNs), state.kept ? 1 : 0,
        state.closed ? 1 : 0, state.indexed ? 1 : 0, static_cast<unsigned long long>(state.entries),
        static_cast<unsigned long long>(state.datagrams),
        static_cast<unsigned long long>(state.dropped),
        static_cast<unsigned long long>(state.first),
        static_cast<unsigned long long>(state.kernelDropped));
    TPrivateFile file;
    if (const int error = file.Open(folder + "/" + kStateName); error != 0) {
        return error;
    }
    if (const int error = file.Write(std::string_view(text, static_cast<std::size_t>(size)));
        error != 0) {
        return error;
    }
    // Reached only after a complete write; an earlier error returns without committing.
    return file.Commit();
}

int LockCapture(const std::string& folder) {
    const int fd =
        open((folder + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return -1;
    }
    // flock conflicts between separate opens even within one process, so a window that lists the
    // cache also skips the capture it is running itself. The lock file is created when missing, so
    // a folder without one can still be locked.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int RemoveCapture(const std::string& folder) {
    for (const std::string& name : NamesIn(folder, "")) {
        if (name != "." && name != "..") {
            unlink((folder + "/" + name).c_str());
        }
    }
    // Failed unlinks aren't reported one by one: whatever is left, a subfolder included, makes
    // rmdir fail, and that error is returned.
    return rmdir(folder.c_str()) == 0 ? 0 : errno;
}

std::vector<TKeptCapture> KeptCaptures(const std::string& cacheFolder) {
    std::vector<TKeptCapture> captures;
    if (cacheFolder.empty()) {
        return captures;
    }
    for (const std::string& name : NamesIn(cacheFolder, kFolderPrefix)) {
        const std::string folder = cacheFolder + "/" + name;
        if (!IsDirectory(folder)) {
            continue;
        }
        const int lock = LockCapture(folder);
        if (lock < 0) {
            continue;  // a window holds it
        }
        // Read only under the lock, since a window holding the capture could still be changing its
        // state and segments.
        const std::optional<TCaptureState> state = ReadCaptureState(folder);
        const bool hasSegments = !SegmentNumbers(folder).empty();
        // Closed with nothing worth keeping, or never holding anything (a window that ended
        // before its first datagram).
        if (!state || !state->kept || !hasSegments || (state->closed && state->datagrams == 0)) {
            // An interrupted capture with segments stays even if its state says 0 datagrams,
            // because that count may be older than what the segments hold.
            RemoveCapture(folder);
            close(lock);
            continue;
        }
        TKeptCapture capture;
        capture.folder = folder;
        capture.state = *state;
        capture.bytes = BytesOnDisk(folder);
        capture.interrupted = !state->closed;
        captures.push_back(std::move(capture));
        // The list is a snapshot: once the lock is released, another window may take or remove the
        // capture.
        close(lock);
    }
    std::stable_sort(captures.begin(), captures.end(),
                     [](const TKeptCapture& a, const TKeptCapture& b) {
                         if (a.interrupted != b.interrupted) {
                             return a.interrupted;
                         }
                         return a.state.startedNs > b.state.startedNs;
                     });
    return captures;
}

// Includes captures that windows hold, but not hidden folders still being made or other files in
// the cache folder.
std::uint64_t CacheBytes(const std::string& cacheFolder) {
    std::uint64_t bytes = 0;
    for (const std::string& name : NamesIn(cacheFolder, kFolderPrefix)) {
        bytes += BytesOnDisk(cacheFolder + "/" + name);
    }
    return bytes;
}

std::uint64_t DefaultCacheBudget(const std::string& cacheFolder) {
    struct statvfs info {};
    if (statvfs(cacheFolder.c_str(), &info) != 0) {
        // With the free space unknown there is no limit, so KeepCacheWithin removes nothing.
        return UINT64_MAX;
    }
    // f_bavail leaves out blocks reserved for the superuser, which the cache couldn't fill.
    const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    // What the cache holds already counts as free: it is the cache's to use again.
    return (free + CacheBytes(cacheFolder)) / 100 * kDefaultBudgetPercent;
}

std::size_t KeepCacheWithin(const std::string& cacheFolder, std::uint64_t budget,
                            const std::string& keep) {
    // Measured once and then lowered per removal. Captures in use count towards it but can't be
    // removed, so the cache may still be over budget at the end.
    std::uint64_t total = CacheBytes(cacheFolder);
    std::size_t removed = 0;
    // Oldest first: the folders' names start with their start time.
    for (const std::string& name : NamesIn(cacheFolder, kFolderPrefix)) {
        if (total <= budget) {
            break;
        }
        const std::string folder = cacheFolder + "/" + name;
        // `keep` is compared as text, so it must be spelled as NewCaptureFolder returns it: the
        // same cache folder, a slash and the name. Empty matches nothing.
        if (folder == keep || !IsDirectory(folder)) {
            continue;
        }
        const int lock = LockCapture(folder);
        if (lock < 0) {
            continue;
        }
        const std::uint64_t bytes = BytesOnDisk(folder);
        if (RemoveCapture(folder) == 0) {
            // The folder may have grown since the total was taken. Without the min the unsigned
            // total could wrap to a huge value, and the loop would go on to remove every capture
            // it can lock.
            total -= std::min(total, bytes);
            ++removed;
        }
        close(lock);
    }
    return removed;
}

std::string StoreFailureText(int error, const std::string& cacheFolder) {
    std::string text = SystemErrorText(error);
    // A file size limit (EFBIG) gets the same advice as a full disk or quota; other errors show
    // the system's words alone.
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) {
        text = cacheFolder + ": " + text +
               " — захват остановлен, записанное сохранено; освободите место на диске, "
               "ограничьте кэш параметром --keep РАЗМЕР или укажите другую папку в "
               "XDG_CACHE_HOME";
    }
    return text;
}

std::string SizeText(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    constexpr double kStep = 1024;
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    // The first division happens here, so unit 0 is already KiB. 20 GiB becomes 20971520, then
    // 20480, then 20.0 at unit 2, "GiB". The loop's bound stops at EiB, where the largest 64-bit
    // count is about 16.
    double value = static_cast<double>(bytes) / kStep;
    std::size_t unit = 0;
    while (value >= kStep && unit + 1 < std::size(kUnits)) {
        value /= kStep;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string BudgetDropText(std::uint64_t datagrams, std::uint64_t budget) {
    const std::string_view word = RussianPlural(datagrams, kPacketForms);
    return "Самые старые " + std::to_string(datagrams) + " " + std::string(word) +
           " удалены из хранилища, чтобы кэш не превышал " + SizeText(budget) +
           " (параметр --keep); номера остальных прежние";
}

std::optional<std::uint64_t> ParseCacheBudget(const std::string& text,
                                              const std::string& cacheFolder) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    // Takes no sign and no leading space, so "-5" and " 5" are refused.
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || rest == text.data()) {
        return std::nullopt;
    }
    const std::string_view unit(rest, static_cast<std::size_t>(end - rest));
    if (unit == "%") {
        if (value > 100) {
            return std::nullopt;
        }
        struct statvfs info {};
        if (statvfs(cacheFolder.c_str(), &info) != 0) {
            return std::nullopt;
        }
        const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        // Dividing first keeps the product from overflowing, at a cost of under 100 bytes per
        // percent. With 90 GiB free and 10 GiB cached, "20%" gives about 20 GiB. Unlike the
        // default budget, unreadable free space is an error here.
        return (free + CacheBytes(cacheFolder)) / 100 * value;
    }
    constexpr std::string_view kUnits = "KMGT";
    unsigned shift = 0;
    // "20G", "20GB" and "20GiB" mean the same, and the first letter may be lower case. A lone "B"
    // gets this far but isn't among the units, so "20B" is refused; plain bytes take no suffix.
    if (unit.size() == 1 || (unit.size() == 3 && unit.substr(1) == "iB") ||
        (unit.size() == 2 && unit[1] == 'B')) {
        const std::size_t at = kUnits.find(static_cast<char>(std::toupper(unit[0])));
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        // The position in "KMGT" gives the power of 1024: G is at 2, so the shift is 30.
        shift = static_cast<unsigned>(10 * (at + 1));
    } else if (!unit.empty()) {
        return std::nullopt;
    }
    // Refuses a value whose top bits the shift would push out: with T, a shift of 40, the largest
    // accepted is 16777215.
    if (shift > 0 && value > (UINT64_MAX >> shift)) {
        return std::nullopt;
    }
    return value << shift;
}

}  // namespace kelvaro
