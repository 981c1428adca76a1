// The road of report texts from capture threads to the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro {

// Several texts (reports or error lines) kept back to back in one string, so that handing
// many of them over costs one allocation and one lock.
class TReportBatch {
public:
    void Add(std::string_view text) {
        FText.append(text);
        FEnds.push_back(FText.size());
    }
    std::size_t Count() const { return FEnds.size(); }
    bool Empty() const { return FEnds.empty(); }
    std::size_t Bytes() const { return FText.size(); }
    std::string_view At(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : FEnds[i - 1];
        return std::string_view(FText).substr(begin, FEnds[i] - begin);
    }
    void Clear() {
        FText.clear();
        FEnds.clear();
    }
    void Reserve(std::size_t bytes) { FText.reserve(bytes); }

private:
    std::string FText;
    std::vector<std::size_t> FEnds;
};

// A bounded queue of batches. Capture threads push and wait while it is full (the kernel's
// socket buffer absorbs the burst meanwhile), so a view that falls behind never makes the
// program run out of memory. The main thread is woken once when the queue turns non-empty.
class TReportQueue {
public:
    static constexpr std::size_t kDefaultCapacityBytes = 32u << 20;

    explicit TReportQueue(std::size_t capacityBytes = kDefaultCapacityBytes)
        : FCapacityBytes(capacityBytes) {}

    // Called on the pushing thread, with no lock held, when the queue turns non-empty.
    void SetWakeup(std::function<void()> wakeup);

    // Waits while the queue is full, or until `cancel` is set: then the batch goes in over the
    // bound. False (the batch dropped) only once the queue is closed.
    bool Push(TReportBatch&& batch, const std::atomic<bool>& cancel);

    // Takes the oldest batch; false when there is none.
    bool Pop(TReportBatch& batch);

    // Ends every wait in Push and refuses further batches.
    void Close();

    std::size_t QueuedBytes() const;

private:
    // A pusher that is not woken re-checks its cancel flag this often.
    static constexpr auto kCancelCheckInterval = std::chrono::milliseconds(5);

    const std::size_t FCapacityBytes;
    mutable std::mutex FMutex;
    std::condition_variable FNotFull;
    std::deque<TReportBatch> FBatches;
    std::size_t FBytes = 0;
    bool FClosed = false;
    std::function<void()> FWakeup;
};

}  // namespace kelvaro
