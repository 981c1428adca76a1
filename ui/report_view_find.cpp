// Finding text in the view, going to a packet's report, the entry at the selection, and the place
// kept across a change of display filter.
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "packet_report.h"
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
// line's other part. The start entry's lines are searched here; the other entries, in the same
// order, first here for a slice and then on threads, which build each entry's text, test it and
// forget it; the entry they find is searched here line by line for the match. Entries appended
// after the search began are not searched: the threads read only below the count taken then.

namespace {

// Where `text` is in the line `bytes` (ignoring case), from `from` on, or backwards from it.
qsizetype MatchInLine(std::string_view bytes, const QString& text, qsizetype from, bool backward) {
    if (IsAscii(bytes)) {
        const QLatin1StringView latin(bytes.data(), static_cast<qsizetype>(bytes.size()));
        return backward ? latin.lastIndexOf(text, from, Qt::CaseInsensitive)
                        : latin.indexOf(text, from, Qt::CaseInsensitive);
    }
    const QString decoded = Decode(bytes);
    return backward ? decoded.lastIndexOf(text, from, Qt::CaseInsensitive)
                    : decoded.indexOf(text, from, Qt::CaseInsensitive);
}

// Whether some line of an entry's text holds `text`, as MatchInLine finds it: an ASCII text is
// looked for in the whole entry at once (it holds no line break, so no match spans one), and
// only entries with bytes past ASCII go line by line.
class TEntryMatch {
public:
    explicit TEntryMatch(const QString& text)
        : FText(text), FNever(text.contains(QLatin1Char('\n'))) {
        const QByteArray latin = text.toLatin1();
        if (!FNever && IsAscii({latin.constData(), static_cast<std::size_t>(latin.size())}) &&
            QString::fromLatin1(latin) == text) {
            FAscii.emplace(
                std::string_view(latin.constData(), static_cast<std::size_t>(latin.size())));
        }
    }
    bool operator()(std::string_view entry) const {
        if (FNever) {
            return false;
        }
        if (FAscii) {
            const TAsciiFinder::TAnswer answer = FAscii->Find(entry);
            if (answer != TAsciiFinder::TAnswer::kNotAscii) {
                return answer == TAsciiFinder::TAnswer::kFound;
            }
        }
        while (true) {
            const std::size_t end = entry.find('\n');
            if (MatchInLine(entry.substr(0, end), FText, 0, false) >= 0) {
                return true;
            }
            if (end == std::string_view::npos) {
                return false;
            }
            entry.remove_prefix(end + 1);
        }
    }

private:
    QString FText;
    bool FNever = false;  // a line holds no line break
    std::optional<TAsciiFinder> FAscii;
};

}  // namespace

