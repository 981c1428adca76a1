// The report view: a read-only, wrapping, selectable text view built for millions of reports.
//
// What it shows lives in a datagram store on disk; the text of an entry is built only while its
// lines are on screen, copied or searched. Scrolling goes by lines (a wrapped line takes several
// rows on screen), so neither appending nor a change of width ever touches more than a screenful.
#pragma once

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QRawFont>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "entry_search.h"
#include "report_data.h"

class QPainter;

class QTimer;

namespace kelvaro {

class TQuietScrollBar;

class TReportView : public QAbstractScrollArea {
    Q_OBJECT

public:
    // A place in the text: a line and a character (UTF-16 unit) within it.
    struct TPosition {
        std::size_t line = 0;
        qsizetype column = 0;
        friend bool operator==(const TPosition&, const TPosition&) = default;
        friend auto operator<=>(const TPosition&, const TPosition&) = default;
    };

    // Pixels between the frame and the text.
    static constexpr int kTextMargin = 4;
    // The caret's width and the focus frame's, in pixels: both inside the text margin's reach.
    static constexpr int kCaretWidth = 2;
    static constexpr int kFocusFrameWidth = 2;
    // Copies stop here: past a few hundred MiB no clipboard consumer copes (editors and
    // terminals stall for minutes), and the text is held twice, as UTF-8 and as UTF-16.
    static constexpr std::uint64_t kCopyLimitBytes = 256u << 20;
    // The X11 primary selection follows every selection up to this size: it is built at once on
    // each change, so a Ctrl+A over a large view must not hold the window up.
    static constexpr std::uint64_t kPrimaryLimitBytes = 16u << 20;
    // Text size steps (points) of Ctrl+plus, Ctrl+minus and Ctrl+wheel, and their bounds.
    static constexpr qreal kZoomStepPoints = 1;
    static constexpr qreal kMinPointSize = 4;
    static constexpr qreal kMaxPointSize = 72;

    // What a search has come to: a search through many reports goes on in slices of the event
    // loop and ends with FindFinished.
    enum class TFindResult { kFound, kNotFound, kSearching };

    explicit TReportView(QWidget* parent = nullptr);
    ~TReportView() override;

    // The data to show, owned by the caller, which keeps it until it takes it back (nullptr);
    // the view shows nothing without data. The owner appends to it and clears it; the view is
    // told of each change. While the view shows its end and nothing is selected it follows what
    // is appended; otherwise neither the place being read nor the selection moves.
    void SetData(TReportData* shown);
    const TDatagramStore& Store() const { return FData->Store(); }
    std::size_t LineCount() const { return FData ? FData->Document().LineCount() : 0; }
    QString Line(std::size_t line) const;
    // The whole text, lines joined by '\n'.
    QString PlainText() const;
    // No less than the whole text's size in bytes, found without building it.
    std::uint64_t TextBytesAtMost() const {
        return FData ? FData->Document().TextBytesAtMost() : 0;
    }

    bool HasSelection() const { return FAnchor != FCursor; }
    QString SelectedText() const;
    TPosition SelectionStart() const { return std::min(FAnchor, FCursor); }
    TPosition SelectionEnd() const { return std::max(FAnchor, FCursor); }
    void Select(TPosition anchor, TPosition cursor);
    void SelectAll();
    // Selects the whole of `line`, as a triple click does.
    void SelectLine(std::size_t line);
    void ClearSelection();
    // Copies the selection, unless it is larger than the clipboard takes: then CopyRefused.
    void Copy();
    std::uint64_t SelectionBytesAtMost() const;

    // Searches for `text` (ignoring case) after the selection, or before it when `backward`,
    // wrapping around once; selects the match and scrolls to it. Past its first slice the search
    // goes on on threads over the entries there were when it began (those appended meanwhile are
    // not searched) and ends with FindFinished.
    TFindResult Find(const QString& text, bool backward);
    bool Searching() const { return FFind.active; }
    void CancelFind();
    // Tests shorten the slice searched before the threads take over (0: none) to see them work.
    void SetFindSliceMs(int ms) { FFindSliceMs = ms; }

