// The datagrams and text lines a view shows, kept as a capture in the cache folder: pcapng
// segments that any reader reads, beside an index on disk that is mapped, not held, so a long
// capture costs disk, not memory. What is shown is on disk (in the page cache at once, synced at
// least once a second), so a crash loses nothing and a power loss at most the last second.
//
// One thread appends (the window's); any thread may read what has been published meanwhile,
// without a lock: the entry count is published with release and read with acquire, and nothing
// below it ever changes until Clear, which must not run while others read.
#pragma once

#include <sys/mman.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "capture_cache.h"
#include "entry_queue.h"
#include "header_readers.h"

namespace kelvaro {

class TSegmentSync;

enum class TStoredKind : std::uint8_t {
    kText,
    kDatagram,
    kIcmpDatagram,  // its report carries the ICMP type line
};

struct TStoredEntry {
    TStoredKind kind = TStoredKind::kText;
    std::uint64_t packetNumber = 0;  // of a datagram
    std::uint64_t textLines = 0;     // of a text: the lines it shows as
    std::int64_t timestampNs = 0;
    std::uint32_t size = 0;  // bytes
};

// Grows by whole chunks that never move, so readers on other threads can index into it while one
// writer appends; a reader only touches indexes below the count it acquired.
template <typename T, std::size_t ChunkShift = 16, std::size_t MaxChunks = 1u << 16>
class TAppendOnlyArray {
public:
    static constexpr std::size_t kChunkSize = std::size_t{1} << ChunkShift;

    TAppendOnlyArray() : FChunks(std::make_unique<std::atomic<T*>[]>(MaxChunks)) {}
    ~TAppendOnlyArray() { Clear(); }
    TAppendOnlyArray(const TAppendOnlyArray&) = delete;
    TAppendOnlyArray& operator=(const TAppendOnlyArray&) = delete;

    static constexpr std::size_t Capacity() { return kChunkSize * MaxChunks; }

    // Writer only. The element is not visible to readers until the owner publishes a count.
    void Set(std::size_t i, T value) {
        T* chunk = FChunks[i >> ChunkShift].load(std::memory_order_relaxed);
        if (!chunk) {
            chunk = NewChunk();
            FChunks[i >> ChunkShift].store(chunk, std::memory_order_release);
        }
        chunk[i & (kChunkSize - 1)] = std::move(value);
    }
    const T& operator[](std::size_t i) const {
        return FChunks[i >> ChunkShift].load(std::memory_order_acquire)[i & (kChunkSize - 1)];
    }
    void Clear() {
        for (std::size_t c = 0; c < MaxChunks; ++c) {
            DeleteChunk(FChunks[c].exchange(nullptr, std::memory_order_relaxed));
        }
    }
    std::size_t MemoryBytes(std::size_t count) const {
        return ((count + kChunkSize - 1) >> ChunkShift) * kChunkSize * sizeof(T) +
               MaxChunks * sizeof(std::atomic<T*>);
    }

private:
    // Plain records come from the kernel with every page in place at once: a page fault per few
    // hundred entries cost more than writing them.
    static constexpr bool kMapped = std::is_trivially_copyable_v<T>;
    static constexpr std::size_t kChunkBytes = kChunkSize * sizeof(T);

    static T* NewChunk() {
        if constexpr (kMapped) {
            void* memory = mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (memory == MAP_FAILED) {
                throw std::bad_alloc();
            }
            return static_cast<T*>(memory);
        } else {
            return new T[kChunkSize];
        }
    }
    static void DeleteChunk(T* chunk) {
        if (!chunk) {
            return;
        }
        if constexpr (kMapped) {
            munmap(chunk, kChunkBytes);
        } else {
            delete[] chunk;
        }
    }

    std::unique_ptr<std::atomic<T*>[]> FChunks;
};

// The index of a capture: its records appended to a file with write(), and read through a shared
// read-only mapping of the same file, so that the index costs page cache, not the program's own
// memory. Chunks of the mapping never move once made.
template <typename T, std::size_t ChunkShift = 16, std::size_t MaxChunks = 1u << 16>
class TMappedRecords {
public:
    static constexpr std::size_t kChunkSize = std::size_t{1} << ChunkShift;
    static constexpr std::size_t kChunkBytes = kChunkSize * sizeof(T);

