// The view's selection: setting it, its text, the clipboard and the X11 primary selection.
#include <QApplication>
#include <QClipboard>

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

}  // namespace kelvaro
