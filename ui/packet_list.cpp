#include "packet_list.h"

#include <QAbstractButton>
#include <QActionGroup>
#include <QContextMenuEvent>
#include <QEvent>
#include <QGlyphRun>
#include <QHeaderView>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "frame_pacing.h"

namespace kelvaro {
namespace {

constexpr char kAccessibleName[] = "Список пакетов";
constexpr char kTimeMenuTitle[] = "Время";
// The Time column's choices, in the order of TPacketListModel::TTimeFormat.
constexpr const char* kTimeChoiceTexts[] = {"Время суток", "От первого пакета",
                                            "От предыдущего пакета"};
constexpr TPacketListModel::TTimeFormat kTimeChoices[] = {
    TPacketListModel::TTimeFormat::kAbsolute, TPacketListModel::TTimeFormat::kSinceFirst,
    TPacketListModel::TTimeFormat::kSincePrevious};

// A common text of each column, by which its width is set once, never measured from the rows;
// the last (Info) column takes the rest of the width, at least kInfoWidthChars characters.
constexpr const char* kColumnSamples[TPacketListModel::kColumnCount - 1] = {
    "000000", "00:00:00.000000", "198.18.0.1:40000", "198.18.0.1:40000", "ICMPv6", "65535"};
constexpr int kInfoWidthChars = 40;
// Pixels around a cell's text: the style's margins on both sides.
constexpr int kCellPadding = 12;
// Pixels above and below a row's text.
constexpr int kRowPadding = 4;
// What ends a text cut to fit its cell.
constexpr char16_t kEllipsis = u'\u2026';

}  // namespace

TPacketList::TPacketList(QWidget* parent) : QTableView(parent) {
    setAccessibleName(QString::fromUtf8(kAccessibleName));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the list, as it leaves any other field of the window.
    setTabKeyNavigation(false);
    setShowGrid(false);
    setWordWrap(false);
    setAlternatingRowColors(true);
    setCornerButtonEnabled(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    // A flood grows the range every frame; the bar is drawn again only when its handle moves.
    FScrollBar = new TQuietScrollBar(this);
    setVerticalScrollBar(FScrollBar);
    verticalHeader()->hide();
    // The corner button stands where the row header meets the column header; QTableView places
    // it as it lays out, which this list does itself, so it is left out.
    for (QAbstractButton* corner : findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly)) {
        corner->hide();
    }
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    FFrameTimer = new QTimer(this);
    FFrameTimer->setSingleShot(true);
    FFrameTimer->setTimerType(Qt::PreciseTimer);
    connect(FFrameTimer, &QTimer::timeout, this, &TPacketList::ApplyFrame);

    FTimeMenu = new QMenu(QString::fromUtf8(kTimeMenuTitle), this);
    FTimeMenu->setObjectName(QStringLiteral("timeMenu"));
    FTimeChoices = new QActionGroup(this);
    for (std::size_t i = 0; i < std::size(kTimeChoices); ++i) {
        QAction* choice = FTimeMenu->addAction(QString::fromUtf8(kTimeChoiceTexts[i]));
        choice->setCheckable(true);
        choice->setChecked(i == 0);
        FTimeChoices->addAction(choice);
        connect(choice, &QAction::triggered, this, [this, format = kTimeChoices[i]] {
            if (FModel) {
                FModel->SetTimeFormat(format);
            }
        });
    }
    FHeaderMenu = new QMenu(this);
    FHeaderMenu->addMenu(FTimeMenu);
    horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(horizontalHeader(), &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) {
                FHeaderMenu->popup(horizontalHeader()->viewport()->mapToGlobal(at));
            });
    UpdateMetrics();
}

void TPacketList::SetPacketModel(TPacketListModel* model) {
    setModel(model);
    if (model == nullptr) {
        return;
    }
    // The first column set for each choice: the model's own.
    for (std::size_t i = 0; i < std::size(kTimeChoices); ++i) {
        FTimeChoices->actions()[static_cast<qsizetype>(i)]->setChecked(kTimeChoices[i] ==
                                                                       model->TimeFormat());
    }
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                FLastRowHeld = false;
                if (current.isValid() && FModel) {
                    emit EntrySelected(FModel->EntryOfRow(current.row()));
                }
            });
    UpdateMetrics();
}