    // The entry whose lines hold the selection's start (the text cursor when nothing is
    // selected), or none when the view shows no entry.
    std::optional<TStoredEntry> EntryAtSelectionStart() const;
    // The store entry of the datagram numbered `number`, or SIZE_MAX when the view does not show
    // it (a display filter hides it).
    std::size_t EntryOfPacket(std::uint64_t number) const;
    // Scrolls the report of datagram `number` to the top and selects it; false when
    // the view does not show it (filtered out, cleared, not yet come).
    bool ShowPacket(std::uint64_t number);
    // Scrolls the store entry `storeIndex` (a report or a text line) to the top and selects it;
    // false when the view does not show it.
    bool ShowEntry(std::size_t storeIndex);

    // Where the reader is, told by store entry so that it outlives a change of display filter,
    // which moves every line: the entry on top and how far into it, and whether the view follows
    // what comes (it shows its end with nothing selected).
    struct TPlace {
        std::size_t storeIndex = SIZE_MAX;  // SIZE_MAX: the view shows no entry
        std::size_t lineInEntry = 0;
        bool following = true;
    };
    TPlace Place() const;
    // Scrolls back to `place` once the display filter has changed: its entry on top again, at the
    // same line, or else the nearest entry shown after it (before it, when none is after it); a
    // place that followed shows the end. Selects nothing.
    void ReturnTo(const TPlace& place);

    // Where the text cursor (the selection's free end) is drawn on screen, in the viewport's
    // coordinates; none when its line is not on screen.
    std::optional<QRect> CaretRect() const;

    // Whether the view shows the last line (and so follows appends).
    bool AtEnd() const;
    // Scrolls so that `line` is on screen.
    void EnsureVisible(std::size_t line);
    // The lines on screen, first and one past the last.
    std::pair<std::size_t, std::size_t> VisibleLines() const;
    // Rows on screen that `line` takes at the current width.
    int RowsOfLine(std::size_t line) const;
    int Columns() const { return FColumns; }
    // Whether nothing is shown: the one empty line of a cleared view.
    bool Empty() const { return LineCount() <= 1 && LineChars(0) == 0; }

    // Frames painted so far: under a flood of batches, at most about one a frame of the screen.
    std::uint64_t FramesPainted() const { return FFramesPainted; }

    // Text size: larger, smaller, back to the font the view was given.
    void ZoomIn();
    void ZoomOut();
    void ZoomReset();

signals:
    void FindFinished(bool found);
    // What the view shows has changed (appended to, cleared, replaced).
    void ContentChanged();
    // Everything shown was forgotten (the data was cleared or replaced); ContentChanged follows.
    void StoreReset();
    // A copy of `bytes` of text (at most) was asked for and refused as too large.
    void CopyRefused(std::uint64_t bytes);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // How long one slice of a search may take, so input and painting keep their turn.
    static constexpr int kFindSliceMs = 12;

    // Threads that search past the first slice; more find the answer no sooner on few cores.
    static constexpr unsigned kMaxFindThreads = 8;

    struct TFind {
        TFind() = default;
        TFind(const TFind&) = delete;
        TFind& operator=(const TFind&) = delete;
        // The threads stop before the data's hook to stop them goes.
        ~TFind() {
            search.reset();
            if (readersOf != nullptr) {
                readersOf->SetReadersStop({});
            }
        }
        bool active = false;
        std::uint64_t generation = 0;
        QString text;
        // A hex search: the bytes a datagram's dump is searched for (the view's own lines are
        // searched for the text); empty for a search of text.
        std::vector<std::uint8_t> hexBytes;
        bool backward = false;
        TPosition start;
        std::size_t line = 0;  // the start line, kept on its text as the oldest lines go
        // The entry holding the start, as a store index (which lines let go do not move), and
        // the start line within it.
        std::size_t startEntry = SIZE_MAX;
        std::size_t startLineInEntry = 0;
        // The other entries, searched on threads once the first slice is over.
        std::unique_ptr<TEntrySearch> search;
        TReportData* readersOf = nullptr;  // whose store the threads read
    };

