// The road of datagrams and texts from capture threads to the main thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "format_numbers.h"
#include "packet_report.h"
#include "pcapng_blocks.h"

namespace kelvaro {

// What travels from a capture to the view: datagrams (the bytes as received, with their packet
// number and kernel timestamp) and text lines (errors, notices), in one ordered stream.
enum class TEntryKind : std::uint8_t { kText, kDatagram };

struct TEntryView {
    TEntryKind kind = TEntryKind::kText;
    // A text that tells what the kernel dropped: `number` is how many since the previous one.
    bool tellsDrops = false;
    std::uint64_t number = 0;      // the packet number of a datagram
    std::int64_t timestampNs = 0;  // of a datagram, since the epoch
    std::span<const std::uint8_t> bytes;
    // Of a datagram: its report has an ICMP line (ReportHasIcmpLine of all its bytes), worked
    // out while the capture thread still has the bytes in its cache.
    bool icmpLine = false;
    std::string_view Text() const {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};

// Bytes that a resize leaves as they are rather than zeroing them: room for a read that is about
// to overwrite them.
template <typename T>
struct TUninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = TUninitializedAllocator<U>;
    };
    TUninitializedAllocator() = default;
    template <typename U>
    TUninitializedAllocator(const TUninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... TArgs>
    void construct(U* place, TArgs&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<TArgs>(args)...);
    }
};

// Several entries kept back to back in one buffer, so that handing many of them over costs one
// allocation and one lock. A datagram is kept as the pcapng block the store writes for it, so
// that the batch's bytes go to disk as they are, not copied once more into blocks.
//
// A source may also be read straight into the batch (ReadRoom): a datagram whose block there is
// already the store's own (pcapng::IsEnhancedPacketWithId, as the capture helper writes them) is
// kept where it was read, and is not copied at all. What else was read stays unused beside it.
class TEntryBatch {
public:
    void AddDatagram(std::uint64_t number, std::int64_t timestampNs,
                     std::span<const std::uint8_t> bytes) {
        if (bytes.size() > format::kMaxSnapLength) {
            // A block would cut it: kept as it came, for the store to cut as it does.
            Add(TEntryKind::kDatagram, number, timestampNs, bytes.data(), bytes.size());
            FEntries.back().icmpLine = ReportHasIcmpLine(bytes);
            return;
        }
        if (KeepReadBlock(number, timestampNs, bytes)) {
            return;
        }
        const std::size_t block = FBytes.size();
        pcapng::AppendEnhancedPacket(FBytes, timestampNs, bytes, number);
        FEntries.push_back({number, timestampNs, block + pcapng::kEnhancedPacketDataOffset,
                            bytes.size(), TEntryKind::kDatagram, true, false,
                            ReportHasIcmpLine(bytes), false});
    }
    void AddText(std::string_view text) {
        Add(TEntryKind::kText, 0, 0, reinterpret_cast<const std::uint8_t*>(text.data()),
            text.size());
    }
    // A line that tells of `newDrops` datagrams the kernel dropped since the previous such line.
    void AddDropsLine(std::string_view text, std::uint64_t newDrops) {
        Add(TEntryKind::kText, newDrops, 0, reinterpret_cast<const std::uint8_t*>(text.data()),
            text.size());
        FEntries.back().tellsDrops = true;
    }

    // `size` bytes of room for a read, after what was read before; ReadTaken then says how much
    // the read filled. The room stays where it is until the batch is cleared or moved, so the
    // datagrams of the bytes read can be added while they are walked.
    std::span<std::uint8_t> ReadRoom(std::size_t size) {
        const std::size_t start = FRead.size();
        FRead.resize(start + size);
        return {FRead.data() + start, size};
    }
    // Of the room last given, `taken` bytes were filled; the rest is given back.
    void ReadTaken(std::size_t room, std::size_t taken) {
        FRead.resize(FRead.size() - room + std::min(room, taken));
    }

