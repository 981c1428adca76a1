/*
 * Presents the store's entries, all of them or those a display filter passes, as one run of text
 * lines without holding that text. Refresh takes in what the store has gained; Add and CountIn
 * keep running totals and one first-line mark per block of kBlockEntries. A lookup starts from
 * such a mark, or from the answer Remember kept, and adds up line counts; Build then makes the
 * text of the one entry needed. Internal positions go on counting entries and lines let go, while
 * callers' positions start after FDropped and FDroppedLines. Const lookups write the remembered
 * answer and the text cache without a lock, so threads must not share them.
 */
#include "report_document.h"

#include <algorithm>

#include "packet_report.h"

namespace kelvaro {
namespace {

// Appends `text` with every line end (CR LF, CR or LF) made '\n'.
void AppendWithNewlines(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // CR LF must give one break, not two: the LF after a CR is skipped, so "a\r\nb\rc" becomes
        // "a\nb\nc".
        if (c == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out.push_back(c);
        }
    }
}

}  // namespace

// Has to agree with the number of lines AppendEntryText produces, since every line position is a
// sum of these counts. A datagram's count follows from its size and kind, so its bytes need not be
// read.
std::uint64_t TReportDocument::LinesOf(const TStoredEntry& entry) {
    if (entry.kind == TStoredKind::kText) {
        return entry.textLines;
    }
    return ReportLineCount(entry.size, entry.kind == TStoredKind::kIcmpDatagram);
}

void TReportDocument::AppendEntryText(std::string& out, const TStoredEntry& entry,
                                      std::span<const std::uint8_t> bytes) {
    if (entry.kind == TStoredKind::kText) {
        AppendWithNewlines(out, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        return;
    }
    AppendPacketReport(out, bytes, entry.packetNumber, kNoPortFilter, TLineEnd::kLf);
}

// Gathers whole entries into a piece and hands it over once it has reached `pieceBytes`, so a
// piece may run past that size by part of an entry. When `write` returns false nothing more is
// handed over, and the return value still tells only of the store's reading.
int TReportDocument::WriteText(const TDatagramStore& store, std::size_t first, std::size_t last,
                               const std::function<bool(std::string_view)>& write,
                               std::size_t pieceBytes) {
    std::string piece;
    piece.reserve(pieceBytes + 64 * 1024);
    bool more = true;
    const int error = store.ForEach(
        first, last,
        [&](std::size_t index, const TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
            // A break goes between entries, not after the last one, so pieces joined together
            // carry no trailing line break.
            if (index > first) {
                piece.push_back('\n');
            }
            AppendEntryText(piece, entry, bytes);
            if (piece.size() >= pieceBytes) {
                more = write(piece);
                piece.clear();
            }
            return more;
        });
    // The rest that never reached `pieceBytes`; left out when `write` has already refused, as it
    // must not be called again.
    if (more && !piece.empty()) {
        write(piece);
    }
    return error;
}

std::uint64_t TReportDocument::TextBytesAtMost(const TStoredEntry& entry) {
    // Making line ends '\n' never lengthens a text (CR LF shrinks from two bytes to one), so the
    // stored size is an upper bound.
    if (entry.kind == TStoredKind::kText) {
        return entry.size;
    }
    return ReportBytesAtMost(entry.size, entry.kind == TStoredKind::kIcmpDatagram);
}

std::uint64_t TReportDocument::TextBytesAtMost(std::size_t first, std::size_t last) const {
    std::uint64_t bytes = 0;
    for (std::size_t i = first; i < std::min(last, EntryCount()); ++i) {
        // One byte more for the break before each entry but the first: entries of 10, 20 and 30
        // bytes give 10 + 21 + 31 = 62.
        bytes += TextBytesAtMost(Stored(i)) + (i > first ? 1 : 0);
    }
    return bytes;
}

// Entries need not be adjacent or in store order here, so each is read on its own. A failed read
// returns at once, without handing over the text gathered since the last piece; a refusal by
// `write` returns 0.
int TReportDocument::WriteText(const TDatagramStore& store, std::span<const std::size_t> entries,
                               const std::function<bool(std::string_view)>& write,
                               std::size_t pieceBytes) {
    std::string piece;
    piece.reserve(pieceBytes + 64 * 1024);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (const int error = store.Read(entries[i], bytes); error != 0) {
            return error;
        }
        if (i > 0) {
            piece.push_back('\n');
        }
        AppendEntryText(piece, store.Entry(entries[i]), bytes);
        if (piece.size() >= pieceBytes) {
            if (!write(piece)) {
                return 0;
            }
            piece.clear();
        }
    }
    if (!piece.empty()) {
        write(piece);
    }
    return 0;
}

