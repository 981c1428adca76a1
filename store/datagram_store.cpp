#include "datagram_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "packet_report.h"
#include "pcapng_blocks.h"
#include "private_file.h"
#include "segment_blocks.h"

namespace kelvaro {

// Syncs the segment being written and the index at least once a second, on a thread of its own
// so that a slow disk never holds up the window; a segment left behind gets one last sync.
class TSegmentSync {
public:
    explicit TSegmentSync(int indexFd) : FIndexFd(indexFd), FThread([this] { Run(); }) {}
    ~TSegmentSync() {
        {
            const std::lock_guard lock(FMutex);
            FStop = true;
        }
        FWake.notify_one();
        FThread.join();
    }
    TSegmentSync(const TSegmentSync&) = delete;
    TSegmentSync& operator=(const TSegmentSync&) = delete;

    // Something was written since the last sync. Writer only; cheap.
    void Touch() { FWritten.store(true, std::memory_order_relaxed); }

    // The descriptors stay open while this object lives.
    void SetSegment(int fd) {
        const std::lock_guard lock(FMutex);
        if (FSegmentFd >= 0) {
            FLeft.push_back(FSegmentFd);
        }
        FSegmentFd = fd;
    }

private:
    static constexpr std::chrono::seconds kInterval{1};

    void Run() {
        std::unique_lock lock(FMutex);
        while (!FWake.wait_for(lock, kInterval, [this] { return FStop; })) {
            // An idle capture costs the disk nothing.
            if (!FWritten.exchange(false, std::memory_order_relaxed)) {
                continue;
            }
            std::vector<int> fds = std::exchange(FLeft, {});
            fds.push_back(FSegmentFd);
            lock.unlock();
            for (const int fd : fds) {
                if (fd >= 0) {
                    fdatasync(fd);
                }
            }
            fdatasync(FIndexFd);
            lock.lock();
        }
    }

