// What a capture or a file being read needs of the window that shows it, without any thread
// class: whatever feeds a view (the capture thread, a file read on a worker) speaks to it so.
#pragma once

#include <atomic>
#include <cstdint>

#include "entry_queue.h"

namespace kelvaro {

// What a capture needs of the window that shows it. Every call comes from a capture thread, so
// each must be safe from any thread. A capture shares the ownership of its host, so a capture
// that is slow to end can never reach a host that is gone.
class TSnifferHost {
public:
    virtual ~TSnifferHost() = default;
    // Counts `count` datagrams and returns the first of their numbers, which follow one another;
    // numbers are unique across all captures. Taken a batch at a time, not per datagram.
    virtual std::uint64_t TakePacketNumbers(std::uint64_t count) = 0;
    // The current port filter; negative means none.
    virtual std::int32_t PortFilter() const = 0;
    // Hands datagrams and texts to the main thread in order. May wait while the view is behind,
    // but not once `cancel` is set; false when they can no longer be shown (the window is gone).
    virtual bool AppendEntries(TEntryBatch&& batch, const std::atomic<bool>& cancel) = 0;
    // An empty batch to fill next, one handed back when the host has one.
    virtual TEntryBatch SpareBatch() { return {}; }
    // Adds to the host's running totals, a batch at a time: datagrams taken in (numbered), of
    // which `filtered` the port filter kept from the view.
    virtual void CountDatagrams(std::uint64_t /*received*/, std::uint64_t /*filtered*/) {}
    // Adds datagrams the kernel dropped, as the helper reports them.
    virtual void CountKernelDrops(std::uint64_t /*dropped*/) {}
};

}  // namespace kelvaro
