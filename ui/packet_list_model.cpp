/*
 * Serves a Qt table view from a datagram store that it only reads. Without a filter a row is its
 * entry's offset from FFirstEntry; with one, FShown lists the shown entries in ascending order,
 * one per row. Refresh is the step that follows the store: rows of departed entries go first, then
 * entries past FEntryCount come in, tested by the filter when there is one. Reset and
 * SetDisplayFilter rebuild that state and end in Refresh. When painting, data() turns the row into
 * an entry, reads number, time and length from its record, and gets the other cells from Row's
 * small cache.
 */
#include "packet_list_model.h"

#include <QDateTime>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include "error_line.h"
#include "packet_summary.h"
#include "text_decoding.h"

namespace kelvaro {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMicrosecond = 1'000;
constexpr int kMicrosecondDigits = 6;
// Time of day: the status row gives the date of the selected datagram.
constexpr char kTimeOfDayFormat[] = "HH:mm:ss";

// Header texts, in column order.
constexpr const char* kHeaderTexts[TPacketListModel::kColumnCount] = {
    "№", "Время", "Источник", "Назначение", "Протокол", "Длина", "Сведения"};

QString FromStd(const std::string& text) {
    return QString::fromStdString(text);
}

// A text entry's lines as one line of the list.
QString TextRowInfo(const std::vector<std::uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    // Each break character becomes one space, so "a\r\nb" turns into "a", two spaces, "b". It is
    // done on the raw bytes, before decoding.
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return Decode(OneLineText(text));
}

// Whole seconds rounded down and the fraction in microseconds, never negative.
std::pair<std::int64_t, std::int64_t> SecondsAndMicroseconds(std::int64_t ns) {
    std::int64_t seconds = ns / kNsPerSecond;
    std::int64_t fraction = ns % kNsPerSecond;
    // Division truncates towards zero, so a time before the epoch needs a step down: -1 ns gives 0
    // s and -1 ns, which becomes -1 s and 999'999'999 ns, hence 999'999 microseconds.
    if (fraction < 0) {
        --seconds;
        fraction += kNsPerSecond;
    }
    return {seconds, fraction / kNsPerMicrosecond};
}

}  // namespace

// Takes in nothing yet: the list has no rows until Refresh, Reset or SetDisplayFilter is called.
// The store is held by reference and must outlive the model.
TPacketListModel::TPacketListModel(const TDatagramStore& store, QObject* parent)
    : QAbstractTableModel(parent), FStore(store) {}

// Must run before FEntryCount moves on: the old value tells whether anything was taken in yet and
// where the search for the first datagram resumes.
void TPacketListModel::NoteFirstEntries(std::size_t count) {
    if (FEntryCount == 0 && count > FStore.First()) {
        // A cleared view starts with one empty line; anything else there is a row.
        const std::size_t held = FStore.First();
        const TStoredEntry first = FStore.Entry(held);
        FFirstEntry = held;
        // With an empty text line at entry 0, FFirstEntry becomes 1 and row 0 shows entry 1. A
        // failed read leaves the entry its row.
        if (first.kind == TStoredKind::kText && FStore.Read(held, FBytes) == 0 && FBytes.empty()) {
            FFirstEntry = held + 1;
        }
    }
    // Once found, the time stays until Reset, even after its datagram has left the store, so the
    // times counted from it do not shift. While only text has come, each call searches just the
    // new entries.
    if (!FHaveFirstTime) {
        for (std::size_t i = std::max(FEntryCount, FFirstEntry); i < count; ++i) {
            if (const TStoredEntry entry = FStore.Entry(i); entry.kind != TStoredKind::kText) {
                FHaveFirstTime = true;
                FFirstTimeNs = entry.timestampNs;
                break;
            }
        }
    }
}