    const int FIndexFd;
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FStop = false;
    std::atomic<bool> FWritten{false};
    int FSegmentFd = -1;
    std::vector<int> FLeft;
    std::thread FThread;
};

namespace {

constexpr mode_t kPrivateFile = 0600;
// The index grows on disk by this many records at a time, ahead of need, so that a text line
// still has room in it once the disk is full.
constexpr std::size_t kIndexGrowth = 1u << 16;
constexpr std::size_t kIndexSpare = 1024;
// Holes are punched in the index by whole pages.
constexpr std::uint64_t kIndexPage = 4096;
constexpr std::uint64_t kBytesPerBlock = 512;  // st_blocks' unit
// A segment's room is asked for this far ahead of its writes: a write into room the file system
// already gave costs it less than one it must find room for as it goes (ext4 spends a quarter of
// a write's time on that). A killed window leaves at most this much reserved past a segment's end.
constexpr std::uint64_t kSegmentReserve = 8u << 20;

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

// Writes the pieces one after the other from `offset` on, as many at a time as the kernel takes.
// 0 or errno. `pieces` is used up.
int WriteGatheredAt(int fd, std::vector<iovec>& pieces, std::uint64_t offset) {
    std::size_t first = 0;
    while (first < pieces.size()) {
        const auto count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
        const ssize_t written =
            pwritev(fd, pieces.data() + first, count, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return EIO;
        }
        offset += static_cast<std::uint64_t>(written);
        for (auto left = static_cast<std::size_t>(written); left > 0;) {
            iovec& piece = pieces[first];
            const std::size_t taken = std::min(left, piece.iov_len);
            piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + taken;
            piece.iov_len -= taken;
            left -= taken;
            if (piece.iov_len == 0) {
                ++first;
            }
        }
        while (first < pieces.size() && pieces[first].iov_len == 0) {
            ++first;
        }
    }
    return 0;
}

std::int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A closed segment is padded to a multiple of this, the usual file-system block, so that a Save
// that copies the segments one after another can share their blocks where the file system can.
constexpr std::size_t kSegmentAlignment = 4096;

std::vector<std::uint8_t> SegmentHeader() {
    std::vector<std::uint8_t> header;
    pcapng::AppendSectionHeader(header);
    pcapng::AppendRawIpInterface(header);
    // The blocks begin on a file-system block too: a Save copies later segments from there.
    pcapng::AppendPaddingTo(header, header.size(), kSegmentAlignment);
    return header;
}

bool RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

TDatagramStore::TDatagramStore(std::string cacheFolder) : FCacheFolder(CacheFolder(cacheFolder)) {}

TDatagramStore::~TDatagramStore() {
    Close();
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

void TDatagramStore::SetSegmentBytes(std::uint64_t bytes) {
    FSegmentLimit = std::min(bytes, kMaxSegmentBytes);
}

TCaptureState TDatagramStore::State(bool closed) const {
    TCaptureState state;
    state.startedNs = FStartedNs;
    state.kept = FKept;
    state.closed = closed;
    state.indexed = closed && FMemoryTexts == 0;
    state.entries = Count();
    state.datagrams = DatagramCount();
    state.dropped = FDroppedDatagrams;
    state.first = First();
    state.kernelDropped = FKernelDropped;
    return state;
}

int TDatagramStore::StartCapture() {
    if (FCacheFolder.empty()) {
        return ENOENT;
    }
    FStartedNs = NowNs();
    FFolder = NewCaptureFolder(FCacheFolder, State(false), FLockFd);
    if (FFolder.empty()) {
        return errno != 0 ? errno : EIO;
    }
    if (const int error = OpenIndex(true); error != 0) {
        Close();
        return error;
    }
    return 0;
}

int TDatagramStore::OpenIndex(bool fresh) {
    const std::string path = FFolder + "/" + kIndexName;
    FIndexFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fresh ? O_TRUNC : 0),
                    kPrivateFile);
    if (FIndexFd < 0) {
        return errno;
    }
    FSync = std::make_unique<TSegmentSync>(FIndexFd);
    return 0;
}

int TDatagramStore::StartSegment() {
    if (FSegmentCount >= kMaxSegments) {
        return ENOSPC;
    }
    const std::string path = SegmentPath(FFolder, FSegmentCount);
    const auto openSegment = [&path] {
        return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFile);
    };
    int fd = openSegment();
    // A long capture holds a descriptor per segment: past the usual soft limit, the hard one.
    if (fd < 0 && errno == EMFILE && RaiseOpenFileLimit()) {
        fd = openSegment();
    }
    if (fd < 0) {
        return errno;
    }
    const std::vector<std::uint8_t> header = SegmentHeader();
    if (const int error = WriteAllAt(fd, header, 0); error != 0) {
        close(fd);
        unlink(path.c_str());
        return error;
    }
    FSegmentFds.Set(FSegmentCount, fd);
    FSegment = FSegmentCount++;
    FSegmentsOpen.store(FSegmentCount, std::memory_order_release);
    FSegmentOpen = true;
    FSegmentStart = header.size();
    FSegmentEnd = header.size();
    FSegmentReserved = header.size();
    FSegmentEnds.push_back(FSegmentEnd);
    FSegmentFirstEntries.push_back(FCount.load(std::memory_order_relaxed));
    FFileBytes.fetch_add(header.size(), std::memory_order_release);
    FSync->SetSegment(fd);
    if (FBudget != 0) {
        KeepCacheWithin(FCacheFolder, FBudget, FFolder);
        DropOldestSegments();
    }
    return 0;
}

void TDatagramStore::ReserveSegmentRoom(std::uint64_t end) {
    if (end <= FSegmentReserved) {
        return;
    }
    const std::uint64_t from = std::max(FSegmentReserved, FSegmentEnd);
    // Never past where the segment ends anyway, so that a small budget still holds.
    const std::uint64_t to =
        std::min((end / kSegmentReserve + 1) * kSegmentReserve, std::max(end, FSegmentLimit));
    // The file keeps its size; without the room (a full disk, a file system that cannot), the
    // writes find theirs as they go.
    if (fallocate(FSegmentFds[FSegment], FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(to - from)) == 0) {
        FSegmentReserved = to;
    } else {
        FSegmentReserved = UINT64_MAX;
    }
}

void TDatagramStore::ReleaseSegmentRoom() {
    // The same size: what lies reserved past it goes back to the file system.
    if (FSegmentOpen && FSegmentReserved > FSegmentEnd) {
        [[maybe_unused]] const int released =
            ftruncate(FSegmentFds[FSegment], static_cast<off_t>(FSegmentEnd));
        FSegmentReserved = FSegmentEnd;
    }
}