int TReportDocument::WriteShownText(std::size_t first, std::size_t last,
                                    const std::function<bool(std::string_view)>& write,
                                    std::size_t pieceBytes) const {
    last = std::min(last, EntryCount());
    if (first >= last) {
        return 0;
    }
    // Without a filter, positions differ from store indices only by the entries let go, so one
    // pass over a range will do. With a filter the store indices have to be looked up in the shown
    // list.
    if (!FFiltered) {
        return WriteText(FStore, first + FDropped, last + FDropped, write, pieceBytes);
    }
    return WriteText(FStore, ShownEntries().subspan(first, last - first), write, pieceBytes);
}

// Shared by Add and IndexShown, so an index made ahead equals one built entry by entry. `count` is
// the entry's position and must rise by one from call to call: a block's mark is pushed only when
// its first entry comes by, and holds the lines before it.
void TReportDocument::CountIn(const TStoredEntry& entry, std::size_t count,
                              std::vector<std::uint64_t>& blockFirstLine, std::uint64_t& lines,
                              std::uint64_t& textBytesAtMost) {
    if (count % kBlockEntries == 0) {
        blockFirstLine.push_back(lines);
    }
    lines += LinesOf(entry);
    textBytesAtMost += TextBytesAtMost(entry) + (count > 0 ? 1 : 0);
}

void TReportDocument::Add(const TStoredEntry& entry) {
    std::uint64_t lines = FLineCount;
    CountIn(entry, FEntryCount, FBlockFirstLine, lines, FTextBytesAtMost);
    FLineCount = static_cast<std::size_t>(lines);
    ++FEntryCount;
}

// Works from the store alone and touches no document, so the long pass over the entries can be
// done before the filter is set. `shown` must be in ascending order, as later lookups search it by
// halves.
TShownIndex TReportDocument::IndexShown(const TDatagramStore& store,
                                        std::vector<std::size_t> shown) {
    TShownIndex index;
    index.entries = std::move(shown);
    index.blockFirstLine.reserve(index.entries.size() / kBlockEntries + 1);
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        const TStoredEntry entry = store.Entry(index.entries[i]);
        CountIn(entry, i, index.blockFirstLine, index.lines, index.textBytesAtMost);
        index.texts += entry.kind == TStoredKind::kText ? 1 : 0;
    }
    return index;
}

void TReportDocument::SetIndexedDisplayFilter(const TDisplayFilter& filter, TShownIndex shown,
                                              std::size_t tested) {
    // The ready index is usable only if it describes exactly what is held. One that reaches past
    // the entries taken, or starts with an entry the store has let go, has wrong totals and marks,
    // so the list is trimmed and counted afresh instead. Looking at the front is enough because
    // the list ascends.
    if (filter.Empty() || tested > FTaken ||
        (!shown.entries.empty() && shown.entries.front() < FStore.First())) {
        SetDisplayFilter(filter, std::move(shown.entries), tested);
        return;
    }
    ClearShown();
    FFiltered = true;
    FFilter = filter;
    FShown = std::move(shown.entries);
    FEntryCount = FShown.size();
    FLineCount = static_cast<std::size_t>(shown.lines);
    FTextBytesAtMost = shown.textBytesAtMost;
    FBlockFirstLine = std::move(shown.blockFirstLine);
    // Entries taken in after the index was made have not met the filter yet.
    TestEntries(tested, FTaken);
}

void TReportDocument::TestEntries(std::size_t first, std::size_t last) {
    // A failed read leaves the rest untested, as the packet list leaves them.
    FStore.ForEach(
        first, last,
        [this](std::size_t index, const TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
            // Texts pass every filter. Indices are appended in store order, which keeps FShown
            // sorted for the binary searches.
            if (entry.kind == TStoredKind::kText || FFilter.Passes(bytes)) {
                FShown.push_back(index);
                Add(entry);
            }
            return true;
        });
}

