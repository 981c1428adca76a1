#include "datagram_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "packet_report.h"
#include "private_file.h"

namespace kelvaro {
namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDirectory = 0700;

int ReadAll(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t got = pread(fd, data, size, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            return EIO;  // the file is shorter than the index says
        }
        data += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return 0;
}

// An anonymous file in `directory`: O_TMPFILE has no name at all, so nothing is left behind even
// when the program is killed; where the file system lacks it, a name that is removed at once.
int OpenAnonymousFile(const std::string& directory) {
    int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kPrivateFile);
    if (fd >= 0) {
        return fd;
    }
    std::string path = directory + "/kelvaro-XXXXXX";
    fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    unlink(path.c_str());
    fchmod(fd, kPrivateFile);
    return fd;
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

TDatagramStore::TDatagramStore(std::string directory) : FDirectory(std::move(directory)) {}

TDatagramStore::~TDatagramStore() {
    if (FFd >= 0) {
        close(FFd);
    }
}

std::string TDatagramStore::DefaultDirectory() {
    std::string cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        cache = std::string(home) + "/.cache";
    }
    if (!cache.empty()) {
        mkdir(cache.c_str(), kPrivateDirectory);
        const std::string own = cache + "/kelvaro";
        mkdir(own.c_str(), kPrivateDirectory);
        if (IsDirectory(own) && access(own.c_str(), W_OK | X_OK) == 0) {
            return own;
        }
    }
    if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/' && IsDirectory(tmp)) {
        return tmp;
    }
    return "/tmp";
}

std::uint64_t TDatagramStore::LinesOfText(std::string_view text) {
    std::uint64_t lines = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            ++lines;
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        }
    }
    return lines;
}

int TDatagramStore::OpenFile() {
    if (FFd >= 0) {
        return 0;
    }
    const std::string directory = FDirectory.empty() ? DefaultDirectory() : FDirectory;
    FFd = OpenAnonymousFile(directory);
    return FFd >= 0 ? 0 : errno;
}

void TDatagramStore::Push(std::size_t index, std::uint64_t place, std::uint32_t size,
                          TStoredKind kind, std::uint64_t numberOrLines, std::int64_t timestampNs) {
    FRecords.Set(index,
                 {place << kSizeBits | (size & ((1u << kSizeBits) - 1)),
                  numberOrLines << kKindBits | static_cast<std::uint8_t>(kind), timestampNs});
}

int TDatagramStore::Append(const TEntryBatch& batch) {
    if (batch.Empty()) {
        return 0;
    }
    const std::size_t first = FCount.load(std::memory_order_relaxed);
    if (first + batch.Count() > FRecords.Capacity()) {
        return ENOSPC;
    }
    // The datagrams go to the file in one write; texts stay in memory.
    FWriteBuffer.clear();
    for (std::size_t i = 0; i < batch.Count(); ++i) {
        const TEntryView entry = batch.At(i);
        if (entry.kind == TEntryKind::kDatagram) {
            const auto bytes = entry.bytes.first(std::min(entry.bytes.size(), kMaxDatagramSize));
            FWriteBuffer.insert(FWriteBuffer.end(), bytes.begin(), bytes.end());
        }
    }
    const std::uint64_t fileStart = FFileBytes.load(std::memory_order_relaxed);
    if (!FWriteBuffer.empty()) {
        if (const int error = OpenFile(); error != 0) {
            return error;
        }
        if (const int error = WriteAllAt(FFd, FWriteBuffer, fileStart); error != 0) {
            // Whatever part went in lies past the published end and is written over next time.
            return error;
        }
    }
    std::uint64_t offset = fileStart;
    std::size_t index = first;
    for (std::size_t i = 0; i < batch.Count(); ++i, ++index) {
        const TEntryView entry = batch.At(i);
        if (entry.kind == TEntryKind::kDatagram) {
            const auto size =
                static_cast<std::uint32_t>(std::min(entry.bytes.size(), kMaxDatagramSize));
            // What the report of the stored bytes shows, so the view counts its lines right.
            const bool icmp = ReportHasIcmpLine(entry.bytes.first(size));
            Push(index, offset, size, icmp ? TStoredKind::kIcmpDatagram : TStoredKind::kDatagram,
                 entry.number, entry.timestampNs);
            offset += size;
        } else {
            FTexts.Set(FTextCount, std::string(entry.Text()));
            Push(index, FTextCount++, 0, TStoredKind::kText, LinesOfText(entry.Text()), 0);
        }
    }
    FFileBytes.store(offset, std::memory_order_release);
    FCount.store(index, std::memory_order_release);
    return 0;
}