int TPacketList::WantedWidth() const {
    int width = 2 * frameWidth() + verticalScrollBar()->sizeHint().width() +
                QFontMetrics(font()).averageCharWidth() * kInfoWidthChars;
    for (int column = 0; column < TPacketListModel::kColumnCount - 1; ++column) {
        width += horizontalHeader()->sectionSize(column);
    }
    return width;
}

bool TPacketList::AtEnd() const {
    // From the rows, not from the scroll bar, whose range a batch may have left to the frame.
    return FEndPending || TopRow() >= std::max(0, RowCount() - WholeRows());
}

void TPacketList::Refresh() {
    if (!FModel) {
        return;
    }
    const int rowsBefore = FModel->rowCount();
    const QModelIndex current = currentIndex();
    const bool lastSelected = rowsBefore > 0 && current.isValid() && !FLastRowHeld &&
                              current.row() == rowsBefore - 1 &&
                              selectionModel()->isRowSelected(current.row(), {});
    const bool follow = lastSelected || (!selectionModel()->hasSelection() && AtEnd());
    // The rows, the selection and what screen readers are told change with the batch; the
    // scrolling, the layout and the paint with the frame.
    FTakingBatch = true;
    FBatchFollows = follow;
    FModel->Refresh();
    const int rows = FModel->rowCount();
    // The same count may be rows gone from the top and as many come at the end.
    if (follow && rows > 0) {
        FEndPending = true;
        if (lastSelected) {
            setCurrentIndex(FModel->index(rows - 1, current.column()));
        }
    }
    FTakingBatch = false;
    ApplyAtFramePace();
}

void TPacketList::ApplyAtFramePace() {
    // Batches come every few milliseconds under load, each one a scroll, a layout and a paint if
    // applied at once: far more than the screen shows. The first after a pause applies at once;
    // what comes during a frame's wait applies once when it ends.
    if (!FFrameTimer->isActive()) {
        ApplyFrame();
    }
}

void TPacketList::ApplyFrame() {
    if (!FLayoutPending && !FEndPending && !FRepaintPending) {
        return;  // the frame's wait ends: the next batch applies at once
    }
    ApplyPendingLayout();
    if (FRepaintPending) {
        viewport()->update();
    }
    FRepaintPending = false;
    FFrameTimer->start(FrameIntervalMs(this));
}

void TPacketList::ApplyPendingLayout() {
    const QScopedValueRollback<bool> itself(FScrollingItself, true);
    // The range grows before the value follows it to the end: the handle is judged once both
    // are done, and is drawn again only if it moved.
    FScrollBar->SetDeferring(true);
    if (FLayoutPending) {
        updateGeometries();
    }
    if (FEndPending) {
        FEndPending = false;
        FScrollBar->setValue(FScrollBar->maximum());
    }
    FScrollBar->SetDeferring(false);
    if (FScrollBar->TakeDeferredRepaint()) {
        FScrollBar->update();
    }
}

void TPacketList::Reset() {
    FLastRowHeld = false;
    if (FModel) {
        FModel->Reset();
    }
}

