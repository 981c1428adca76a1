// What a report view shows: the datagrams kept on disk and the reports' geometry over them. Its
// owner appends to it and clears it; the view only reads it, and is told of every change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datagram_store.h"
#include "display_filter.h"
#include "entry_queue.h"
#include "report_document.h"

namespace kelvaro {

// What one append or reset changed.
struct TReportChange {
    // Everything held before was forgotten: all there is now is new.
    bool reset = false;
    // The store is as it was, but a display filter changed which of its entries are shown: every
    // line may have moved.
    bool refiltered = false;
    // The first entry and the first line that are new.
    std::size_t firstEntry = 0;
    std::size_t firstLine = 0;
    // The oldest entries and their lines left first (the cache's budget): what was held moved
    // up by this much, before anything new came.
    std::size_t droppedEntries = 0;
    std::size_t droppedLines = 0;
};

class TReportData {
public:
    // Told of each change once it can be read; the owner's thread.
    using TListener = std::function<void(const TReportChange&)>;

    // Starts as a cleared one: one empty line. Captures are kept in `cacheFolder` (empty: the
    // user's cache).
    explicit TReportData(std::string cacheFolder = {}) : FStore(std::move(cacheFolder)) {
        ReplaceWithText({});
    }
    TReportData(const TReportData&) = delete;
    TReportData& operator=(const TReportData&) = delete;

    // Appends each entry on a line of its own: datagrams as their reports, texts as they are.
    // Returns 0, or the errno with which the store failed, in which case nothing of the batch
    // was added.
    int Append(const TEntryBatch& batch) {
        const int error = AppendUntold(batch);
        TellAppended();
        return error;
    }
    // As Append, but the view is told only by TellAppended, or by the next change, which tells it
    // first: batches taken in one turn cost the view one update, not one each.
    int AppendUntold(const TEntryBatch& batch) { return AppendUntold(std::span(&batch, 1)); }
    // The same for several batches, in one append of the store (TDatagramStore::Append): all of
    // them, or none.
    int AppendUntold(std::span<const TEntryBatch> batches) {
        if (std::all_of(batches.begin(), batches.end(),
                        [](const TEntryBatch& batch) { return batch.Empty(); })) {
            return 0;
        }
        const TReportChange change = NextChange();
        const std::size_t first = FStore.First();
        if (const int error = FStore.Append(batches, FUntold.has_value()); error != 0) {
            return error;
        }
        if (!FUntold) {
            FUntold = change;
        }
        if (FStore.First() != first) {
            // The store let its oldest segment go: told now, the document counts the lines that
            // went before another segment goes, which forgets the counts of the one before.
            TellAppended();
        }
        return 0;
    }
    void TellAppended() {
        if (FUntold) {
            Appended(*std::exchange(FUntold, std::nullopt));
        }
    }
    // Appends a text line after a line break; CR LF, CR and LF inside it break its lines.
    void AppendText(std::string_view text) {
        TellAppended();
        const TReportChange change = NextChange();
        FStore.AppendText(text);
        Appended(change);
    }
    // Forgets everything: one empty line is left, and each text appended goes after its break.
    // No other thread may read the store meanwhile.
    void Clear() { ReplaceWithText({}); }
    // Forgets everything and holds `text` alone, with no line break before it.
    void ReplaceWithText(std::string_view text) {
        FUntold.reset();  // the reset tells of everything
        StopReaders();
        FStore.Clear();
        FDocument.Reset();
        FStore.AppendText(text);
        TReportChange change;
        change.reset = true;
        Published(change);
    }

    // Whether what is appended from now on is kept in the cache once cleared (a capture, a
    // stream), or removed (a copy of an opened file).
    void SetKept(bool kept) { FStore.SetKept(kept); }
    // The most bytes the cache may hold (TDatagramStore::SetBudget).
    void SetBudget(std::uint64_t bytes) { FStore.SetBudget(bytes); }
    // Tests make small segments to see several (TDatagramStore::SetSegmentBytes).
    void SetSegmentBytes(std::uint64_t bytes) { FStore.SetSegmentBytes(bytes); }
    // Forgets what is held, as Clear, and shows the capture kept in `folder` instead, to be
    // appended to. 0 or errno, in which case the data is as cleared.
    int Adopt(const std::string& folder) {
        FUntold.reset();  // the reset tells of everything
        StopReaders();
        const int error = FStore.Adopt(folder);
        if (error != 0) {
            ReplaceWithText({});
            return error;
        }
        FDocument.Reset();
        TReportChange change;
        change.reset = true;
        Published(change);
        return 0;
    }

    // Shows only the entries `filter` passes (TReportDocument::SetDisplayFilter); an empty filter
    // shows every entry again.
    void SetDisplayFilter(const TDisplayFilter& filter, std::vector<std::size_t> shown,
                          std::size_t tested) {
        TellAppended();
        FDocument.SetDisplayFilter(filter, std::move(shown), tested);
        Refiltered();
    }
    // The same with the index of the entries shown made already (TReportDocument::IndexShown).
    void SetIndexedDisplayFilter(const TDisplayFilter& filter, TShownIndex shown,
                                 std::size_t tested) {
        TellAppended();
        FDocument.SetIndexedDisplayFilter(filter, std::move(shown), tested);
        Refiltered();
    }

    // Bytes of memory the store's index and the document hold (the datagrams are on disk).
    std::size_t MemoryBytes() const { return FStore.MemoryBytes() + FDocument.MemoryBytes(); }

    // One listener, the view that shows the data; empty: none.
    void SetListener(TListener listener) { FListener = std::move(listener); }
    // Called before the store is cleared or replaced, which no other thread may read through:
    // the view's search threads stop there. Empty: none.
    void SetReadersStop(std::function<void()> stop) { FStopReaders = std::move(stop); }

    const TDatagramStore& Store() const { return FStore; }
    const TReportDocument& Document() const { return FDocument; }

private:
    TReportChange NextChange() const {
        TReportChange change;
        change.firstEntry = FDocument.EntryCount();
        change.firstLine = FDocument.LineCount();
        return change;
    }
    // Publishes what the store took in after `change` was taken, with whatever the store let go
    // of meanwhile to keep the cache within its budget, and then says what went.
    void Appended(TReportChange change) {
        const auto [entries, lines] = FDocument.DropLeftEntries();
        change.droppedEntries = entries;
        change.droppedLines = lines;
        change.firstEntry -= entries;
        change.firstLine -= lines;
        Published(change);
        if (const std::uint64_t dropped = FStore.TakeDroppedDatagrams(); dropped > 0) {
            AppendText(BudgetDropText(dropped, FStore.Budget()));
        }
    }
    void StopReaders() {
        // Taken out first: stopping lets go of the hook.
        if (const std::function<void()> stop = std::exchange(FStopReaders, {})) {
            stop();
        }
    }
    void Refiltered() {
        TReportChange change;
        change.refiltered = true;
        if (FListener) {
            FListener(change);
        }
    }
    void Published(const TReportChange& change) {
        FDocument.Refresh();
        if (FListener) {
            FListener(change);
        }
    }

    TDatagramStore FStore;
    TReportDocument FDocument{FStore};
    TListener FListener;
    std::function<void()> FStopReaders;
    // Set while appends wait to be told: the change as it stood before the first of them.
    std::optional<TReportChange> FUntold;
};

}  // namespace kelvaro
