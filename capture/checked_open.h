// Opening a capture file or FIFO by its name so that what is read is the very object whose kind
// was looked at: anyone who may write the name's directory can put a symbolic link to a device
// (a terminal, /dev/ptmx) there between the look and the open.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace kelvaro {

// What a name was when it was looked at.
enum class TCheckedKind { kMissing, kRegularFile, kFifo, kOther };

// The kinds a caller reads; or-ed together.
inline constexpr unsigned kAcceptRegularFile = 1u << 0;
inline constexpr unsigned kAcceptFifo = 1u << 1;

struct TCheckedOpen {
    // Open for reading with O_NONBLOCK (a FIFO without a writer does not hold the open up),
    // O_NOCTTY and O_CLOEXEC; the caller closes it. -1 when `error` is not 0.
    int fd = -1;
    TCheckedKind kind = TCheckedKind::kMissing;  // as looked at, whether opened or not
    int error = 0;
};

// 0 when a file of `mode` (st_mode) is of a kind in `accepted`; otherwise the errno value that
// refuses it, never opened: EISDIR for a directory, ESPIPE for a FIFO, socket or character device
// (a stream or a device such as a terminal), ENODEV for anything else.
int CheckedKindError(mode_t mode, unsigned accepted);

// Whether `opened` (fstat of the descriptor) is the object `checked` (stat of the name) was: the
// same device, inode and kind.
bool SameCheckedObject(const struct stat& checked, const struct stat& opened);

// Looks at `path` (following symbolic links), refuses a kind not in `accepted` without opening
// it, opens it, and keeps the descriptor only when it is the object looked at; otherwise the
// descriptor is closed and the open refused with ESPIPE, as a device is. `error` is then an errno
// value from stat or open, or one of those.
TCheckedOpen OpenChecked(const std::string& path, unsigned accepted);

// The same, calling `betweenCheckAndOpen` after the look and before the open: tests change what
// the name stands for there.
TCheckedOpen OpenChecked(const std::string& path, unsigned accepted,
                         const std::function<void()>& betweenCheckAndOpen);

}  // namespace kelvaro
