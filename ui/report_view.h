// The report view: a read-only, wrapping, selectable text view built for millions of lines.
//
// Text is kept as UTF-8 in large chunks that are filled once and never moved, with an index of
// 12 bytes per line; only the lines on screen are laid out and painted. Appending is therefore
// as cheap with a million reports shown as with none, and a kept report costs little more than
// its text.
#pragma once

#include <QAbstractScrollArea>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvaro {

class TReportBatch;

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

    explicit TReportView(QWidget* parent = nullptr);
    ~TReportView() override;

    // Appends each text after a line break. CR LF, CR and LF inside a text break its lines.
    // While the view shows its end and nothing is selected it follows; otherwise neither the
    // place being read nor the selection moves.
    void AppendTexts(const TReportBatch& batch);
    void AppendText(std::string_view text);
    // Replaces everything with `text`, with no line break before it.
    void SetPlainText(std::string_view text);
    void Clear();

    std::size_t LineCount() const { return FLines.size(); }
    QString Line(std::size_t line) const;
    // The whole text, lines joined by '\n'.
    QString PlainText() const;
    // Bytes of text kept (UTF-8, line ends not counted) and bytes of memory the view holds.
    std::size_t TextBytes() const { return FTextBytes; }
    std::size_t MemoryBytes() const;

    bool HasSelection() const { return FAnchor != FCursor; }
    QString SelectedText() const;
    TPosition SelectionStart() const { return std::min(FAnchor, FCursor); }
    TPosition SelectionEnd() const { return std::max(FAnchor, FCursor); }
    void Select(TPosition anchor, TPosition cursor);
    void SelectAll();
    void ClearSelection();
    void Copy() const;

    // Searches for `text` (ignoring case) after the selection, or before it when `backward`,
    // wrapping around once; selects the match and scrolls to it.
    bool Find(const QString& text, bool backward);

    // Whether the view shows the last line (and so follows appends).
    bool AtEnd() const;
    // Scrolls so that `line` is on screen.
    void EnsureVisible(std::size_t line);
    // The lines on screen, first and one past the last.
    std::pair<std::size_t, std::size_t> VisibleLines() const;

    int RowCount() const;  // rows of the wrapped text, all of it
    int Columns() const { return FColumns; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct TLine {
        std::uint32_t chunk;
        std::uint32_t offset;
        std::uint32_t length;  // bytes; kWideFlag set when the line holds non-ASCII text
    };
    // A line that takes more than one row at the current width.
    struct TWrapped {
        std::size_t line;
        std::size_t extraRows;  // rows beyond its first
        std::size_t extraUpTo;  // extra rows of all wrapped lines up to and including this one
    };
    static constexpr std::uint32_t kWideFlag = 0x80000000u;
    static constexpr std::size_t kChunkBytes = 1u << 20;

    std::string_view LineBytes(std::size_t line) const;
    qsizetype LineChars(std::size_t line) const;
    void AddLine(std::string_view bytes);
    void AddLines(std::string_view text);
    std::size_t RowsOf(std::size_t line) const;
    std::size_t ExtraRowsBefore(std::size_t line) const;
    std::size_t RowOfLine(std::size_t line) const;
    // The line shown on `row`, and which of its rows that is.
    std::pair<std::size_t, std::size_t> LineAtRow(std::size_t row) const;
    TPosition PositionAt(QPoint point) const;
    // Moves the selection's free end for a movement key; false for any other key.
    bool ExtendSelection(int key);
    void Rewrap();
    void UpdateScrollRange(bool follow);
    void UpdateMetrics();
    int VisibleRows() const;
    QString TextBetween(TPosition from, TPosition to) const;

    std::vector<std::unique_ptr<char[]>> FChunks;
    std::size_t FChunkUsed = 0;  // bytes used in the last chunk
    std::size_t FChunkSize = 0;  // size of the last chunk
    std::size_t FChunkBytesTotal = 0;
    // A deque: it grows without moving what it holds, so a long capture never stalls on a copy.
    std::deque<TLine> FLines;
    std::vector<TWrapped> FWrapped;
    std::size_t FTextBytes = 0;
    int FColumns = 80;
    int FLineHeight = 1;
    int FCharWidth = 1;
    int FAscent = 0;
    TPosition FAnchor;
    TPosition FCursor;
    bool FSelectingWithMouse = false;
};

}  // namespace kelvaro
