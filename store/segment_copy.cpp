#include "segment_copy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "private_file.h"
#include "segment_blocks.h"

namespace kelvaro {
namespace {

// Copied in pieces of this size, so that a cancel is seen and progress told a few times a second.
constexpr std::size_t kPieceBytes = std::size_t{16} << 20;
// Enough of a segment's start to hold its header and the padding after it.
constexpr std::size_t kHeaderPeekBytes = 8192;

// `size` bytes of `in` from `offset` to the end of `out`: in the kernel, else through a buffer
// (another file system, one that cannot). 0 or errno.
int CopyPiece(int in, std::uint64_t offset, int out, std::size_t size,
              std::vector<std::uint8_t>& buffer) {
    auto from = static_cast<off_t>(offset);
    while (size > 0) {
        const ssize_t copied = copy_file_range(in, &from, out, nullptr, size, 0);
        if (copied > 0) {
            size -= static_cast<std::size_t>(copied);
            continue;
        }
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        if (copied < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS &&
            errno != EOPNOTSUPP) {
            return errno;
        }
        // A copy the kernel does not make here, or a source shorter than expected (0).
        buffer.resize(std::min(size, kPieceBytes));
        const ssize_t got = pread(in, buffer.data(), buffer.size(), from);
        if (got <= 0) {
            return got < 0 ? errno : EIO;
        }
        if (const int error = WriteAll(out, {buffer.data(), static_cast<std::size_t>(got)});
            error != 0) {
            return error;
        }
        from += got;
        size -= static_cast<std::size_t>(got);
    }
    return 0;
}

}  // namespace

int CopySegments(const std::vector<TSegmentSpan>& segments, const std::string& path,
                 const std::atomic<bool>& cancel,
                 const std::function<void(std::size_t done, std::size_t total)>& progress) {
    // Every segment begins a section of its own; libpcap stops at a second interface, even one
    // like the first, so later segments go without theirs and the file is one section.
    std::vector<std::uint64_t> starts;
    std::vector<std::uint8_t> buffer(kHeaderPeekBytes);
    std::size_t total = 0;
    for (const TSegmentSpan& segment : segments) {
        std::uint64_t start = 0;
        if (!starts.empty()) {
            const ssize_t got = pread(segment.fd, buffer.data(),
                                      std::min<std::uint64_t>(segment.bytes, buffer.size()), 0);
            if (got < 0) {
                return errno;
            }
            start = pcapng::SegmentHeaderSize({buffer.data(), static_cast<std::size_t>(got)});
        }
        starts.push_back(start);
        total += static_cast<std::size_t>(segment.bytes - start);
    }
    TPrivateFile file;
    if (const int error = file.Open(path); error != 0) {
        return error;
    }
    std::size_t done = 0;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const TSegmentSpan& segment = segments[s];
        for (std::uint64_t offset = starts[s]; offset < segment.bytes;) {
            if (cancel.load(std::memory_order_relaxed)) {
                return ECANCELED;
            }
            const auto piece = static_cast<std::size_t>(
                std::min<std::uint64_t>(segment.bytes - offset, kPieceBytes));
            if (const int error = CopyPiece(segment.fd, offset, file.Fd(), piece, buffer);
                error != 0) {
                return error;
            }
            offset += piece;
            done += piece;
            progress(done, total);
        }
    }
    return file.Commit();
}

}  // namespace kelvaro