void TPacketListModel::DropLeftRows() {
    const std::size_t first = FStore.First();
    if (first <= FFirstEntry || FEntryCount == 0) {
        return;
    }
    if (FFiltered) {
        // FShown is ascending, so the departed entries are a prefix. With {3, 5, 9, 12} and 9 now
        // the oldest held, `end` is at index 2 and rows 0 to 1 go.
        const auto end = std::lower_bound(FShown.begin(), FShown.end(), first);
        if (end != FShown.begin()) {
            beginRemoveRows({}, 0, static_cast<int>(end - FShown.begin()) - 1);
            FShownTexts -= std::min<std::size_t>(
                FShownTexts, static_cast<std::size_t>(
                                 std::count_if(FShown.begin(), end, [this](std::size_t entry) {
                                     return FStore.Entry(entry).kind == TStoredKind::kText;
                                 })));
            FShown.erase(FShown.begin(), end);
            FFirstEntry = first;
            endRemoveRows();
        }
        FFirstEntry = first;
        return;
    }
    // From FFirstEntry 1 and FEntryCount 100, a store now starting at 11 gives 10 rows gone, 0 to
    // 9. The min covers a store that has moved past everything taken in, where only the rows that
    // existed can be removed.
    const std::size_t gone = std::min(first, FEntryCount) - FFirstEntry;
    if (gone > 0 && rowCount() > 0) {
        beginRemoveRows({}, 0, static_cast<int>(std::min<std::size_t>(gone, rowCount())) - 1);
        // Moves between the begin and end calls, since rowCount() is computed from it and must
        // give the new figure when the view is told.
        FFirstEntry = first;
        endRemoveRows();
    }
    FFirstEntry = first;
}

void TPacketListModel::Refresh() {
    // The oldest left the store first (the cache's budget): their rows go.
    DropLeftRows();
    const std::size_t count = FStore.Count();
    if (count <= FEntryCount) {
        return;
    }
    NoteFirstEntries(count);
    if (FFiltered) {
        // The whole range counts as taken in before it is tested. With a filter rowCount() depends
        // on FShown alone, so moving FEntryCount needs no insertion signal here.
        const std::size_t first = std::max(FEntryCount, FFirstEntry);
        FEntryCount = count;
        TestEntries(first, count);
        return;
    }
    const int rowsBefore = rowCount();
    // The inner min keeps the unsigned subtraction from wrapping when FFirstEntry lies past
    // `count`.
    const auto rowsAfter =
        static_cast<int>(std::min<std::size_t>(count - std::min(count, FFirstEntry), INT_MAX));
    // With FFirstEntry 1, going from 101 entries to 150 means 100 rows before and 149 after, so
    // rows 100 to 148 are inserted. The counts are equal when only the leading empty line came or
    // the int limit is reached; an insertion of no rows must not be announced.
    if (rowsAfter > rowsBefore) {
        beginInsertRows({}, rowsBefore, rowsAfter - 1);
        FEntryCount = count;
        endInsertRows();
    } else {
        FEntryCount = count;
    }
}

void TPacketListModel::TestEntries(std::size_t first, std::size_t last) {
    // Collected first, because beginInsertRows needs the final row range before FShown changes.
    std::vector<std::size_t> passed;
    std::size_t texts = 0;
    // A failed read leaves the rest untested: their rows would say nothing true.
    FStore.ForEach(
        first, last,
        [&](std::size_t index, const TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
            const bool text = entry.kind == TStoredKind::kText;
            // Text entries pass whatever the filter is; only datagrams are matched against it.
            if (text || FFilter.Passes(bytes)) {
                passed.push_back(index);
                texts += text ? 1 : 0;
            }
            return true;
        });
    // A row number is an int: rows past its range are never shown.
    const std::size_t room =
        static_cast<std::size_t>(INT_MAX) - std::min<std::size_t>(FShown.size(), INT_MAX);
    if (passed.empty() || room == 0) {
        return;
    }
    // Only the first `room` entries will get rows, so the texts are counted again over that part,
    // before the rest is cut off.
    if (passed.size() > room) {
        texts = static_cast<std::size_t>(std::count_if(
            passed.begin(), passed.begin() + static_cast<std::ptrdiff_t>(room),
            [this](std::size_t i) { return FStore.Entry(i).kind == TStoredKind::kText; }));
        passed.resize(room);
    }
    const int rowsBefore = rowCount();
    beginInsertRows({}, rowsBefore, rowsBefore + static_cast<int>(passed.size()) - 1);
    FShown.insert(FShown.end(), passed.begin(), passed.end());
    FShownTexts += texts;
    endInsertRows();
}

