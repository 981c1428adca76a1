// Stands in for the window: the channel a window shares with its captures, and what was handed
// over collected as text.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture_channel.h"
#include "packet_report.h"

namespace kelvaro::test {

class TTestHost : public TCaptureChannel {
public:
    bool AppendEntries(TEntryBatch&& batch, const std::atomic<bool>& cancel) override {
        const bool taken = TCaptureChannel::AppendEntries(std::move(batch), cancel);
        {
            std::lock_guard lock(FArrivalMutex);
            ++FArrivals;
        }
        FArrived.notify_all();
        return taken;
    }

    // Moves whatever has been handed over into Texts(): datagrams as their reports, as the view
    // shows them, and text lines as they are.
    void Drain() {
        TEntryBatch batch;
        while (Queue().Pop(batch)) {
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
    // Drains until `done` holds or `limit` passes; returns whether it held. `done` looks at what
    // was handed over, so it is asked again each time more arrives, and only then.
    bool WaitFor(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(FArrivalMutex);
                seen = FArrivals;
            }
            Drain();
            if (done()) {
                return true;
            }
            std::unique_lock lock(FArrivalMutex);
            if (!FArrived.wait_until(lock, end, [&] { return FArrivals != seen; })) {
                return false;
            }
        }
    }
    const std::vector<std::string>& Texts() const { return FTexts; }
    // The kernel timestamps of the datagrams among Texts(), in order.
    const std::vector<std::int64_t>& Timestamps() const { return FTimestamps; }
    std::uint64_t Counted() const { return PacketCount(); }
    void SetFilter(std::int32_t filter) { SetPortFilter(filter); }

private:
    std::mutex FArrivalMutex;
    std::condition_variable FArrived;  // a batch was handed over
    std::uint64_t FArrivals = 0;
    std::vector<std::string> FTexts;
    std::vector<std::int64_t> FTimestamps;
};

}  // namespace kelvaro::test
