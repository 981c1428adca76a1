#include "private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

namespace kelvaro {
namespace {

constexpr mode_t kFileMode = 0600;
// Attempts at a fresh hidden name for an unnamed file before giving up.
constexpr int kHiddenNameAttempts = 64;

// Without `offset`, at the file position.
int WriteWhole(int fd, std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> offset) {
    while (!bytes.empty()) {
        const ssize_t written =
            offset ? pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(*offset))
                   : write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return EIO;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        if (offset) {
            *offset += static_cast<std::uint64_t>(written);
        }
    }
    return 0;
}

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
std::string HiddenNameFor(const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t mix = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^
                              (static_cast<std::uint64_t>(getpid()) << 40) ^ ++counter;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(mix));
    return DirectoryOf(path) + "/." + BaseNameOf(path) + suffix;
}

// Gives the unnamed file `fd` the name `name`. /proc is the unprivileged way; without /proc
// only AT_EMPTY_PATH remains, which needs CAP_DAC_READ_SEARCH.
int LinkUnnamed(int fd, const std::string& name) {
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    const int error = errno;
    if (error == ENOENT && access("/proc/self/fd", F_OK) != 0) {
        return linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    }
    return error;
}

// Makes the rename itself survive a crash; the file is already in place, so a failure here is
// not reported.
void SyncDirectory(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// close(2) has released the descriptor even when it reports EINTR.
int CloseChecked(int fd) {
    if (close(fd) != 0 && errno != EINTR) {
        return errno;
    }
    return 0;
}

// What the target now is: 0 when it is missing or a regular file (through a symbolic link too).
int TargetError(const std::string& path) {
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) {
        return 0;  // nothing there (or nothing reachable), which the rename will find for itself
    }
    return RegularFileError(target.st_mode);
}

// Closes and removes a file not committed; nothing when there is none.
void AbandonPrivateFile(int& fd, std::string& hiddenName) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    if (!hiddenName.empty()) {
        unlink(hiddenName.c_str());
        hiddenName.clear();
    }
}

int Abandoned(int error, int& fd, std::string& hiddenName) {
    AbandonPrivateFile(fd, hiddenName);
    return error;
}

// Opens the file that is to become `path`. 0 or an errno value, with nothing left open or named.
int OpenPrivateFile(const std::string& path, int& fd, std::string& hiddenName) {
    AbandonPrivateFile(fd, hiddenName);
    if (path.empty()) {
        return ENOENT;
    }
    if (BaseNameOf(path).empty()) {
        return EISDIR;
    }
    // Told before anything is written; Commit looks again, for what may have come meanwhile.
    if (const int error = TargetError(path); error != 0) {
        return error;
    }
    const std::string directory = DirectoryOf(path);
    fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        const int error = errno;
        // File systems without unnamed files: a hidden named one, removed on failure.
        if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) {
            return error;
        }
        std::string name = directory + "/." + BaseNameOf(path) + ".XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        hiddenName = std::move(name);
    }
    // The mode asked of open is narrowed by the umask; the file must be exactly user-only.
    if (fchmod(fd, kFileMode) != 0) {
        return Abandoned(errno, fd, hiddenName);
    }
    return 0;
}

// Syncs the file and gives it the name `path`; the descriptor is closed either way. 0 or an
// errno value, after which the file is gone.
int CommitPrivateFile(const std::string& path, int& fd, std::string& hiddenName) {
    if (fd < 0) {
        return EBADF;
    }
    if (fsync(fd) != 0) {
        return Abandoned(errno, fd, hiddenName);
    }
    // A hidden name first: linkat cannot replace an existing file, rename can, atomically.
    if (hiddenName.empty()) {
        int error = EEXIST;
        for (int attempt = 0; attempt < kHiddenNameAttempts && error == EEXIST; ++attempt) {
            std::string name = HiddenNameFor(path);
            error = LinkUnnamed(fd, name);
            if (error == 0) {
                hiddenName = std::move(name);
            }
        }
        if (error != 0) {
            return Abandoned(error, fd, hiddenName);
        }
    }
    if (const int error = CloseChecked(std::exchange(fd, -1)); error != 0) {
        return Abandoned(error, fd, hiddenName);
    }
    if (const int error = TargetError(path); error != 0) {
        return Abandoned(error, fd, hiddenName);
    }
    if (rename(hiddenName.c_str(), path.c_str()) != 0) {
        return Abandoned(errno, fd, hiddenName);
    }
    hiddenName.clear();
    SyncDirectory(DirectoryOf(path));
    return 0;
}

}  // namespace

int RegularFileError(unsigned mode) {
    if (S_ISREG(mode)) {
        return 0;
    }
    if (S_ISDIR(mode)) {
        return EISDIR;
    }
    if (S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode)) {
        return ESPIPE;
    }
    return ENODEV;
}

int WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    return WriteWhole(fd, bytes, std::nullopt);
}

int WriteAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    return WriteWhole(fd, bytes, offset);
}

void TPrivateFile::Abandon() {
    AbandonPrivateFile(FFd, FHiddenName);
}

int TPrivateFile::Open(const std::string& path) {
    FPath = path;
    return OpenPrivateFile(FPath, FFd, FHiddenName);
}

int TPrivateFile::Write(std::span<const std::uint8_t> bytes) {
    if (FFd < 0) {
        return EBADF;
    }
    if (const int error = WriteAll(FFd, bytes); error != 0) {
        return Abandoned(error, FFd, FHiddenName);
    }
    return 0;
}

int TPrivateFile::Write(std::string_view text) {
    return Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

int TPrivateFile::Commit() {
    return CommitPrivateFile(FPath, FFd, FHiddenName);
}

}  // namespace kelvaro