void TPacketListModel::Reset() {
    beginResetModel();
    FEntryCount = 0;
    FFirstEntry = 0;
    FHaveFirstTime = false;
    FShown.clear();
    FShownTexts = 0;
    for (TRow& row : FCache) {
        row = {};
    }
    endResetModel();
    // Called after the reset has ended, so that its row insertion is not announced inside a model
    // reset.
    Refresh();
}

void TPacketListModel::SetDisplayFilter(const TDisplayFilter& filter,
                                        std::vector<std::size_t> shown, std::size_t tested,
                                        std::optional<std::size_t> texts) {
    beginResetModel();
    // An FEntryCount beyond the store's count would make Refresh take later entries for ones
    // already seen and skip them.
    tested = std::min(tested, FStore.Count());
    NoteFirstEntries(tested);
    FFiltered = !filter.Empty();
    FFilter = filter;
    FShown.clear();
    FShownTexts = 0;
    if (FFiltered) {
        FShown = std::move(shown);
        const auto isText = [this](std::size_t entry) {
            return FStore.Entry(entry).kind == TStoredKind::kText;
        };
        // Entries that left the store meanwhile read as nothing: the texts are counted anew.
        if (!FShown.empty() && FShown.front() < FStore.First()) {
            texts.reset();
        }
        // In store order, so what has no row lies at the ends: the view's leading empty line
        // (filtered or not) and what came after the filter's test.
        const auto from =
            std::lower_bound(FShown.begin(), FShown.end(), std::max(FFirstEntry, FStore.First()));
        // Entries from `tested` on are cut because the closing Refresh tests them itself and would
        // add them twice. With shown {0, 1, 4, 7}, a first row entry of 1 and `tested` 6, what
        // stays is {1, 4}.
        const auto to = std::lower_bound(from, FShown.end(), tested);
        if (texts) {
            *texts -= std::min<std::size_t>(
                *texts, static_cast<std::size_t>(std::count_if(FShown.begin(), from, isText) +
                                                 std::count_if(to, FShown.end(), isText)));
        }
        // Given back only when some went: copying millions of entries costs a frame or more.
        const bool shrink = from != FShown.begin() || to != FShown.end();
        // The tail goes first: erasing the head would move the elements and leave `to` invalid.
        FShown.erase(to, FShown.end());
        FShown.erase(FShown.begin(), from);
        if (FShown.size() > static_cast<std::size_t>(INT_MAX)) {
            FShown.resize(INT_MAX);
            texts.reset();
        }
        FShownTexts =
            texts ? *texts
                  : static_cast<std::size_t>(std::count_if(FShown.begin(), FShown.end(), isText));
        if (shrink) {
            FShown.shrink_to_fit();
        }
    }
    // May be lower than before the call; Refresh then takes in everything from here to the store's
    // end.
    FEntryCount = tested;
    for (TRow& row : FCache) {
        row = {};
    }
    endResetModel();
    Refresh();
}

// Gives 0 when no filter is active, as FShown is then empty.
std::size_t TPacketListModel::ShownDatagramCount() const {
    return FShown.size() - FShownTexts;
}