void TDatagramStore::AppendText(std::string_view text) {
    const std::size_t index = FCount.load(std::memory_order_relaxed);
    if (index >= FRecords.Capacity()) {
        return;
    }
    FTexts.Set(FTextCount, std::string(text));
    Push(index, FTextCount++, 0, TStoredKind::kText, LinesOfText(text), 0);
    FCount.store(index + 1, std::memory_order_release);
}

void TDatagramStore::Clear() {
    FCount.store(0, std::memory_order_release);
    FFileBytes.store(0, std::memory_order_release);
    FRecords.Clear();
    FTexts.Clear();
    FTextCount = 0;
    FWriteBuffer = {};
    if (FFd >= 0) {
        // Gives the blocks back at once; the file itself is kept for the next capture.
        [[maybe_unused]] const int truncated = ftruncate(FFd, 0);
    }
}

TStoredEntry TDatagramStore::Entry(std::size_t i) const {
    const TRecord& record = FRecords[i];
    TStoredEntry entry;
    entry.kind = static_cast<TStoredKind>(record.numberAndKind & ((1u << kKindBits) - 1));
    const std::uint64_t number = record.numberAndKind >> kKindBits;
    (entry.kind == TStoredKind::kText ? entry.textLines : entry.packetNumber) = number;
    entry.timestampNs = record.timestampNs;
    if (entry.kind == TStoredKind::kText) {
        entry.size = static_cast<std::uint32_t>(
            std::min<std::size_t>(FTexts[record.placeAndSize >> kSizeBits].size(), UINT32_MAX));
    } else {
        entry.size = static_cast<std::uint32_t>(record.placeAndSize & ((1u << kSizeBits) - 1));
    }
    return entry;
}

std::uint64_t TDatagramStore::OffsetOf(std::size_t i) const {
    return FRecords[i].placeAndSize >> kSizeBits;
}

int TDatagramStore::Read(std::size_t i, std::vector<std::uint8_t>& bytes) const {
    const TStoredEntry entry = Entry(i);
    if (entry.kind == TStoredKind::kText) {
        const std::string& text = FTexts[OffsetOf(i)];
        bytes.assign(text.begin(), text.end());
        return 0;
    }
    bytes.resize(entry.size);
    return ReadAll(FFd, bytes.data(), bytes.size(), OffsetOf(i));
}

int TDatagramStore::ForEach(std::size_t first, std::size_t last, const TVisitor& visit) const {
    last = std::min(last, Count());
    std::vector<std::uint8_t> block;
    std::size_t i = first;
    while (i < last) {
        const TStoredEntry entry = Entry(i);
        if (entry.kind == TStoredKind::kText) {
            const std::string& text = FTexts[OffsetOf(i)];
            if (!visit(i, entry,
                       {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) {
                return 0;
            }
            ++i;
            continue;
        }
        // A run of datagrams lies back to back in the file: read as much of it as fits a block.
        const std::uint64_t start = OffsetOf(i);
        std::size_t end = i;
        std::uint64_t bytes = 0;
        while (end < last) {
            const TStoredEntry next = Entry(end);
            if (next.kind == TStoredKind::kText ||
                (end > i && bytes + next.size > kReadBlockBytes)) {
                break;
            }
            bytes += next.size;
            ++end;
        }
        block.resize(static_cast<std::size_t>(bytes));
        if (const int error = ReadAll(FFd, block.data(), block.size(), start); error != 0) {
            return error;
        }
        std::size_t at = 0;
        for (; i < end; ++i) {
            const TStoredEntry e = Entry(i);
            if (!visit(i, e, std::span<const std::uint8_t>(block).subspan(at, e.size))) {
                return 0;
            }
            at += e.size;
        }
    }
    return 0;
}

std::size_t TDatagramStore::MemoryBytes() const {
    return FRecords.MemoryBytes(Count()) + FTexts.MemoryBytes(FTextCount) + FWriteBuffer.capacity();
}

}  // namespace kelvaro
