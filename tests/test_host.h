// Stands in for the window: counts, filters and collects what capture threads hand over.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "packet_report.h"
#include "report_queue.h"
#include "sniffer_thread.h"

namespace kelvaro::test {

class TTestHost : public TSnifferHost {
public:
    std::uint64_t NextPacketNumber() override { return ++FCounter; }
    std::int32_t PortFilter() const override { return FFilter.load(); }
    bool AppendEntries(TEntryBatch&& batch, const std::atomic<bool>& cancel) override {
        return FQueue.Push(std::move(batch), cancel);
    }

    // Moves whatever has been handed over into Texts(): datagrams as their reports, as the view
    // shows them, and text lines as they are.
    void Drain() {
        TEntryBatch batch;
        while (FQueue.Pop(batch)) {
            for (std::size_t i = 0; i < batch.Count(); ++i) {
                const TEntryView entry = batch.At(i);
                if (entry.kind == TEntryKind::kDatagram) {
                    FTexts.push_back(
                        BuildPacketReport(entry.bytes, entry.number, kNoPortFilter).value());
                    FTimestamps.push_back(entry.timestampNs);
                } else {
                    FTexts.emplace_back(entry.Text());
                }
            }
        }
    }
    // Drains until `done` holds or `limit` passes; returns whether it held.
    bool WaitFor(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            Drain();
            if (done()) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const std::vector<std::string>& Texts() const { return FTexts; }
    // The kernel timestamps of the datagrams among Texts(), in order.
    const std::vector<std::int64_t>& Timestamps() const { return FTimestamps; }
    std::uint64_t Counted() const { return FCounter.load(); }
    void SetFilter(std::int32_t filter) { FFilter = filter; }

private:
    std::atomic<std::uint64_t> FCounter{0};
    std::atomic<std::int32_t> FFilter{-1};
    TReportQueue FQueue;
    std::vector<std::string> FTexts;
    std::vector<std::int64_t> FTimestamps;
};

}  // namespace kelvaro::test
