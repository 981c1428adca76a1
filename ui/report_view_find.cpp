// Finding text in the view, going to a packet's report, and the entry at the selection.
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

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
