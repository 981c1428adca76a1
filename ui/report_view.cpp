#include "report_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cstring>

#include "report_queue.h"

namespace kelvaro {
namespace {

bool IsAscii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

QString Decode(std::string_view bytes) {
    if (IsAscii(bytes)) {
        return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
    }
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// What a screen reader gets: the view's name and role, and as its text the lines on screen,
// which is what a sighted user reads too (the whole text can run to gigabytes).
class TReportViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit TReportViewAccessible(TReportView* view)
        : QAccessibleWidget(view, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }

    // QAccessibleTextInterface over the visible lines.
    QString Visible() const {
        const auto [first, last] = View()->VisibleLines();
        QStringList lines;
        for (std::size_t line = first; line < last; ++line) {
            lines << View()->Line(line);
        }
        return lines.join(QLatin1Char('\n'));
    }
    // Where a place in the text falls in Visible(): clamped to the lines on screen.
    int VisibleOffset(TReportView::TPosition at) const {
        const auto [first, last] = View()->VisibleLines();
        if (at.line < first) {
            return 0;
        }
        qsizetype offset = 0;
        for (std::size_t line = first; line < last; ++line) {
            const qsizetype length = View()->Line(line).size();
            if (line == at.line) {
                return static_cast<int>(offset + std::min(at.column, length));
            }
            offset += length + 1;
        }
        return static_cast<int>(std::max<qsizetype>(offset - 1, 0));
    }
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        if (index == 0 && View()->HasSelection()) {
            *start = VisibleOffset(View()->SelectionStart());
            *end = VisibleOffset(View()->SelectionEnd());
        }
    }
    int selectionCount() const override { return View()->HasSelection() ? 1 : 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override {
        return Visible().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return static_cast<int>(Visible().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
        return {};
    }

private:
    TReportView* View() const { return static_cast<TReportView*>(widget()); }
};

QAccessibleInterface* ReportViewAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("kelvaro::TReportView") && object && object->isWidgetType()) {
        return new TReportViewAccessible(static_cast<TReportView*>(object));
    }
    return nullptr;
}

}  // namespace

TReportView::TReportView(QWidget* parent) : QAbstractScrollArea(parent) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(ReportViewAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    Clear();
    UpdateMetrics();
}

TReportView::~TReportView() = default;

void TReportView::Clear() {
    FChunks.clear();
    FChunkUsed = FChunkSize = FChunkBytesTotal = 0;
    FLines = {};
    FWrapped.clear();
    FWrapped.shrink_to_fit();
    FTextBytes = 0;
    AddLine({});
    FAnchor = FCursor = {};
    UpdateScrollRange(true);
    viewport()->update();
}

void TReportView::SetPlainText(std::string_view text) {
    Clear();
    FLines.clear();
    AddLines(text);
    UpdateScrollRange(false);
    viewport()->update();
}

void TReportView::AppendText(std::string_view text) {
    TReportBatch batch;
    batch.Add(text);
    AppendTexts(batch);
}

void TReportView::AppendTexts(const TReportBatch& batch) {
    if (batch.Empty()) {
        return;
    }
    const bool follow = !HasSelection() && AtEnd();
    const std::size_t firstNew = FLines.size();
    for (std::size_t i = 0; i < batch.Count(); ++i) {
        AddLines(batch.At(i));
    }
    UpdateScrollRange(follow);
    // Repaint only when the new lines can be on screen.
    if (follow || RowOfLine(firstNew) <
                      static_cast<std::size_t>(verticalScrollBar()->value() + VisibleRows())) {
        viewport()->update();
    }
}

void TReportView::AddLines(std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            AddLine(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    AddLine(text.substr(start));
}

void TReportView::AddLine(std::string_view bytes) {
    if (FChunks.empty() || FChunkSize - FChunkUsed < bytes.size()) {
        FChunkSize = std::max(kChunkBytes, bytes.size());
        FChunks.push_back(std::make_unique_for_overwrite<char[]>(FChunkSize));
        FChunkBytesTotal += FChunkSize;
        FChunkUsed = 0;
    }
    if (!bytes.empty()) {  // an empty view's data() may be null, which memcpy must not get
        std::memcpy(FChunks.back().get() + FChunkUsed, bytes.data(), bytes.size());
    }
    std::uint32_t length =
        static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), ~kWideFlag));
    if (!IsAscii(bytes)) {
        length |= kWideFlag;
    }
    FLines.push_back({static_cast<std::uint32_t>(FChunks.size() - 1),
                      static_cast<std::uint32_t>(FChunkUsed), length});
    FChunkUsed += bytes.size();
    FTextBytes += bytes.size();
    const std::size_t line = FLines.size() - 1;
    if (const std::size_t rows = RowsOf(line); rows > 1) {
        const std::size_t before = FWrapped.empty() ? 0 : FWrapped.back().extraUpTo;
        FWrapped.push_back({line, rows - 1, before + rows - 1});
    }
}