void TPacketList::SetDisplayFilter(const TDisplayFilter& filter, std::vector<std::size_t> shown,
                                   std::size_t tested, std::optional<std::size_t> texts) {
    if (!FModel) {
        return;
    }
    // Rows move with the filter, store entries do not: the place is kept as an entry.
    ApplyPendingLayout();
    const int rowsBefore = FModel->rowCount();
    const QModelIndex current = currentIndex();
    const bool selected = current.isValid() && selectionModel()->isRowSelected(current.row(), {});
    const bool lastSelected = selected && !FLastRowHeld && current.row() == rowsBefore - 1;
    const bool follow = lastSelected || (!selectionModel()->hasSelection() && AtEnd());
    const int topRow = rowAt(0);
    const int column = std::max(current.column(), 0);
    std::size_t placeEntry = SIZE_MAX;
    int rowsAboveSelected = -1;
    if (selected) {
        placeEntry = FModel->EntryOfRow(current.row());
        if (topRow >= 0 && current.row() >= topRow &&
            viewport()->rect().intersects(visualRect(current))) {
            rowsAboveSelected = current.row() - topRow;
        }
    } else if (topRow >= 0) {
        placeEntry = FModel->EntryOfRow(topRow);
    }

    FModel->SetDisplayFilter(filter, std::move(shown), tested, texts);
    const int rows = FModel->rowCount();
    if (rows == 0) {
        return;
    }
    if (follow) {
        if (lastSelected) {
            setCurrentIndex(FModel->index(rows - 1, column));
        }
        scrollToBottom();
        return;
    }
    if (placeEntry == SIZE_MAX) {
        return;
    }
    const QModelIndex place = FModel->index(RowAtOrAfter(placeEntry), column);
    if (!selected) {
        scrollTo(place, QAbstractItemView::PositionAtTop);
        return;
    }
    // Selecting it brings its report to the view (EntrySelected).
    setCurrentIndex(place);
    FLastRowHeld = place.row() == rows - 1;
    if (rowsAboveSelected >= 0) {
        scrollTo(FModel->index(std::max(place.row() - rowsAboveSelected, 0), column),
                 QAbstractItemView::PositionAtTop);
        // Near the end the rows above cannot all be kept: the selected one stays on screen.
        scrollTo(place, QAbstractItemView::EnsureVisible);
    } else {
        scrollTo(place, QAbstractItemView::PositionAtCenter);
    }
}

int TPacketList::RowAtOrAfter(std::size_t entry) const {
    const int rows = FModel ? FModel->rowCount() : 0;
    if (rows == 0) {
        return -1;
    }
    // Rows show their entries in store order.
    int low = 0;
    int high = rows;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (FModel->EntryOfRow(middle) < entry) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return std::min(low, rows - 1);
}

QModelIndex TPacketList::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers) {
    const int rows = RowCount();
    if (rows == 0) {
        return {};
    }
    const QModelIndex current = currentIndex();
    if (!current.isValid()) {
        return model()->index(0, 0);
    }
    int row = current.row();
    int column = current.column();
    switch (cursorAction) {
        case MoveUp:
            --row;
            break;
        case MoveDown:
            ++row;
            break;
        case MovePageUp:
            row -= WholeRows();
            break;
        case MovePageDown:
            row += WholeRows();
            break;
        case MoveHome:
            row = 0;
            break;
        case MoveEnd:
            row = rows - 1;
            break;
        case MoveLeft:
        case MovePrevious:
            --column;
            break;
        case MoveRight:
        case MoveNext:
            ++column;
            break;
    }
    row = std::clamp(row, 0, rows - 1);
    column = std::clamp(column, 0, std::max(model()->columnCount() - 1, 0));
    return model()->index(row, column);
}

void TPacketList::changeEvent(QEvent* event) {
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        UpdateMetrics();
    }
}

bool TPacketList::event(QEvent* event) {
    if (event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
        // Where the menu's owner maps from: the viewport's coordinates.
        const QRect row = visualRect(currentIndex());
        emit customContextMenuRequested(
            row.isValid() && viewport()->rect().intersects(row) ? row.bottomLeft() : QPoint(0, 0));
        return true;
    }
    return QTableView::event(event);
}

