/*
 * Looks at a file twice, by name with stat and by descriptor with fstat, and hands the descriptor
 * out only when both looks agree. The kind is judged between the first look and the open. Every
 * failure leaves fd at -1 with error set.
 */
#include "checked_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelvaro {
namespace {

TCheckedKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) {
        return TCheckedKind::kRegularFile;
    }
    if (S_ISFIFO(mode)) {
        return TCheckedKind::kFifo;
    }
    return TCheckedKind::kOther;
}

}  // namespace

int CheckedKindError(mode_t mode, unsigned accepted) {
    // This test comes first so that an accepted FIFO does not fall through to ESPIPE below.
    if ((S_ISREG(mode) && (accepted & kAcceptRegularFile) != 0) ||
        (S_ISFIFO(mode) && (accepted & kAcceptFifo) != 0)) {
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

bool SameCheckedObject(const struct stat& checked, const struct stat& opened) {
    // Inode numbers are unique only within one device, so both are compared; the kind catches a
    // number freed and reused for another kind of file.
    return checked.st_dev == opened.st_dev && checked.st_ino == opened.st_ino &&
           (checked.st_mode & S_IFMT) == (opened.st_mode & S_IFMT);
}

TCheckedOpen OpenChecked(const std::string& path, unsigned accepted) {
    return OpenChecked(path, accepted, {});
}

TCheckedOpen OpenChecked(const std::string& path, unsigned accepted,
                         const std::function<void()>& betweenCheckAndOpen) {
    TCheckedOpen result;
    struct stat checked {};
    if (stat(path.c_str(), &checked) != 0) {
        result.error = errno;
        return result;
    }
    result.kind = KindOf(checked.st_mode);
    if ((result.error = CheckedKindError(checked.st_mode, accepted)) != 0) {
        return result;
    }
    if (betweenCheckAndOpen) {
        betweenCheckAndOpen();
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0) {
        // Saved before the close below, which may change errno.
        result.error = errno;
    } else if (!SameCheckedObject(checked, opened)) {
        result.error = ESPIPE;
    }
    if (result.error != 0) {
        close(fd);
        return result;
    }
    result.fd = fd;
    return result;
}

}  // namespace kelvaro