void TDatagramStore::PadSegment() {
    std::vector<std::uint8_t> block;
    pcapng::AppendPaddingTo(block, FSegmentEnd, kSegmentAlignment);
    // Unpadded, the segment is whole all the same: only its copies cannot share its blocks.
    if (!block.empty() && WriteAllAt(FSegmentFds[FSegment], block, FSegmentEnd) == 0) {
        FSegmentEnd += block.size();
        FSegmentEnds.back() = FSegmentEnd;
        FFileBytes.fetch_add(block.size(), std::memory_order_release);
    }
}

void TDatagramStore::DropOldestSegments() {
    std::uint64_t cached = CacheBytes(FCacheFolder);
    const std::size_t firstBefore = First();
    while (cached > FBudget && FFirstSegment < FSegment) {
        const std::uint32_t segment = FFirstSegment;
        const int fd = FSegmentFds[segment];
        struct stat info {};
        if (fstat(fd, &info) != 0 || ftruncate(fd, 0) != 0) {
            break;
        }
        unlink(SegmentPath(FFolder, segment).c_str());
        cached -= std::min(cached, static_cast<std::uint64_t>(info.st_blocks) * kBytesPerBlock);
        const std::size_t end = FSegmentFirstEntries[segment + 1];
        std::size_t datagrams = 0;
        std::size_t texts = 0;
        for (std::size_t i = First(); i < end; ++i) {
            (Entry(i).kind == TStoredKind::kText ? texts : datagrams) += 1;
        }
        FTextCount -= std::min(FTextCount, texts);
        FDroppedDatagrams += datagrams;
        FNewlyDropped += datagrams;
        FFileBytes.fetch_sub(
            std::min(FFileBytes.load(std::memory_order_relaxed), FSegmentEnds[segment]),
            std::memory_order_release);
        FSegmentEnds[segment] = 0;
        ++FFirstSegment;
        FFirst.store(end, std::memory_order_release);
    }
    if (First() == firstBefore) {
        return;
    }
    // The records of the drop before this one go back to the file system; the file keeps its
    // size, and what was there reads as zeros.
    const std::uint64_t punch = FPunchTo * sizeof(TRecord) / kIndexPage * kIndexPage;
    if (punch > 0) {
        fallocate(FIndexFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                  static_cast<off_t>(punch));
    }
    FPunchTo = firstBefore;
    WriteCaptureState(FFolder, State(false));
}

void TDatagramStore::NoteSegmentFirstEntries(std::size_t first, std::size_t end) {
    // Each segment begins where the first record that lies in it or a later one is; a record
    // with no bytes (an empty text) belongs to the segment before it.
    for (std::size_t i = first; i < end; ++i) {
        const std::uint64_t place = PlaceOf(i);
        if (place == 0 || (place & kMemoryPlace) != 0) {
            continue;
        }
        const auto segment = static_cast<std::size_t>(place >> kSegmentShift);
        while (FSegmentFirstEntries.size() <= segment &&
               FSegmentFirstEntries.size() < FSegmentCount) {
            FSegmentFirstEntries.push_back(i);
        }
    }
    while (FSegmentFirstEntries.size() < FSegmentCount) {
        FSegmentFirstEntries.push_back(end);
    }
}

void TDatagramStore::AddRecord(std::uint64_t place, std::uint32_t size, TStoredKind kind,
                               std::uint64_t numberOrLines, std::int64_t timestampNs) {
    FPending.push_back({place << kSizeBits | (size & ((1u << kSizeBits) - 1)),
                        numberOrLines << kKindBits | static_cast<std::uint8_t>(kind), timestampNs});
}

int TDatagramStore::WriteOut() {
    const std::size_t first = FCount.load(std::memory_order_relaxed);
    const std::size_t end = first + FPending.size();
    // Room in the index ahead of need; a failure here leaves the spare room for text lines.
    const std::uint64_t allocated = FIndexBytes;
    if ((end + kIndexSpare) * sizeof(TRecord) > allocated) {
        const std::uint64_t grown =
            ((end + kIndexSpare) / kIndexGrowth + 1) * kIndexGrowth * sizeof(TRecord);
        if (const int error = posix_fallocate(FIndexFd, 0, static_cast<off_t>(grown)); error != 0) {
            if (end * sizeof(TRecord) > allocated) {
                return error;
            }
        } else {
            FIndexBytes = grown;
        }
    }
    if (end * sizeof(TRecord) > FIndexBytes) {
        return ENOSPC;
    }
    const auto records = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(FPending.data()), FPending.size() * sizeof(TRecord));
    if (const int error = WriteAllAt(FIndexFd, records, first * sizeof(TRecord)); error != 0) {
        return error;
    }
    return FRecords.MapUpTo(FIndexFd, end);
}