void TPacketList::UpdateMetrics() {
    const QFontMetrics metrics(font());
    FRowHeight = std::max(1, metrics.height() + kRowPadding);
    FGlyphs.clear();
    FRawFont = QRawFont::fromFont(font());
    horizontalHeader()->setMinimumSectionSize(metrics.averageCharWidth());
    updateGeometries();
    viewport()->update();
    if (!FModel) {
        return;
    }
    const QFontMetrics headerMetrics(horizontalHeader()->font());
    for (int column = 0; column < TPacketListModel::kColumnCount - 1; ++column) {
        const QString title = FModel->headerData(column, Qt::Horizontal).toString();
        const int width =
            std::max(metrics.horizontalAdvance(QString::fromLatin1(kColumnSamples[column])),
                     headerMetrics.horizontalAdvance(title));
        horizontalHeader()->resizeSection(column, width + kCellPadding);
    }
}

// The table itself: rows of one height from the row on top (the vertical scroll bar's value),
// columns where the header puts them.

void TPacketList::setModel(QAbstractItemModel* model) {
    FModel = qobject_cast<TPacketListModel*>(model);
    // Not QTableView's: it would hand the model to the row header, which then keeps a record per
    // row. Only the column header takes it, first, so that it can share the selection.
    horizontalHeader()->setModel(model);
    QAbstractItemView::setModel(model);
    if (model != nullptr) {
        // Insertions and resets come through the view's own overrides; removals need telling.
        connect(
            model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) {
                // A list that follows shows the end with the frame, wherever it was.
                if (!(FTakingBatch && FBatchFollows)) {
                    // Rows gone above the top one (the oldest, past the cache's budget): what
                    // is read stays on screen.
                    if (const int top = TopRow(); first < top) {
                        const QScopedValueRollback<bool> itself(FScrollingItself, true);
                        verticalScrollBar()->setValue(top - (std::min(last, top - 1) - first + 1));
                    }
                }
                if (FTakingBatch) {
                    FLayoutPending = true;
                    FRepaintPending = true;
                    return;
                }
                updateGeometries();
                viewport()->update();
            });
    }
    updateGeometries();
}

void TPacketList::setSelectionModel(QItemSelectionModel* selectionModel) {
    // The row header has no model to select in.
    QAbstractItemView::setSelectionModel(selectionModel);
    horizontalHeader()->setSelectionModel(selectionModel);
}

int TPacketList::RowCount() const {
    return model() != nullptr ? model()->rowCount(rootIndex()) : 0;
}

int TPacketList::TopRow() const {
    return verticalScrollBar()->value();
}

int TPacketList::WholeRows() const {
    return std::max(1, viewport()->height() / FRowHeight);
}

int TPacketList::RowY(int row) const {
    // Far off screen is far enough: a row a million pixels away is drawn nowhere.
    constexpr qint64 kFarAway = 1 << 20;
    const qint64 y = (qint64{row} - TopRow()) * FRowHeight;
    return static_cast<int>(std::clamp(y, -kFarAway, kFarAway));
}

int TPacketList::rowAt(int y) const {
    if (y < 0) {
        return -1;
    }
    const qint64 row = qint64{TopRow()} + y / FRowHeight;
    return row < RowCount() ? static_cast<int>(row) : -1;
}

QModelIndex TPacketList::indexAt(const QPoint& point) const {
    const int row = rowAt(point.y());
    const int column = horizontalHeader()->logicalIndexAt(point.x());
    return row >= 0 && column >= 0 ? model()->index(row, column, rootIndex()) : QModelIndex();
}

QRect TPacketList::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != model() || index.parent() != rootIndex()) {
        return {};
    }
    return QRect(horizontalHeader()->sectionViewportPosition(index.column()), RowY(index.row()),
                 horizontalHeader()->sectionSize(index.column()), FRowHeight);
}

