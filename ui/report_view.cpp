#include "report_view.h"

#include "frame_pacing.h"
#include "report_formats.h"
#include "report_view_accessible.h"
#include "text_decoding.h"

#include <QEvent>
#include <QGlyphRun>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace kelvaro {

TReportView::TReportView(QWidget* parent) : QAbstractScrollArea(parent) {
    InstallReportViewAccessibility();
    setFocusPolicy(Qt::StrongFocus);
    FScrollBar = new TQuietScrollBar(this);
    setVerticalScrollBar(FScrollBar);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    FBaseFont = font();
    FFrameTimer = new QTimer(this);
    FFrameTimer->setSingleShot(true);
    FFrameTimer->setTimerType(Qt::PreciseTimer);
    connect(FFrameTimer, &QTimer::timeout, this, &TReportView::PaintFrame);
    UpdateMetrics();
}

void TReportView::SetData(TReportData* shown) {
    if (FData) {
        FData->SetListener({});
    }
    FData = shown;
    if (!FData) {
        CancelFind();
        FAnchor = FCursor = {};
        return;
    }
    FData->SetListener([this](const TReportChange& change) { DataChanged(change); });
    TReportChange everything;
    everything.reset = true;
    DataChanged(everything);
}

TReportView::~TReportView() {
    if (FData) {
        FData->SetListener({});
    }
}

void TReportView::DataChanged(const TReportChange& change) {
    if (change.reset || change.refiltered) {
        // Nothing selected or searched for is there any more, or where it was.
        CancelFind();
        FAnchor = FCursor = {};
        if (change.reset) {
            emit StoreReset();
        }
        // A new filter shows the newest of what it keeps, and follows what comes, unless the
        // owner takes the view back to where the reader was (ReturnTo).
        UpdateScrollRange(change.refiltered);
        viewport()->update();
        emit ContentChanged();
        return;
    }
    // The scroll bar has not moved yet: whether the view showed its end is still to be seen.
    const bool follow = !HasSelection() && AtEnd();
    if (change.droppedLines > 0) {
        LetGoOfLines(change.droppedLines, follow);
    }
    // The range and the place follow the batch at once; what they change on screen, the text
    // scrolled and the scroll bar's handle, is drawn with the next frame.
    FTakingBatch = true;
    FScrollBar->SetDeferring(true);
    UpdateScrollRange(follow);
    FScrollBar->SetDeferring(false);
    FTakingBatch = false;
    // The text is repainted only when the new lines can be on screen, or moved up.
    PaintAtFramePace(follow || change.droppedLines > 0 ||
                     change.firstLine < VisibleLines().second + 1);
    emit ContentChanged();
}

void TReportView::PaintAtFramePace(bool text) {
    // Batches come every few milliseconds under load, each one a paint of the whole view if
    // painted at once: far more frames than the screen shows. The first after a pause paints at
    // once; what comes during a frame's wait paints once when it ends.
    FTextPending = FTextPending || text;
    if (!FFrameTimer->isActive()) {
        PaintFrame();
    }
}

void TReportView::PaintFrame() {
    const bool bar = FScrollBar->TakeDeferredRepaint();
    if (!FTextPending && !bar) {
        return;  // the frame's wait ends: the next change paints at once
    }
    if (FTextPending) {
        viewport()->update();
    }
    if (bar) {
        FScrollBar->update();
    }
    FTextPending = false;
    FFrameTimer->start(FrameIntervalMs(this));
}

QString TReportView::Line(std::size_t line) const {
    return line < LineCount() ? Decode(FData->Document().Line(line)) : QString();
}

qsizetype TReportView::LineChars(std::size_t line) const {
    const std::string_view bytes = FData->Document().Line(line);
    return IsAscii(bytes) ? static_cast<qsizetype>(bytes.size()) : Decode(bytes).size();
}