std::string_view TReportView::LineBytes(std::size_t line) const {
    const TLine& l = FLines[line];
    return {FChunks[l.chunk].get() + l.offset, l.length & ~kWideFlag};
}

qsizetype TReportView::LineChars(std::size_t line) const {
    const TLine& l = FLines[line];
    if (!(l.length & kWideFlag)) {
        return l.length;
    }
    return Decode(LineBytes(line)).size();
}

QString TReportView::Line(std::size_t line) const {
    return line < FLines.size() ? Decode(LineBytes(line)) : QString();
}

QString TReportView::PlainText() const {
    QString text;
    text.reserve(static_cast<qsizetype>(FTextBytes + FLines.size()));
    for (std::size_t line = 0; line < FLines.size(); ++line) {
        if (line > 0) {
            text += QLatin1Char('\n');
        }
        text += Line(line);
    }
    return text;
}

std::size_t TReportView::MemoryBytes() const {
    return FChunkBytesTotal + FLines.size() * sizeof(TLine) +
           FWrapped.capacity() * sizeof(TWrapped);
}

// Wrapping: a line of n characters takes ceil(n / columns) rows. Only the lines that take more
// than one row are listed, with running sums, so row <-> line lookups are binary searches.

std::size_t TReportView::RowsOf(std::size_t line) const {
    const qsizetype chars = LineChars(line);
    return chars <= FColumns ? 1 : static_cast<std::size_t>((chars + FColumns - 1) / FColumns);
}

std::size_t TReportView::ExtraRowsBefore(std::size_t line) const {
    const auto it = std::lower_bound(FWrapped.begin(), FWrapped.end(), line,
                                     [](const TWrapped& w, std::size_t l) { return w.line < l; });
    return it == FWrapped.begin() ? 0 : std::prev(it)->extraUpTo;
}

std::size_t TReportView::RowOfLine(std::size_t line) const {
    return line + ExtraRowsBefore(line);
}

std::pair<std::size_t, std::size_t> TReportView::LineAtRow(std::size_t row) const {
    // The last wrapped line that starts at or before `row`.
    const auto it = std::upper_bound(
        FWrapped.begin(), FWrapped.end(), row,
        [](std::size_t r, const TWrapped& w) { return r < w.line + (w.extraUpTo - w.extraRows); });
    if (it == FWrapped.begin()) {
        return {std::min(row, FLines.size() - 1), 0};
    }
    const TWrapped& w = *std::prev(it);
    const std::size_t start = w.line + (w.extraUpTo - w.extraRows);
    if (row <= start + w.extraRows) {
        return {w.line, row - start};
    }
    return {std::min(w.line + (row - start - w.extraRows), FLines.size() - 1), 0};
}

int TReportView::RowCount() const {
    const std::size_t extra = FWrapped.empty() ? 0 : FWrapped.back().extraUpTo;
    return static_cast<int>(std::min<std::size_t>(FLines.size() + extra, INT32_MAX));
}

void TReportView::Rewrap() {
    FWrapped.clear();
    std::size_t extra = 0;
    for (std::size_t line = 0; line < FLines.size(); ++line) {
        // Most lines are short: skip the division for them.
        if ((FLines[line].length & ~kWideFlag) <= static_cast<std::uint32_t>(FColumns)) {
            continue;
        }
        if (const std::size_t rows = RowsOf(line); rows > 1) {
            extra += rows - 1;
            FWrapped.push_back({line, rows - 1, extra});
        }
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
    bar->setRange(0, std::max(0, RowCount() - visible));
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
    const int columns = std::max(1, (viewport()->width() - 2 * kTextMargin) / FCharWidth);
    const bool wasAtEnd = AtEnd();
    if (columns != FColumns) {
        // Keep the first line on screen where it is.
        const std::size_t top =
            LineAtRow(static_cast<std::size_t>(verticalScrollBar()->value())).first;
        FColumns = columns;
        Rewrap();
        UpdateScrollRange(false);
        if (!wasAtEnd) {
            verticalScrollBar()->setValue(static_cast<int>(RowOfLine(top)));
        }
    }
    UpdateScrollRange(wasAtEnd);
}

void TReportView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateMetrics();
}

void TReportView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        viewport()->setFont(font());
        UpdateMetrics();
        viewport()->update();
    }
}

void TReportView::scrollContentsBy(int, int) {
    viewport()->update();
}

std::pair<std::size_t, std::size_t> TReportView::VisibleLines() const {
    const auto first = LineAtRow(static_cast<std::size_t>(verticalScrollBar()->value())).first;
    const auto last =
        LineAtRow(static_cast<std::size_t>(verticalScrollBar()->value() + VisibleRows() - 1)).first;
    return {first, std::min(last + 1, FLines.size())};
}

