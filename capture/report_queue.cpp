#include "report_queue.h"

namespace kelvaro {

void TReportQueue::SetWakeup(std::function<void()> wakeup) {
    std::lock_guard lock(FWakeupMutex);
    FWakeup = std::move(wakeup);
}

bool TReportQueue::Push(TEntryBatch&& batch, const std::atomic<bool>& cancel) {
    bool wake = false;
    {
        std::unique_lock lock(FMutex);
        // An oversized batch still goes through once the queue is empty. A cancelled pusher
        // (a capture being stopped) stops waiting and puts its batch in over the bound: it holds
        // reports of datagrams already counted, and each stopping capture adds one batch at most.
        while (!FClosed && !FBatches.empty() && FBytes + batch.Bytes() > FCapacityBytes &&
               !cancel.load(std::memory_order_relaxed)) {
            FNotFull.wait_for(lock, kCancelCheckInterval);
        }
        if (FClosed) {
            return false;
        }
        wake = FBatches.empty();
        FBytes += batch.Bytes();
        FBatches.push_back(std::move(batch));
    }
    if (wake) {
        std::lock_guard lock(FWakeupMutex);
        if (FWakeup) {
            FWakeup();
        }
    }
    return true;
}

bool TReportQueue::Pop(TEntryBatch& batch) {
    {
        std::lock_guard lock(FMutex);
        if (FBatches.empty()) {
            return false;
        }
        batch = std::move(FBatches.front());
        FBatches.pop_front();
        FBytes -= batch.Bytes();
    }
    FNotFull.notify_all();
    return true;
}

void TReportQueue::Close() {
    {
        std::lock_guard lock(FMutex);
        FClosed = true;
    }
    FNotFull.notify_all();
    std::lock_guard lock(FWakeupMutex);
    FWakeup = nullptr;
}

void TReportQueue::Recycle(TEntryBatch&& batch) {
    batch.Clear();
    std::lock_guard lock(FMutex);
    if (FSpares.size() < kMaxSpares) {
        FSpares.push_back(std::move(batch));
    }
}

TEntryBatch TReportQueue::TakeSpare() {
    std::lock_guard lock(FMutex);
    if (FSpares.empty()) {
        return {};
    }
    TEntryBatch batch = std::move(FSpares.back());
    FSpares.pop_back();
    return batch;
}

std::size_t TReportQueue::QueuedBytes() const {
    std::lock_guard lock(FMutex);
    return FBytes;
}

}  // namespace kelvaro