    TMappedRecords() : FChunks(std::make_unique<std::atomic<const T*>[]>(MaxChunks)) {}
    ~TMappedRecords() { Unmap(); }
    TMappedRecords(const TMappedRecords&) = delete;
    TMappedRecords& operator=(const TMappedRecords&) = delete;

    static constexpr std::size_t Capacity() { return kChunkSize * MaxChunks; }

    // Writer only: maps the chunks that records [0, count) of the file `fd` lie in. 0 or errno.
    int MapUpTo(int fd, std::size_t count) {
        for (; FMapped * kChunkSize < count; ++FMapped) {
            const std::size_t c = FMapped;
            void* memory = mmap(nullptr, kChunkBytes, PROT_READ, MAP_SHARED, fd,
                                static_cast<off_t>(c * kChunkBytes));
            if (memory == MAP_FAILED) {
                return errno;
            }
            FChunks[c].store(static_cast<const T*>(memory), std::memory_order_release);
        }
        return 0;
    }
    const T& operator[](std::size_t i) const {
        return FChunks[i >> ChunkShift].load(std::memory_order_acquire)[i & (kChunkSize - 1)];
    }
    void Unmap() {
        for (std::size_t c = 0; c < FMapped; ++c) {
            munmap(const_cast<T*>(FChunks[c].exchange(nullptr, std::memory_order_relaxed)),
                   kChunkBytes);
        }
        FMapped = 0;
    }
    std::size_t MemoryBytes() const { return MaxChunks * sizeof(std::atomic<const T*>); }

private:
    std::unique_ptr<std::atomic<const T*>[]> FChunks;
    std::size_t FMapped = 0;  // chunks [0, FMapped) are mapped
};

// A segment of the capture being written, for a Save that copies segments whole.
struct TSegmentSpan {
    int fd = -1;
    std::uint64_t bytes = 0;
};

class TDatagramStore {
public:
    // Datagrams are read back in pieces of at most this size when many are wanted at once.
    static constexpr std::size_t kReadBlockBytes = 1u << 20;
    static constexpr std::size_t kMaxDatagramSize = ipv4::kMaxDatagramSize;
    // A segment is closed and the next one begun before it grows past this.
    static constexpr std::uint64_t kMaxSegmentBytes = std::uint64_t{1} << 28;
    // The most entries AppendedEntry keeps from appends joined one after the other: a few
    // frames' worth of a flood, at most 1.5 MiB of memory in each of the two vectors that
    // trade places.
    static constexpr std::size_t kAppendedKept = std::size_t{1} << 16;

    // Captures go to folders of their own in `cacheFolder` (CacheFolder(): the user's cache).
    explicit TDatagramStore(std::string cacheFolder = {});
    // Closes the capture, as Clear does.
    ~TDatagramStore();
    TDatagramStore(const TDatagramStore&) = delete;
    TDatagramStore& operator=(const TDatagramStore&) = delete;

    // Writer only. Appends every entry of `batch`, or none: 0, or the errno of the failure (disk
    // full, file size limit, no place for the file), after which the store holds what it held.
    // With `joinAppended`, AppendedEntry keeps the entries of the appends before this one too
    // (their reader has not taken them yet), up to kAppendedKept entries.
    int Append(const TEntryBatch& batch, bool joinAppended = false);
    // The same for several batches at once, in order, or none of them: their blocks go to disk
    // in one write, their records in another.
    int Append(std::span<const TEntryBatch> batches, bool joinAppended = false);
    // Writer only. A text line goes in even when the disk takes no more (kept in memory then),
    // so that the view can say what happened.
    void AppendText(std::string_view text);
    // Writer only, with no reader running. Closes the capture, which stays in the cache when it
    // is to be kept (SetKept) and holds a datagram, and is removed otherwise; the next entry
    // starts a new one.
    void Clear();
    // Writer only. Whether the capture is kept once closed: captures and streams are; a copy of
    // an opened file is not.
    void SetKept(bool kept);
    // Writer only, with no reader running. Closes the capture held (as Clear) and holds the one
    // kept in `folder` instead, as it was, to be appended to; its index is read as it stands
    // when it was closed, and made anew from its segments otherwise. 0 or errno (EBUSY: another
    // window holds it).
    int Adopt(const std::string& folder);
    // Makes the index of the kept capture in `folder` whole again from its segments, when its
    // window ended without closing it; any thread, before Adopt. 0 or errno.
    static int Recover(const std::string& folder);