void TPacketList::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid() || index.model() != model()) {
        return;
    }
    if (FTakingBatch && FBatchFollows) {
        // The new last row, selected as the list follows: the frame shows the end.
        FEndPending = true;
        return;
    }
    // From the place the reader sees, or is to see with the frame; then a place of its own.
    ApplyPendingLayout();
    const int row = index.row();
    const int top = TopRow();
    const int whole = WholeRows();
    int wanted = top;
    switch (hint) {
        case EnsureVisible:
            if (row < top) {
                wanted = row;
            } else if (row >= top + whole) {
                wanted = row - whole + 1;
            }
            break;
        case PositionAtTop:
            wanted = row;
            break;
        case PositionAtBottom:
            wanted = row - whole + 1;
            break;
        case PositionAtCenter:
            wanted = row - whole / 2;
            break;
    }
    {
        const QScopedValueRollback<bool> itself(FScrollingItself, true);
        verticalScrollBar()->setValue(wanted);
    }
    // The cell's column too, as far as it fits.
    const int left = horizontalHeader()->sectionViewportPosition(index.column());
    const int right = left + horizontalHeader()->sectionSize(index.column());
    QScrollBar* bar = horizontalScrollBar();
    if (left < 0) {
        bar->setValue(bar->value() + left);
    } else if (right > viewport()->width()) {
        bar->setValue(bar->value() + std::min(left, right - viewport()->width()));
    }
}

int TPacketList::horizontalOffset() const {
    return horizontalScrollBar()->value();
}

int TPacketList::verticalOffset() const {
    return TopRow() * FRowHeight;
}

bool TPacketList::isIndexHidden(const QModelIndex&) const {
    return false;
}

void TPacketList::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
    if (model() == nullptr || RowCount() == 0) {
        return;
    }
    const QRect area = rect.normalized();
    const int last = RowCount() - 1;
    const auto rowOf = [&](int y) {
        return static_cast<int>(
            std::clamp<qint64>(qint64{TopRow()} + std::max(y, 0) / FRowHeight, 0, last));
    };
    const int columns = model()->columnCount(rootIndex());
    int firstColumn = horizontalHeader()->logicalIndexAt(area.left());
    int lastColumn = horizontalHeader()->logicalIndexAt(area.right());
    firstColumn = firstColumn < 0 ? 0 : firstColumn;
    lastColumn = lastColumn < 0 ? columns - 1 : lastColumn;
    const QItemSelection selection(
        model()->index(rowOf(area.top()), std::min(firstColumn, lastColumn), rootIndex()),
        model()->index(rowOf(area.bottom()), std::max(firstColumn, lastColumn), rootIndex()));
    selectionModel()->select(selection, command);
}

QRegion TPacketList::visualRegionForSelection(const QItemSelection& selection) const {
    QRegion region;
    const int top = TopRow();
    const int bottom = top + WholeRows();
    for (const QItemSelectionRange& range : selection) {
        if (!range.isValid() || range.bottom() < top || range.top() > bottom) {
            continue;
        }
        const int first = std::max(range.top(), top);
        const int last = std::min(range.bottom(), bottom);
        const int left = horizontalHeader()->sectionViewportPosition(range.left());
        const int right = horizontalHeader()->sectionViewportPosition(range.right()) +
                          horizontalHeader()->sectionSize(range.right());
        region += QRect(left, RowY(first), right - left, (last - first + 1) * FRowHeight);
    }
    return region;
}

void TPacketList::updateGeometries() {
    // A range that shrinks moves the place by itself, not by the reader.
    const QScopedValueRollback<bool> itself(FScrollingItself, true);
    FLayoutPending = false;
    QHeaderView* header = horizontalHeader();
    const int headerHeight = header->isHidden() ? 0 : header->sizeHint().height();
    setViewportMargins(0, headerHeight, 0, 0);
    const QRect shown = viewport()->geometry();
    header->setGeometry(shown.left(), shown.top() - headerHeight, shown.width(), headerHeight);
    const int rows = RowCount();
    const int whole = WholeRows();
    QScrollBar* vertical = verticalScrollBar();
    vertical->setSingleStep(1);
    vertical->setPageStep(whole);
    vertical->setRange(0, std::max(0, rows - whole));
    QScrollBar* horizontal = horizontalScrollBar();
    horizontal->setSingleStep(std::max(1, horizontalHeader()->minimumSectionSize()));
    horizontal->setPageStep(std::max(1, shown.width()));
    horizontal->setRange(0, std::max(0, horizontalHeader()->length() - shown.width()));
    horizontalHeader()->setOffset(horizontal->value());
    QAbstractItemView::updateGeometries();
}

