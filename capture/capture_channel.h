// What a window shares with its captures: the packet counter, the port filter, running totals and
// the queue to the view.
#pragma once

#include <atomic>
#include <cstdint>

#include "capture_host.h"
#include "entry_queue.h"
#include "packet_report.h"

namespace kelvaro {

// Running totals of what captures and file reads took in, for the status row.
struct TIntakeTotals {
    std::uint64_t received = 0;
    std::uint64_t filtered = 0;
    std::uint64_t kernelDropped = 0;
    TIntakeTotals operator-(const TIntakeTotals& since) const {
        return {received - since.received, filtered - since.filtered,
                kernelDropped - since.kernelDropped};
    }
};

// What the window shares with its captures: the packet counter, the port filter, the running
// totals and the queue to the view. Captures own it together with the window, so one that is slow
// to end can still call it after the window is gone; the window closes the queue when it goes.
class TCaptureChannel : public TSnifferHost {
public:
    std::uint64_t TakePacketNumbers(std::uint64_t count) override {
        return FPacketCount.fetch_add(count) + 1;
    }
    std::uint64_t NextPacketNumber() { return TakePacketNumbers(1); }
    std::int32_t PortFilter() const override { return FPortFilter.load(std::memory_order_relaxed); }
    bool AppendEntries(TEntryBatch&& batch, const std::atomic<bool>& cancel) override {
        return FQueue.Push(std::move(batch), cancel);
    }
    TEntryBatch SpareBatch() override { return FQueue.TakeSpare(); }
    void CountDatagrams(std::uint64_t received, std::uint64_t filtered) override {
        FReceived.fetch_add(received, std::memory_order_relaxed);
        FFiltered.fetch_add(filtered, std::memory_order_relaxed);
    }
    void CountKernelDrops(std::uint64_t dropped) override {
        FKernelDropped.fetch_add(dropped, std::memory_order_relaxed);
    }
    TIntakeTotals Totals() const {
        return {FReceived.load(std::memory_order_relaxed),
                FFiltered.load(std::memory_order_relaxed),
                FKernelDropped.load(std::memory_order_relaxed)};
    }

    // The last number given.
    std::uint64_t PacketCount() const { return FPacketCount.load(); }
    // The next datagram is number 1 again.
    void ResetNumbering() { FPacketCount.store(0); }
    // A stream or a file numbers its datagrams by their records' places in it. Once it has ended
    // or been stopped, nothing more of it is shown, and whatever comes next numbers on after its
    // last record, so numbers grow down the view.
    void ContinueNumberingAfter(std::uint64_t lastRecord) { FPacketCount.store(lastRecord); }
    // The port filter captures apply from now on; kNoPortFilter: none.
    void SetPortFilter(std::int32_t port) { FPortFilter.store(port); }
    // The road from captures to the window, which drains it and closes it as it goes.
    TEntryQueue& Queue() { return FQueue; }

private:
    std::atomic<std::uint64_t> FPacketCount{0};
    std::atomic<std::uint64_t> FReceived{0};
    std::atomic<std::uint64_t> FFiltered{0};
    std::atomic<std::uint64_t> FKernelDropped{0};
    std::atomic<std::int32_t> FPortFilter{kNoPortFilter};
    TEntryQueue FQueue;
};

}  // namespace kelvaro