    // Entries published so far, and the first of them still held: those before it left the
    // store with its oldest segments, to keep the cache within its budget. An entry keeps its
    // index for as long as it is held. Any thread.
    std::size_t Count() const { return FCount.load(std::memory_order_acquire); }
    std::size_t First() const { return FFirst.load(std::memory_order_acquire); }
    // Entries held that are datagrams, not texts. Writer only.
    std::size_t DatagramCount() const { return Count() - First() - FTextCount; }
    // What the kernel dropped while the capture ran, as its lines told. Writer only.
    std::uint64_t KernelDropped() const { return FKernelDropped; }
    // Datagrams that left the store since the last call, for the view to say so. Writer only.
    std::uint64_t TakeDroppedDatagrams() { return std::exchange(FNewlyDropped, 0); }
    // From First() up to Count(); any thread. An entry that left meanwhile reads as an empty
    // text, or fails to be read.
    TStoredEntry Entry(std::size_t i) const;
    // Entry(i), for the writer that just appended it: the last Append's entries (and those it
    // joined) come from memory, not from the index's mapping, whose fresh pages cost a fault each
    // on first reading.
    TStoredEntry AppendedEntry(std::size_t i) const;
    // The bytes of entry `i`; 0 or errno. Any thread.
    int Read(std::size_t i, std::vector<std::uint8_t>& bytes) const;
    // Entries [first, last) in order, reading the file in large pieces; stops early when `visit`
    // returns false. 0 or errno. Any thread.
    using TVisitor = std::function<bool(std::size_t index, const TStoredEntry& entry,
                                        std::span<const std::uint8_t> bytes)>;
    int ForEach(std::size_t first, std::size_t last, const TVisitor& visit) const;

    // Bytes the capture's segments hold, and bytes of memory the store itself holds.
    std::uint64_t FileBytes() const { return FFileBytes.load(std::memory_order_acquire); }
    std::size_t MemoryBytes() const;
    // Where the captures are kept, and the capture's own folder (empty before its first entry,
    // writer only).
    const std::string& CacheFolderPath() const { return FCacheFolder; }
    const std::string& Folder() const { return FFolder; }
    // The segments of every entry published, each as far as it is written: one after the other
    // they make a pcapng file of those entries. Writer only; the descriptors stay open until
    // Clear.
    std::vector<TSegmentSpan> Segments() const;
    // The segment being written, -1 before the first entry (for tests).
    int Fd() const;
    // The most bytes the cache may hold: past it, as each segment begins, the oldest captures
    // no window holds go, then this capture's oldest segments. 0: no bound.
    void SetBudget(std::uint64_t bytes) { FBudget = bytes; }
    std::uint64_t Budget() const { return FBudget; }
    // Tests make small segments to see several; at most kMaxSegmentBytes.
    void SetSegmentBytes(std::uint64_t bytes);

    // The number of lines `text` shows as: CR LF, CR and LF each end one.
    static std::uint64_t LinesOfText(std::string_view text);

private:
    // 24 bytes per entry, on disk.
    struct TRecord {
        // Where the entry's bytes lie (its segment << kSegmentShift | its offset there), or a
        // text's index among those kept in memory with kMemoryPlace; << 16 | size.
        std::uint64_t placeAndSize;
        // A datagram's packet number, or a text's count of lines; << 8 | kind.
        std::uint64_t numberAndKind;
        std::int64_t timestampNs;
    };
    static constexpr unsigned kSizeBits = 16;
    static constexpr unsigned kKindBits = 8;
    static constexpr unsigned kSegmentShift = 28;
    static constexpr std::uint64_t kMemoryPlace = std::uint64_t{1} << 47;
    static constexpr std::size_t kMaxSegments = 1u << 19;