QString TReportView::PlainText() const {
    std::string text;
    FData->Document().WriteShownText(0, FData->Document().EntryCount(),
                                     [&](std::string_view piece) {
                                         text.append(piece);
                                         return true;
                                     });
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Wrapping: a line of n characters takes ceil(n / columns) rows on screen. The scroll bar counts
// lines, so only the lines near the screen are ever measured.

int TReportView::RowsOfLine(std::size_t line) const {
    // A datagram's report fits on one row a line once the view is as wide as its widest line:
    // it is not built to be measured. A text line may be of any length.
    if (FColumns >= static_cast<int>(formats::kWidestReportLine)) {
        const TReportDocument& document = FData->Document();
        if (line < document.LineCount() &&
            document.Stored(document.EntryOfLine(line)).kind != TStoredKind::kText) {
            return 1;
        }
    }
    const qsizetype chars = LineChars(line);
    return chars <= FColumns ? 1 : static_cast<int>((chars + FColumns - 1) / FColumns);
}

std::size_t TReportView::EndTopLine() const {
    const int visible = VisibleRows();
    int rows = 0;
    for (std::size_t line = LineCount(); line-- > 0;) {
        rows += RowsOfLine(line);
        if (rows > visible) {
            return std::min(line + 1, LastLine());
        }
    }
    return 0;
}

std::size_t TReportView::TopLine() const {
    return std::min(static_cast<std::size_t>(verticalScrollBar()->value()), LastLine());
}

std::pair<std::size_t, std::size_t> TReportView::LineAtScreenRow(int row) const {
    std::size_t line = TopLine();
    for (;;) {
        const int rows = RowsOfLine(line);
        if (row < rows || line >= LastLine()) {
            return {line, static_cast<std::size_t>(std::min(row, rows - 1))};
        }
        row -= rows;
        ++line;
    }
}

int TReportView::VisibleRows() const {
    return std::max(1, (viewport()->height() - kTextMargin) / FLineHeight);
}

void TReportView::UpdateScrollRange(bool follow) {
    QScrollBar* bar = verticalScrollBar();
    const int visible = VisibleRows();
    bar->setPageStep(visible);
    bar->setSingleStep(1);
    const std::size_t end = EndTopLine();
    bar->setRange(0, static_cast<int>(std::min<std::size_t>(end, INT32_MAX)));
    if (follow) {
        bar->setValue(bar->maximum());
    }
}

bool TReportView::AtEnd() const {
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

void TReportView::UpdateMetrics() {
    const QFontMetrics metrics(font());
    FLineHeight = std::max(1, metrics.lineSpacing());
    FCharWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    FAscent = metrics.ascent();
    FRawFont = QRawFont::fromFont(font());
    const bool wasAtEnd = AtEnd();
    // The top line stays on top whatever the width: only its neighbours are measured again.
    FColumns = std::max(1, (viewport()->width() - 2 * kTextMargin) / FCharWidth);
    UpdateScrollRange(wasAtEnd);
}

void TReportView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateMetrics();
}

void TReportView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        if (!FZooming) {
            FBaseFont = font();
        }
        viewport()->setFont(font());
        UpdateMetrics();
        viewport()->update();
    }
}

void TReportView::scrollContentsBy(int, int) {
    if (FTakingBatch) {
        PaintAtFramePace(true);
    } else {
        viewport()->update();
    }
}

std::pair<std::size_t, std::size_t> TReportView::VisibleLines() const {
    const std::size_t first = TopLine();
    const int visible = VisibleRows();
    std::size_t line = first;
    for (int rows = 0; rows < visible && line < LineCount(); ++line) {
        rows += RowsOfLine(line);
    }
    return {first, std::max(line, std::min(first + 1, LineCount()))};
}

void TReportView::paintEvent(QPaintEvent*) {
    ++FFramesPainted;
    QPainter painter(viewport());
    painter.setFont(font());
    const QPalette& pal = palette();
    const QColor textColor = pal.color(QPalette::Text);
    const QColor highlight = pal.color(QPalette::Highlight);
    const QColor highlightedText = pal.color(QPalette::HighlightedText);
    const TPosition selStart = SelectionStart();
    const TPosition selEnd = SelectionEnd();

    std::size_t line = TopLine();
    std::size_t subRow = 0;
    const int rows = VisibleRows() + 1;
    int y = kTextMargin;
    QString text = Line(line);
    for (int row = 0; row < rows && line < LineCount(); ++row) {
        const qsizetype from = static_cast<qsizetype>(subRow) * FColumns;
        const qsizetype count =
            std::min<qsizetype>(FColumns, std::max<qsizetype>(0, text.size() - from));
        const QString segment = text.mid(from, count);
        // The selected part of this row, in columns of the row.
        qsizetype selFrom = 0;
        qsizetype selTo = 0;
        if (HasSelection() && TPosition{line, from} < selEnd &&
            selStart < TPosition{line, from + count + 1}) {
            selFrom = selStart.line == line ? std::max<qsizetype>(selStart.column - from, 0) : 0;
            selTo = selEnd.line == line ? std::min<qsizetype>(selEnd.column - from, count) : count;
            // A selection that runs on past this line also covers its end.
            if (selEnd.line > line && from + count >= text.size()) {
                selTo = count + 1;
            }
        }
        const int baseline = y + FAscent;
        if (selTo > selFrom) {
            painter.fillRect(QRect(kTextMargin + static_cast<int>(selFrom) * FCharWidth, y,
                                   static_cast<int>(selTo - selFrom) * FCharWidth, FLineHeight),
                             highlight);
        }
        const qsizetype selectedTo = std::min(selTo, count);
        const qsizetype selectedFrom = std::min(selFrom, selectedTo);
        DrawOnGrid(painter, baseline, segment, 0, selectedFrom, textColor);
        DrawOnGrid(painter, baseline, segment, selectedFrom, selectedTo, highlightedText);
        DrawOnGrid(painter, baseline, segment, selectedTo, count, textColor);
        y += FLineHeight;
        if (from + FColumns < text.size()) {
            ++subRow;
        } else {
            ++line;
            subRow = 0;
            text = Line(line);
        }
    }
    // Where the keyboard is: a frame round the text while the view has the focus, and the
    // caret, which a selection by keys moves.
    if (hasFocus()) {
        if (const auto caret = CaretRect()) {
            painter.fillRect(*caret, textColor);
        }
        painter.setPen(QPen(highlight, kFocusFrameWidth));
        painter.setBrush(Qt::NoBrush);
        const int inset = kFocusFrameWidth / 2;
        painter.drawRect(viewport()->rect().adjusted(inset, inset, -inset, -inset));
    }
}

