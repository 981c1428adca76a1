// The packet list's rows: one per entry of a datagram store, built only when a view asks for one.
//
// A row's cells come from the entry's index record (number, time, size) and, for its addresses,
// protocol and info, from its bytes read back and summarised. Only the last rows built are kept,
// so a store of millions of datagrams costs the list no memory per row. It lives on the thread
// that appends to the store (the window's), and reads the newest records as that writer does.
#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "datagram_store.h"
#include "display_filter.h"

namespace kelvaro {

class TPacketListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum TColumn : int {
        kNumberColumn,
        kTimeColumn,
        kSourceColumn,
        kDestinationColumn,
        kProtocolColumn,
        kLengthColumn,
        kInfoColumn,
        kColumnCount
    };
    // How the Time column tells a datagram's capture time.
    enum class TTimeFormat { kAbsolute, kSinceFirst, kSincePrevious };

    // Rows built and kept at most: a few screens of a tall list.
    static constexpr std::size_t kCachedRows = 256;

    explicit TPacketListModel(const TDatagramStore& store, QObject* parent = nullptr);

    // Takes in the entries the store has published since the last call, as one insertion.
    void Refresh();
    // Forgets every row (the store was cleared or replaced), then takes in what it holds. A
    // display filter stays, and tests what comes.
    void Reset();

    // Shows only `shown`, the entries of [0, tested) that `filter` passes, in order (as
    // FilterEntries gives them); entries from `tested` on are tested here, and so is each entry
    // that comes later. An empty filter shows every entry again. `texts`, the text entries among
    // `shown` when known, spares reading millions of records again.
    void SetDisplayFilter(const TDisplayFilter& filter, std::vector<std::size_t> shown,
                          std::size_t tested, std::optional<std::size_t> texts = std::nullopt);
    bool Filtered() const { return FFiltered; }
    // Datagrams the rows show while a display filter is active, text lines not counted.
    std::size_t ShownDatagramCount() const;

    TTimeFormat TimeFormat() const { return FTimeFormat; }
    void SetTimeFormat(TTimeFormat format);

    // The store entry a row shows, and the row of an entry (-1 when it has none).
    std::size_t EntryOfRow(int row) const {
        return FFiltered ? FShown[static_cast<std::size_t>(row)]
                         : FFirstEntry + static_cast<std::size_t>(row);
    }
    int RowOfEntry(std::size_t entry) const;
    // Rows built and kept now.
    std::size_t CachedRowCount() const;

    // The Time column's text for a timestamp (ns since the epoch): the local time of day, or
    // seconds from `originNs`.
    static QString AbsoluteTimeText(std::int64_t timestampNs);
    static QString RelativeTimeText(std::int64_t timestampNs, std::int64_t originNs);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    struct TRow {
        std::size_t entry = SIZE_MAX;
        QString source;
        QString destination;
        QString protocol;
        QString info;
    };
    // Removes the rows of the entries the store no longer holds.
    void DropLeftRows();
    // Finds where the rows start and the first datagram's time among the first `count` entries.
    void NoteFirstEntries(std::size_t count);
    // The row showing `entry`, built now unless it is kept.
    const TRow& Row(int row, std::size_t entry) const;
    // Appends the entries of [first, last) the filter passes to the shown ones.
    void TestEntries(std::size_t first, std::size_t last);
    // The time column of `row`, which shows `stored`.
    QString TimeText(int row, const TStoredEntry& stored) const;

    const TDatagramStore& FStore;
    // The view's first entry is an empty line the list has no row for.
    std::size_t FFirstEntry = 0;
    std::size_t FEntryCount = 0;
    // The first datagram's time, once there is one: "since the first" counts from it.
    bool FHaveFirstTime = false;
    std::int64_t FFirstTimeNs = 0;
    TTimeFormat FTimeFormat = TTimeFormat::kAbsolute;
    // While a display filter is active: the entries shown, one per row, and how many of them are
    // text lines. Without one every entry from FFirstEntry on has its row, and nothing is kept.
    bool FFiltered = false;
    TDisplayFilter FFilter;
    std::vector<std::size_t> FShown;
    std::size_t FShownTexts = 0;
    // Kept by row modulo their count: rows on screen are consecutive, so they never evict one
    // another.
    mutable std::array<TRow, kCachedRows> FCache;
    mutable std::vector<std::uint8_t> FBytes;
};

}  // namespace kelvaro