void TDatagramStore::Publish(bool joinAppended) {
    const std::size_t first = FCount.load(std::memory_order_relaxed);
    const std::size_t end = first + FPending.size();
    if (joinAppended && FLastAppendedFirst + FLastAppended.size() == first &&
        FLastAppended.size() + FPending.size() <= kAppendedKept) {
        FLastAppended.insert(FLastAppended.end(), FPending.begin(), FPending.end());
    } else {
        // Kept for AppendedEntry; the vectors trade places so that neither is made anew.
        std::swap(FPending, FLastAppended);
        FLastAppendedFirst = first;
    }
    FPending.clear();
    if (FSync) {
        FSync->Touch();
    }
    FCount.store(end, std::memory_order_release);
}

int TDatagramStore::Append(const TEntryBatch& batch, bool joinAppended) {
    return Append(std::span(&batch, 1), joinAppended);
}

int TDatagramStore::Append(std::span<const TEntryBatch> batches, bool joinAppended) {
    std::size_t count = 0;
    for (const TEntryBatch& batch : batches) {
        count += batch.Count();
    }
    if (count == 0) {
        return 0;
    }
    if (FFolder.empty()) {
        // Without a folder (none can be made, or the index is in memory already), text lines
        // still go in, so that the view can say what happened.
        const int error = FIndexFd >= 0 ? ENOSPC : StartCapture();
        if (error != 0) {
            for (const TEntryBatch& batch : batches) {
                for (std::size_t i = 0; i < batch.Count(); ++i) {
                    if (batch.At(i).kind != TEntryKind::kText) {
                        return error;
                    }
                }
            }
            for (const TEntryBatch& batch : batches) {
                for (std::size_t i = 0; i < batch.Count(); ++i) {
                    AppendMemoryText(batch.At(i).Text());
                }
            }
            return 0;
        }
    }
    if (FCount.load(std::memory_order_relaxed) + count > FRecords.Capacity()) {
        return ENOSPC;
    }
    // Where the batches' blocks come from, worked out first so that a segment is begun only
    // between appends: a datagram's block as its batch holds it, or one made here; the records
    // hold offsets in the blocks appended until it is known where they go.
    FBlocks.clear();
    FPending.clear();
    FPieces.clear();
    std::uint64_t blocksSize = 0;
    std::size_t texts = 0;
    std::uint64_t kernelDropped = FKernelDropped;
    const auto addPiece = [this, &blocksSize](const std::uint8_t* held, std::size_t made,
                                              std::size_t size) {
        blocksSize += size;
        if (!FPieces.empty()) {
            TPiece& last = FPieces.back();
            if (held ? last.held && last.held + last.size == held
                     : !last.held && last.made + last.size == made) {
                last.size += size;
                return;
            }
        }
        FPieces.push_back({held, made, size});
    };
    for (const TEntryBatch& batch : batches) {
        for (std::size_t i = 0; i < batch.Count(); ++i) {
            const TEntryView entry = batch.At(i);
            const std::size_t made = FBlocks.size();
            if (entry.kind == TEntryKind::kDatagram) {
                const auto bytes =
                    entry.bytes.first(std::min(entry.bytes.size(), kMaxDatagramSize));
                AddRecord(
                    blocksSize + pcapng::kEnhancedPacketDataOffset,
                    static_cast<std::uint32_t>(bytes.size()),
                    // What the report of the stored bytes shows, so the view counts its lines
                    // right: the batch worked it out for the whole datagram.
                    (bytes.size() == entry.bytes.size() ? entry.icmpLine : ReportHasIcmpLine(bytes))
                        ? TStoredKind::kIcmpDatagram
                        : TStoredKind::kDatagram,
                    entry.number, entry.timestampNs);
                if (const auto block = batch.Block(i);
                    !block.empty() && bytes.size() == entry.bytes.size()) {
                    addPiece(block.data(), 0, block.size());
                } else {
                    pcapng::AppendEnhancedPacket(FBlocks, entry.timestampNs, bytes, entry.number);
                    addPiece(nullptr, made, FBlocks.size() - made);
                }
            } else {
                const std::string_view text =
                    entry.Text().substr(0, format::pcapng::kMaxOptionValue);
                AddRecord(text.empty() ? 0
                                       : blocksSize + format::pcapng::kBlockHeaderSize +
                                             format::pcapng::kStatisticsFields +
                                             format::pcapng::kOptionHeaderSize,
                          static_cast<std::uint32_t>(text.size()), TStoredKind::kText,
                          LinesOfText(text), 0);
                if (entry.tellsDrops) {
                    // Kept with the capture's drops so far, which other readers count too.
                    kernelDropped += entry.number;
                    pcapng::AppendDropsStatistics(FBlocks, NowNs(), kernelDropped, text);
                } else {
                    pcapng::AppendCommentStatistics(FBlocks, NowNs(), text);
                }
                addPiece(nullptr, made, FBlocks.size() - made);
                ++texts;
            }
        }
    }
    if (blocksSize > kMaxSegmentBytes / 2) {
        return EFBIG;
    }
    if (!FSegmentOpen ||
        (FSegmentEnd + blocksSize > FSegmentLimit && FSegmentEnd > FSegmentStart)) {
        if (FSegmentOpen) {
            PadSegment();
            ReleaseSegmentRoom();
        }
        if (const int error = StartSegment(); error != 0) {
            return error;
        }
    }
    const std::uint64_t base = std::uint64_t{FSegment} << kSegmentShift | FSegmentEnd;
    for (TRecord& record : FPending) {
        // An empty text has no bytes to find.
        if ((record.placeAndSize & ((1u << kSizeBits) - 1)) != 0) {
            record.placeAndSize += base << kSizeBits;
        }
    }
    FVectors.clear();
    for (const TPiece& piece : FPieces) {
        const std::uint8_t* data = piece.held ? piece.held : FBlocks.data() + piece.made;
        FVectors.push_back({const_cast<std::uint8_t*>(data), piece.size});
    }
    const int segmentFd = FSegmentFds[FSegment];
    ReserveSegmentRoom(FSegmentEnd + blocksSize);
    if (const int error = WriteGatheredAt(segmentFd, FVectors, FSegmentEnd); error != 0) {
        // Whatever part went in lies past the published end and is written over next time.
        FPending.clear();
        return error;
    }
    if (const int error = WriteOut(); error != 0) {
        FPending.clear();
        return error;
    }
    FSegmentEnd += blocksSize;
    FSegmentEnds.back() = FSegmentEnd;
    FTextCount += texts;
    FKernelDropped = kernelDropped;
    FFileBytes.fetch_add(blocksSize, std::memory_order_release);
    Publish(joinAppended);
    return 0;
}