void TReportView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.setFont(font());
    const QPalette& pal = palette();
    const QColor textColor = pal.color(QPalette::Text);
    const QColor highlight = pal.color(QPalette::Highlight);
    const QColor highlightedText = pal.color(QPalette::HighlightedText);
    const TPosition selStart = SelectionStart();
    const TPosition selEnd = SelectionEnd();

    auto [line, subRow] = LineAtRow(static_cast<std::size_t>(verticalScrollBar()->value()));
    const int rows = VisibleRows() + 1;
    int y = kTextMargin;
    for (int row = 0; row < rows && line < FLines.size(); ++row) {
        const QString text = Line(line);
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
        // Fixed-width text: each character goes to its own column, so selections line up.
        painter.setPen(textColor);
        if (selTo <= selFrom) {
            painter.drawText(kTextMargin, baseline, segment);
        } else {
            painter.drawText(kTextMargin, baseline, segment.left(selFrom));
            painter.setPen(highlightedText);
            painter.drawText(kTextMargin + static_cast<int>(selFrom) * FCharWidth, baseline,
                             segment.mid(selFrom, selTo - selFrom));
            painter.setPen(textColor);
            painter.drawText(kTextMargin + static_cast<int>(std::min(selTo, count)) * FCharWidth,
                             baseline, segment.mid(selTo));
        }
        y += FLineHeight;
        if (from + FColumns < text.size()) {
            ++subRow;
        } else {
            ++line;
            subRow = 0;
        }
    }
}

TReportView::TPosition TReportView::PositionAt(QPoint point) const {
    const int rowOnScreen = std::max(0, (point.y() - kTextMargin)) / FLineHeight;
    const auto [line, subRow] =
        LineAtRow(static_cast<std::size_t>(verticalScrollBar()->value() + rowOnScreen));
    if (line >= FLines.size()) {
        return {FLines.size() - 1, LineChars(FLines.size() - 1)};
    }
    const int column =
        std::clamp((point.x() - kTextMargin + FCharWidth / 2) / FCharWidth, 0, FColumns);
    const qsizetype at = static_cast<qsizetype>(subRow) * FColumns + column;
    return {line, std::min(at, LineChars(line))};
}

void TReportView::Select(TPosition anchor, TPosition cursor) {
    const auto clampPosition = [this](TPosition p) {
        p.line = std::min(p.line, FLines.size() - 1);
        p.column = std::clamp<qsizetype>(p.column, 0, LineChars(p.line));
        return p;
    };
    FAnchor = clampPosition(anchor);
    FCursor = clampPosition(cursor);
    viewport()->update();
}

void TReportView::SelectAll() {
    Select({0, 0}, {FLines.size() - 1, LineChars(FLines.size() - 1)});
}

void TReportView::ClearSelection() {
    Select(FCursor, FCursor);
}

QString TReportView::TextBetween(TPosition from, TPosition to) const {
    if (from.line == to.line) {
        return Line(from.line).mid(from.column, to.column - from.column);
    }
    QString text = Line(from.line).mid(from.column);
    for (std::size_t line = from.line + 1; line < to.line; ++line) {
        text += QLatin1Char('\n');
        text += Line(line);
    }
    text += QLatin1Char('\n');
    text += Line(to.line).left(to.column);
    return text;
}

QString TReportView::SelectedText() const {
    return HasSelection() ? TextBetween(SelectionStart(), SelectionEnd()) : QString();
}

void TReportView::Copy() const {
    if (HasSelection()) {
        QApplication::clipboard()->setText(SelectedText());
    }
}

void TReportView::EnsureVisible(std::size_t line) {
    QScrollBar* bar = verticalScrollBar();
    const int row = static_cast<int>(RowOfLine(line));
    if (row < bar->value() || row >= bar->value() + VisibleRows()) {
        bar->setValue(row - VisibleRows() / 2);
    }
}