TReportView::TFindResult TReportView::Find(const QString& text, bool backward) {
    CancelFind();
    if (text.isEmpty() || LineCount() == 0) {
        return TFindResult::kNotFound;
    }
    const TReportDocument& document = FData->Document();
    FFind.active = true;
    ++FFind.generation;
    FFind.text = text;
    const QByteArray latin = text.toLatin1();
    FFind.hexBytes = HexSearchBytes({latin.constData(), static_cast<std::size_t>(latin.size())})
                         .value_or(std::vector<std::uint8_t>());
    FFind.backward = backward;
    FFind.start = backward ? SelectionStart() : SelectionEnd();
    FFind.start.line = std::min(FFind.start.line, LineCount() - 1);
    FFind.line = FFind.start.line;
    const std::size_t startEntry = document.EntryOfLine(FFind.start.line);
    FFind.startEntry = document.StoreIndex(startEntry);
    FFind.startLineInEntry = FFind.start.line - document.FirstLineOf(startEntry);
    if (FindInStartEntry(true)) {
        return TFindResult::kFound;
    }
    const std::size_t entries = document.EntryCount();
    std::vector<TEntrySearch::TRun> runs;
    if (backward) {
        runs = {{0, startEntry, true}, {startEntry + 1, entries, true}};
    } else {
        runs = {{startEntry + 1, entries, false}, {0, startEntry, false}};
    }
    const std::span<const std::size_t> shown = document.ShownEntries();
    FFind.search = std::make_unique<TEntrySearch>(
        FData->Store(), document.Filtered() ? 0 : document.StoreIndex(0),
        std::vector<std::size_t>(shown.begin(), shown.end()), TEntryMatch(text), runs,
        FFind.hexBytes.empty() ? TEntrySearch::TBytesTest()
                               : [needle = FFind.hexBytes](std::span<const std::uint8_t> datagram) {
                                     return FindBytes(datagram, needle) != SIZE_MAX;
                                 });
    // The first slice here: a match near the start is selected at once.
    QElapsedTimer slice;
    slice.start();
    std::size_t chunk = 0;
    for (; chunk < FFind.search->Chunks() && slice.elapsed() < FFindSliceMs; ++chunk) {
        if (const std::size_t found = FFind.search->SearchChunk(chunk); found != SIZE_MAX) {
            CancelFind();
            return SelectMatchInEntry(found) ? TFindResult::kFound : TFindResult::kNotFound;
        }
    }
    if (chunk == FFind.search->Chunks()) {
        return FinishFind();
    }
    // The store must not be cleared under the threads: it stops them first.
    FFind.readersOf = FData;
    FData->SetReadersStop([this] { CancelFind(); });
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxFindThreads);
    FFind.search->Start(chunk, threads, [this, generation = FFind.generation] {
        // Queued: on the view's thread, or never if the view is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                // A search cancelled or replaced since then has nothing more to say.
                if (!FFind.active || FFind.generation != generation) {
                    return;
                }
                emit FindFinished(FinishFind() == TFindResult::kFound);
            },
            Qt::QueuedConnection);
    });
    return TFindResult::kSearching;
}

void TReportView::CancelFind() {
    FFind.active = false;
    FFind.search.reset();
    if (FFind.readersOf != nullptr) {
        std::exchange(FFind.readersOf, nullptr)->SetReadersStop({});
    }
}

qsizetype TReportView::MatchIn(std::size_t line, qsizetype from, bool backward) const {
    // The document builds the entry around the line once and keeps it while the search runs
    // through its lines.
    return MatchInLine(FData->Document().Line(line), FFind.text, from, backward);
}

bool TReportView::FindInStartEntry(bool head) {
    const TReportDocument& document = FData->Document();
    const std::size_t entry = document.EntryOfStoreIndex(FFind.startEntry);
    if (entry >= document.EntryCount()) {
        return false;  // it left the store meanwhile
    }
    const std::size_t first = document.FirstLineOf(entry);
    const std::size_t end = std::max(document.FirstLineOf(entry + 1), first + 1);
    const std::size_t start = first + FFind.startLineInEntry;
    if (const auto matches = HexMatchesIn(entry)) {
        // After the start (before it, backward), then from the entry's other end.
        const TPosition from{start, FFind.start.column};
        const TMatchSpan* chosen = nullptr;
        if (head && !FFind.backward) {
            const auto after = std::find_if(matches->begin(), matches->end(),
                                            [&](const TMatchSpan& m) { return m.first >= from; });
            chosen = after == matches->end() ? nullptr : &*after;
        } else if (head) {
            const auto before = std::find_if(matches->rbegin(), matches->rend(),
                                             [&](const TMatchSpan& m) { return m.second <= from; });
            chosen = before == matches->rend() ? nullptr : &*before;
        } else if (!matches->empty()) {
            chosen = FFind.backward ? &matches->back() : &matches->front();
        }
        if (chosen == nullptr) {
            return false;
        }
        SelectMatch(*chosen);
        return true;
    }
    const QString& text = FFind.text;
    const bool backward = FFind.backward;
    const qsizetype column = FFind.start.column;
    const auto select = [&](std::size_t line, qsizetype at) {
        if (at < 0) {
            return false;
        }
        CancelFind();
        Select({line, at}, {line, at + text.size()});
        EnsureVisible(line);
        return true;
    };
    if (head) {
        if (!backward) {
            if (select(start, MatchIn(start, column, false))) {
                return true;
            }
            for (std::size_t line = start + 1; line < end; ++line) {
                if (select(line, MatchIn(line, 0, false))) {
                    return true;
                }
            }
            return false;
        }
        if (column - text.size() >= 0 &&
            select(start, MatchIn(start, column - text.size(), true))) {
            return true;
        }
        for (std::size_t line = start; line-- > first;) {
            if (select(line, MatchIn(line, -1, true))) {
                return true;
            }
        }
        return false;
    }
    if (!backward) {
        for (std::size_t line = first; line <= start; ++line) {
            if (select(line, MatchIn(line, 0, false))) {
                return true;
            }
        }
        return false;
    }
    for (std::size_t line = end; line-- > start;) {
        if (select(line, MatchIn(line, -1, true))) {
            return true;
        }
    }
    return false;
}