void TDatagramStore::AppendText(std::string_view text) {
    TEntryBatch batch;
    batch.AddText(text);
    if (Append(batch) != 0) {
        AppendMemoryText(text);
    }
}

void TDatagramStore::AppendMemoryText(std::string_view text) {
    if (FIndexFd < 0) {
        // Not even a capture folder: the index is kept in memory until Clear.
        FIndexFd = memfd_create("kelvaro-index", MFD_CLOEXEC);
        if (FIndexFd < 0) {
            return;
        }
    }
    // The line is kept in memory, its record in the index's spare room.
    FPending.clear();
    text = text.substr(0, format::pcapng::kMaxOptionValue);
    FTexts.Set(FMemoryTexts, std::string(text));
    AddRecord(kMemoryPlace | FMemoryTexts, static_cast<std::uint32_t>(text.size()),
              TStoredKind::kText, LinesOfText(text), 0);
    if (WriteOut() != 0) {
        FPending.clear();
        return;
    }
    ++FMemoryTexts;
    ++FTextCount;
    Publish();
}

void TDatagramStore::Close() {
    ReleaseSegmentRoom();
    FSync.reset();
    const bool keep = !FFolder.empty() && FKept && DatagramCount() > 0;
    if (keep) {
        // The room the index had ahead of need is given back.
        [[maybe_unused]] const int truncated =
            ftruncate(FIndexFd, static_cast<off_t>(Count() * sizeof(TRecord)));
        WriteCaptureState(FFolder, State(true));
    }
    FRecords.Unmap();
    for (std::uint32_t s = 0; s < FSegmentCount; ++s) {
        if (FSegmentFds[s] >= 0) {
            close(FSegmentFds[s]);
        }
    }
    CloseFd(FIndexFd);
    if (!keep && !FFolder.empty()) {
        RemoveCapture(FFolder);
    }
    CloseFd(FLockFd);
    FFolder.clear();
}

