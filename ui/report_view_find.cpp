// Finding text in the view, going to a packet's report, and the entry at the selection.
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

#include "report_view.h"
#include "text_decoding.h"

namespace kelvaro {

std::size_t TReportView::EntryOfPacket(std::uint64_t number) const {
    return FData ? FData->Document().EntryOfPacket(number) : SIZE_MAX;
}

bool TReportView::ShowPacket(std::uint64_t number) {
    return ShowEntry(EntryOfPacket(number));
}

bool TReportView::ShowEntry(std::size_t entry) {
    if (!FData || entry >= FData->Document().EntryCount()) {
        return false;
    }
    const std::size_t line = FData->Document().FirstLineOf(entry);
    const auto lines =
        static_cast<std::size_t>(TReportDocument::LinesOf(FData->Store().Entry(entry)));
    const std::size_t last = line + std::max<std::size_t>(lines, 1) - 1;
    Select({line, 0}, {last, LineChars(last)});
    verticalScrollBar()->setValue(static_cast<int>(std::min<std::size_t>(line, INT32_MAX)));
    return true;
}

// Finding: every line once, starting with the selection's own and wrapping around, then the start
// line's other part. Lines are taken entry by entry, each entry's text built once.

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
    FFind.entry = SIZE_MAX;
    return FindSlice();
}

void TReportView::CancelFind() {
    FFind.active = false;
    FFind.entryText.clear();
    FFind.entryLineStarts.clear();
    FFind.entry = SIZE_MAX;
}

qsizetype TReportView::MatchIn(std::size_t line, qsizetype from, bool backward) {
    const bool inEntry = FFind.entry != SIZE_MAX && line >= FFind.entryFirstLine &&
                         line - FFind.entryFirstLine < FFind.entryLineStarts.size();
    if (!inEntry) {
        // Searches move line by line, so the next entry is usually a neighbour.
        std::size_t entry = 0;
        std::size_t first = 0;
        if (FFind.entry != SIZE_MAX &&
            line == FFind.entryFirstLine + FFind.entryLineStarts.size() &&
            FFind.entry + 1 < FData->Document().EntryCount()) {
            entry = FFind.entry + 1;
            first = line;
        } else if (FFind.entry != SIZE_MAX && FFind.entry > 0 && line + 1 == FFind.entryFirstLine) {
            entry = FFind.entry - 1;
            first = FFind.entryFirstLine -
                    static_cast<std::size_t>(TReportDocument::LinesOf(FData->Store().Entry(entry)));
        } else {
            entry = FData->Document().EntryOfLine(line);
            first = FData->Document().FirstLineOf(entry);
        }
        FFind.entry = entry;
        FFind.entryFirstLine = first;
        FFind.entryText.clear();
        FFind.entryLineStarts.assign(1, 0);
        std::vector<std::uint8_t> bytes;
        if (FData->Store().Read(entry, bytes) == 0) {
            TReportDocument::AppendEntryText(FFind.entryText, FData->Store().Entry(entry), bytes);
        }
        for (std::size_t i = 0; i < FFind.entryText.size(); ++i) {
            if (FFind.entryText[i] == '\n') {
                FFind.entryLineStarts.push_back(i + 1);
            }
        }
        if (line - first >= FFind.entryLineStarts.size()) {
            return -1;
        }
    }
    const std::size_t index = line - FFind.entryFirstLine;
    const std::size_t begin = FFind.entryLineStarts[index];
    const std::size_t end = index + 1 < FFind.entryLineStarts.size()
                                ? FFind.entryLineStarts[index + 1] - 1
                                : FFind.entryText.size();
    const std::string_view rest = std::string_view(FFind.entryText).substr(begin, end - begin);
    const std::string_view bytes = rest;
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
    return FData->Store().Entry(entry);
}

}  // namespace kelvaro