void TPacketList::scrollContentsBy(int dx, int) {
    if (dx != 0) {
        horizontalHeader()->setOffset(horizontalScrollBar()->value());
    }
    viewport()->update();
}

void TPacketList::verticalScrollbarValueChanged(int value) {
    // The model fetches nothing more, so all Qt's own does here is find the row under the
    // pointer, which this list does not draw apart, by asking where the pointer is.
    if (FScrollingItself || FTakingBatch) {
        return;
    }
    // The reader took the list elsewhere: the frame does not take it back to the end.
    FEndPending = false;
    if (viewport()->underMouse()) {
        QTableView::verticalScrollbarValueChanged(value);
    }
}

void TPacketList::rowsInserted(const QModelIndex& parent, int start, int end) {
    QAbstractItemView::rowsInserted(parent, start, end);
    // Only rows that land on screen are drawn again.
    const bool onScreen = RowY(start) < viewport()->height();
    if (FTakingBatch) {
        FLayoutPending = true;
        FRepaintPending = FRepaintPending || onScreen;
        return;
    }
    updateGeometries();
    if (onScreen) {
        viewport()->update();
    }
}

void TPacketList::reset() {
    QAbstractItemView::reset();
    updateGeometries();
    viewport()->update();
}

void TPacketList::doItemsLayout() {
    QAbstractItemView::doItemsLayout();
    updateGeometries();
}

const TPacketList::TGlyph& TPacketList::GlyphOf(const QFontMetrics& metrics, QChar c) const {
    auto [place, added] = FGlyphs.try_emplace(c.unicode());
    if (added) {
        place->second.advance = metrics.horizontalAdvance(c);
        const QList<quint32> indexes =
            FRawFont.isValid() ? FRawFont.glyphIndexesForString(QString(c)) : QList<quint32>();
        place->second.index = indexes.size() == 1 ? indexes.front() : 0;
    }
    return place->second;
}

int TPacketList::TextWidth(const QFontMetrics& metrics, const QString& text) const {
    // Each character's advance: kerning, where a font has it, mostly narrows a text; a pixel
    // more stays within the cell's margin.
    int width = 0;
    for (const QChar c : text) {
        if (c.isSurrogate()) {
            return metrics.horizontalAdvance(text);
        }
        width += GlyphOf(metrics, c).advance;
    }
    return width;
}

QString TPacketList::Elided(const QFontMetrics& metrics, const QString& text, int room,
                            int& width) const {
    // As many characters as fit before an ellipsis, measured as TextWidth measures.
    const QChar ellipsis(kEllipsis);
    const int ellipsisWidth = GlyphOf(metrics, ellipsis).advance;
    int kept = 0;
    qsizetype count = 0;
    for (; count < text.size(); ++count) {
        const QChar c = text[count];
        if (c.isSurrogate()) {
            // Through the font's own elision, which knows pairs.
            const QString elided = metrics.elidedText(text, Qt::ElideRight, room);
            width = metrics.horizontalAdvance(elided);
            return elided;
        }
        const int advance = GlyphOf(metrics, c).advance;
        if (kept + advance + ellipsisWidth > room) {
            break;
        }
        kept += advance;
    }
    if (kept + ellipsisWidth > room) {
        width = 0;
        return {};
    }
    width = kept + ellipsisWidth;
    return text.left(count) + ellipsis;
}

bool TPacketList::AddGlyphs(const QFontMetrics& metrics, const QString& text, int x, int baseline,
                            QList<quint32>& glyphs, QList<QPointF>& positions) const {
    const qsizetype before = glyphs.size();
    for (const QChar c : text) {
        const TGlyph& glyph = c.isSurrogate() ? TGlyph{} : GlyphOf(metrics, c);
        if (glyph.index == 0) {
            glyphs.resize(before);
            positions.resize(before);
            return false;
        }
        glyphs.push_back(glyph.index);
        positions.push_back(QPointF(x, baseline));
        x += glyph.advance;
    }
    return true;
}