void TDatagramStore::Clear() {
    Close();
    FKept = false;
    FCount.store(0, std::memory_order_release);
    FFirst.store(0, std::memory_order_release);
    FFileBytes.store(0, std::memory_order_release);
    FSegmentFirstEntries.clear();
    FFirstSegment = 0;
    FDroppedDatagrams = 0;
    FKernelDropped = 0;
    FNewlyDropped = 0;
    FPunchTo = 0;
    FTexts.Clear();
    FMemoryTexts = 0;
    FTextCount = 0;
    FSegmentCount = 0;
    FSegmentsOpen.store(0, std::memory_order_release);
    FSegment = 0;
    FSegmentOpen = false;
    FSegmentEnds.clear();
    FIndexBytes = 0;
    FBlocks = {};
    FPending = {};
    FLastAppended = {};
    FLastAppendedFirst = 0;
}

void TDatagramStore::SetKept(bool kept) {
    FKept = kept;
    if (!FFolder.empty()) {
        WriteCaptureState(FFolder, State(false));
    }
}

int TDatagramStore::Recover(const std::string& folder) {
    const int lock = LockCapture(folder);
    if (lock < 0) {
        return EBUSY;
    }
    std::optional<TCaptureState> state = ReadCaptureState(folder);
    if (!state) {
        close(lock);
        return EINVAL;
    }
    if (state->closed && state->indexed) {
        close(lock);
        return 0;
    }
    // Every whole block of every segment, in order; a block cut short ends its segment.
    std::vector<TRecord> records;
    std::uint64_t datagrams = 0;
    std::optional<std::uint64_t> kernelDropped;
    int error = 0;
    const std::vector<std::uint32_t> segments = SegmentNumbers(folder);
    // The oldest may have left to keep the cache within its budget.
    std::uint32_t expected = segments.empty() ? 0 : segments.front();
    for (const std::uint32_t segment : segments) {
        // Numbered one after the other, as Adopt opens them; nothing after a gap.
        if (segment != expected++ || segment >= kMaxSegments) {
            break;
        }
        const int fd = open(SegmentPath(folder, segment).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        struct stat info {};
        if (fd < 0 || fstat(fd, &info) != 0) {
            error = errno;
            if (fd >= 0) {
                close(fd);
            }
            break;
        }
        const auto size = static_cast<std::size_t>(info.st_size);
        void* mapped = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
        if (mapped == MAP_FAILED) {
            error = errno;
            close(fd);
            break;
        }
        const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(mapped), size);
        const std::uint64_t base = std::uint64_t{segment} << kSegmentShift;
        const std::size_t whole = pcapng::WalkSegment(bytes, [&](const pcapng::TSegmentBlock& b) {
            const auto value = bytes.subspan(b.valueOffset, b.valueSize);
            const bool packet = b.kind == pcapng::TSegmentBlock::TKind::kPacket;
            const std::size_t kept = std::min<std::size_t>(
                value.size(), packet ? kMaxDatagramSize : format::pcapng::kMaxOptionValue);
            const std::uint64_t place = kept == 0 ? 0 : base | b.valueOffset;
            TRecord record{};
            record.placeAndSize = place << kSizeBits | kept;
            if (packet) {
                const TStoredKind kind = ReportHasIcmpLine(value.first(kept))
                                             ? TStoredKind::kIcmpDatagram
                                             : TStoredKind::kDatagram;
                record.numberAndKind = b.packetId << kKindBits | static_cast<std::uint8_t>(kind);
                record.timestampNs = b.timestampNs;
                ++datagrams;
            } else {
                if (b.dropsTold) {
                    kernelDropped = b.dropped;
                }
                const std::string_view text(reinterpret_cast<const char*>(value.data()), kept);
                record.numberAndKind =
                    LinesOfText(text) << kKindBits | static_cast<std::uint8_t>(TStoredKind::kText);
            }
            records.push_back(record);
        });
        if (mapped) {
            munmap(mapped, size);
        }
        // What follows the last whole block was being written when the window ended; the room
        // reserved past the end goes back too.
        if (ftruncate(fd, static_cast<off_t>(whole)) != 0) {
            error = errno;
        }
        close(fd);
        if (error != 0) {
            break;
        }
    }
    if (error == 0) {
        TPrivateFile index;
        const auto bytes =
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(records.data()),
                                          records.size() * sizeof(TRecord));
        error = index.Open(folder + "/" + kIndexName);
        error = error ? error : index.Write(bytes);
        error = error ? error : index.Commit();
    }
    if (error == 0) {
        state->closed = true;
        state->indexed = true;
        state->entries = records.size();
        state->datagrams = datagrams;
        state->first = 0;
        state->kernelDropped = kernelDropped.value_or(state->kernelDropped);
        error = WriteCaptureState(folder, *state);
    }
    close(lock);
    return error;
}