bool TReportView::SelectMatchInEntry(std::size_t storeIndex) {
    const TReportDocument& document = FData->Document();
    // An entry that left the store (the cache's budget) while the threads searched is gone
    // with its match.
    const std::size_t entry = document.EntryOfStoreIndex(storeIndex);
    if (entry >= document.EntryCount()) {
        return false;
    }
    if (const auto matches = HexMatchesIn(entry)) {
        if (matches->empty()) {
            return false;
        }
        SelectMatch(FFind.backward ? matches->back() : matches->front());
        return true;
    }
    const std::size_t first = document.FirstLineOf(entry);
    const std::size_t end = std::max(document.FirstLineOf(entry + 1), first + 1);
    const bool backward = FFind.backward;
    for (std::size_t i = 0; i < end - first; ++i) {
        const std::size_t line = backward ? end - 1 - i : first + i;
        if (const qsizetype at = MatchIn(line, backward ? -1 : 0, backward); at >= 0) {
            Select({line, at}, {line, at + FFind.text.size()});
            EnsureVisible(line);
            return true;
        }
    }
    return false;
}

std::optional<std::vector<TReportView::TMatchSpan>> TReportView::HexMatchesIn(
    std::size_t entry) const {
    const TReportDocument& document = FData->Document();
    const TStoredEntry stored = document.Stored(entry);
    if (FFind.hexBytes.empty() || stored.kind == TStoredKind::kText) {
        return std::nullopt;
    }
    std::vector<TMatchSpan> matches;
    std::vector<std::uint8_t> bytes;
    if (FData->Store().Read(document.StoreIndex(entry), bytes) != 0) {
        return matches;  // shown as empty lines, which hold no match
    }
    const bool icmp = stored.kind == TStoredKind::kIcmpDatagram;
    const std::size_t first = document.FirstLineOf(entry);
    const auto at = [&](std::size_t offset, std::size_t digits) {
        const TDumpPlace place = DumpPlaceOfByte(offset, icmp);
        return TPosition{first + place.line, static_cast<qsizetype>(place.column + digits)};
    };
    const std::span<const std::uint8_t> needle = FFind.hexBytes;
    for (std::size_t found = FindBytes(bytes, needle); found != SIZE_MAX;
         found = FindBytes(bytes, needle, found + 1)) {
        matches.emplace_back(at(found, 0), at(found + needle.size() - 1, kDumpHexDigits));
    }
    return matches;
}

void TReportView::SelectMatch(const TMatchSpan& match) {
    CancelFind();
    Select(match.first, match.second);
    EnsureVisible(match.first.line);
}

TReportView::TFindResult TReportView::FinishFind() {
    const std::size_t found = FFind.search ? FFind.search->Result() : SIZE_MAX;
    bool selected = false;
    if (found != SIZE_MAX) {
        selected = SelectMatchInEntry(found);
    } else {
        selected = FindInStartEntry(false);
    }
    CancelFind();
    return selected ? TFindResult::kFound : TFindResult::kNotFound;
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
