#include "packet_list.h"

#include <QActionGroup>
#include <QContextMenuEvent>
#include <QEvent>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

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
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);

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
    FModel = model;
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
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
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
    FModel->Refresh();
    const int rows = FModel->rowCount();
    if (rows == rowsBefore || !follow) {
        return;
    }
    if (lastSelected) {
        setCurrentIndex(FModel->index(rows - 1, current.column()));
    }
    scrollToBottom();
}

void TPacketList::Reset() {
    FLastRowHeld = false;
    if (FModel) {
        FModel->Reset();
    }
}

void TPacketList::SetDisplayFilter(const TDisplayFilter& filter, std::vector<std::size_t> shown,
                                   std::size_t tested) {
    if (!FModel) {
        return;
    }
    // Rows move with the filter, store entries do not: the place is kept as an entry.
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

    FModel->SetDisplayFilter(filter, std::move(shown), tested);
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

QModelIndex TPacketList::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
    if (FModel && FModel->rowCount() > 0 && (cursorAction == MoveHome || cursorAction == MoveEnd)) {
        const int column = std::max(currentIndex().column(), 0);
        return FModel->index(cursorAction == MoveHome ? 0 : FModel->rowCount() - 1, column);
    }
    return QTableView::moveCursor(cursorAction, modifiers);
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
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(metrics.height() + kRowPadding);
    horizontalHeader()->setMinimumSectionSize(metrics.averageCharWidth());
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

}  // namespace kelvaro
