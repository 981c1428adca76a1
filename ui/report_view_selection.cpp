// The view's selection: setting it, its text, the clipboard and the X11 primary selection.
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>

#include <algorithm>

#include "report_view.h"

namespace kelvaro {

void TReportView::Select(TPosition anchor, TPosition cursor) {
    const auto clampPosition = [this](TPosition p) {
        p.line = std::min(p.line, LastLine());
        p.column = std::clamp<qsizetype>(p.column, 0, LineChars(p.line));
        return p;
    };
    FAnchor = clampPosition(anchor);
    FCursor = clampPosition(cursor);
    viewport()->update();
    // A drag sets it once, when the button is released.
    if (!FSelectingWithMouse) {
        UpdatePrimarySelection();
    }
}

void TReportView::UpdatePrimarySelection() {
    // X11's primary selection: what is selected pastes with the middle button. An empty
    // selection leaves what it held, as other X11 programs do.
    QClipboard* clipboard = QApplication::clipboard();
    if (HasSelection() && clipboard->supportsSelection() &&
        SelectionBytesAtMost() <= kPrimaryLimitBytes) {
        clipboard->setText(SelectedText(), QClipboard::Selection);
    }
}

void TReportView::SelectLine(std::size_t line) {
    line = std::min(line, LastLine());
    Select({line, 0}, {line, LineChars(line)});
}

void TReportView::SelectAll() {
    Select({0, 0}, {LastLine(), LineChars(LastLine())});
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

std::uint64_t TReportView::SelectionBytesAtMost() const {
    if (!HasSelection()) {
        return 0;
    }
    return FData->Document().TextBytesAtMost(
        FData->Document().EntryOfLine(SelectionStart().line),
        FData->Document().EntryOfLine(SelectionEnd().line) + 1);
}

void TReportView::Copy() {
    if (!HasSelection()) {
        return;
    }
    if (const std::uint64_t bytes = SelectionBytesAtMost(); bytes > kCopyLimitBytes) {
        emit CopyRefused(bytes);
        return;
    }
    QApplication::clipboard()->setText(SelectedText());
}

void TReportView::LetGoOfLines(std::size_t lines, bool follow) {
    // A place in what left goes to the start of what is left.
    const auto moveUp = [lines](TPosition& position) {
        position =
            position.line < lines ? TPosition{} : TPosition{position.line - lines, position.column};
    };
    moveUp(FAnchor);
    moveUp(FCursor);
    if (FFind.active) {
        moveUp(FFind.start);
        FFind.line = FFind.line < lines ? 0 : FFind.line - lines;
    }
    if (!follow) {
        QScrollBar* bar = verticalScrollBar();
        const auto top = static_cast<std::size_t>(bar->value());
        bar->setValue(static_cast<int>(top > lines ? top - lines : 0));
    }
}

}  // namespace kelvaro