int TDatagramStore::Adopt(const std::string& folder) {
    Clear();
    if (const int error = Recover(folder); error != 0) {
        return error;
    }
    FLockFd = LockCapture(folder);
    const std::optional<TCaptureState> state = ReadCaptureState(folder);
    if (FLockFd < 0 || !state) {
        CloseFd(FLockFd);
        return FLockFd < 0 ? EBUSY : EINVAL;
    }
    FFolder = folder;
    FStartedNs = state->startedNs;
    FKept = state->kept;
    int error = OpenIndex(false);
    struct stat info {};
    if (error == 0 && fstat(FIndexFd, &info) != 0) {
        error = errno;
    }
    const std::size_t entries = static_cast<std::size_t>(state->entries);
    FIndexBytes = static_cast<std::uint64_t>(info.st_size);
    if (error == 0 && (entries > FRecords.Capacity() || entries * sizeof(TRecord) > FIndexBytes)) {
        error = EINVAL;
    }
    std::uint64_t fileBytes = 0;
    const std::vector<std::uint32_t> segments = SegmentNumbers(folder);
    // Segments that left to keep the cache within its budget have no file, and read nothing.
    for (; !segments.empty() && FSegmentCount < segments.front(); ++FSegmentCount) {
        FSegmentFds.Set(FSegmentCount, -1);
        FSegmentEnds.push_back(0);
    }
    FFirstSegment = FSegmentCount;
    const auto first = static_cast<std::size_t>(state->first);
    if (error == 0 && (first > entries || entries - first < state->datagrams)) {
        error = EINVAL;
    }
    for (const std::uint32_t segment : segments) {
        if (error != 0 || segment != FSegmentCount) {
            break;  // numbered one after the other, or not at all
        }
        const int fd = open(SegmentPath(folder, segment).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 || fstat(fd, &info) != 0) {
            error = errno;
            if (fd >= 0) {
                close(fd);
            }
            break;
        }
        FSegmentFds.Set(FSegmentCount++, fd);
        FSegmentsOpen.store(FSegmentCount, std::memory_order_release);
        FSegmentEnds.push_back(static_cast<std::uint64_t>(info.st_size));
        fileBytes += static_cast<std::uint64_t>(info.st_size);
    }
    error = error ? error : FRecords.MapUpTo(FIndexFd, entries);
    if (error != 0) {
        FKept = true;  // what is there stays for another try
        Clear();
        return error;
    }
    FTextCount = entries - first - static_cast<std::size_t>(state->datagrams);
    FDroppedDatagrams = state->dropped;
    FKernelDropped = state->kernelDropped;
    FPunchTo = first;
    NoteSegmentFirstEntries(first, entries);
    FFileBytes.store(fileBytes, std::memory_order_release);
    FFirst.store(first, std::memory_order_release);
    FCount.store(entries, std::memory_order_release);
    // Held again: a window that ends without closing it leaves it to be recovered.
    WriteCaptureState(FFolder, State(false));
    return 0;
}

int TDatagramStore::SegmentFd(std::uint64_t place) const {
    // An index that names a segment no longer there (its file removed by hand) reads nothing.
    const std::size_t segment = static_cast<std::size_t>(place >> kSegmentShift);
    return segment < FSegmentsOpen.load(std::memory_order_acquire) ? FSegmentFds[segment] : -1;
}