void TPacketListModel::SetTimeFormat(TTimeFormat format) {
    if (format == FTimeFormat) {
        return;
    }
    FTimeFormat = format;
    if (const int rows = rowCount(); rows > 0) {
        // Only this column is repainted, and the row cache stays valid since it holds no time
        // text.
        emit dataChanged(index(0, kTimeColumn), index(rows - 1, kTimeColumn), {Qt::DisplayRole});
    }
}

// Inverse of EntryOfRow. It gives -1 for an entry outside the range taken in, hidden by the
// filter, or past the last row an int can number.
int TPacketListModel::RowOfEntry(std::size_t entry) const {
    if (entry < FFirstEntry || entry >= FEntryCount) {
        return -1;
    }
    if (FFiltered) {
        const auto place = std::lower_bound(FShown.begin(), FShown.end(), entry);
        return place != FShown.end() && *place == entry ? static_cast<int>(place - FShown.begin())
                                                        : -1;
    }
    const std::size_t row = entry - FFirstEntry;
    return row < static_cast<std::size_t>(rowCount()) ? static_cast<int>(row) : -1;
}

std::size_t TPacketListModel::CachedRowCount() const {
    // SIZE_MAX marks a slot never filled, cleared, or whose read failed.
    return static_cast<std::size_t>(std::count_if(
        FCache.begin(), FCache.end(), [](const TRow& row) { return row.entry != SIZE_MAX; }));
}

QString TPacketListModel::AbsoluteTimeText(std::int64_t timestampNs) {
    const auto [seconds, microseconds] = SecondsAndMicroseconds(timestampNs);
    // Rows next to each other mostly share their second; finding the local time of one looks
    // at the time zone file each time.
    thread_local std::optional<std::int64_t> lastSeconds;
    thread_local QString lastTimeOfDay;
    // An empty optional differs from any value, so the first call on a thread always computes. An
    // invalid time is remembered too, as an empty string.
    if (seconds != lastSeconds) {
        const QDateTime time = QDateTime::fromSecsSinceEpoch(seconds);
        lastSeconds = seconds;
        lastTimeOfDay = time.isValid() ? time.toString(QLatin1String(kTimeOfDayFormat)) : QString();
    }
    if (lastTimeOfDay.isEmpty()) {
        return {};
    }
    return QStringLiteral("%1.%2")
        .arg(lastTimeOfDay)
        .arg(microseconds, kMicrosecondDigits, 10, QLatin1Char('0'));
}

QString TPacketListModel::RelativeTimeText(std::int64_t timestampNs, std::int64_t originNs) {
    // A stream may go back in time; the difference of two times within 2^62 ns never overflows,
    // and any others are not shown.
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(timestampNs, originNs, &difference)) {
        return {};
    }
    const bool negative = difference < 0;
    // Negated as a magnitude in unsigned, so the lowest value does not overflow.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(difference)
                                             : static_cast<std::uint64_t>(difference);
    const std::uint64_t seconds = magnitude / kNsPerSecond;
    // Cut, not rounded: 1'999 ns shows as 0.000001, and -1'500'000'000 ns as -1.500000.
    const std::uint64_t microseconds = magnitude % kNsPerSecond / kNsPerMicrosecond;
    return QStringLiteral("%1%2.%3")
        .arg(negative ? QStringLiteral("-") : QString())
        .arg(seconds)
        .arg(microseconds, kMicrosecondDigits, 10, QLatin1Char('0'));
}

