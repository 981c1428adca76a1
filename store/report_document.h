// The text a view shows over a datagram store: every entry as lines, built only when asked for.
//
// Each entry starts on a line of its own. A datagram shows as its packet report and a text entry
// as its lines; a report's line count follows from its size and whether it is ICMP, so the lines
// of millions of entries are counted without building any text. Only the entries whose lines are
// asked for are built, and the last few are kept.
//
// A display filter narrows the document to the datagrams it passes and every text entry: its
// entries are then those shown, in store order, each known by its index in the store.
//
// When the store lets its oldest entries go (to keep the cache within its budget), so does the
// document: entries and lines are then counted from the first one held. Inside, entries and lines
// keep the numbers they were given, and the public ones are those less the ones let go, so that
// nothing held is counted again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datagram_store.h"
#include "display_filter.h"

namespace kelvaro {

// The entries a display filter shows with their line index, made on a worker so that the window
// only takes it in (TReportDocument::IndexShown).
struct TShownIndex {
    std::vector<std::size_t> entries;  // store indexes, in order
    std::vector<std::uint64_t> blockFirstLine;
    std::uint64_t lines = 0;
    std::uint64_t textBytesAtMost = 0;
    std::size_t texts = 0;  // text entries among them
};

class TReportDocument {
public:
    explicit TReportDocument(const TDatagramStore& store) : FStore(store) {}

    // The lines an entry shows as.
    static std::uint64_t LinesOf(const TStoredEntry& entry);
    // Appends the entry's text with its lines joined by '\n' (no line break after the last).
    static void AppendEntryText(std::string& out, const TStoredEntry& entry,
                                std::span<const std::uint8_t> bytes);

    // The text of entries [first, last) as the view shows it, lines joined by '\n', handed to
    // `write` in pieces of about `pieceBytes`, in order, so that no caller needs the whole text in
    // memory. Stops when `write` returns false. 0, or the errno of a failed read. Any thread.
    static int WriteText(const TDatagramStore& store, std::size_t first, std::size_t last,
                         const std::function<bool(std::string_view)>& write,
                         std::size_t pieceBytes = kTextPieceBytes);
    static constexpr std::size_t kTextPieceBytes = 1u << 20;
    // The same over the store entries `entries`, in the order given.
    static int WriteText(const TDatagramStore& store, std::span<const std::size_t> entries,
                         const std::function<bool(std::string_view)>& write,
                         std::size_t pieceBytes = kTextPieceBytes);
    // The text of the document's entries [first, last), as above.
    int WriteShownText(std::size_t first, std::size_t last,
                       const std::function<bool(std::string_view)>& write,
                       std::size_t pieceBytes = kTextPieceBytes) const;

    // Takes in the entries the store has published since the last call. Owner's thread only (the
    // store's writer: what was just appended is read from its memory), as is everything below.
    void Refresh();
    // Forgets every entry (after the store was cleared). A display filter stays and tests what
    // comes.
    void Reset();
    // Lets go of the entries the store no longer holds (those before its First()). What was
    // let go: entries, then lines.
    std::pair<std::size_t, std::size_t> DropLeftEntries();
    // Shows only `shown`, the store entries of [0, tested) that `filter` passes with the text
    // entries among them, in order (as FilterEntries gives them); the entries taken in from
    // `tested` on are tested here, as is each one Refresh takes in. An empty filter shows every
    // entry again.
    void SetDisplayFilter(const TDisplayFilter& filter, std::vector<std::size_t> shown,
                          std::size_t tested);
    // The same with the index of `shown` made already, which is then only taken in: millions of
    // entries cost the owner's thread nothing. (Made before the store let go of some of them,
    // it is made again here.)
    void SetIndexedDisplayFilter(const TDisplayFilter& filter, TShownIndex shown,
                                 std::size_t tested);
    // The index of the store entries `shown` (each below Count()), as SetDisplayFilter would
    // make it. Any thread.
    static TShownIndex IndexShown(const TDatagramStore& store, std::vector<std::size_t> shown);
    bool Filtered() const { return FFiltered; }
    // The store index of each entry shown while filtered; empty otherwise.
    std::span<const std::size_t> ShownEntries() const {
        return std::span(FShown).subspan(std::min(FDropped, FShown.size()));
    }
    // The store index of a document entry, and the document entry of a store index (SIZE_MAX when
    // it is not shown).
    std::size_t StoreIndex(std::size_t entry) const { return StoreIndexAt(entry + FDropped); }
    std::size_t EntryOfStoreIndex(std::size_t index) const;
    // The store's record of a document entry.
    TStoredEntry Stored(std::size_t entry) const { return StoredAt(entry + FDropped); }

