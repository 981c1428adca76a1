// Finding text in the view, going to a packet's report, the entry at the selection, and the place
// kept across a change of display filter.
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "report_view.h"
#include "text_decoding.h"

namespace kelvaro {

std::size_t TReportView::EntryOfPacket(std::uint64_t number) const {
    if (!FData) {
        return SIZE_MAX;
    }
    const std::size_t entry = FData->Document().EntryOfPacket(number);
    return entry == SIZE_MAX ? SIZE_MAX : FData->Document().StoreIndex(entry);
}

bool TReportView::ShowPacket(std::uint64_t number) {
    return ShowEntry(EntryOfPacket(number));
}

bool TReportView::ShowEntry(std::size_t storeIndex) {
    if (!FData) {
        return false;
    }
    const std::size_t entry = FData->Document().EntryOfStoreIndex(storeIndex);
    if (entry >= FData->Document().EntryCount()) {
        return false;
    }
    const std::size_t line = FData->Document().FirstLineOf(entry);
    const auto lines =
        static_cast<std::size_t>(TReportDocument::LinesOf(FData->Document().Stored(entry)));
    const std::size_t last = line + std::max<std::size_t>(lines, 1) - 1;
    Select({line, 0}, {last, LineChars(last)});
    verticalScrollBar()->setValue(static_cast<int>(std::min<std::size_t>(line, INT32_MAX)));
    return true;
}

TReportView::TPlace TReportView::Place() const {
    TPlace place;
    place.following = !HasSelection() && AtEnd();
    if (!FData || FData->Document().EntryCount() == 0) {
        return place;
    }
    const TReportDocument& document = FData->Document();
    const std::size_t top = TopLine();
    const std::size_t entry = document.EntryOfLine(top);
    if (entry >= document.EntryCount()) {
        return place;
    }
    place.storeIndex = document.StoreIndex(entry);
    place.lineInEntry = top - std::min(top, document.FirstLineOf(entry));
    return place;
}

void TReportView::ReturnTo(const TPlace& place) {
    if (!FData || FData->Document().EntryCount() == 0) {
        return;
    }
    QScrollBar* bar = verticalScrollBar();
    if (place.following || place.storeIndex == SIZE_MAX) {
        bar->setValue(bar->maximum());
        return;
    }
    const TReportDocument& document = FData->Document();
    const std::size_t count = document.EntryCount();
    // Entries are shown in store order: the first shown at or after the place's.
    std::size_t entry = count - 1;
    if (!document.Filtered()) {
        // The first entry held may come after the first ever kept (the cache's budget).
        const std::size_t first = document.StoreIndex(0);
        entry = std::min(place.storeIndex - std::min(place.storeIndex, first), count - 1);
    } else {
        const std::span<const std::size_t> shown = document.ShownEntries();
        const auto after = std::lower_bound(shown.begin(), shown.end(), place.storeIndex);
        if (after != shown.end()) {
            entry = std::min(static_cast<std::size_t>(after - shown.begin()), count - 1);
        }
    }
    std::size_t line = document.FirstLineOf(entry);
    if (document.StoreIndex(entry) == place.storeIndex) {
        const auto lines = static_cast<std::size_t>(
            std::max<std::uint64_t>(TReportDocument::LinesOf(document.Stored(entry)), 1));
        line += std::min(place.lineInEntry, lines - 1);
    }
    bar->setValue(static_cast<int>(std::min<std::size_t>(line, INT32_MAX)));
}

// Finding: every line once, starting with the selection's own and wrapping around, then the start
// line's other part.

TReportView::TFindResult TReportView::Find(const QString& text, bool backward) {
    CancelFind();
    if (text.isEmpty() || LineCount() == 0) {
        return TFindResult::kNotFound;
    }
    FFind.active = true;
    ++FFind.generation;
    FFind.text = text;
    FFind.backward = backward;
    FFind.start = backward ? SelectionStart() : SelectionEnd();
    FFind.line = FFind.start.line;
    FFind.steps = 0;
    return FindSlice();
}

void TReportView::CancelFind() {
    FFind.active = false;
}

qsizetype TReportView::MatchIn(std::size_t line, qsizetype from, bool backward) const {
    // The document builds the entry around the line once and keeps it while the search runs
    // through its lines.
    const std::string_view bytes = FData->Document().Line(line);
    const QString& text = FFind.text;
    if (IsAscii(bytes)) {
        const QLatin1StringView latin(bytes.data(), static_cast<qsizetype>(bytes.size()));
        return backward ? latin.lastIndexOf(text, from, Qt::CaseInsensitive)
                        : latin.indexOf(text, from, Qt::CaseInsensitive);
    }
    const QString decoded = Decode(bytes);
    return backward ? decoded.lastIndexOf(text, from, Qt::CaseInsensitive)
                    : decoded.indexOf(text, from, Qt::CaseInsensitive);
}

TReportView::TFindResult TReportView::FindSlice() {
    if (!FFind.active) {
        return TFindResult::kNotFound;
    }
    QElapsedTimer slice;
    slice.start();
    const std::size_t lines = LineCount();
    const TPosition start = FFind.start;
    const QString& text = FFind.text;
    const bool backward = FFind.backward;
    while (FFind.steps <= lines) {
        if ((FFind.steps & 0xFF) == 0 && FFind.steps > 0 && slice.elapsed() >= kFindSliceMs) {
            QTimer::singleShot(0, this, [this, generation = FFind.generation] {
                // A search cancelled or replaced since then has nothing more to say.
                if (!FFind.active || FFind.generation != generation) {
                    return;
                }
                const TFindResult result = FindSlice();
                if (result != TFindResult::kSearching) {
                    emit FindFinished(result == TFindResult::kFound);
                }
            });
            return TFindResult::kSearching;
        }
        const std::size_t step = FFind.steps++;
        const std::size_t line =
            backward ? (start.line + lines - step % lines) % lines : (start.line + step) % lines;
        qsizetype at = -1;
        if (step == 0) {
            at = backward ? (start.column - text.size() >= 0
                                 ? MatchIn(line, start.column - text.size(), true)
                                 : -1)
                          : MatchIn(line, start.column, false);
        } else {
            at = MatchIn(line, backward ? -1 : 0, backward);
        }
        if (at >= 0) {
            CancelFind();
            Select({line, at}, {line, at + text.size()});
            EnsureVisible(line);
            return TFindResult::kFound;
        }
    }
    CancelFind();
    return TFindResult::kNotFound;
}

std::optional<TStoredEntry> TReportView::EntryAtSelectionStart() const {
    if (!FData || FData->Document().EntryCount() == 0) {
        return std::nullopt;
    }
    const std::size_t entry = FData->Document().EntryOfLine(SelectionStart().line);
    if (entry >= FData->Document().EntryCount()) {
        return std::nullopt;
    }
    return FData->Document().Stored(entry);
}

}  // namespace kelvaro