// Costs only as much as what is new: FTaken is the store index up to which entries were counted or
// tested, whether or not the filter let them through.
void TReportDocument::Refresh() {
    const std::size_t count = FStore.Count();
    if (const std::size_t first = FStore.First(); FTaken < first) {
        // A store adopted with its oldest entries gone: counting starts at the first held.
        if (!FFiltered && FEntryCount < first) {
            StartAt(first);
        }
        FTaken = first;
    }
    if (count <= FTaken) {
        return;
    }
    if (FFiltered) {
        TestEntries(FTaken, count);
    } else {
        for (std::size_t i = FTaken; i < count; ++i) {
            Add(FStore.AppendedEntry(i));
        }
    }
    FTaken = count;
}

// Makes `first` the position of the first entry held, so that unfiltered positions stay equal to
// store indices. The marks of blocks begun before it are filled with 0, as no lines are counted
// for them: with blocks of 4 and `first` 10, blocks 0 to 2 get marks and Add pushes the next at
// entry 12; with `first` 8, blocks 0 and 1 do, and Add pushes block 2's at once.
void TReportDocument::StartAt(std::size_t first) {
    ClearShown();
    FEntryCount = FDropped = first;
    FBlockFirstLine.assign((first + kBlockEntries - 1) / kBlockEntries, 0);
}

// Moves the start of what is held past the entries the store let go, and returns how many entries
// and lines went. Nothing is renumbered: marks, FShown and cached texts keep their positions, and
// only FDropped and FDroppedLines advance.
std::pair<std::size_t, std::size_t> TReportDocument::DropLeftEntries() {
    const std::size_t first = FStore.First();
    // The first position still held. Unfiltered, it is clamped because the store may have let go
    // of entries not yet counted here.
    const std::size_t at =
        FFiltered ? static_cast<std::size_t>(
                        std::lower_bound(FShown.begin() + static_cast<std::ptrdiff_t>(FDropped),
                                         FShown.end(), first) -
                        FShown.begin())
                  : std::clamp(first, FDropped, FEntryCount);
    if (at <= FDropped) {
        return {0, 0};
    }
    // Taken before FDropped moves, while the sum can still start from the old position. If
    // everything went, this is FLineCount.
    const std::size_t line = FirstLineAt(at);
    for (std::size_t i = FDropped; i < at; ++i) {
        const std::uint64_t bytes = TextBytesAtMost(StoredAt(i)) + 1;
        // The break counted with the following entry goes too: of 10, 20 and 30 bytes (62 in all),
        // dropping the first takes 11 and leaves 20 + 1 + 30 = 51. Dropping all three would take
        // 63, hence the limit.
        FTextBytesAtMost -= std::min(FTextBytesAtMost, bytes);
    }
    // A block partly let go starts, for lookups, at its first entry held.
    if (at % kBlockEntries != 0 && at / kBlockEntries < FBlockFirstLine.size()) {
        FBlockFirstLine[at / kBlockEntries] = line;
    }
    const std::pair<std::size_t, std::size_t> dropped{at - FDropped, line - FDroppedLines};
    FDropped = at;
    FDroppedLines = line;
    if (FLastEntry < FDropped) {
        FLastEntry = SIZE_MAX;
    }
    return dropped;
}

// Forgets the selection but neither the filter nor FTaken. Cached texts are marked unused because
// their positions may mean other entries in the next selection.
void TReportDocument::ClearShown() {
    FEntryCount = FLineCount = 0;
    FDropped = FDroppedLines = 0;
    FTextBytesAtMost = 0;
    FLastEntry = SIZE_MAX;
    FBlockFirstLine.clear();
    FShown.clear();
    for (TBuilt& built : FCache) {
        built.entry = SIZE_MAX;
    }
}

// For a store cleared or replaced: the next Refresh takes entries from the start again. A display
// filter stays in force.
void TReportDocument::Reset() {
    ClearShown();
    FTaken = 0;
    FReadError = 0;
}

void TReportDocument::SetDisplayFilter(const TDisplayFilter& filter, std::vector<std::size_t> shown,
                                       std::size_t tested) {
    ClearShown();
    FFiltered = !filter.Empty();
    FFilter = filter;
    const std::size_t first = FStore.First();
    if (!FFiltered) {
        // Clearing kept the list's capacity, which an unfiltered document has no use for.
        FShown.shrink_to_fit();
        StartAt(std::min(first, FTaken));
        for (std::size_t i = FEntryCount; i < FTaken; ++i) {
            Add(FStore.Entry(i));
        }
        return;
    }
    // Every entry taken must be counted once. With FTaken 100 and `tested` 120, a shown entry 110
    // is removed here and left to Refresh; with `tested` 80, entries 80 to 99 are tested below.
    tested = std::min(tested, FTaken);
    std::erase_if(shown,
                  [first, tested](std::size_t entry) { return entry < first || entry >= tested; });
    shown.shrink_to_fit();
    FShown = std::move(shown);
    for (const std::size_t entry : FShown) {
        Add(FStore.Entry(entry));
    }
    TestEntries(tested, FTaken);
}