bool TReportView::Find(const QString& text, bool backward) {
    if (text.isEmpty() || FLines.empty()) {
        return false;
    }
    const auto matchIn = [&](std::size_t line, qsizetype from, bool back) -> qsizetype {
        const std::string_view bytes = LineBytes(line);
        if (!(FLines[line].length & kWideFlag)) {
            const QLatin1StringView latin(bytes.data(), static_cast<qsizetype>(bytes.size()));
            return back ? latin.lastIndexOf(text, from, Qt::CaseInsensitive)
                        : latin.indexOf(text, from, Qt::CaseInsensitive);
        }
        const QString decoded = Decode(bytes);
        return back ? decoded.lastIndexOf(text, from, Qt::CaseInsensitive)
                    : decoded.indexOf(text, from, Qt::CaseInsensitive);
    };
    const std::size_t lines = FLines.size();
    const TPosition start = backward ? SelectionStart() : SelectionEnd();
    // Every line once, starting with the selection's own and wrapping around, then the start
    // line's other part.
    for (std::size_t step = 0; step <= lines; ++step) {
        const std::size_t line =
            backward ? (start.line + lines - step % lines) % lines : (start.line + step) % lines;
        qsizetype at = -1;
        if (step == 0) {
            at = backward ? (start.column - text.size() >= 0
                                 ? matchIn(line, start.column - text.size(), true)
                                 : -1)
                          : matchIn(line, start.column, false);
        } else {
            at = matchIn(line, backward ? -1 : 0, backward);
        }
        if (at >= 0) {
            Select({line, at}, {line, at + text.size()});
            EnsureVisible(line);
            return true;
        }
    }
    return false;
}

void TReportView::keyPressEvent(QKeyEvent* event) {
    QScrollBar* bar = verticalScrollBar();
    if (event == QKeySequence::Copy) {
        Copy();
    } else if (event == QKeySequence::SelectAll) {
        SelectAll();
    } else if (event->modifiers() & Qt::ShiftModifier && ExtendSelection(event->key())) {
        // Shift with a movement key selects from the anchor, as in any text view.
    } else if (event == QKeySequence::MoveToStartOfDocument) {
        bar->setValue(0);
    } else if (event == QKeySequence::MoveToEndOfDocument) {
        bar->setValue(bar->maximum());
    } else if (event->key() == Qt::Key_Up) {
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    } else if (event->key() == Qt::Key_Down) {
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    } else if (event->key() == Qt::Key_PageUp) {
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    } else if (event->key() == Qt::Key_PageDown) {
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    } else {
        QAbstractScrollArea::keyPressEvent(event);
    }
}

bool TReportView::ExtendSelection(int key) {
    TPosition to = FCursor;
    const std::size_t lastLine = FLines.size() - 1;
    const auto page = static_cast<std::size_t>(VisibleRows());
    switch (key) {
        case Qt::Key_Left:
            if (to.column > 0) {
                --to.column;
            } else if (to.line > 0) {
                --to.line;
                to.column = LineChars(to.line);
            }
            break;
        case Qt::Key_Right:
            if (to.column < LineChars(to.line)) {
                ++to.column;
            } else if (to.line < lastLine) {
                ++to.line;
                to.column = 0;
            }
            break;
        case Qt::Key_Up:
            to.line = to.line > 0 ? to.line - 1 : 0;
            break;
        case Qt::Key_Down:
            to.line = std::min(to.line + 1, lastLine);
            break;
        case Qt::Key_PageUp:
            to.line = to.line > page ? to.line - page : 0;
            break;
        case Qt::Key_PageDown:
            to.line = std::min(to.line + page, lastLine);
            break;
        case Qt::Key_Home:
            to.column = 0;
            break;
        case Qt::Key_End:
            to.column = LineChars(to.line);
            break;
        default:
            return false;
    }
    Select(FAnchor, to);
    EnsureVisible(FCursor.line);
    return true;
}

void TReportView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const TPosition at = PositionAt(event->position().toPoint());
    if (event->modifiers() & Qt::ShiftModifier) {
        Select(FAnchor, at);
    } else {
        Select(at, at);
    }
    FSelectingWithMouse = true;
}

void TReportView::mouseMoveEvent(QMouseEvent* event) {
    if (!FSelectingWithMouse || !(event->buttons() & Qt::LeftButton)) {
        return;
    }
    QPoint point = event->position().toPoint();
    // Dragging past the top or bottom edge scrolls.
    if (point.y() < 0) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
        point.setY(0);
    } else if (point.y() > viewport()->height()) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        point.setY(viewport()->height() - 1);
    }
    Select(FAnchor, PositionAt(point));
}

void TReportView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && FSelectingWithMouse) {
        FSelectingWithMouse = false;
        // X11's primary selection: what is selected pastes with the middle button.
        if (HasSelection() && QApplication::clipboard()->supportsSelection()) {
            QApplication::clipboard()->setText(SelectedText(), QClipboard::Selection);
        }
    }
}

void TReportView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        return;
    }
    // A word: a run of letters and digits around the click.
    const TPosition at = PositionAt(event->position().toPoint());
    const QString text = Line(at.line);
    qsizetype from = at.column;
    qsizetype to = at.column;
    while (from > 0 && text[from - 1].isLetterOrNumber()) {
        --from;
    }
    while (to < text.size() && text[to].isLetterOrNumber()) {
        ++to;
    }
    Select({at.line, from}, {at.line, to});
}

}  // namespace kelvaro
