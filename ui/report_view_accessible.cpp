/*
 * Lets Qt's accessibility layer read a report view as multi-line, read-only text. Installing
 * registers a factory, which Qt asks for an interface when a client wants one for a widget; the
 * interface then answers from the view itself. Text, length and selection share one coordinate
 * system, character offsets into the visible lines joined by line breaks. Nothing is cached, so an
 * offset holds only until the view scrolls or its content changes.
 */
#include "report_view_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QStringList>

#include <algorithm>

#include "report_view.h"

namespace kelvaro {
namespace {

// What a screen reader gets: the view's name and role, and as its text the lines on screen,
// which is what a sighted user reads too (the whole text can run to gigabytes).
class TReportViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit TReportViewAccessible(TReportView* view)
        : QAccessibleWidget(view, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) {
            // The cast moves the pointer to the second base's subobject; a plain `this` returned
            // as void* would point at the wrong one.
            return static_cast<QAccessibleTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // The role given in the constructor is editable text, so this state is what tells a client
        // that typing is not possible.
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
        // With "abc" and "de" on screen, column 1 of the second line gives 3 + 1 + 1 = 5. A place
        // above the screen gives 0, one below it the text's full length, 6.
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
        // Each line added one for a line break, but the last has none; with no lines the result
        // stays 0.
        return static_cast<int>(std::max<qsizetype>(offset - 1, 0));
    }
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        // A selection reaching past the screen is cut to its visible part, and one wholly outside
        // it comes out empty, with both ends equal.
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
    // The name check is what makes the downcast valid. Qt takes ownership of the returned
    // interface, and null leaves other classes to other factories.
    if (className == QLatin1String("kelvaro::TReportView") && object && object->isWidgetType()) {
        return new TReportViewAccessible(static_cast<TReportView*>(object));
    }
    return nullptr;
}

}  // namespace

void InstallReportViewAccessibility() {
    // The static's initializer runs once, so repeated calls do not register the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(ReportViewAccessibleFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace kelvaro