    std::size_t Count() const { return FEntries.size(); }
    bool Empty() const { return FEntries.empty(); }
    // The batch starts what a newly opened source shows: whoever shows the entries lets go of
    // what it showed before and takes this batch in its place. Such a batch may hold no entries.
    bool StartsContent() const { return FStartsContent; }
    void MarkStartsContent() { FStartsContent = true; }
    // What the batch holds in memory, for the queue's bound.
    std::size_t Bytes() const {
        return FBytes.size() + FRead.size() + FEntries.size() * sizeof(TEntry);
    }
    // Datagrams kept where they were read (for tests and benchmarks).
    std::size_t KeptAsRead() const {
        return static_cast<std::size_t>(std::count_if(FEntries.begin(), FEntries.end(),
                                                      [](const TEntry& e) { return e.read; }));
    }
    TEntryView At(std::size_t i) const {
        const TEntry& e = FEntries[i];
        return {
            e.kind,    e.tellsDrops, e.number, e.timestampNs, BytesOf(e).subspan(e.offset, e.size),
            e.icmpLine};
    }
    // The enhanced packet block of datagram `i` with its number as packet id (empty when it has
    // none: a text, or a datagram too long for one). Blocks of datagrams added one after the
    // other lie one after the other, unless some were kept where they were read.
    std::span<const std::uint8_t> Block(std::size_t i) const {
        const TEntry& e = FEntries[i];
        if (!e.framed) {
            return {};
        }
        return BytesOf(e).subspan(e.offset - pcapng::kEnhancedPacketDataOffset,
                                  pcapng::EnhancedPacketWithIdSize(e.size));
    }
    // Adds `base` to the number of every datagram: a batch numbered from 1 within itself gets its
    // place among all captures' numbers when it is handed over.
    void AddToNumbers(std::uint64_t base) {
        for (TEntry& e : FEntries) {
            if (e.kind != TEntryKind::kDatagram) {
                continue;
            }
            e.number += base;
            if (e.framed) {
                SetBlockNumber(e);
            }
        }
    }
    void Clear() {
        FBytes.clear();
        FRead.clear();
        FEntries.clear();
        FStartsContent = false;
    }
    void Reserve(std::size_t bytes) {
        FBytes.reserve(bytes);
        FEntries.reserve(bytes / kSmallDatagram);
    }

private:
    static constexpr std::size_t kSmallDatagram = 64;
    struct TEntry {
        std::uint64_t number;
        std::int64_t timestampNs;
        std::size_t offset;
        std::size_t size;
        TEntryKind kind;
        bool framed;  // a datagram's bytes lie within its block
        bool tellsDrops;
        bool icmpLine = false;
        bool read = false;  // in FRead, where it was read, rather than in FBytes
    };
    std::span<const std::uint8_t> BytesOf(const TEntry& e) const {
        return e.read ? std::span<const std::uint8_t>(FRead.data(), FRead.size())
                      : std::span<const std::uint8_t>(FBytes);
    }
    void SetBlockNumber(const TEntry& e) {
        std::uint8_t* bytes = e.read ? FRead.data() : FBytes.data();
        pcapng::SetEnhancedPacketId({bytes + e.offset - pcapng::kEnhancedPacketDataOffset,
                                     pcapng::EnhancedPacketWithIdSize(e.size)},
                                    e.number);
    }
    // Keeps a datagram that lies in what was read, inside a block of the store's own form, where
    // it is; false when it does not.
    bool KeepReadBlock(std::uint64_t number, std::int64_t timestampNs,
                       std::span<const std::uint8_t> bytes) {
        const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
        const auto read = reinterpret_cast<std::uintptr_t>(FRead.data());
        const std::size_t blockSize = pcapng::EnhancedPacketWithIdSize(bytes.size());
        if (FRead.empty() || at < read + pcapng::kEnhancedPacketDataOffset ||
            at - read - pcapng::kEnhancedPacketDataOffset + blockSize > FRead.size()) {
            return false;
        }
        const std::size_t offset = at - read;
        const std::span<const std::uint8_t> block(
            FRead.data() + offset - pcapng::kEnhancedPacketDataOffset, blockSize);
        if (!pcapng::IsEnhancedPacketWithId(block, timestampNs, bytes.size())) {
            return false;
        }
        FEntries.push_back({number, timestampNs, offset, bytes.size(), TEntryKind::kDatagram, true,
                            false, ReportHasIcmpLine(bytes), true});
        SetBlockNumber(FEntries.back());
        return true;
    }
    void Add(TEntryKind kind, std::uint64_t number, std::int64_t timestampNs,
             const std::uint8_t* data, std::size_t size) {
        FEntries.push_back({number, timestampNs, FBytes.size(), size, kind, false, false});
        FBytes.insert(FBytes.end(), data, data + size);
    }

    std::vector<std::uint8_t> FBytes;
    std::vector<std::uint8_t, TUninitializedAllocator<std::uint8_t>> FRead;
    std::vector<TEntry> FEntries;
    bool FStartsContent = false;
};

// A bounded queue of batches. Capture threads push and wait while it is full (the kernel's
// socket buffer absorbs the burst meanwhile), so a view that falls behind never makes the
// program run out of memory. The main thread is woken once when the queue turns non-empty.
class TEntryQueue {
public:
    static constexpr std::size_t kDefaultCapacityBytes = 32u << 20;

    explicit TEntryQueue(std::size_t capacityBytes = kDefaultCapacityBytes)
        : FCapacityBytes(capacityBytes) {}

    // Called on the pushing thread, without the queue's lock, when the queue turns non-empty.
    void SetWakeup(std::function<void()> wakeup);

    // Waits while the queue is full, or until `cancel` is set: then the batch goes in over the
    // bound. False (the batch dropped) only once the queue is closed.
    bool Push(TEntryBatch&& batch, const std::atomic<bool>& cancel);

    // Takes the oldest batch; false when there is none.
    bool Pop(TEntryBatch& batch);

    // Ends every wait in Push and refuses further batches.
    void Close();

    // Batches go round: the taker gives an emptied one back and a pusher takes it for its next,
    // so a busy capture does not allocate and fault in fresh buffers for every batch.
    void Recycle(TEntryBatch&& batch);
    TEntryBatch TakeSpare();

    std::size_t QueuedBytes() const;

private:
    // A pusher that is not woken re-checks its cancel flag this often.
    static constexpr auto kCancelCheckInterval = std::chrono::milliseconds(5);

    const std::size_t FCapacityBytes;
    mutable std::mutex FMutex;
    std::condition_variable FNotFull;
    std::deque<TEntryBatch> FBatches;
    static constexpr std::size_t kMaxSpares = 8;
    std::vector<TEntryBatch> FSpares;
    std::size_t FBytes = 0;
    bool FClosed = false;
    // Held while the wake-up runs, so that once Close returns none runs or will.
    std::mutex FWakeupMutex;
    std::function<void()> FWakeup;
};

}  // namespace kelvaro
