#include "entry_queue.h"

namespace kelvaro {

void TEntryQueue::SetWakeup(std::function<void()> wakeup) {
    std::lock_guard lock(FWakeupMutex);
    FWakeup = std::move(wakeup);
}

bool TEntryQueue::Push(TEntryBatch&& batch, const std::atomic<bool>& cancel) {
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

bool TEntryQueue::Pop(TEntryBatch& batch) {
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

void TEntryQueue::Close() {
    {
        std::lock_guard lock(FMutex);
        FClosed = true;
    }
    FNotFull.notify_all();
    std::lock_guard lock(FWakeupMutex);
    FWakeup = nullptr;
}

void TEntryQueue::Recycle(TEntryBatch&& batch) {
    batch.Clear();
    std::lock_guard lock(FMutex);
    if (FSpares.size() < kMaxSpares) {
        FSpares.push_back(std::move(batch));
    }
}

TEntryBatch TEntryQueue::TakeSpare() {
    std::lock_guard lock(FMutex);
    if (FSpares.empty()) {
        return {};
    }
    TEntryBatch batch = std::move(FSpares.back());
    FSpares.pop_back();
    return batch;
}

std::size_t TEntryQueue::QueuedBytes() const {
    std::lock_guard lock(FMutex);
    return FBytes;
}

}  // namespace kelvaro
