// The view's keyboard, mouse and focus: moving, selecting and scrolling by hand.
#include <QApplication>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

#include "report_view.h"

namespace kelvaro {

// Turns Qt key, mouse, wheel and focus events into changes of the selection, the scroll position
// and the zoom. Mouse points become text positions through PositionAt, and new selections go
// through Select, which clamps both ends and repaints. Shift keys and drags share one pair of
// ends: FAnchor stays while FCursor moves. A press sets FSelectingWithMouse, moves act only while
// it is set, and the release clears it. A double click starts FSinceDoubleClick, which the next
// press reads to tell a third click from a new one.
void TReportView::BringCaretOnScreen() {
    if (HasSelection() || CaretRect()) {
        return;
    }
    // Moves the caret to the text in sight instead of scrolling to the caret. An existing
    // selection is kept even when out of view, because this empty one would replace it.
    const TPosition top{VisibleLines().first, 0};
    Select(top, top);
}

void TReportView::OpenContextMenuAtCaret() {
    const auto caret = CaretRect();
    const QPoint at = caret ? caret->bottomLeft() : QPoint(kTextMargin, kTextMargin);
    // As a right click would ask for it: the view's menu policy decides what opens.
    QContextMenuEvent event(QContextMenuEvent::Keyboard, at, viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(viewport(), &event);
}

void TReportView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // A click places the caret itself.
    if (event->reason() != Qt::MouseFocusReason) {
        BringCaretOnScreen();
    }
    viewport()->update();
}

void TReportView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

QVariant TReportView::inputMethodQuery(Qt::InputMethodQuery query) const {
    // Where the platform opens a menu for the Menu key, and where magnifiers follow the caret.
    if (query == Qt::ImCursorRectangle) {
        const auto caret = CaretRect();
        // The caret's rectangle is relative to the viewport, while the query is answered in the
        // coordinates of the whole widget.
        return caret ? caret->translated(viewport()->pos()) : QRect();
    }
    return QAbstractScrollArea::inputMethodQuery(query);
}

TReportView::TPosition TReportView::PositionAt(QPoint point) const {
    const int rowOnScreen = std::max(0, (point.y() - kTextMargin)) / FLineHeight;
    const auto [line, subRow] = LineAtScreenRow(rowOnScreen);
    // Half a character is added to pick the nearest gap between characters: with a width of 8, 11
    // pixels past the margin give column 1 and 12 give column 2. FColumns itself is allowed, as
    // the place after a row's last character.
    const int column =
        std::clamp((point.x() - kTextMargin + FCharWidth / 2) / FCharWidth, 0, FColumns);
    // Wrapped rows count from the start of their line: with 80 columns, subRow 2 and column 5 give
    // 165, cut to 150 in a line of 150 characters.
    const qsizetype at = static_cast<qsizetype>(subRow) * FColumns + column;
    return {line, std::min(at, LineChars(line))};
}

// The first match wins. Shift with a movement key must be tried before the plain arrows and page
// keys, which ignore modifiers and would scroll instead.
void TReportView::keyPressEvent(QKeyEvent* event) {
    QScrollBar* bar = verticalScrollBar();
    if (event == QKeySequence::Copy) {
        Copy();
    } else if (event == QKeySequence::SelectAll) {
        SelectAll();
    } else if (event == QKeySequence::ZoomIn ||
               (event->modifiers() & Qt::ControlModifier && event->key() == Qt::Key_Equal)) {
        ZoomIn();
    } else if (event == QKeySequence::ZoomOut) {
        ZoomOut();
    } else if (event->modifiers() & Qt::ControlModifier && event->key() == Qt::Key_0) {
        ZoomReset();
    } else if (event->key() == Qt::Key_Menu ||
               (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier)) {
        OpenContextMenuAtCaret();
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
    switch (key) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
        case Qt::Key_End:
            // Must run before FCursor is copied below, as it may move both ends. Other keys leave
            // through the default case first, so they never disturb the caret.
            BringCaretOnScreen();
            break;
        default:
            return false;
    }
    TPosition to = FCursor;
    const std::size_t lastLine = LastLine();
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
            // Line numbers are unsigned, so zero is tested before subtracting. The column is kept
            // as it is, and Select cuts it if the new line is shorter.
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
    // Reads FCursor rather than the local position, since Select may have clamped it.
    EnsureVisible(FCursor.line);
    return true;
}

void TReportView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const TPosition at = PositionAt(event->position().toPoint());
    if (FSinceDoubleClick.isValid() &&
        FSinceDoubleClick.elapsed() < QApplication::doubleClickInterval() &&
        (event->position().toPoint() - FDoubleClickAt).manhattanLength() <
            QApplication::startDragDistance()) {
        // Used up by this third click, so a fourth press starts an ordinary selection. Returning
        // before FSelectingWithMouse is set keeps later moves from changing the selected line.
        FSinceDoubleClick.invalidate();
        SelectLine(at.line);
        return;
    }
    FSinceDoubleClick.invalidate();
    // Set before Select, which then leaves the primary selection to the button's release.
    FSelectingWithMouse = true;
    if (event->modifiers() & Qt::ShiftModifier) {
        Select(FAnchor, at);
    } else {
        Select(at, at);
    }
}

void TReportView::mouseMoveEvent(QMouseEvent* event) {
    if (!FSelectingWithMouse || !(event->buttons() & Qt::LeftButton)) {
        return;
    }
    QPoint point = event->position().toPoint();
    // Dragging past the top or bottom edge scrolls.
    if (point.y() < 0) {
        // One step for each move event. Scrolling comes before PositionAt, so the selection
        // reaches the line that has just come into view.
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
        UpdatePrimarySelection();
    }
}

void TReportView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        return;
    }
    // A word: a run of letters and digits around the click.
    const TPosition at = PositionAt(event->position().toPoint());
    const QString text = Line(at.line);
    // Both ends start at the clicked gap and spread outwards: in "ab cd", column 4 gives 3 to 5.
    // With no letter or digit on either side the selection is empty.
    qsizetype from = at.column;
    qsizetype to = at.column;
    while (from > 0 && text[from - 1].isLetterOrNumber()) {
        --from;
    }
    while (to < text.size() && text[to].isLetterOrNumber()) {
        ++to;
    }
    // Cleared before Select, so the word reaches the primary selection at once and moves with the
    // button still down leave it alone.
    FSelectingWithMouse = false;
    Select({at.line, from}, {at.line, to});
    FSinceDoubleClick.start();
    FDoubleClickAt = event->position().toPoint();
}

void TReportView::wheelEvent(QWheelEvent* event) {
    if (event->modifiers() & Qt::ControlModifier) {
        if (event->angleDelta().y() > 0) {
            ZoomIn();
        } else if (event->angleDelta().y() < 0) {
            ZoomOut();
        }
        // Accepted even when the vertical delta is zero, so a wheel turned with Ctrl held never
        // scrolls.
        event->accept();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

}  // namespace kelvaro