int TDatagramStore::ReadPlace(std::uint64_t place, std::uint8_t* data, std::size_t size) const {
    if (size == 0) {
        return 0;
    }
    return ReadAll(SegmentFd(place), data, size, OffsetIn(place));
}

TStoredEntry TDatagramStore::AppendedEntry(std::size_t i) const {
    if (i >= FLastAppendedFirst && i - FLastAppendedFirst < FLastAppended.size()) {
        return EntryOf(FLastAppended[i - FLastAppendedFirst]);
    }
    return Entry(i);
}

TStoredEntry TDatagramStore::Entry(std::size_t i) const {
    return EntryOf(FRecords[i]);
}

TStoredEntry TDatagramStore::EntryOf(const TRecord& record) {
    TStoredEntry entry;
    entry.kind = static_cast<TStoredKind>(record.numberAndKind & ((1u << kKindBits) - 1));
    const std::uint64_t number = record.numberAndKind >> kKindBits;
    (entry.kind == TStoredKind::kText ? entry.textLines : entry.packetNumber) = number;
    entry.timestampNs = record.timestampNs;
    entry.size = static_cast<std::uint32_t>(record.placeAndSize & ((1u << kSizeBits) - 1));
    return entry;
}

int TDatagramStore::Read(std::size_t i, std::vector<std::uint8_t>& bytes) const {
    const TStoredEntry entry = Entry(i);
    const std::uint64_t place = PlaceOf(i);
    if (entry.kind == TStoredKind::kText && (place & kMemoryPlace) != 0) {
        const std::string& text = FTexts[static_cast<std::size_t>(place & ~kMemoryPlace)];
        bytes.assign(text.begin(), text.end());
        return 0;
    }
    bytes.resize(entry.size);
    return ReadPlace(place, bytes.data(), bytes.size());
}

int TDatagramStore::ForEach(std::size_t first, std::size_t last, const TVisitor& visit) const {
    last = std::min(last, Count());
    std::vector<std::uint8_t> block;
    std::size_t i = std::max(first, First());
    while (i < last) {
        const TStoredEntry entry = Entry(i);
        const std::uint64_t start = PlaceOf(i);
        if ((start & kMemoryPlace) != 0 || entry.size == 0) {
            if (Read(i, block) != 0 || !visit(i, entry, block)) {
                return 0;
            }
            ++i;
            continue;
        }
        // Entries that follow each other in one segment are read in one piece, as far as a
        // block goes.
        std::size_t end = i + 1;
        std::uint64_t stop = start + entry.size;
        while (end < last) {
            const TStoredEntry next = Entry(end);
            const std::uint64_t place = PlaceOf(end);
            if ((place & kMemoryPlace) != 0 || next.size == 0 ||
                (place >> kSegmentShift) != (start >> kSegmentShift) || place < stop ||
                place + next.size - start > kReadBlockBytes) {
                break;
            }
            stop = place + next.size;
            ++end;
        }
        block.resize(static_cast<std::size_t>(stop - start));
        if (const int error = ReadPlace(start, block.data(), block.size()); error != 0) {
            // Entries that left the store meanwhile are passed over.
            if (i < First()) {
                i = First();
                continue;
            }
            return error;
        }
        for (; i < end; ++i) {
            const TStoredEntry e = Entry(i);
            const auto at = static_cast<std::size_t>(PlaceOf(i) - start);
            if (!visit(i, e, std::span<const std::uint8_t>(block).subspan(at, e.size))) {
                return 0;
            }
        }
    }
    return 0;
}

std::vector<TSegmentSpan> TDatagramStore::Segments() const {
    std::vector<TSegmentSpan> segments;
    for (std::uint32_t s = FFirstSegment; s < FSegmentCount; ++s) {
        segments.push_back({FSegmentFds[s], FSegmentEnds[s]});
    }
    return segments;
}

int TDatagramStore::Fd() const {
    return FSegmentOpen ? FSegmentFds[FSegment] : -1;
}

std::size_t TDatagramStore::MemoryBytes() const {
    return FRecords.MemoryBytes() + FTexts.MemoryBytes(FMemoryTexts) + FBlocks.capacity() +
           (FPending.capacity() + FLastAppended.capacity()) * sizeof(TRecord);
}

}  // namespace kelvaro