    int StartCapture();
    int StartSegment();
    // Ends the segment being written on a file-system block.
    void PadSegment();
    // Lets the oldest segments before the one being written go while the cache is past its
    // budget.
    void DropOldestSegments();
    // The first entry of each segment of an adopted capture, from its index.
    void NoteSegmentFirstEntries(std::size_t first, std::size_t end);
    // Writes the records made meanwhile after the index's; nothing is published. 0 or errno.
    int WriteOut();
    // Asks the file system for the open segment's room up to `end` ahead of the writes, and
    // gives back what it holds past the segment's end once it is done.
    void ReserveSegmentRoom(std::uint64_t end);
    void ReleaseSegmentRoom();
    // A text line kept in memory, with its record in the index (in memory too without a folder).
    void AppendMemoryText(std::string_view text);
    void AddRecord(std::uint64_t place, std::uint32_t size, TStoredKind kind,
                   std::uint64_t numberOrLines, std::int64_t timestampNs);
    void Publish(bool joinAppended = false);
    void Close();
    TCaptureState State(bool closed) const;
    // The file and offset of a place.
    int SegmentFd(std::uint64_t place) const;
    static std::uint64_t OffsetIn(std::uint64_t place) {
        return place & ((std::uint64_t{1} << kSegmentShift) - 1);
    }
    static TStoredEntry EntryOf(const TRecord& record);
    std::uint64_t PlaceOf(std::size_t i) const { return FRecords[i].placeAndSize >> kSizeBits; }
    int ReadPlace(std::uint64_t place, std::uint8_t* data, std::size_t size) const;
    int OpenIndex(bool fresh);

    std::string FCacheFolder;
    std::string FFolder;
    std::int64_t FStartedNs = 0;
    bool FKept = false;
    int FLockFd = -1;
    int FIndexFd = -1;
    std::uint64_t FIndexBytes = 0;
    std::uint32_t FSegment = 0;  // the one being written, within FSegmentFds
    std::uint32_t FSegmentCount = 0;
    std::atomic<std::uint32_t> FSegmentsOpen{0};  // FSegmentCount, for readers
    std::uint64_t FSegmentEnd = 0;
    // Where the room the file system was asked for ahead of the segment's writes ends.
    std::uint64_t FSegmentReserved = 0;
    std::uint64_t FSegmentLimit = kMaxSegmentBytes;
    std::uint64_t FSegmentStart = 0;  // where the blocks after a segment's header begin
    bool FSegmentOpen = false;        // a segment of this store's own is being written
    std::uint64_t FBudget = 0;
    TAppendOnlyArray<int, 10, kMaxSegments / 1024> FSegmentFds;
    std::vector<std::uint64_t> FSegmentEnds;  // the published end of each segment
    std::vector<std::size_t> FSegmentFirstEntries;
    // Segments before this one left the store: emptied and unlinked, their descriptors kept
    // open until Clear, as a reader on another thread may still hold one.
    std::uint32_t FFirstSegment = 0;
    std::atomic<std::size_t> FFirst{0};
    std::uint64_t FDroppedDatagrams = 0;
    std::uint64_t FKernelDropped = 0;
    std::uint64_t FNewlyDropped = 0;
    // The index's records before this one are given back to the file system. It lags a drop
    // behind, so that the view can still count the lines of what it lets go.
    std::size_t FPunchTo = 0;
    // The blocks of a batch that the batch does not hold itself (texts), made here.
    std::vector<std::uint8_t> FBlocks;
    // A run of a batch's blocks: held by the batch, or made in FBlocks at `made`.
    struct TPiece {
        const std::uint8_t* held;
        std::size_t made;
        std::size_t size;
    };
    std::vector<TPiece> FPieces;
    std::vector<iovec> FVectors;
    std::vector<TRecord> FPending;
    // The records of the last Append and those it joined, the first of them entry
    // FLastAppendedFirst.
    std::vector<TRecord> FLastAppended;
    std::size_t FLastAppendedFirst = 0;
    TMappedRecords<TRecord> FRecords;
    TAppendOnlyArray<std::string, 10, 1u << 16> FTexts;
    std::size_t FMemoryTexts = 0;
    std::size_t FTextCount = 0;
    std::atomic<std::size_t> FCount{0};
    std::atomic<std::uint64_t> FFileBytes{0};
    std::unique_ptr<TSegmentSync> FSync;
};

}  // namespace kelvaro