QString TPacketListModel::TimeText(int row, const TStoredEntry& stored) const {
    switch (FTimeFormat) {
        case TTimeFormat::kAbsolute:
            return AbsoluteTimeText(stored.timestampNs);
        case TTimeFormat::kSinceFirst:
            // FFirstTimeNs is set by the time a datagram has a row, as NoteFirstEntries runs
            // before rows are added. It ignores the filter, so the origin may be a hidden
            // datagram.
            return RelativeTimeText(stored.timestampNs, FFirstTimeNs);
        case TTimeFormat::kSincePrevious:
            // The previous datagram shown: text lines between them have no time, and datagrams
            // the display filter hides are not the previous one the reader sees.
            for (int earlier = row; earlier-- > 0;) {
                if (const TStoredEntry previous = FStore.Entry(EntryOfRow(earlier));
                    previous.kind != TStoredKind::kText) {
                    return RelativeTimeText(stored.timestampNs, previous.timestampNs);
                }
            }
            // No datagram is shown above this one, so it is measured against itself and reads
            // 0.000000.
            return RelativeTimeText(stored.timestampNs, stored.timestampNs);
    }
    return {};
}

const TPacketListModel::TRow& TPacketListModel::Row(int rowNumber, std::size_t entry) const {
    // The row number picks the slot and the entry number proves its content. When removed rows
    // shift the numbering, a slot holding another entry is simply rebuilt. The returned reference
    // lasts only until the slot is reused.
    TRow& row = FCache[static_cast<std::size_t>(rowNumber) % kCachedRows];
    if (row.entry == entry) {
        return row;
    }
    row = {};
    row.entry = entry;
    const TStoredEntry stored = FStore.AppendedEntry(entry);
    if (FStore.Read(entry, FBytes) != 0) {
        // Read again when asked again: the failure may pass.
        row.entry = SIZE_MAX;
        return row;
    }
    if (stored.kind == TStoredKind::kText) {
        row.info = TextRowInfo(FBytes);
        return row;
    }
    const TPacketSummary summary = SummarizePacket(FBytes);
    row.source = FromStd(SummarySource(summary));
    row.destination = FromStd(SummaryDestination(summary));
    row.protocol = FromStd(SummaryProtocol(summary));
    row.info = FromStd(SummaryInfo(summary));
    return row;
}

int TPacketListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) {
        return 0;
    }
    if (FFiltered) {
        // Fits an int: TestEntries and SetDisplayFilter both cap FShown at INT_MAX.
        return static_cast<int>(FShown.size());
    }
    // Guards the unsigned subtraction below, which would wrap to a huge row count.
    if (FEntryCount <= FFirstEntry) {
        return 0;
    }
    return static_cast<int>(std::min<std::size_t>(FEntryCount - FFirstEntry, INT_MAX));
}

int TPacketListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant TPacketListModel::data(const QModelIndex& index, int role) const {
    // The row check matters beyond Qt's own rules: EntryOfRow indexes FShown without checking.
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    if (role == Qt::TextAlignmentRole) {
        const bool figure = index.column() == kNumberColumn || index.column() == kTimeColumn ||
                            index.column() == kLengthColumn;
        return QVariant::fromValue(Qt::AlignVCenter | (figure ? Qt::AlignRight : Qt::AlignLeft));
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    const std::size_t entry = EntryOfRow(index.row());
    const TStoredEntry stored = FStore.AppendedEntry(entry);
    const bool text = stored.kind == TStoredKind::kText;
    switch (index.column()) {
        case kNumberColumn:
            return text ? QString() : QString::number(stored.packetNumber);
        case kTimeColumn:
            return text ? QString() : TimeText(index.row(), stored);
        case kLengthColumn:
            return text ? QString() : QString::number(stored.size);
        case kSourceColumn:
            // The first of these four columns asked for builds the row and the others find it
            // kept. A text entry fills only `info`, so its other cells stay blank.
            return Row(index.row(), entry).source;
        case kDestinationColumn:
            return Row(index.row(), entry).destination;
        case kProtocolColumn:
            return Row(index.row(), entry).protocol;
        case kInfoColumn:
            return Row(index.row(), entry).info;
        default:
            return {};
    }
}

QVariant TPacketListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The section bounds protect the index into kHeaderTexts.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= kColumnCount) {
        return {};
    }
    return QString::fromUtf8(kHeaderTexts[section]);
}

}  // namespace kelvaro
