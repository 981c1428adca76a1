// The packet list: a table of one row per datagram (and per error or drop line) over the model,
// made for millions of rows. Every row is the same height and every column a set width, so
// nothing is measured or kept per row: a table view's row header keeps a record for each row, 8
// bytes a datagram, which a capture of 100 million would pay in memory, so the table lays out
// and draws its rows itself from the row on top, and its row header is left without rows. It is
// still a table view to screen readers: rows, columns and their names, cells. It follows new rows
// while its last row is selected. Under a flood a batch comes every few milliseconds: its rows are
// the model's at once, but the list scrolls, lays out and repaints for them once a screen frame.
#pragma once

#include <QRawFont>
#include <QTableView>

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

#include "packet_list_model.h"

class QActionGroup;
class QMenu;
class QTimer;

namespace kelvaro {

class TQuietScrollBar;

class TPacketList : public QTableView {
    Q_OBJECT

public:
    explicit TPacketList(QWidget* parent = nullptr);

    // The rows to show, owned by the caller, which keeps them while the list shows them.
    void SetPacketModel(TPacketListModel* model);
    TPacketListModel* PacketModel() const { return FModel; }

    // Takes in the store's new entries. The list follows them while its last row is selected
    // (the new last row is selected) or while it shows its end with nothing selected.
    void Refresh();
    // Forgets every row and the selection (the store was cleared or replaced).
    void Reset();
    // Shows the rows of a display filter (TPacketListModel::SetDisplayFilter) where the reader
    // was: a selected entry stays selected at the same height on screen, or else the nearest
    // shown after it (before it, when none is after it) is selected; with nothing selected the
    // top row's entry, or the nearest shown, stays on top. A list that followed new rows (its
    // last row selected, or its end shown with nothing selected) shows its end and follows on.
    void SetDisplayFilter(const TDisplayFilter& filter, std::vector<std::size_t> shown,
                          std::size_t tested, std::optional<std::size_t> texts = std::nullopt);

    // The Time column's choices ("Время"), offered in the header's menu and the list's.
    QMenu* TimeMenu() const { return FTimeMenu; }
    // Whether the list shows its last row, or is to show it with the next frame.
    bool AtEnd() const;
    // The width that shows every column, the Info column with room for a common summary.
    int WantedWidth() const;
    // The row at `y` in the viewport's coordinates, -1 when there is none (QTableView's asks
    // the row header, which has no rows here).
    int rowAt(int y) const;

    void setModel(QAbstractItemModel* model) override;
    void setSelectionModel(QItemSelectionModel* selectionModel) override;
    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;
    void reset() override;
    void doItemsLayout() override;

signals:
    // The current row moved to `entry` of the store.
    void EntrySelected(std::size_t entry);

protected:
    // Home and End go to the first and last row, as in any list, not along the row's cells.
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void changeEvent(QEvent* event) override;
    // Shift+F10 and the Menu key open the menu at the current row rather than mid-list.
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    // Asks where the pointer is, for the row under it, only when the reader scrolled and the
    // pointer is over the rows: on X every ask is a round trip to the server.
    void verticalScrollbarValueChanged(int value) override;
    void updateGeometries() override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex& index) const override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;

private:
    void UpdateMetrics();
    // A character of the list's font: its glyph there (0: not there, drawn through the font's
    // fallback) and its advance.
    struct TGlyph {
        quint32 index = 0;
        int advance = 0;
    };
    const TGlyph& GlyphOf(const QFontMetrics& metrics, QChar c) const;
    // What `text` takes in the list's font, at least.
    int TextWidth(const QFontMetrics& metrics, const QString& text) const;
    // `text` cut to fit `room` pixels with an ellipsis, and its `width`.
    QString Elided(const QFontMetrics& metrics, const QString& text, int room, int& width) const;
    // Adds `text`'s glyphs from (x, baseline) to `glyphs` and `positions`, drawn together later;
    // false, adding nothing, when a character has no glyph of the list's own font.
    bool AddGlyphs(const QFontMetrics& metrics, const QString& text, int x, int baseline,
                   QList<quint32>& glyphs, QList<QPointF>& positions) const;
    int RowCount() const;
    // The row on top, and the rows the viewport shows whole (at least one).
    int TopRow() const;
    int WholeRows() const;
    // Where `row` starts in the viewport, far above or below it for rows off screen.
    int RowY(int row) const;
    // The first row whose entry is `entry` or after it, else the last row; -1 with no rows.
    int RowAtOrAfter(std::size_t entry) const;
    // What batches changed on screen: applied at once after a pause, else when the frame ends.
    void ApplyAtFramePace();
    void ApplyFrame();
    // Lays out and scrolls to the end now if a batch left that to the frame.
    void ApplyPendingLayout();

    TPacketListModel* FModel = nullptr;
    int FRowHeight = 1;
    // Kept until the font changes: measuring or shaping each text anew cost more than drawing.
    mutable std::unordered_map<char16_t, TGlyph> FGlyphs;
    QRawFont FRawFont;
    QMenu* FTimeMenu = nullptr;
    QMenu* FHeaderMenu = nullptr;
    QActionGroup* FTimeChoices = nullptr;
    // The last row was selected by a display filter for want of a later one, not by the reader:
    // it does not follow new rows until the selection moves.
    bool FLastRowHeld = false;
    // Set while the list takes a batch (Refresh); the batch follows new rows.
    bool FTakingBatch = false;
    bool FBatchFollows = false;
    // Set while the list scrolls by itself (to the end, or after rows left above).
    bool FScrollingItself = false;
    // What batches left to the frame: the scroll range, the end, the rows on screen.
    bool FLayoutPending = false;
    bool FEndPending = false;
    bool FRepaintPending = false;
    QTimer* FFrameTimer = nullptr;
    TQuietScrollBar* FScrollBar = nullptr;
};

}  // namespace kelvaro