// The caller's position of a store entry, or SIZE_MAX when it is let go, not taken in or filtered
// out. With 3, 7 and 12 shown, index 7 gives 1, while 8 lands on 12 and gives SIZE_MAX.
std::size_t TReportDocument::EntryOfStoreIndex(std::size_t index) const {
    if (!FFiltered) {
        return index >= FDropped && index < FEntryCount ? index - FDropped : SIZE_MAX;
    }
    const std::span<const std::size_t> shown = ShownEntries();
    const auto place = std::lower_bound(shown.begin(), shown.end(), index);
    return place != shown.end() && *place == index ? static_cast<std::size_t>(place - shown.begin())
                                                   : SIZE_MAX;
}

// `line` and the result count what was let go. A line past the end gives the last entry; with
// nothing held the result equals FEntryCount, which is no entry.
std::size_t TReportDocument::EntryOfLineAt(std::size_t line) const {
    if (FEntryCount == FDropped) {
        return FDropped;
    }
    // Lines are mostly asked for in runs, either way (a search backwards): the last answer
    // usually holds, or one of its neighbours (below).
    if (FLastEntry < FEntryCount && line >= FLastFirstLine && line < FLastFirstLine + FLastLines) {
        return FLastEntry;
    }
    // The newest lines, which a view that follows a capture asks for after each batch: found
    // from the end, among the entries the store still has in memory, without reading the index
    // (a page of it just written faults in when first read) or the entries of their block.
    if (line < FLineCount && FLineCount - line <= kNewestLines) {
        std::uint64_t first = FLineCount;
        for (std::size_t entry = FEntryCount; entry > FDropped;) {
            --entry;
            const std::uint64_t lines = LinesOf(StoredAt(entry));
            // The counts are unsigned, so going below zero would wrap; the search falls through to
            // the marks instead.
            if (lines > first) {
                break;
            }
            first -= lines;
            if (line >= first) {
                Remember(entry, first, lines);
                return entry;
            }
        }
    }
    if (FLastEntry < FEntryCount) {
        if (line >= FLastFirstLine + FLastLines && FLastEntry + 1 < FEntryCount) {
            const std::uint64_t next = FLastFirstLine + FLastLines;
            const std::uint64_t nextLines = LinesOf(StoredAt(FLastEntry + 1));
            if (line < next + nextLines) {
                Remember(FLastEntry + 1, next, nextLines);
                // Remember has just moved FLastEntry, so this is the neighbour, not the old
                // answer.
                return FLastEntry;
            }
        }
        if (line < FLastFirstLine && FLastEntry > FDropped) {
            const std::uint64_t previousLines = LinesOf(StoredAt(FLastEntry - 1));
            if (line + previousLines >= FLastFirstLine) {
                Remember(FLastEntry - 1, FLastFirstLine - previousLines, previousLines);
                return FLastEntry;
            }
        }
    }
    // The last mark not above `line`. Among equal marks, as StartAt leaves them, the last is the
    // block that holds entries. A block partly let go is walked from FDropped, which its mark was
    // moved to match.
    const auto block = std::upper_bound(FBlockFirstLine.begin(), FBlockFirstLine.end(), line) - 1;
    std::size_t entry = std::max(
        static_cast<std::size_t>(block - FBlockFirstLine.begin()) * kBlockEntries, FDropped);
    std::uint64_t first = *block;
    std::uint64_t lines = 0;
    for (; entry < FEntryCount; ++entry) {
        lines = LinesOf(StoredAt(entry));
        if (line < first + lines || entry + 1 == FEntryCount) {
            break;
        }
        first += lines;
    }
    Remember(entry, first, lines);
    return entry;
}

void TReportDocument::Remember(std::size_t entry, std::uint64_t firstLine,
                               std::uint64_t lines) const {
    FLastEntry = entry;
    FLastFirstLine = firstLine;
    FLastLines = lines;
}