    // The most bytes the entry's text can take (a report's header lines vary a little with its
    // fields; the dump follows from the size alone), and that bound summed over all entries, with
    // the line breaks between them.
    static std::uint64_t TextBytesAtMost(const TStoredEntry& entry);
    std::uint64_t TextBytesAtMost() const { return FTextBytesAtMost; }
    // The bound for entries [first, last), with the line breaks between them.
    std::uint64_t TextBytesAtMost(std::size_t first, std::size_t last) const;

    std::size_t EntryCount() const { return FEntryCount - FDropped; }
    std::size_t LineCount() const { return FLineCount - FDroppedLines; }
    std::size_t EntryOfLine(std::size_t line) const {
        return EntryOfLineAt(line + FDroppedLines) - FDropped;
    }
    std::size_t FirstLineOf(std::size_t entry) const {
        return FirstLineAt(entry + FDropped) - FDroppedLines;
    }
    // The entry of the datagram numbered `number`, or SIZE_MAX when none is shown.
    std::size_t EntryOfPacket(std::uint64_t number) const;

    // The text of a line, without its line end; empty past the end. Valid until the next call.
    std::string_view Line(std::size_t line) const;
    // The errno of the last failed read of the store's file, 0 when there was none.
    int ReadError() const { return FReadError; }
    // Bytes of memory the line index and the built entries hold.
    std::size_t MemoryBytes() const;

private:
    // Entries per running line sum: lookups scan at most this many entries.
    static constexpr std::size_t kBlockEntries = 256;
    // The last lines, as many as a screen shows, are found by walking back from the end.
    static constexpr std::uint64_t kNewestLines = 256;
    static constexpr std::size_t kCachedEntries = 16;

    // Below, "At" takes and gives the numbers inside, from the first entry ever held.
    std::size_t StoreIndexAt(std::size_t entry) const { return FFiltered ? FShown[entry] : entry; }
    // Read as the writer reads what it just appended: the newest entries, which a view that
    // follows a capture asks for most, come from memory.
    TStoredEntry StoredAt(std::size_t entry) const {
        return FStore.AppendedEntry(StoreIndexAt(entry));
    }
    std::size_t EntryOfLineAt(std::size_t line) const;
    std::size_t FirstLineAt(std::size_t entry) const;
    // Where the scan for an entry's lines starts: its block's first entry, or the first held.
    std::size_t BlockStartOf(std::size_t entry) const {
        return std::max(entry - entry % kBlockEntries, FDropped);
    }
    // Starts counting at store entry `first`, with nothing before it (unfiltered).
    void StartAt(std::size_t first);

    struct TBuilt {
        std::size_t entry = SIZE_MAX;
        std::string text;                   // lines joined by '\n'
        std::vector<std::uint32_t> starts;  // where each line starts in `text`
    };
    const TBuilt& Build(std::size_t entry) const;
    // Appends `entry` to the document's entries, after those it has.
    void Add(const TStoredEntry& entry);
    // Counts `entry` into a line index of `count` entries so far.
    static void CountIn(const TStoredEntry& entry, std::size_t count,
                        std::vector<std::uint64_t>& blockFirstLine, std::uint64_t& lines,
                        std::uint64_t& textBytesAtMost);
    // Adds the store entries of [first, last) the filter passes.
    void TestEntries(std::size_t first, std::size_t last);
    // Forgets the entries shown and the lines built from them, not the store entries taken in.
    void ClearShown();
    void Remember(std::size_t entry, std::uint64_t firstLine, std::uint64_t lines) const;

    const TDatagramStore& FStore;
    // Store entries taken in, shown or not.
    std::size_t FTaken = 0;
    // While a display filter is active: the store index of each entry shown.
    bool FFiltered = false;
    TDisplayFilter FFilter;
    std::vector<std::size_t> FShown;
    std::size_t FEntryCount = 0;
    std::size_t FLineCount = 0;
    // Entries and lines let go: [0, FDropped) and [0, FDroppedLines) inside.
    std::size_t FDropped = 0;
    std::size_t FDroppedLines = 0;
    std::uint64_t FTextBytesAtMost = 0;
    // The first line of entries 0, 256, 512, …; of a block partly let go, that of its first
    // entry held.
    std::vector<std::uint64_t> FBlockFirstLine;
    mutable std::array<TBuilt, kCachedEntries> FCache;
    mutable std::size_t FCacheNext = 0;
    mutable std::vector<std::uint8_t> FBytes;
    mutable int FReadError = 0;
    // The entry of the last line looked up.
    mutable std::size_t FLastEntry = SIZE_MAX;
    mutable std::uint64_t FLastFirstLine = 0;
    mutable std::uint64_t FLastLines = 0;
};

}  // namespace kelvaro