std::optional<QRect> TReportView::CaretRect() const {
    const auto [first, last] = VisibleLines();
    if (FData == nullptr || FCursor.line < first || FCursor.line >= last) {
        return std::nullopt;
    }
    int row = 0;
    for (std::size_t line = first; line < FCursor.line; ++line) {
        row += RowsOfLine(line);
    }
    // The end of a full row belongs to that row, not to the next one's start.
    const int subRow =
        std::min(static_cast<int>(FCursor.column / FColumns), RowsOfLine(FCursor.line) - 1);
    row += subRow;
    if (row > VisibleRows()) {
        return std::nullopt;
    }
    const auto column =
        static_cast<int>(FCursor.column - static_cast<qsizetype>(subRow) * FColumns);
    return QRect(kTextMargin + column * FCharWidth, kTextMargin + row * FLineHeight, kCaretWidth,
                 FLineHeight);
}

// Every character goes to its own column, whatever the font's own advance (a fractional one,
// rounded into FCharWidth, or a font that is not quite fixed-width): a highlighted run drawn
// apart from the rest of its row then still lines up with the rows around it.
void TReportView::DrawOnGrid(QPainter& painter, int baseline, const QString& segment,
                             qsizetype from, qsizetype to, const QColor& color) const {
    if (to <= from) {
        return;
    }
    painter.setPen(color);
    const QString part = segment.mid(from, to - from);
    QList<quint32> glyphs =
        FRawFont.isValid() ? FRawFont.glyphIndexesForString(part) : QList<quint32>();
    QList<QPointF> positions;
    QList<quint32> shown;
    positions.reserve(part.size());
    shown.reserve(part.size());
    const bool oneGlyphEach = glyphs.size() == part.size();
    for (qsizetype i = 0; i < part.size(); ++i) {
        const QChar c = part[i];
        if (c == QLatin1Char(' ')) {
            continue;
        }
        const qreal x = kTextMargin + static_cast<qreal>(from + i) * FCharWidth;
        if (oneGlyphEach && glyphs[i] != 0) {
            shown.push_back(glyphs[i]);
            positions.push_back(QPointF(x, baseline));
        } else {
            // Not in the view's font (or a surrogate half): drawn on its own, through the
            // font fallback, at its column all the same.
            painter.drawText(QPointF(x, baseline), QString(c));
        }
    }
    if (!shown.isEmpty()) {
        QGlyphRun run;
        run.setRawFont(FRawFont);
        run.setGlyphIndexes(shown);
        run.setPositions(positions);
        painter.drawGlyphRun(QPointF(0, 0), run);
    }
}

void TReportView::EnsureVisible(std::size_t line) {
    const auto [first, last] = VisibleLines();
    if (line < first || line >= last) {
        const auto half = static_cast<std::size_t>(VisibleRows() / 2);
        verticalScrollBar()->setValue(
            static_cast<int>(std::min<std::size_t>(line > half ? line - half : 0, INT32_MAX)));
    }
}

void TReportView::Zoom(qreal pointSize) {
    if (FBaseFont.pointSizeF() <= 0) {
        return;  // a font sized in pixels is left as it is
    }
    QFont zoomed = font();
    zoomed.setPointSizeF(std::clamp(pointSize, kMinPointSize, kMaxPointSize));
    FZooming = true;
    setFont(zoomed);
    FZooming = false;
}

void TReportView::ZoomIn() {
    Zoom(font().pointSizeF() + kZoomStepPoints);
}

void TReportView::ZoomOut() {
    Zoom(font().pointSizeF() - kZoomStepPoints);
}

void TReportView::ZoomReset() {
    Zoom(FBaseFont.pointSizeF());
}

}  // namespace kelvaro
