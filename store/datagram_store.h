// The datagrams and text lines a view shows, kept in a file that never outlives the program,
// with a small index in memory: a long capture costs disk, not memory.
//
// One thread appends (the window's); any thread may read what has been published meanwhile,
// without a lock: the entry count is published with release and read with acquire, and nothing
// below it ever changes until Clear, which must not run while others read.
#pragma once

#include <sys/mman.h>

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
#include <vector>

#include "entry_queue.h"
#include "header_readers.h"

namespace kelvaro {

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

class TDatagramStore {
public:
    // Datagrams are read back in pieces of at most this size when many are wanted at once.
    static constexpr std::size_t kReadBlockBytes = 1u << 20;
    static constexpr std::size_t kMaxDatagramSize = ipv4::kMaxDatagramSize;

    // The file goes to `directory`; empty: the user's cache directory, else the temp directory.
    explicit TDatagramStore(std::string directory = {});
    ~TDatagramStore();
    TDatagramStore(const TDatagramStore&) = delete;
    TDatagramStore& operator=(const TDatagramStore&) = delete;

    // Writer only. Appends every entry of `batch`, or none: 0, or the errno of the failure (disk
    // full, file size limit, no place for the file), after which the store holds what it held.
    int Append(const TEntryBatch& batch);
    // Writer only. Text lines are kept in memory, so they can always be added, even once the
    // file has failed (to say that it has).
    void AppendText(std::string_view text);
    // Writer only, with no reader running. Empties the store and gives the disk space back.
    void Clear();

    // Entries published so far; any thread.
    std::size_t Count() const { return FCount.load(std::memory_order_acquire); }
    // Entries that are datagrams, not texts. Writer only.
    std::size_t DatagramCount() const { return Count() - FTextCount; }
    // Below Count(); any thread.
    TStoredEntry Entry(std::size_t i) const;
    // The bytes of entry `i`; 0 or errno. Any thread.
    int Read(std::size_t i, std::vector<std::uint8_t>& bytes) const;
    // Entries [first, last) in order, reading the file in large pieces; stops early when `visit`
    // returns false. 0 or errno. Any thread.
    using TVisitor = std::function<bool(std::size_t index, const TStoredEntry& entry,
                                        std::span<const std::uint8_t> bytes)>;
    int ForEach(std::size_t first, std::size_t last, const TVisitor& visit) const;

    // Bytes of datagrams in the file, and bytes of memory the index holds.
    std::uint64_t FileBytes() const { return FFileBytes.load(std::memory_order_acquire); }
    std::size_t MemoryBytes() const;
    // The store's file, -1 before the first datagram (for tests).
    int Fd() const { return FFd; }

    // Where the file goes when no directory is given.
    static std::string DefaultDirectory();
    // The number of lines `text` shows as: CR LF, CR and LF each end one.
    static std::uint64_t LinesOfText(std::string_view text);

private:
    // 24 bytes per entry: the memory a stored datagram costs.
    struct TRecord {
        // A datagram's offset in the file, or a text's index among the texts; << 16 | size.
        std::uint64_t placeAndSize;
        // A datagram's packet number, or a text's count of lines; << 8 | kind.
        std::uint64_t numberAndKind;
        std::int64_t timestampNs;
    };
    static constexpr unsigned kSizeBits = 16;
    static constexpr unsigned kKindBits = 8;

    int OpenFile();
    // `place`: a datagram's file offset or a text's index; `numberOrLines`: a datagram's packet
    // number or a text's count of lines.
    void Push(std::size_t index, std::uint64_t place, std::uint32_t size, TStoredKind kind,
              std::uint64_t numberOrLines, std::int64_t timestampNs);
    std::uint64_t OffsetOf(std::size_t i) const;

    std::string FDirectory;
    int FFd = -1;
    std::vector<std::uint8_t> FWriteBuffer;
    TAppendOnlyArray<TRecord> FRecords;
    TAppendOnlyArray<std::string, 10, 1u << 16> FTexts;
    std::size_t FTextCount = 0;
    std::atomic<std::size_t> FCount{0};
    std::atomic<std::uint64_t> FFileBytes{0};
};

}  // namespace kelvaro