    // The data changed as `change` says: the scroll range follows, and the screen if it shows
    // what changed.
    void DataChanged(const TReportChange& change);
    // The oldest `lines` left the data: what is read, selected or searched stays on its text,
    // now that many lines up.
    void LetGoOfLines(std::size_t lines, bool follow);
    // Repaints the text (when `text`: what is on screen changed) and the scroll bar (when its
    // handle moved) at most once per frame of the screen; PaintFrame draws what waits.
    void PaintAtFramePace(bool text);
    void PaintFrame();
    qsizetype LineChars(std::size_t line) const;
    std::size_t LastLine() const { return LineCount() == 0 ? 0 : LineCount() - 1; }
    // The first line the view can scroll to: the one from which the rest just fills the screen.
    std::size_t EndTopLine() const;
    std::size_t TopLine() const;
    // The line shown on the screen's row `row`, and which of its rows that is.
    std::pair<std::size_t, std::size_t> LineAtScreenRow(int row) const;
    TPosition PositionAt(QPoint point) const;
    // Moves the selection's free end for a movement key; false for any other key.
    bool ExtendSelection(int key);
    // A text cursor scrolled out of sight, with nothing selected, comes to the top line on
    // screen: keys then act from a place the user sees.
    void BringCaretOnScreen();
    // Opens the context menu at the caret, or at the top left when it is not on screen.
    void OpenContextMenuAtCaret();
    void UpdateScrollRange(bool follow);
    void UpdateMetrics();
    // Draws characters [from, to) of a row, each at its own column.
    void DrawOnGrid(QPainter& painter, int baseline, const QString& segment, qsizetype from,
                    qsizetype to, const QColor& color) const;
    int VisibleRows() const;
    QString TextBetween(TPosition from, TPosition to) const;
    // The start entry's lines after the start (`head`) or before it, and the start line's other
    // part: whether a match was selected.
    bool FindInStartEntry(bool head);
    // Selects the first match (the last, backward) in store entry `storeIndex`.
    bool SelectMatchInEntry(std::size_t storeIndex);
    // A hex search's matches in the dump of entry `entry`, in order, each from its first hex
    // digit to past its last; nothing for a line of the view's own, searched as text.
    using TMatchSpan = std::pair<TPosition, TPosition>;
    std::optional<std::vector<TMatchSpan>> HexMatchesIn(std::size_t entry) const;
    void SelectMatch(const TMatchSpan& match);
    // The threads found what they found: the match selected, or the start entry's rest searched.
    TFindResult FinishFind();
    qsizetype MatchIn(std::size_t line, qsizetype from, bool backward) const;
    void UpdatePrimarySelection();
    void Zoom(qreal pointSize);

    TReportData* FData = nullptr;
    TQuietScrollBar* FScrollBar = nullptr;
    QTimer* FFrameTimer = nullptr;
    bool FTextPending = false;
    // A batch is being taken in: its scrolling waits for the frame.
    bool FTakingBatch = false;
    std::uint64_t FFramesPainted = 0;
    TFind FFind;
    int FFindSliceMs = kFindSliceMs;
    int FColumns = 80;
    int FLineHeight = 1;
    int FCharWidth = 1;
    int FAscent = 0;
    QRawFont FRawFont;
    TPosition FAnchor;
    TPosition FCursor;
    bool FSelectingWithMouse = false;
    // A press soon after a double click, near it, is a triple click.
    QElapsedTimer FSinceDoubleClick;
    QPoint FDoubleClickAt;
    QFont FBaseFont;  // the font given, before any zoom
    bool FZooming = false;
};

}  // namespace kelvaro