std::size_t TReportDocument::MemoryBytes() const {
    // Capacities rather than sizes, since cleared buffers keep their memory.
    std::size_t bytes = FBlockFirstLine.capacity() * sizeof(std::uint64_t) + FBytes.capacity() +
                        FShown.capacity() * sizeof(std::size_t);
    for (const TBuilt& built : FCache) {
        bytes += built.text.capacity() + built.starts.capacity() * sizeof(std::uint32_t);
    }
    return bytes;
}

std::size_t TReportDocument::FirstLineAt(std::size_t entry) const {
    if (entry >= FEntryCount) {
        return FLineCount;
    }
    // Line asks for this right after EntryOfLineAt, so the remembered answer usually saves the
    // walk from the mark.
    if (entry == FLastEntry) {
        return static_cast<std::size_t>(FLastFirstLine);
    }
    std::uint64_t first = FBlockFirstLine[entry / kBlockEntries];
    for (std::size_t i = BlockStartOf(entry); i < entry; ++i) {
        first += LinesOf(StoredAt(i));
    }
    return static_cast<std::size_t>(first);
}

// Slots are reused in turn, so the returned reference holds only until its slot comes round again.
// An entry that could not be read is cached like the others and not read again while it stays
// there.
const TReportDocument::TBuilt& TReportDocument::Build(std::size_t entry) const {
    for (const TBuilt& built : FCache) {
        if (built.entry == entry) {
            return built;
        }
    }
    TBuilt& built = FCache[FCacheNext];
    FCacheNext = (FCacheNext + 1) % kCachedEntries;
    built.entry = entry;
    built.text.clear();
    built.starts.clear();
    const TStoredEntry stored = StoredAt(entry);
    // The error is kept for the owner to ask about; the lookup itself goes on with no bytes.
    if (const int error = FStore.Read(StoreIndexAt(entry), FBytes); error != 0) {
        FReadError = error;
        FBytes.clear();
    }
    if (stored.kind != TStoredKind::kText && FBytes.size() != stored.size) {
        // Unreadable: the entry keeps its lines, empty, so nothing below it moves.
        built.text.assign(LinesOf(stored) - 1, '\n');
    } else {
        AppendEntryText(built.text, stored, FBytes);
    }
    built.starts.push_back(0);
    for (std::size_t i = 0; i < built.text.size(); ++i) {
        if (built.text[i] == '\n') {
            built.starts.push_back(static_cast<std::uint32_t>(i + 1));
        }
    }
    return built;
}

// The view points into a cache slot and must be used or copied before later calls rebuild that
// slot.
std::string_view TReportDocument::Line(std::size_t line) const {
    line += FDroppedLines;
    if (line >= FLineCount) {
        return {};
    }
    const std::size_t entry = EntryOfLineAt(line);
    const TBuilt& built = Build(entry);
    const std::size_t index = line - FirstLineAt(entry);
    // A text that could not be read has fewer lines here than were counted for it; the missing
    // ones show as empty.
    if (index >= built.starts.size()) {
        return {};
    }
    const std::size_t begin = built.starts[index];
    const std::size_t end =
        index + 1 < built.starts.size() ? built.starts[index + 1] - 1 : built.text.size();
    return std::string_view(built.text).substr(begin, end - begin);
}

// Numbers grow along a capture, and a capture after Open numbers on from the file, so the
// entries are searched as sorted first (text entries between them skipped); numbers out of
// order (a stopped capture's last datagrams after a new one's) are then found by a plain scan
// of the in-memory index.
std::size_t TReportDocument::EntryOfPacket(std::uint64_t number) const {
    const std::size_t count = EntryCount();
    const auto isDatagram = [this](std::size_t i) { return Stored(i).kind != TStoredKind::kText; };
    std::size_t low = 0;
    std::size_t high = count;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        std::size_t at = middle;
        while (at < high && !isDatagram(at)) {
            ++at;
        }
        // Only texts from `middle` on, so nothing there can be compared and the search goes on
        // below.
        if (at == high) {
            high = middle;
        } else if (Stored(at).packetNumber < number) {
            low = at + 1;
        } else {
            high = middle;
        }
    }
    // The search can stop on a text just before the match. With text, 5, text, 8 and `number` 8,
    // it probes 8, then 5, and ends at position 2; this step moves on to 3.
    while (low < count && !isDatagram(low)) {
        ++low;
    }
    if (low < count && Stored(low).packetNumber == number) {
        return low;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const TStoredEntry entry = Stored(i);
        if (entry.kind != TStoredKind::kText && entry.packetNumber == number) {
            return i;
        }
    }
    return SIZE_MAX;
}

}  // namespace kelvaro
