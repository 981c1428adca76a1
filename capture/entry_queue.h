// The road of datagrams and texts from capture threads to the main thread.
#pragma once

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
#include <vector>

#include "format_numbers.h"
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
    std::string_view Text() const {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};

// Several entries kept back to back in one buffer, so that handing many of them over costs one
// allocation and one lock. A datagram is kept as the pcapng block the store writes for it, so
// that the batch's bytes go to disk as they are, not copied once more into blocks.
class TEntryBatch {
public:
    void AddDatagram(std::uint64_t number, std::int64_t timestampNs,
                     std::span<const std::uint8_t> bytes) {
        if (bytes.size() > format::kMaxSnapLength) {
            // A block would cut it: kept as it came, for the store to cut as it does.
            Add(TEntryKind::kDatagram, number, timestampNs, bytes.data(), bytes.size());
            return;
        }
        const std::size_t block = FBytes.size();
        pcapng::AppendEnhancedPacket(FBytes, timestampNs, bytes, number);
        FEntries.push_back({number, timestampNs, block + pcapng::kEnhancedPacketDataOffset,
                            bytes.size(), TEntryKind::kDatagram, true, false});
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
    std::size_t Count() const { return FEntries.size(); }
    bool Empty() const { return FEntries.empty(); }
    // The batch starts what a newly opened source shows: whoever shows the entries lets go of
    // what it showed before and takes this batch in its place. Such a batch may hold no entries.
    bool StartsContent() const { return FStartsContent; }
    void MarkStartsContent() { FStartsContent = true; }
    // What the batch holds in memory, for the queue's bound.
    std::size_t Bytes() const { return FBytes.size() + FEntries.size() * sizeof(TEntry); }
    TEntryView At(std::size_t i) const {
        const TEntry& e = FEntries[i];
        return {e.kind, e.tellsDrops, e.number, e.timestampNs,
                std::span<const std::uint8_t>(FBytes).subspan(e.offset, e.size)};
    }
    // The enhanced packet block of datagram `i` with its number as packet id (empty when it has
    // none: a text, or a datagram too long for one). Blocks of datagrams added one after the
    // other lie one after the other.
    std::span<const std::uint8_t> Block(std::size_t i) const {
        const TEntry& e = FEntries[i];
        if (!e.framed) {
            return {};
        }
        return std::span<const std::uint8_t>(FBytes).subspan(
            e.offset - pcapng::kEnhancedPacketDataOffset, pcapng::EnhancedPacketWithIdSize(e.size));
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
                pcapng::SetEnhancedPacketId(std::span<std::uint8_t>(FBytes).subspan(
                                                e.offset - pcapng::kEnhancedPacketDataOffset,
                                                pcapng::EnhancedPacketWithIdSize(e.size)),
                                            e.number);
            }
        }
    }
    void Clear() {
        FBytes.clear();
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
    };
    void Add(TEntryKind kind, std::uint64_t number, std::int64_t timestampNs,
             const std::uint8_t* data, std::size_t size) {
        FEntries.push_back({number, timestampNs, FBytes.size(), size, kind, false, false});
        FBytes.insert(FBytes.end(), data, data + size);
    }

    std::vector<std::uint8_t> FBytes;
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