void TPacketList::paintEvent(QPaintEvent* event) {
    if (model() == nullptr) {
        return;
    }
    // The cells are drawn here, not by the style's item painting: a flood shows new rows every
    // frame, and the style lays out, measures and elides each cell's text anew, which cost more
    // than everything else the window does per frame.
    QPainter painter(viewport());
    const QModelIndex current = currentIndex();
    const bool focus = (hasFocus() || viewport()->hasFocus()) && current.isValid();
    const bool active = isActiveWindow();
    const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled
                                       : active     ? QPalette::Active
                                                    : QPalette::Inactive;
    const QPalette& colours = palette();
    const QFontMetrics metrics(font());
    // The style's room between a cell's edge and its text.
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    const int baseline = (FRowHeight - metrics.height()) / 2 + metrics.ascent();
    const QRect area = event->rect();
    const int rows = RowCount();
    const int columns = model()->columnCount(rootIndex());
    struct TColumn {
        int column;
        int x;
        int width;
    };
    std::vector<TColumn> shown;
    for (int column = 0; column < columns; ++column) {
        const int x = horizontalHeader()->sectionViewportPosition(column);
        const int width = horizontalHeader()->sectionSize(column);
        if (x <= area.right() && x + width >= area.left() && width > 0) {
            shown.push_back({column, x, width});
        }
    }
    const QItemSelectionModel* selection = selectionModel();
    QList<quint32> glyphs;
    QList<QPointF> positions;
    const auto drawGlyphs = [&] {
        if (glyphs.isEmpty()) {
            return;
        }
        QGlyphRun run;
        run.setRawFont(FRawFont);
        run.setGlyphIndexes(glyphs);
        run.setPositions(positions);
        painter.drawGlyphRun(QPointF(0, 0), run);
        glyphs.clear();
        positions.clear();
    };
    for (int row = std::max(rowAt(area.top()), 0); row < rows; ++row) {
        const int y = RowY(row);
        if (y > area.bottom()) {
            break;
        }
        const bool selected = selection != nullptr && selection->isRowSelected(row, rootIndex());
        const QRect line(area.left(), y, area.width(), FRowHeight);
        if (selected) {
            painter.fillRect(line, colours.brush(group, QPalette::Highlight));
        } else if (alternatingRowColors() && row % 2 == 1) {
            painter.fillRect(line, colours.brush(group, QPalette::AlternateBase));
        }
        const QColor pen =
            colours.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
        if (pen != painter.pen().color()) {
            drawGlyphs();
            painter.setPen(pen);
        }
        for (const TColumn& cell : shown) {
            const QModelIndex index = model()->index(row, cell.column, rootIndex());
            QString text = index.data(Qt::DisplayRole).toString();
            const int room = cell.width - 2 * margin;
            if (text.isEmpty() || room <= 0) {
                continue;
            }
            int width = TextWidth(metrics, text);
            if (width > room) {
                text = Elided(metrics, text, room, width);
            }
            int x = cell.x + margin;
            if (index.data(Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight) {
                x += room - width;
            }
            // Fits its cell as measured or elided: no clip needed. The glyphs of the list's own
            // font are drawn together, in one run for all the cells of a colour.
            if (!AddGlyphs(metrics, text, x, y + baseline, glyphs, positions)) {
                painter.drawText(QPoint(x, y + baseline), text);
            }
        }
        if (focus && current.row() == row) {
            drawGlyphs();
            QStyleOptionFocusRect frame;
            frame.initFrom(this);
            frame.rect = QRect(0, y, viewport()->width(), FRowHeight);
            frame.state |= QStyle::State_KeyboardFocusChange;
            frame.backgroundColor =
                colours.color(group, selected ? QPalette::Highlight : QPalette::Base);
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &frame, &painter, this);
        }
    }
    drawGlyphs();
}

}  // namespace kelvaro
