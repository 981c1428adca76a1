// Files the program writes for the user: user-only, and under their name only once whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvaro {

// 0 for a regular file; otherwise the errno value that says why a file of this mode (st_mode) is
// neither read as a capture file nor replaced by a saved one: EISDIR for a directory, ESPIPE for
// a FIFO, socket or character device (a stream, or a device such as a terminal), ENODEV for
// anything else.
int RegularFileError(unsigned mode);

// Writes all of `bytes` to `fd` at its file position, through short writes and signals. 0 or an
// errno value (EIO when the file takes no more bytes and says nothing).
int WriteAll(int fd, std::span<const std::uint8_t> bytes);
// The same at `offset`, leaving the file position alone.
int WriteAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// A file that nobody else can read and that appears under its name only when committed: it is
// written unnamed in the target's directory (or under a hidden temporary name there, where the
// file system cannot make unnamed files), mode 0600 whatever the umask; Commit syncs it and then
// names it, replacing any file of that name at once. Only a regular file is replaced: any other
// kind of file at the target (a device node, FIFO, socket, or a symbolic link to one) refuses
// Open and Commit with RegularFileError's value. A symbolic link to a regular file is itself
// replaced by the new file; the file it pointed to stays as it was. Whatever fails, and a
// destructor without Commit, leaves the directory as it was.

class TPrivateFile {
public:
    TPrivateFile() = default;
    ~TPrivateFile() { Abandon(); }
    TPrivateFile(const TPrivateFile&) = delete;
    TPrivateFile& operator=(const TPrivateFile&) = delete;

    // Abandons a file opened before and not committed. Each call returns 0 or an errno value; a
    // failure abandons the file, and the calls after it return EBADF until the next Open.
    int Open(const std::string& path);
    int Write(std::span<const std::uint8_t> bytes);
    int Write(std::string_view text);
    int Commit();
    // Closes and removes a file not committed; nothing when there is none.
    void Abandon();

    // -1 when no file is open.
    int Fd() const { return FFd; }

private:
    int FFd = -1;
    std::string FPath;
    std::string FHiddenName;
};

}  // namespace kelvaro
