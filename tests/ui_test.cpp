#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSplitter>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QTranslator>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "capture_file.h"
#include "compile_message.h"
#include "event_wait.h"
#include "interface_list.h"
#include "live_capture.h"
#include "main_window.h"
#include "netns.h"
#include "netns_test.h"
#include "process_probe.h"
#include "report_check.h"
#include "report_view.h"
#include "scripted_sniffer.h"
#include "system_error.h"

namespace kelvaro {
namespace {

TInterfaceSource Fixed(std::vector<TInterfaceAddress> addresses) {
    return [addresses] { return addresses; };
}

const std::vector<TInterfaceAddress> kTwoInterfaces = {
    {"127.0.0.1", "lo", "0.0.0.0", true},
    {"198.18.0.1", "eth0", "198.18.0.254", false},
};

template <typename T>
T* Child(QWidget& window, const char* name) {
    T* child = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

using test::WaitFor;

TEST(MainWindow, ComponentsTextsAndInitialState) {
    TfrmMain window(Fixed(kTwoInterfaces));
    EXPECT_EQ(window.windowTitle(), "Kelvaro");
    // The form's 594 × 376, taller by the packet list above the view, which keeps its height,
    // and wider for the list's columns.
    auto* splitter = Child<QSplitter>(window, "splitView");
    EXPECT_GE(window.width(), 594);
    EXPECT_EQ(window.height() - splitter->sizes().first() - splitter->handleWidth(), 376);
    EXPECT_EQ(Child<QLabel>(window, "Label1")->text(), "Выберите интерфейс:");
    EXPECT_EQ(Child<QLabel>(window, "Label2")->text(), "Фильтровать по порту:");
    EXPECT_EQ(Child<QLabel>(window, "Label3")->text(), "(-1 - не фильтровать)");
    auto* button = Child<QPushButton>(window, "btnStartStop");
    EXPECT_EQ(button->text(), "Start");
    EXPECT_TRUE(button->isEnabled());
    auto* port = Child<QSpinBox>(window, "spePort");
    EXPECT_EQ(port->minimum(), -1);
    EXPECT_EQ(port->maximum(), 65535);
    EXPECT_EQ(port->value(), -1);
    EXPECT_EQ(Child<QLabel>(window, "Label4")->text(), "Фильтр:");
    auto* filter = Child<QLineEdit>(window, "edtFilter");
    EXPECT_TRUE(filter->text().isEmpty());
    EXPECT_EQ(filter->placeholderText(), "host 192.0.2.7 and tcp port 443");
    auto* view = Child<TReportView>(window, "memReport");
    EXPECT_TRUE(view->PlainText().isEmpty());
    EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    auto* list = Child<QComboBox>(window, "cbInterfaces");
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->currentIndex(), 0);
    EXPECT_EQ(list->itemText(0), "198.18.0.1 - [eth0] Getaway: 198.18.0.254");
    EXPECT_EQ(list->itemText(1), "127.0.0.1 - [lo] Getaway: 0.0.0.0");
    EXPECT_FALSE(list->isEditable());

    QMenu* menu = Child<QMenu>(window, "PopupMenu1");
    ASSERT_NE(menu, nullptr);
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 7);
    EXPECT_EQ(actions[0]->objectName(), "N1");
    EXPECT_EQ(actions[0]->text(), "Копировать");
    EXPECT_EQ(actions[1]->objectName(), "N2");
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->objectName(), "N3");
    EXPECT_EQ(actions[2]->text(), "Очистить");
    EXPECT_TRUE(actions[3]->isSeparator());
    EXPECT_EQ(actions[4]->text(), "Сохранить…");
    EXPECT_EQ(actions[4]->shortcut(), QKeySequence(QStringLiteral("Ctrl+S")));
    EXPECT_EQ(actions[5]->text(), "Сохранить как текст…");
    EXPECT_EQ(actions[6]->text(), "Открыть…");
    EXPECT_EQ(actions[6]->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
    EXPECT_EQ(window.PacketCount(), 0u);

    // Every control has a name a screen reader can announce.
    for (QWidget* w : std::initializer_list<QWidget*>{button, port, filter, view, list}) {
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    }
}

TEST(MainWindow, QtsOwnWordsFollowTheUsersLanguage) {
    // The words of the file dialogs' buttons, the "replace?" question and the context menus.
    const auto cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
    const auto yes = [] { return QCoreApplication::translate("QPlatformTheme", "&Yes"); };
    const auto copy = [] { return QCoreApplication::translate("QWidgetTextControl", "&Copy"); };
    ASSERT_EQ(cancel(), "Cancel");
    QTranslator* russian = InstallQtTranslations(*qApp, QLocale(QStringLiteral("ru_RU")));
    ASSERT_NE(russian, nullptr) << "qt6-translations-l10n (scripts/setup.sh) missing?";
    EXPECT_EQ(cancel(), "Отмена");
    EXPECT_EQ(yes(), "&Да");
    EXPECT_EQ(copy(), "&Копировать");
    QCoreApplication::removeTranslator(russian);
    delete russian;
    EXPECT_EQ(cancel(), "Cancel");
}

TEST(MainWindow, TabOrderStartsAtTheButton) {
    TfrmMain window(Fixed(kTwoInterfaces));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* button = Child<QPushButton>(window, "btnStartStop");
    button->setFocus();
    QStringList order;
    for (int i = 0; i < 6; ++i) {
        order << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    // The spin box's inner line edit holds the focus for it.
    order.replaceInStrings(QStringLiteral("qt_spinbox_lineedit"), QStringLiteral("spePort"));
    EXPECT_EQ(order,
              QStringList({"btnStartStop", "lstPackets", "memReport", "cbInterfaces", "spePort",
                           "edtFilter"}));
}

TEST(MainWindow, ResizingKeepsTheControlsAtTheBottom) {
    TfrmMain window(Fixed(kTwoInterfaces));
    window.show();
    window.resize(594, 700);
    QTest::qWait(10);
    auto* view = Child<TReportView>(window, "memReport");
    // The list with the display filter's field above it.
    auto* list = Child<QWidget>(window, "listPane");
    const int viewBottom = view->mapTo(&window, QPoint(0, view->height())).y();
    for (const char* name : {"btnStartStop", "spePort", "cbInterfaces", "Label3", "Label4",
                             "edtFilter", "statusRow"}) {
        QWidget* w = Child<QWidget>(window, name);
        EXPECT_GE(w->geometry().top(), viewBottom) << name;
        EXPECT_LE(w->geometry().bottom(), window.height()) << name;
    }
    // The status row is the last thing in the window; the view takes all the height it gains,
    // the packet list above it none.
    auto* row = Child<QWidget>(window, "statusRow");
    EXPECT_GE(row->geometry().top(), Child<QWidget>(window, "edtFilter")->geometry().bottom());
    EXPECT_GT(list->height() + view->height() + row->height(), 600);
    EXPECT_GT(view->height(), 2 * list->height());
}

TEST(MainWindow, NoInterfacesShowsTheMessageAndDisablesStart) {
    TfrmMain window(Fixed({}));
    EXPECT_EQ(Child<TReportView>(window, "memReport")->PlainText(),
              "Сетевые интерфейсы не обнаружены.\nПродолжение работы программы не возможно.");
    EXPECT_FALSE(Child<QPushButton>(window, "btnStartStop")->isEnabled());
}

TEST(MainWindow, AppendPutsEachTextAfterALineBreakAndFollowsTheEnd) {
    TfrmMain window(Fixed(kTwoInterfaces));
    window.show();
    auto* view = Child<TReportView>(window, "memReport");
    TEntryBatch batch;
    batch.AddText("first\r\nreport\r\n\r\n");
    batch.AddText("Ошибка: Network is down");
    window.AppendToView(batch);
    EXPECT_EQ(view->PlainText(), "\nfirst\nreport\n\n\nОшибка: Network is down");

    TEntryBatch many;
    for (int i = 0; i < 200; ++i) {
        many.AddText("line\r\nline\r\n\r\n");
    }
    window.AppendToView(many);
    QScrollBar* bar = view->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(MainWindow, ClearKeepsNumberingAndCopyTakesTheWholeText) {
    TfrmMain window(Fixed(kTwoInterfaces));
    auto* view = Child<TReportView>(window, "memReport");
    QApplication::clipboard()->setText("stale");
    window.N1Click();
    EXPECT_EQ(QApplication::clipboard()->text(), "");

    EXPECT_EQ(window.NextPacketNumber(), 1u);
    EXPECT_EQ(window.NextPacketNumber(), 2u);
    TEntryBatch batch;
    batch.AddText("a\r\nb");
    window.AppendToView(batch);
    window.N1Click();
    EXPECT_EQ(QApplication::clipboard()->text(), "\na\nb");
    window.N3Click();
    EXPECT_TRUE(view->PlainText().isEmpty());
    EXPECT_EQ(window.NextPacketNumber(), 3u);
    window.AppendToView(batch);
    EXPECT_EQ(view->PlainText(), "\na\nb");
}

TEST(MainWindow, PortFilterFollowsTheFieldText) {
    struct Case {
        const char* text;
        std::int32_t filter;
    };
    const Case cases[] = {{"-1", -1}, {"0", 0},  {"80", 80}, {"65535", 65535},
                          {"", -1},   {"-", -1}, {"+", -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(PortFilterOfText(QString::fromUtf8(c.text)), c.filter) << c.text;
    }
    TfrmMain window(Fixed(kTwoInterfaces));
    auto* edit = Child<QSpinBox>(window, "spePort")->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(window.PortFilter(), -1);
    edit->selectAll();
    QTest::keyClicks(edit, "443");
    EXPECT_EQ(window.PortFilter(), 443);
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(window.PortFilter(), 44);
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(window.PortFilter(), -1);
}

// A host whose hand-over is held up far past what closing a window waits for a capture.
class TSlowHost : public TSnifferHost {
public:
    explicit TSlowHost(std::atomic<int>& state) : FState(state) {}
    ~TSlowHost() override { FState = kHostGone; }
    std::uint64_t NextPacketNumber() override { return 1; }
    std::int32_t PortFilter() const override { return kNoPortFilter; }
    bool AppendEntries(TEntryBatch&&, const std::atomic<bool>&) override {
        FState = kInCall;
        std::this_thread::sleep_for(std::chrono::milliseconds(kHeldUpMs));
        // Still this host's own memory: under AddressSanitizer a freed host fails right here.
        FCalls = FCalls + 1;
        FState = kCallDone;
        return true;
    }
    static constexpr int kInCall = 1;
    static constexpr int kCallDone = 2;
    static constexpr int kHostGone = 3;
    static constexpr int kHeldUpMs = 500;

private:
    std::atomic<int>& FState;
    int FCalls = 0;
};

TEST(MainWindow, ACaptureSlowToEndKeepsItsHostAfterTheWindowLetGo) {
    std::atomic<int> state{0};
    auto host = std::make_shared<TSlowHost>(state);
    // No interface has this address: the capture ends at once with an error line, which it
    // hands over, held up, after its owner has let go of the host (the window closed).
    auto thread = std::make_unique<TSnifferThread>(host);
    thread->SetInterfaceAddress("198.51.100.77");
    thread->start();
    host.reset();
    ASSERT_TRUE(WaitFor([&] { return state.load() == TSlowHost::kInCall; }));
    EXPECT_FALSE(thread->wait(TSlowHost::kHeldUpMs / 5));
    ASSERT_TRUE(thread->wait(10000));
    // The host outlived the call and went with the capture's last reference.
    thread.reset();
    EXPECT_EQ(state.load(), TSlowHost::kHostGone);
}

TEST(MainWindow, CaptureThatCannotOpenGivesTheButtonBack) {
    // No interface owns this address: the capture ends by itself with one error line.
    TfrmMain window(Fixed({{"198.51.100.77", "nowhere", "0.0.0.0", false}}));
    auto* button = Child<QPushButton>(window, "btnStartStop");
    auto* view = Child<TReportView>(window, "memReport");
    window.btnStartStopClick();
    EXPECT_EQ(button->text(), "Stop");
    ASSERT_TRUE(WaitFor([&] { return button->text() == "Start"; }));
    ASSERT_TRUE(WaitFor([&] { return view->PlainText().contains("Ошибка"); }));
    const QString text = view->PlainText();
    if (geteuid() == 0) {
        EXPECT_EQ(text.toStdString(), "\n" + ErrorReport(EADDRNOTAVAIL));
    } else {
        EXPECT_TRUE(text.startsWith("\nОшибка: ")) << text.toStdString();
    }
    EXPECT_FALSE(window.Capturing());
}

TEntryBatch Reports(int count, const char* marker = "report") {
    TEntryBatch batch;
    for (int i = 0; i < count; ++i) {
        batch.AddText(std::string(marker) + " " + std::to_string(i) + "\r\nline\r\nline\r\n\r\n");
    }
    return batch;
}

TEST(MainWindow, ViewFollowsTheEndOnlyWhileTheUserIsThere) {
    TfrmMain window(Fixed(kTwoInterfaces));
    window.show();
    auto* view = Child<TReportView>(window, "memReport");
    QScrollBar* bar = view->verticalScrollBar();
    window.AppendToView(Reports(100));
    ASSERT_EQ(bar->value(), bar->maximum());

    // Scrolled up: appends leave the view where it is.
    bar->setValue(5);
    window.AppendToView(Reports(100));
    EXPECT_EQ(bar->value(), 5);
    EXPECT_LT(bar->value(), bar->maximum());

    // Back at the end: following resumes.
    bar->setValue(bar->maximum());
    window.AppendToView(Reports(100));
    EXPECT_EQ(bar->value(), bar->maximum());

    // A selection, even one that reaches the end, stays as it is and stops following.
    view->Select({3, 2}, {view->LineCount() - 1, 0});
    const QString selected = view->SelectedText();
    const int scrolledTo = bar->value();
    window.AppendToView(Reports(100));
    EXPECT_EQ(view->SelectedText(), selected);
    EXPECT_EQ(bar->value(), scrolledTo);
    EXPECT_LT(bar->value(), bar->maximum());
}

TEST(MainWindow, FindBarSearchesBothWaysAndSaysWhenNothingMatches) {
    TfrmMain window(Fixed(kTwoInterfaces));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* view = Child<TReportView>(window, "memReport");
    auto* bar = Child<QWidget>(window, "findBar");
    auto* field = Child<QLineEdit>(window, "edtFind");
    auto* status = Child<QLabel>(window, "lblFindStatus");
    window.AppendToView(Reports(3, "alpha"));
    window.AppendToView(Reports(1, "omega"));
    EXPECT_FALSE(bar->isVisible());

    view->setFocus();
    QTest::keySequence(&window, QKeySequence::Find);
    ASSERT_TRUE(bar->isVisible());
    EXPECT_TRUE(field->hasFocus());

    QTest::keyClicks(field, "alpha 1");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(view->SelectedText(), "alpha 1");
    const auto lineOf = [&](const char* text) {
        const QStringList lines = view->PlainText().split(QLatin1Char('\n'));
        return static_cast<std::size_t>(lines.indexOf(QString::fromUtf8(text)));
    };
    EXPECT_EQ(view->SelectionStart().line, lineOf("alpha 1"));

    field->clear();
    QTest::keyClicks(field, "alpha");
    QTest::keyClick(field, Qt::Key_Return);  // forward from "alpha 1": "alpha 2"
    EXPECT_EQ(view->SelectionStart().line, lineOf("alpha 2"));
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);  // back: "alpha 1" again
    EXPECT_EQ(view->SelectionStart().line, lineOf("alpha 1"));
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);  // "alpha 0"
    EXPECT_EQ(view->SelectionStart().line, lineOf("alpha 0"));
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);  // wraps round to "alpha 2"
    EXPECT_EQ(view->SelectionStart().line, lineOf("alpha 2"));
    EXPECT_EQ(view->SelectedText(), "alpha");
    EXPECT_TRUE(status->text().isEmpty());

    field->clear();
    QTest::keyClicks(field, "gamma");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(status->text(), "не найдено");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
}

TEST(MainWindow, ScreenReadersGetANameForEveryControl) {
    TfrmMain window(Fixed(kTwoInterfaces));
    window.show();
    for (const char* name : {"memReport", "cbInterfaces", "btnStartStop", "spePort", "edtFilter"}) {
        QAccessibleInterface* accessible =
            QAccessible::queryAccessibleInterface(Child<QWidget>(window, name));
        ASSERT_NE(accessible, nullptr) << name;
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << name;
    }
    // The list and the filter field are announced with the label they belong to.
    for (const auto& [field, label] :
         {std::pair{"cbInterfaces", "Выберите интерфейс:"},
          std::pair{"spePort", "Фильтровать по порту:"}, std::pair{"edtFilter", "Фильтр:"}}) {
        QAccessibleInterface* accessible =
            QAccessible::queryAccessibleInterface(Child<QWidget>(window, field));
        const auto labels = accessible->relations(QAccessible::Label);
        ASSERT_EQ(labels.size(), 1) << field;
        EXPECT_EQ(labels[0].first->text(QAccessible::Name), label) << field;
    }
}

// A view of its own with room for `columns` characters by `rows` lines of text.
struct TViewFixture {
    explicit TViewFixture(int columns, int rows = 10) {
        view.SetData(&data);
        QFont font(QStringLiteral("Liberation Mono"), 10);
        font.setStyleHint(QFont::TypeWriter);
        view.setFont(font);
        view.resize(400, 300);
        view.show();
        QCoreApplication::processEvents();
        // Frame and scroll bar take what they take; the text area gets exactly this much.
        const QFontMetrics metrics(font);
        const int charWidth = metrics.horizontalAdvance('M');
        const int spareWidth = view.width() - view.viewport()->width();
        const int spareHeight = view.height() - view.viewport()->height();
        view.resize(spareWidth + 2 * TReportView::kTextMargin + columns * charWidth + charWidth / 2,
                    spareHeight + TReportView::kTextMargin + rows * metrics.lineSpacing() +
                        metrics.lineSpacing() / 2);
        QCoreApplication::processEvents();
    }
    TReportData data;  // outlives the view, which draws it
    TReportView view;
};

TEST(ReportView, WrapsLongLinesAndFindsEveryRowsLine) {
    TViewFixture f(20);
    ASSERT_EQ(f.view.Columns(), 20);
    // Lengths around the width, and a line in Cyrillic (two bytes a character, wrapped by
    // characters).
    const std::vector<std::string> lines = {"",
                                            std::string(19, 'a'),
                                            std::string(20, 'b'),
                                            std::string(21, 'c'),
                                            std::string(62, 'd'),
                                            "Ошибка: Ошибка: Ошибка: Ошибка",
                                            "e"};
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += (i ? "\r\n" : "") + lines[i];
    }
    f.data.AppendText(text);
    // The first line is the view's own empty one; each line takes ceil(chars / 20) rows.
    const std::vector<int> rowsOf = {1, 1, 1, 1, 2, 4, 2, 1};
    ASSERT_EQ(f.view.LineCount(), rowsOf.size());
    for (std::size_t line = 0; line < rowsOf.size(); ++line) {
        EXPECT_EQ(f.view.RowsOfLine(line), rowsOf[line]) << line;
    }
    // The scroll bar counts lines; at its end the last lines just fill the 10 rows on screen.
    QScrollBar* bar = f.view.verticalScrollBar();
    EXPECT_EQ(bar->maximum(), 3);
    for (int top = 0; top <= bar->maximum(); ++top) {
        bar->setValue(top);
        EXPECT_EQ(f.view.VisibleLines().first, static_cast<std::size_t>(top));
    }
    EXPECT_EQ(f.view.VisibleLines().second, rowsOf.size());
    // A click on the second row of the 62-character line lands 20 columns further on.
    bar->setValue(3);
    const QFontMetrics metrics(f.view.font());
    const QPoint secondRowOfD(
        TReportView::kTextMargin + 5 * metrics.horizontalAdvance('M'),
        TReportView::kTextMargin + 4 * metrics.lineSpacing() + metrics.lineSpacing() / 2);
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, secondRowOfD);
    EXPECT_EQ(f.view.SelectionStart(), (TReportView::TPosition{5, 25}));
    // Wide enough for every line: one row each, the same text.
    f.view.resize(f.view.width() * 4, f.view.height());
    QCoreApplication::processEvents();
    for (std::size_t line = 0; line < rowsOf.size(); ++line) {
        EXPECT_EQ(f.view.RowsOfLine(line), 1) << line;
    }
    EXPECT_EQ(f.view.Line(6).toStdString(), lines[5]);
}

TEST(ReportView, AHighlightKeepsEveryCharacterInItsColumn) {
    // A dump row; fonts whose own advance is fractional (rounded to the grid) or whole.
    const std::string row = "0010  c0 a8 00 01 c0 a8 00 02  00 35 d4 31 00 1c 7f 2a   .....5.1...*";
    const auto x = [](int column, int charWidth) {
        return TReportView::kTextMargin + column * charWidth;
    };
    for (const qreal points : {7.0, 8.0, 9.0, 10.0, 11.5}) {
        TViewFixture f(90, 3);
        QFont font(QStringLiteral("Liberation Mono"));
        font.setPointSizeF(points);
        f.view.setFont(font);
        f.data.ReplaceWithText(row);
        // Without the focus, so that no caret moves with the selection.
        f.view.clearFocus();
        QCoreApplication::processEvents();
        const QFontMetrics metrics(font);
        const int charWidth = metrics.horizontalAdvance('M');
        const int top = TReportView::kTextMargin;
        const int height = metrics.lineSpacing();
        const QImage plain = f.view.viewport()->grab().toImage();
        // Selections as a drag, a double click and a find leave them: inside the row.
        for (const auto& [from, to] : {std::pair{6, 14}, std::pair{30, 31}, std::pair{22, 60}}) {
            f.view.Select({0, from}, {0, to});
            const QImage selected = f.view.viewport()->grab().toImage();
            // Outside the highlight not a pixel changes (in device pixels: at any scale).
            const auto scale = plain.devicePixelRatio();
            const int left = static_cast<int>(x(from, charWidth) * scale);
            const int right = static_cast<int>(x(to, charWidth) * scale);
            for (int px = 0; px < plain.width(); ++px) {
                if (px >= left - 1 && px <= right) {
                    continue;
                }
                for (int py = static_cast<int>(top * scale);
                     py < static_cast<int>((top + height) * scale); ++py) {
                    ASSERT_EQ(plain.pixel(px, py), selected.pixel(px, py))
                        << points << "pt, selected " << from << ".." << to << ", pixel " << px
                        << "," << py;
                }
            }
            // Inside it: with highlight colours equal to the plain ones, the two rows are the
            // same picture, so every glyph stands where it stood.
            QPalette invisible = f.view.palette();
            invisible.setColor(QPalette::Highlight, invisible.color(QPalette::Base));
            invisible.setColor(QPalette::HighlightedText, invisible.color(QPalette::Text));
            const QPalette real = f.view.palette();
            f.view.setPalette(invisible);
            EXPECT_EQ(f.view.viewport()->grab().toImage(), plain)
                << points << "pt, selected " << from << ".." << to;
            f.view.setPalette(real);
        }
    }
}

TEST(ReportView, SelectionCopiesByKeyboardAndMouse) {
    TViewFixture f(40);
    f.data.AppendText("alpha beta\r\ngamma\r\ndelta");
    f.view.setFocus();

    f.view.Select({1, 6}, {3, 2});
    EXPECT_EQ(f.view.SelectedText(), "beta\ngamma\nde");
    QTest::keySequence(&f.view, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), "beta\ngamma\nde");
    QTest::keySequence(&f.view, QKeySequence::SelectAll);
    EXPECT_EQ(f.view.SelectedText(), "\nalpha beta\ngamma\ndelta");

    // Shift with the movement keys selects from where the selection starts.
    f.view.Select({1, 6}, {1, 6});
    QTest::keyClick(&f.view, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(f.view.SelectedText(), "beta");
    QTest::keyClick(&f.view, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(&f.view, Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(f.view.SelectedText(), "beta\ngamm");
    QTest::keyClick(&f.view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(&f.view, Qt::Key_Right, Qt::ShiftModifier);  // over the line end
    EXPECT_EQ(f.view.SelectedText(), "beta\ngamma\n");

    // A double click takes the word under the pointer; a drag selects from press to release.
    const QFontMetrics metrics(f.view.font());
    const auto at = [&](int column, int row) {
        return QPoint(
            TReportView::kTextMargin + column * metrics.horizontalAdvance('M'),
            TReportView::kTextMargin + row * metrics.lineSpacing() + metrics.lineSpacing() / 2);
    };
    QTest::mouseDClick(f.view.viewport(), Qt::LeftButton, {}, at(7, 1) + QPoint(2, 0));
    EXPECT_EQ(f.view.SelectedText(), "beta");
    QTest::mousePress(f.view.viewport(), Qt::LeftButton, {}, at(2, 1));
    QMouseEvent move(QEvent::MouseMove, at(3, 2), f.view.viewport()->mapToGlobal(at(3, 2)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(f.view.viewport(), &move);
    QTest::mouseRelease(f.view.viewport(), Qt::LeftButton, {}, at(3, 2));
    EXPECT_EQ(f.view.SelectedText(), "pha beta\ngam");

    f.data.Clear();
    EXPECT_FALSE(f.view.HasSelection());
    EXPECT_EQ(f.view.PlainText(), "");
    EXPECT_EQ(f.view.LineCount(), 1u);
}

TEST(ReportView, ScreenReadersGetARoleAndTheLinesOnScreen) {
    TViewFixture f(40, 3);
    f.view.setAccessibleName(QStringLiteral("Отчёты о пакетах"));
    f.data.AppendText("one\r\ntwo\r\nthree\r\nfour\r\nfive");
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&f.view);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::EditableText);
    EXPECT_TRUE(accessible->state().readOnly);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Отчёты о пакетах");
    QAccessibleTextInterface* text = accessible->textInterface();
    ASSERT_NE(text, nullptr);
    // Following the end: the last three lines are on screen.
    EXPECT_EQ(text->text(0, text->characterCount()), "three\nfour\nfive");
    // A selection from off screen into "four" is told as far as it is on screen.
    f.view.Select({1, 1}, {4, 2});
    ASSERT_EQ(text->selectionCount(), 1);
    int start = -1;
    int end = -1;
    text->selection(0, &start, &end);
    EXPECT_EQ(text->text(start, end), "three\nfo");
}

// A UDP datagram of `size` bytes with `marker` at the start of its third dump row (offset 32).
std::vector<std::uint8_t> MarkedDatagram(const std::string& marker, std::size_t size = 100) {
    std::vector<std::uint8_t> payload(size - 20, '.');
    std::copy(marker.begin(), marker.end(), payload.begin() + 12);
    return test::MakeIpv4(test::kAddressB, test::kAddressA, 17, payload);
}

TEST(ReportView, DatagramsShowAsTheirReportsAndFindGoesOnInSlices) {
    TViewFixture f(100, 20);
    TEntryBatch batch;
    constexpr std::uint64_t kCount = 200'000;
    for (std::uint64_t n = 1; n <= kCount; ++n) {
        batch.AddDatagram(n, 0, MarkedDatagram(n == kCount - 7 ? "needle" : "hay"));
    }
    batch.AddText("Ошибка: Network is down");
    ASSERT_EQ(f.data.Append(batch), 0);
    // The view's lines are the reports' lines, built when asked for.
    const auto report = BuildPacketReport(MarkedDatagram("hay"), 1, kNoPortFilter).value();
    const auto reportLines = test::SplitCrLf(report);
    for (std::size_t i = 0; i < reportLines.size(); ++i) {
        EXPECT_EQ(f.view.Line(1 + i).toStdString(), reportLines[i]) << i;
    }
    EXPECT_EQ(f.view.Line(f.view.LineCount() - 1), "Ошибка: Network is down");
    EXPECT_TRUE(f.view.AtEnd());

    // Far too many reports for one slice: the search goes on between events and ends with
    // the match selected and on screen.
    f.view.Select({0, 0}, {0, 0});
    QSignalSpy finished(&f.view, &TReportView::FindFinished);
    ASSERT_EQ(f.view.Find(QStringLiteral("NEEDLE"), false), TReportView::TFindResult::kSearching);
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_EQ(f.view.SelectedText(), "needle");
    const std::size_t line = f.view.SelectionStart().line;
    EXPECT_TRUE(f.view.Line(line).endsWith(QStringLiteral("needle.........."))) << line;
    EXPECT_GE(line, f.view.VisibleLines().first);
    EXPECT_LT(line, f.view.VisibleLines().second);
    // Backward from the end it is near: found at once. A cancelled search never reports.
    f.view.Select({f.view.LineCount() - 1, 0}, {f.view.LineCount() - 1, 0});
    ASSERT_EQ(f.view.Find(QStringLiteral("needle"), true), TReportView::TFindResult::kFound);
    EXPECT_EQ(f.view.SelectionStart().line, line);
    finished.clear();
    ASSERT_EQ(f.view.Find(QStringLiteral("absent"), false), TReportView::TFindResult::kSearching);
    f.view.CancelFind();
    // A search goes on by zero-delay timers, one slice a turn of the event loop: a few turns
    // give a search that were still going every chance to report.
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_FALSE(f.view.Searching());
}

TEST(MainWindow, CopyAllPastTheLimitLeavesTheClipboardAndSaysWhatToDo) {
    TfrmMain window(Fixed(kTwoInterfaces));
    auto* view = Child<TReportView>(window, "memReport");
    // 60,000 reports of 1,000-byte datagrams: over 256 MiB of text, never built.
    const auto datagram = MarkedDatagram("big", 1000);
    for (int round = 0; round < 6; ++round) {
        TEntryBatch batch;
        for (int i = 0; i < 10'000; ++i) {
            batch.AddDatagram(static_cast<std::uint64_t>(round * 10'000 + i + 1), 0, datagram);
        }
        window.AppendToView(batch);
    }
    QApplication::clipboard()->setText("kept");
    const std::size_t before = view->LineCount();
    // Scrolled up, far from the end: the notice shows under the view, in Russian, and the view
    // itself is left as it was.
    view->verticalScrollBar()->setValue(0);
    window.N1Click();
    EXPECT_EQ(QApplication::clipboard()->text(), "kept");
    EXPECT_EQ(view->LineCount(), before);
    EXPECT_EQ(view->verticalScrollBar()->value(), 0);
    const QString said = window.Notice();
    EXPECT_TRUE(said.startsWith(QStringLiteral("Не скопировано: текст занимает около ")))
        << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("256 МиБ"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("«Сохранить как текст…»")));
    auto* notice = Child<QLabel>(window, "lblNotice");
    EXPECT_FALSE(notice->isHidden());
    // It goes after a few seconds (here made one millisecond).
    auto* timer = window.findChild<QTimer*>(QStringLiteral("noticeTimer"));
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_GE(timer->interval(), 3000);
    EXPECT_LE(timer->interval(), 15000);
    timer->start(1);
    EXPECT_TRUE(WaitFor([&] { return notice->isHidden(); }));
    EXPECT_EQ(window.Notice(), "");
    // A selection of it all with Ctrl+A and Ctrl+C is refused the same way.
    view->setFocus();
    QTest::keySequence(view, QKeySequence::SelectAll);
    QTest::keySequence(view, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), "kept");
    EXPECT_EQ(view->LineCount(), before);
    EXPECT_TRUE(window.Notice().startsWith(QStringLiteral("Не скопировано")));
}

TEST(MainWindow, AFailingStoreEndsTheCaptureWithOneLineAndKeepsWhatItHad) {
    TfrmMain window(Fixed(kTwoInterfaces));
    auto* view = Child<TReportView>(window, "memReport");
    TEntryBatch first;
    first.AddDatagram(1, 0, MarkedDatagram("kept", 1000));
    window.AppendToView(first);
    const QString kept = view->PlainText();

    // The file size limit stands in for a full disk.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int round = 0; round < 3; ++round) {
        TEntryBatch more;
        for (int i = 0; i < 10; ++i) {
            more.AddDatagram(static_cast<std::uint64_t>(2 + round * 10 + i), 0,
                             MarkedDatagram("lost", 1000));
        }
        window.AppendToView(more);
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
    std::signal(SIGXFSZ, previousHandler);

    // One line, whatever came after; what was stored before stays whole.
    EXPECT_EQ(view->PlainText(), kept + "\n" + QString::fromStdString(ErrorReport(EFBIG)));
    // Clear starts afresh.
    window.N3Click();
    window.AppendToView(first);
    EXPECT_EQ(view->PlainText(), kept);
}

TEST(MainWindow, SaveAsTextWritesWhatCopyAllGives) {
    char dir[] = "/tmp/kelvaro-ui-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/reports.txt";
    TfrmMain window(Fixed(kTwoInterfaces));
    auto* view = Child<TReportView>(window, "memReport");
    TEntryBatch batch;
    for (std::uint64_t n = 1; n <= 300; ++n) {
        batch.AddDatagram(n, 0, MarkedDatagram("text " + std::to_string(n), 40 + n % 200));
    }
    batch.AddText("Ошибка: Network is down");
    window.AppendToView(batch);
    window.SaveText(QString::fromStdString(path));
    ASSERT_TRUE(WaitFor([&] { return !window.JobRunning(); }));
    std::ifstream file(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(written, view->PlainText().toStdString());
    EXPECT_EQ(std::system((std::string("rm -rf ") + dir).c_str()), 0);
}

TEST(MainWindow, SaveWritesTheFormatTheNameAsksForAndAddsTheChosenExtension) {
    const struct {
        const char* given;
        TCaptureFormat chosen;
        const char* path;
        TCaptureFormat format;
    } cases[] = {
        {"/d/a.pcapng", TCaptureFormat::kPcap, "/d/a.pcapng", TCaptureFormat::kPcapng},
        {"/d/a.PcapNG", TCaptureFormat::kPcap, "/d/a.PcapNG", TCaptureFormat::kPcapng},
        {"/d/a.pcap", TCaptureFormat::kPcapng, "/d/a.pcap", TCaptureFormat::kPcap},
        {"/d/a.cap", TCaptureFormat::kPcapng, "/d/a.cap", TCaptureFormat::kPcap},
        // No extension: the chosen filter's, so that Open's filter shows the file.
        {"/d/a", TCaptureFormat::kPcap, "/d/a.pcap", TCaptureFormat::kPcap},
        {"/d/a", TCaptureFormat::kPcapng, "/d/a.pcapng", TCaptureFormat::kPcapng},
        {"/d.x/a", TCaptureFormat::kPcapng, "/d.x/a.pcapng", TCaptureFormat::kPcapng},
        {"/d/.a", TCaptureFormat::kPcap, "/d/.a.pcap", TCaptureFormat::kPcap},
        // Another extension, or a bare dot, gets the chosen format's too: the file is what its
        // name says, and Open's filter shows it.
        {"/d/a.dump", TCaptureFormat::kPcapng, "/d/a.dump.pcapng", TCaptureFormat::kPcapng},
        {"/d/capture.txt", TCaptureFormat::kPcap, "/d/capture.txt.pcap", TCaptureFormat::kPcap},
        {"/d/a.", TCaptureFormat::kPcapng, "/d/a.pcapng", TCaptureFormat::kPcapng},
        {"/d/a.", TCaptureFormat::kPcap, "/d/a.pcap", TCaptureFormat::kPcap},
        {"/d/a.pcap.txt", TCaptureFormat::kPcapng, "/d/a.pcap.txt.pcapng", TCaptureFormat::kPcapng},
    };
    for (const auto& c : cases) {
        const TCaptureSaveTarget target = CaptureSaveTarget(QString::fromLatin1(c.given), c.chosen);
        EXPECT_EQ(target.path, QString::fromLatin1(c.path)) << c.given;
        EXPECT_EQ(target.format, c.format) << c.given;
    }
}

TEST(MainWindow, SavedDatagramsOpenAgainNumberedByTheirPlaceInTheFile) {
    char dir[] = "/tmp/kelvaro-ui-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The first bytes of each format: pcap's nanosecond magic, pcapng's section header.
    const std::pair<const char*, QByteArray> files[] = {
        {"/saved.pcap", QByteArray("\x4D\x3C\xB2\xA1", 4)},
        {"/saved.pcapng", QByteArray("\x0A\x0D\x0D\x0A", 4)},
    };
    for (const auto& [name, magic] : files) {
        SCOPED_TRACE(name);
        const QString path = QString::fromLatin1(dir) + QString::fromLatin1(name);
        TfrmMain window(Fixed(kTwoInterfaces));
        auto* view = Child<TReportView>(window, "memReport");
        TEntryBatch batch;
        batch.AddDatagram(4, 1'700'000'000'123'456'789, MarkedDatagram("one"));
        batch.AddText("Dropped by the kernel: 1 datagram");
        batch.AddDatagram(9, 1'700'000'001'000'000'000, MarkedDatagram("two", 60));
        window.AppendToView(batch);
        window.SaveCapture(path);
        ASSERT_TRUE(WaitFor([&] { return !window.JobRunning(); }));
        // Said under the view: the datagrams written, not the text line, and the file's name.
        EXPECT_EQ(window.Notice(),
                  QStringLiteral("Сохранено: 2 пакета в ") + QString::fromLatin1(name).mid(1));
        struct stat info {};
        ASSERT_EQ(stat(path.toLocal8Bit().constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        QFile saved(path);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(saved.read(4), magic);

        // Opened again: the datagrams' reports, numbered 1 and 2 by their records, and a
        // capture started afterwards would number on from 2.
        window.OpenCapture(path);
        ASSERT_TRUE(WaitFor([&] {
            window.DrainEntries();
            return !window.JobRunning() &&
                   view->PlainText().contains(QStringLiteral("Packet ID: 2 "));
        }));
        const std::string expected =
            "\n" + BuildPacketReport(MarkedDatagram("one"), 1, kNoPortFilter).value() + "\n" +
            BuildPacketReport(MarkedDatagram("two", 60), 2, kNoPortFilter).value();
        std::string expectedText;
        for (char c : expected) {
            if (c != '\r') {
                expectedText += c;
            }
        }
        EXPECT_EQ(view->PlainText().toStdString(), expectedText);
        EXPECT_EQ(window.PacketCount(), 2u);

        // A file that is not a capture: one error line naming it; a save into a missing
        // directory: one error line naming the file, and no file.
        window.OpenCapture(QString::fromLatin1(dir));
        ASSERT_TRUE(WaitFor([&] {
            window.DrainEntries();
            return !window.JobRunning() && view->PlainText().contains(QStringLiteral("Ошибка"));
        }));
        const std::string notACapture =
            "Ошибка: " + std::string(dir) + ": " + SystemErrorText(EISDIR);
        EXPECT_EQ(view->PlainText().toStdString(), "\n" + notACapture);
        const std::string missing = std::string(dir) + "/missing" + name;
        window.SaveCapture(QString::fromStdString(missing));
        ASSERT_TRUE(WaitFor([&] { return !window.JobRunning(); }));
        EXPECT_EQ(view->PlainText().toStdString(),
                  "\n" + notACapture + "\nОшибка: " + missing + ": " + SystemErrorText(ENOENT));
    }
    EXPECT_EQ(std::system((std::string("rm -rf ") + dir).c_str()), 0);
}

TEST(ReportView, TripleClickSelectsTheWholeLine) {
    TViewFixture f(40);
    f.data.AppendText("alpha beta gamma\r\nsecond line");
    const QFontMetrics metrics(f.view.font());
    const QPoint onBeta(
        TReportView::kTextMargin + 7 * metrics.horizontalAdvance('M') + 2,
        TReportView::kTextMargin + metrics.lineSpacing() + metrics.lineSpacing() / 2);
    QTest::mouseDClick(f.view.viewport(), Qt::LeftButton, {}, onBeta);
    EXPECT_EQ(f.view.SelectedText(), "beta");
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, onBeta);
    EXPECT_EQ(f.view.SelectedText(), "alpha beta gamma");
    // A fourth click starts afresh.
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, onBeta);
    EXPECT_FALSE(f.view.HasSelection());
}

TEST(ReportView, CtrlPlusMinusZeroAndTheWheelChangeTheTextSize) {
    TViewFixture f(40);
    f.data.AppendText(std::string(100, 'x'));
    f.view.setFocus();
    const qreal base = f.view.font().pointSizeF();
    const int columns = f.view.Columns();
    QTest::keyClick(&f.view, Qt::Key_Plus, Qt::ControlModifier);
    EXPECT_EQ(f.view.font().pointSizeF(), base + TReportView::kZoomStepPoints);
    EXPECT_LT(f.view.Columns(), columns);
    QTest::keyClick(&f.view, Qt::Key_Equal, Qt::ControlModifier);  // plus without Shift
    EXPECT_EQ(f.view.font().pointSizeF(), base + 2 * TReportView::kZoomStepPoints);
    QTest::keyClick(&f.view, Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(f.view.font().pointSizeF(), base);
    EXPECT_EQ(f.view.Columns(), columns);
    QTest::keyClick(&f.view, Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_EQ(f.view.font().pointSizeF(), base - TReportView::kZoomStepPoints);
    const auto wheel = [&](int delta, Qt::KeyboardModifiers modifiers) {
        const QPointF at(10, 10);
        QWheelEvent event(at, f.view.viewport()->mapToGlobal(at), {}, {0, delta}, Qt::NoButton,
                          modifiers, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(f.view.viewport(), &event);
    };
    wheel(120, Qt::ControlModifier);
    wheel(120, Qt::ControlModifier);
    EXPECT_EQ(f.view.font().pointSizeF(), base + TReportView::kZoomStepPoints);
    wheel(-120, Qt::NoModifier);  // a plain wheel scrolls, as ever
    EXPECT_EQ(f.view.font().pointSizeF(), base + TReportView::kZoomStepPoints);
    // Bounded both ways.
    for (int i = 0; i < 200; ++i) {
        f.view.ZoomOut();
    }
    EXPECT_EQ(f.view.font().pointSizeF(), TReportView::kMinPointSize);
    for (int i = 0; i < 200; ++i) {
        f.view.ZoomIn();
    }
    EXPECT_EQ(f.view.font().pointSizeF(), TReportView::kMaxPointSize);
    EXPECT_GE(f.view.Columns(), 1);
    f.view.ZoomReset();
    EXPECT_EQ(f.view.font().pointSizeF(), base);
}

TEST(MainWindow, CtrlQClosesAndTheZoomKeysWorkFromAnywhere) {
    TfrmMain window(Fixed(kTwoInterfaces));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* view = Child<TReportView>(window, "memReport");
    auto* port = Child<QSpinBox>(window, "spePort");
    port->setFocus();
    const qreal base = view->font().pointSizeF();
    QTest::keyClick(port, Qt::Key_Plus, Qt::ControlModifier);
    EXPECT_EQ(view->font().pointSizeF(), base + TReportView::kZoomStepPoints);
    QTest::keyClick(port, Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(view->font().pointSizeF(), base);
    QTest::keyClick(port, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(window.isVisible());
}

TEST(MainWindow, EntriesWithNothingToActOnAreDisabled) {
    TfrmMain window(Fixed(kTwoInterfaces));
    QAction* copy = Child<QAction>(window, "N1");
    QAction* save = Child<QAction>(window, "actSave");
    QAction* saveText = Child<QAction>(window, "actSaveText");
    QAction* clear = Child<QAction>(window, "N3");
    const auto states = [&] {
        return std::vector<bool>{copy->isEnabled(), save->isEnabled(), saveText->isEnabled(),
                                 clear->isEnabled()};
    };
    EXPECT_EQ(states(), (std::vector<bool>{false, false, false, true}));
    // A text line: something to copy, nothing to save as a capture.
    TEntryBatch text;
    text.AddText("Ошибка: something");
    window.AppendToView(text);
    EXPECT_EQ(states(), (std::vector<bool>{true, false, true, true}));
    TEntryBatch datagram;
    datagram.AddDatagram(1, 0, MarkedDatagram("one"));
    window.AppendToView(datagram);
    EXPECT_EQ(states(), (std::vector<bool>{true, true, true, true}));
    window.N3Click();
    EXPECT_EQ(states(), (std::vector<bool>{false, false, false, true}));
    // The one with no interfaces shows its message: that may be copied.
    TfrmMain none(Fixed({}));
    EXPECT_TRUE(Child<QAction>(none, "N1")->isEnabled());
    EXPECT_FALSE(Child<QAction>(none, "actSave")->isEnabled());
}

TEST(MainWindow, GoToPacketShowsItsReportAtTheTopOrSaysNotFound) {
    TfrmMain window(Fixed(kTwoInterfaces));
    window.resize(594, 376);
    auto* view = Child<TReportView>(window, "memReport");
    // Numbers in order with text lines among them, 1000 before 100 in text order only as
    // "Packet ID: 1000" contains "Packet ID: 100"; then a stopped capture's late datagrams
    // out of order.
    std::vector<std::uint64_t> numbers;
    for (std::uint64_t n = 1; n <= 3000; ++n) {
        if (n != 1500) {  // filtered out
            numbers.push_back(n);
        }
    }
    numbers.push_back(2999'999);
    numbers.push_back(2500'000);
    numbers.push_back(3100);
    TEntryBatch batch;
    for (const std::uint64_t n : numbers) {
        batch.AddDatagram(n, 0, MarkedDatagram("p", 40));
        if (n % 97 == 0) {
            batch.AddText("Dropped by the kernel: 1 datagram");
        }
    }
    window.AppendToView(batch);
    // A report's second line names it, after its separator.
    const auto topLine = [&] { return view->Line(view->VisibleLines().first + 1).toStdString(); };
    for (const std::uint64_t n : {std::uint64_t{100}, std::uint64_t{1}, std::uint64_t{97},
                                  std::uint64_t{1000}, std::uint64_t{3000}, std::uint64_t{2500'000},
                                  std::uint64_t{3100}, std::uint64_t{2999'999}}) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(window.GoToPacket(n));
        const std::string wanted = "Packet ID: " + std::to_string(n) + " ";
        if (view->verticalScrollBar()->value() < view->verticalScrollBar()->maximum()) {
            EXPECT_EQ(topLine().rfind(wanted, 0), 0u) << topLine();
        }
        const std::string selected = view->SelectedText().toStdString();
        EXPECT_NE(selected.find("\n" + wanted), std::string::npos) << selected;
        // The one report, whole.
        EXPECT_EQ(selected.find("Packet ID:"), selected.rfind("Packet ID:")) << selected;
        EXPECT_EQ(selected.rfind("====", 0), 0u) << selected;
        EXPECT_EQ(window.Notice(), "");
    }
    // Ctrl+G asks for the number in a field that takes digits only: typed letters go nowhere,
    // and without a digit there is nothing to confirm.
    const auto answer = [](const char* keys, const char* taken) {
        QTimer::singleShot(0, [keys, taken] {
            auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            auto* field = dialog->findChild<QLineEdit*>();
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            ASSERT_NE(field, nullptr);
            ASSERT_NE(buttons, nullptr);
            QTest::keyClicks(field, QString::fromLatin1(keys));
            EXPECT_EQ(field->text(), QString::fromLatin1(taken));
            const bool number = *taken != '\0';
            EXPECT_EQ(buttons->button(QDialogButtonBox::Ok)->isEnabled(), number);
            if (number) {
                QTest::keyClick(field, Qt::Key_Return);
            } else {
                dialog->reject();
            }
        });
    };
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    view->setFocus();
    answer("9 a7b", "97");
    QTest::keyClick(view, Qt::Key_G, Qt::ControlModifier);
    EXPECT_NE(view->SelectedText().indexOf(QStringLiteral("Packet ID: 97 ")), -1);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    answer("ninety", "");
    QTest::keyClick(view, Qt::Key_G, Qt::ControlModifier);
    EXPECT_EQ(window.Notice(), "");
    // Not in the view: filtered out, never come, cleared.
    for (const std::uint64_t n : {std::uint64_t{1500}, std::uint64_t{0}, std::uint64_t{3001}}) {
        EXPECT_FALSE(window.GoToPacket(n)) << n;
        EXPECT_EQ(window.Notice(), "не найдено");
    }
    window.N3Click();
    EXPECT_FALSE(window.GoToPacket(100));
    EXPECT_EQ(window.Notice(), "не найдено");
    EXPECT_EQ(view->EntryOfPacket(100), SIZE_MAX);
}

// Needs an X server (the ctest run under xvfb-run); skipped where there is no primary selection.
TEST(ReportViewX11, EverySelectionSetsThePrimarySelection) {
    QClipboard* clipboard = QApplication::clipboard();
    if (!clipboard->supportsSelection()) {
        GTEST_SKIP() << "no primary selection on this platform";
    }
    TViewFixture f(40);
    f.data.AppendText("alpha beta gamma\r\ndelta");
    f.view.setFocus();
    const auto primary = [&] { return clipboard->text(QClipboard::Selection); };
    const QFontMetrics metrics(f.view.font());
    const QPoint onBeta(
        TReportView::kTextMargin + 7 * metrics.horizontalAdvance('M') + 2,
        TReportView::kTextMargin + metrics.lineSpacing() + metrics.lineSpacing() / 2);
    QTest::mouseDClick(f.view.viewport(), Qt::LeftButton, {}, onBeta);
    EXPECT_EQ(primary(), "beta");
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, onBeta);
    EXPECT_EQ(primary(), "alpha beta gamma");
    f.view.Select({2, 0}, {2, 0});
    QTest::keyClick(&f.view, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(primary(), "delta");
    QTest::keySequence(&f.view, QKeySequence::SelectAll);
    EXPECT_EQ(primary(), "\nalpha beta gamma\ndelta");
    f.view.ClearSelection();
    EXPECT_EQ(f.view.Find(QStringLiteral("GAM"), false), TReportView::TFindResult::kFound);
    EXPECT_EQ(primary(), "gam");
    // Clearing the selection leaves the primary selection as it was.
    f.view.ClearSelection();
    EXPECT_EQ(primary(), "gam");
}

// Open of a FIFO used to wait in the worker for a writer that never came, and Cancel, another
// Open and closing the window all waited for that worker: the window was lost. A FIFO is now read
// live (stream_window_test); anything else but a regular file is refused at once with one error
// line.
TEST(MainWindow, OpeningADeviceShowsOneErrorLineAtOnce) {
    TfrmMain window(Fixed(kTwoInterfaces));
    auto* view = Child<TReportView>(window, "memReport");
    const std::string path = "/dev/null";
    window.OpenCapture(QString::fromStdString(path));
    EXPECT_TRUE(WaitFor([&] {
        window.DrainEntries();
        return !window.JobRunning() && view->PlainText().contains(QStringLiteral("Ошибка"));
    }));
    EXPECT_FALSE(window.Capturing());
    EXPECT_EQ(view->PlainText().toStdString(),
              "\nОшибка: " + path + ": " + SystemErrorText(ESPIPE));
}

TEST(InterfaceList, EntryFormatAndAddressRule) {
    EXPECT_EQ(AddressOfEntry("192.168.1.5 - [Fast Ethernet Adapter] Getaway: 192.168.1.1"),
              "192.168.1.5");
    EXPECT_EQ(AddressOfEntry("10.0.0.1"), "10.0.0.1");
    const std::string routes =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "eth0\t00000000\t0200A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
        "wlan0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";
    const auto gateways = ParseDefaultGateways(routes);
    ASSERT_EQ(gateways.size(), 1u);
    EXPECT_EQ(gateways[0].first, "eth0");
    EXPECT_EQ(gateways[0].second, "192.168.0.1");
}

// The texts the view holds, entry by entry after its own first line: each datagram as its
// report (the view's lines of it are checked against the same builder elsewhere) and each text
// line as it is. Read straight from the store, one at a time: a flood leaves hundreds of
// thousands of reports.
void ForEachViewText(const TReportView& view, const std::function<void(const std::string&)>& fn) {
    const TDatagramStore& store = view.Store();
    std::string text;
    store.ForEach(1, store.Count(),
                  [&](std::size_t, const TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
                      text.clear();
                      if (entry.kind == TStoredKind::kText) {
                          text.assign(bytes.begin(), bytes.end());
                      } else {
                          AppendPacketReport(text, bytes, entry.packetNumber, kNoPortFilter);
                      }
                      fn(text);
                      return true;
                  });
}

std::vector<std::string> ViewTexts(const TReportView& view) {
    std::vector<std::string> texts;
    ForEachViewText(view, [&](const std::string& text) { texts.push_back(text); });
    return texts;
}

// Takes every queued report into the view.
void DrainAll(TfrmMain& window, const TReportView& view) {
    std::size_t lines = 0;
    while (lines != view.LineCount()) {
        lines = view.LineCount();
        window.DrainEntries();
    }
}

// The number of a report ("Packet ID: N ..." on its second line); 0 for any other text.
std::uint64_t ReportNumber(const std::string& text) {
    const auto lines = test::SplitCrLf(text);
    if (lines.size() < 2 || lines[1].rfind("Packet ID: ", 0) != 0) {
        return 0;
    }
    return std::stoull(lines[1].substr(11));
}

// Keeps sending one datagram from B to A from a thread of its own, every `period`, until
// stopped, `limit` datagrams went out or a minute passed.
class TTraffic {
public:
    TTraffic(const test::TNetnsPair& netns, std::span<const std::uint8_t> datagram,
             std::chrono::microseconds period, int limit)
        : FSender(netns.RawSenderIn(true)),
          FThread([this, datagram = std::vector<std::uint8_t>(datagram.begin(), datagram.end()),
                   period, limit] {
              const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
              for (int i = 0; i < limit && FRunning && std::chrono::steady_clock::now() < end;
                   ++i) {
                  test::SendRaw(FSender, datagram);
                  if (period.count() > 0) {
                      std::this_thread::sleep_for(period);
                  }
              }
          }) {}
    ~TTraffic() { Stop(); }
    void Stop() {
        FRunning = false;
        if (FThread.joinable()) {
            FThread.join();
            close(FSender);
        }
    }

private:
    std::atomic<bool> FRunning{true};
    int FSender;
    std::thread FThread;
};

class NamespaceTest : public test::TNamespaceTest {};

TEST_F(NamespaceTest, InterfaceListShowsEveryAddressAndTheGateway) {
    const std::string veth = FNetns->VethA();
    ASSERT_TRUE(FNetns->RunIn(false, "ip addr add 198.18.0.3/24 dev " + veth));
    ASSERT_TRUE(FNetns->RunIn(false, "ip route add default via 198.18.0.2 dev " + veth));
    EXPECT_EQ(InterfaceEntries(QueryInterfaceAddresses()),
              (std::vector<std::string>{
                  "198.18.0.1 - [" + veth + "] Getaway: 198.18.0.2",
                  "198.18.0.3 - [" + veth + "] Getaway: 198.18.0.2",
                  "127.0.0.1 - [lo] Getaway: 0.0.0.0",
              }));
}

// An IPv6 exchange over the pair, captured on A's IPv6 address and shown in the window: ping's
// echo and its reply, and a UDP datagram with its ports.
TEST_F(NamespaceTest, AnIpv6ExchangeShowsInTheWindow) {
    ASSERT_TRUE(FNetns->EnableIpv6());
    TfrmMain window(Fixed({{test::kIpv6AddressA, FNetns->VethA(), "::", false}}));
    window.show();
    auto* view = Child<TReportView>(window, "memReport");
    const auto shown = [&](const std::vector<std::string>& wanted) {
        for (const auto& text : ViewTexts(*view)) {
            const auto lines = test::SplitCrLf(text);
            if (std::all_of(wanted.begin(), wanted.end(), [&](const std::string& line) {
                    return std::find(lines.begin(), lines.end(), line) != lines.end();
                })) {
                return true;
            }
        }
        return false;
    };
    const std::vector<std::string> echo = {"ICMP Type: Echo", "Source IP      :     2001:db8::2: 0",
                                           "Destination IP :     2001:db8::1: 0"};
    const std::vector<std::string> reply = {"ICMP Type: Echo reply",
                                            "Source IP      :     2001:db8::1: 0",
                                            "Destination IP :     2001:db8::2: 0"};
    const std::vector<std::string> udp = {"Destination IP :     2001:db8::1: 9"};
    window.btnStartStopClick();
    ASSERT_TRUE(window.Capturing());
    // The capture opens a little after Start: the exchange is tried again until it shows.
    bool all = false;
    for (int attempt = 0; attempt < 5 && !all; ++attempt) {
        QTest::qWait(200);
        FNetns->RunIn(true, "ping -6 -n -c 2 -i 0.2 -W 1 " + std::string(test::kIpv6AddressA));
        FNetns->RunIn(
            true, "bash -c 'echo kelvaro >/dev/udp/" + std::string(test::kIpv6AddressA) + "/9'");
        all = WaitFor(
            [&] {
                DrainAll(window, *view);
                return shown(echo) && shown(reply) && shown(udp);
            },
            2000);
    }
    window.btnStartStopClick();
    EXPECT_TRUE(shown(echo));
    EXPECT_TRUE(shown(reply));
    EXPECT_TRUE(shown(udp));
    bool sawIcmpv6 = false;
    for (const auto& text : ViewTexts(*view)) {
        const auto lines = test::SplitCrLf(text);
        if (lines.size() > 3 && lines[3] == "ICMP Type: Echo") {
            sawIcmpv6 = lines[2].find("bytes type: ICMPv6") != std::string::npos;
        }
    }
    EXPECT_TRUE(sawIcmpv6);
    EXPECT_TRUE(WaitFor([&] { return window.CapturesAlive() == 0; }));
}

TEST_F(NamespaceTest, HammeringStartStopDuringTrafficLeaksNothingAndNumbersStayUnique) {
    TfrmMain window(QueryInterfaceAddresses);
    window.show();
    auto* view = Child<TReportView>(window, "memReport");
    auto* button = Child<QPushButton>(window, "btnStartStop");
    const auto datagram =
        test::MakeIpv4(test::kAddressB, test::kAddressA, 17, std::vector<std::uint8_t>(72, 0x55));
    const auto cycle = [&](int i) {
        window.btnStartStopClick();
        // Let some captures open and see traffic (starting the helper and setting up the
        // kernel's ring take some milliseconds), stop others before they have opened.
        QTest::qWait(i % 20 == 0 ? 100 : i % 3);
        window.btnStartStopClick();
        QCoreApplication::processEvents();
    };
    {
        // Warm-up, with traffic so that what the first report sets up once (the store's file,
        // the font machinery that paints it) is there before counting.
        TTraffic warmUpTraffic(*FNetns, datagram, std::chrono::microseconds(500), 4000);
        for (int i = 0; i < 20; ++i) {  // thread machinery and allocator warm-up
            cycle(i);
        }
    }
    ASSERT_TRUE(WaitFor([&] { return window.CapturesAlive() == 0; }));
    // The store's file opens with the first datagram kept and then stays for the view's life.
    const bool storeWasOpen = view->Store().Fd() >= 0;
    const std::size_t fds = test::OpenDescriptors();
    const std::size_t threads = test::ThreadCount();
    window.N3Click();
    QCoreApplication::processEvents();
    const std::size_t rssBefore = test::ResidentKiB();

    TTraffic traffic(*FNetns, datagram, std::chrono::microseconds(500), 100000);
    constexpr int kCycles = 1000;
    qint64 slowestClickMs = 0;
    for (int i = 0; i < kCycles; ++i) {
        QElapsedTimer click;
        click.start();
        cycle(i);
        slowestClickMs = std::max(slowestClickMs, click.elapsed());
        ASSERT_EQ(button->text(), "Start") << "cycle " << i;
    }
    traffic.Stop();
    EXPECT_FALSE(window.Capturing());
    // Every stopped capture ends and frees itself; what it took reaches the view.
    EXPECT_TRUE(WaitFor([&] { return window.CapturesAlive() == 0; }));
    DrainAll(window, *view);

    std::set<std::uint64_t> numbers;
    std::size_t reports = 0;
    for (const auto& text : ViewTexts(*view)) {
        if (const std::uint64_t number = ReportNumber(text)) {
            ++reports;
            numbers.insert(number);
            EXPECT_EQ(test::CheckReportShape(text, datagram), "") << text;
        }
    }
    EXPECT_EQ(numbers.size(), reports) << "a packet number was given twice";
    EXPECT_GT(reports, 0u) << "no capture saw any traffic";

    window.N3Click();
    QCoreApplication::processEvents();
    const std::size_t rssAfter = test::ResidentKiB();
    EXPECT_EQ(test::OpenDescriptors(), fds + (!storeWasOpen && view->Store().Fd() >= 0 ? 1 : 0));
    EXPECT_LE(test::ThreadCountSettled(threads), threads);
    // What stays is allocator slack, not a leak per cycle (a thread stack alone is 8 MiB).
    if (!test::kSanitized) {
        EXPECT_LT(rssAfter, rssBefore + 16 * 1024);
    }
    std::printf(
        "%d start/stop cycles: %zu reports, slowest click %lld ms, descriptors %zu -> "
        "%zu, threads %zu -> %zu, resident %zu -> %zu KiB\n",
        kCycles, reports, static_cast<long long>(slowestClickMs), fds, test::OpenDescriptors(),
        threads, test::ThreadCount(), rssBefore, rssAfter);
    EXPECT_LT(slowestClickMs, 1000) << "Start/Stop blocked the window";
}

TEST_F(NamespaceTest, AFloodTheViewCannotKeepUpWithStaysBoundedAndLosesNoReportTaken) {
    TfrmMain window(QueryInterfaceAddresses);
    window.show();
    auto* view = Child<TReportView>(window, "memReport");
    const auto datagram =
        test::MakeIpv4(test::kAddressB, test::kAddressA, 17, std::vector<std::uint8_t>(1000, 0x55));
    const std::size_t rssBefore = test::ResidentKiB();
    window.btnStartStopClick();
    ASSERT_TRUE(window.Capturing());

    // Two seconds at full blast: far more than the view takes in that time.
    TTraffic traffic(*FNetns, datagram, std::chrono::microseconds(0), 400000);
    QElapsedTimer timer;
    timer.start();
    qint64 longestGapMs = 0;
    qint64 last = 0;
    std::size_t peakRss = 0;
    while (timer.elapsed() < 2000) {
        QCoreApplication::processEvents();
        longestGapMs = std::max(longestGapMs, timer.elapsed() - last);
        last = timer.elapsed();
        peakRss = std::max(peakRss, test::ResidentKiB());
    }
    traffic.Stop();
    QElapsedTimer stop;
    stop.start();
    window.btnStartStopClick();
    const qint64 stopMs = stop.elapsed();
    EXPECT_FALSE(window.Capturing());

    // Everything taken reaches the view, each datagram whole (byte for byte what was sent: its
    // report is built from these bytes, as tested elsewhere), numbered 1..N without a gap.
    EXPECT_TRUE(WaitFor([&] { return window.CapturesAlive() == 0; }));
    DrainAll(window, *view);
    std::vector<std::uint64_t> numbers;
    std::size_t dropLines = 0;
    std::size_t altered = 0;
    const TDatagramStore& store = view->Store();
    ASSERT_EQ(store.ForEach(
                  1, store.Count(),
                  [&](std::size_t, const TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
                      if (entry.kind == TStoredKind::kText) {
                          const std::string text(bytes.begin(), bytes.end());
                          EXPECT_EQ(text.rfind("Dropped by the kernel: ", 0), 0u) << text;
                          ++dropLines;
                          return true;
                      }
                      numbers.push_back(entry.packetNumber);
                      altered +=
                          !std::equal(bytes.begin(), bytes.end(), datagram.begin(), datagram.end());
                      return true;
                  }),
              0);
    EXPECT_EQ(altered, 0u);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.size(), window.PacketCount()) << "a counted datagram has no report";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers[i], i + 1) << "reports out of order or missing";
    }
    // Memory: the bounded queue and the store's index, never the flood's reports.
    const std::size_t grownKiB = peakRss - rssBefore;
    const std::size_t boundKiB = (TEntryQueue::kDefaultCapacityBytes >> 10) + 64 * 1024;
    std::printf(
        "flood: %zu datagrams (%zu KiB of them on disk) shown, %zu drop lines, resident grew "
        "%zu KiB (bound %zu), longest event-loop gap %lld ms, Stop took %lld ms\n",
        numbers.size(), static_cast<std::size_t>(store.FileBytes() >> 10), dropLines, grownKiB,
        boundKiB, static_cast<long long>(longestGapMs), static_cast<long long>(stopMs));
    if (!test::kSanitized) {
        EXPECT_LT(grownKiB, boundKiB);
    }
    EXPECT_LT(longestGapMs, 1000) << "the window stopped answering";
}

TEST_F(NamespaceTest, CaptureShowsTrafficAndClosingStopsItPromptly) {
    auto window = std::make_unique<TfrmMain>(QueryInterfaceAddresses);
    window->show();
    auto* view = Child<TReportView>(*window, "memReport");
    auto* list = Child<QComboBox>(*window, "cbInterfaces");
    ASSERT_EQ(AddressOfEntry(list->currentText().toStdString()), test::kAddressA);
    window->btnStartStopClick();
    ASSERT_TRUE(window->Capturing());

    const int sender = FNetns->RawSenderIn(true);
    const std::vector<std::uint8_t> payload(100, 0x41);
    const auto datagram = test::MakeIpv4(test::kAddressB, test::kAddressA, 253, payload);
    // Keep sending until the first report shows (the capture may still be opening).
    ASSERT_TRUE(WaitFor([&] {
        test::SendRaw(sender, datagram);
        return view->PlainText().contains("Unsupported (0xFD)");
    }));
    EXPECT_TRUE(view->PlainText().startsWith("\n====="));

    // Close while datagrams keep coming.
    for (int i = 0; i < 1000; ++i) {
        test::SendRaw(sender, datagram);
    }
    QElapsedTimer timer;
    timer.start();
    window->close();
    window.reset();
    EXPECT_LT(timer.elapsed(), 1000);
    close(sender);
}

// libpcap's own message for an expression it refuses on Ethernet (the test namespaces' link).
std::string CompileMessage(const std::string& expression) {
    return test::CompileMessage(expression, DLT_EN10MB);
}

// What a refused expression's line says before the reason, which is libpcap's or the helper's.
const std::string kRefused = "фильтр не принят: ";

TEST_F(NamespaceTest, ARefusedFilterGivesOneLineTheStartButtonAndTheFieldTheFocus) {
    TfrmMain window(QueryInterfaceAddresses);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* view = Child<TReportView>(window, "memReport");
    auto* button = Child<QPushButton>(window, "btnStartStop");
    auto* field = Child<QLineEdit>(window, "edtFilter");
    const std::pair<std::string, std::string> cases[] = {
        {"tcp port", kRefused + CompileMessage("tcp port")},
        // No name server is reachable from the test's namespace: the name is unknown.
        {"host no-such-host.invalid", kRefused + CompileMessage("host no-such-host.invalid")},
        // Refused by the window itself, in its own words, before any helper runs.
        {std::string(kMaxFilterBytes + 1, 'x'), kRefused + "выражение длиннее 4096 байт"},
    };
    for (const auto& [expression, message] : cases) {
        SCOPED_TRACE(expression.substr(0, 40));
        ASSERT_FALSE(message.empty());
        window.N3Click();
        field->setText(QString::fromStdString(expression));
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(WaitFor([&] { return !window.Capturing() && window.CapturesAlive() == 0; }));
        EXPECT_EQ(button->text(), "Start");
        EXPECT_EQ(view->PlainText().toStdString(), "\nОшибка: " + message);
        EXPECT_EQ(QApplication::focusWidget(), field);
        EXPECT_EQ(field->text().toStdString(), expression);
        EXPECT_EQ(window.PacketCount(), 0u);
        // The focus comes back to the field from wherever it was.
        Child<QSpinBox>(window, "spePort")->setFocus();
        window.btnStartStopClick();
        ASSERT_TRUE(WaitFor([&] { return !window.Capturing() && window.CapturesAlive() == 0; }));
        EXPECT_EQ(QApplication::focusWidget(), field);
    }
}

TEST_F(NamespaceTest, EnterInTheFilterFieldStartsACaptureNarrowedByIt) {
    TfrmMain window(QueryInterfaceAddresses);
    window.show();
    auto* view = Child<TReportView>(window, "memReport");
    auto* field = Child<QLineEdit>(window, "edtFilter");
    field->setText(QStringLiteral("udp"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(window.Capturing());
    // Enter again while capturing neither stops nor starts anything.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(window.Capturing());
    EXPECT_EQ(window.CapturesAlive(), 1u);

    const int sender = FNetns->RawSenderIn(true);
    const auto unknown =
        test::MakeIpv4(test::kAddressB, test::kAddressA, 253, std::vector<std::uint8_t>(60, 1));
    const auto udp = MarkedDatagram("wanted");
    // Keep sending until a report shows (the capture may still be opening).
    ASSERT_TRUE(WaitFor([&] {
        test::SendRaw(sender, unknown);
        test::SendRaw(sender, udp);
        return view->PlainText().contains("wanted");
    }));
    close(sender);
    window.btnStartStopClick();
    EXPECT_FALSE(window.Capturing());
    ASSERT_TRUE(WaitFor([&] { return window.CapturesAlive() == 0; }));
    window.DrainEntries();
    const QString text = view->PlainText();
    EXPECT_FALSE(text.contains("Unsupported (0xFD)"));
    // The kernel dropped the others before the helper saw them: they are not even counted.
    EXPECT_EQ(static_cast<std::uint64_t>(text.count(QStringLiteral("Packet ID: "))),
              window.PacketCount());
}

TEST(MainWindow, OpenAppliesTheFilterFieldAndRecordsKeepTheirNumbers) {
    char dir[] = "/tmp/kelvaro-ui-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/mixed.pcap";
    const auto unknown =
        test::MakeIpv4(test::kAddressB, test::kAddressA, 253, std::vector<std::uint8_t>(60, 1));
    {
        TCaptureFileWriter writer;
        ASSERT_EQ(writer.Open(path), 0);
        ASSERT_EQ(writer.Write(1'700'000'000'000'000'000, unknown), 0);
        ASSERT_EQ(writer.Write(1'700'000'001'000'000'000, MarkedDatagram("two")), 0);
        ASSERT_EQ(writer.Write(1'700'000'002'000'000'000, unknown), 0);
        ASSERT_EQ(writer.Write(1'700'000'003'000'000'000, MarkedDatagram("four")), 0);
        ASSERT_EQ(writer.Commit(), 0);
    }
    TfrmMain window(Fixed(kTwoInterfaces));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* view = Child<TReportView>(window, "memReport");
    auto* field = Child<QLineEdit>(window, "edtFilter");
    field->setText(QStringLiteral("udp"));
    window.OpenCapture(QString::fromStdString(path));
    ASSERT_TRUE(WaitFor([&] {
        window.DrainEntries();
        return !window.JobRunning();
    }));
    window.DrainEntries();
    const QString text = view->PlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("Packet ID: 2 "))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Packet ID: 4 "))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("Packet ID: 1 "))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("Packet ID: 3 "))) << text.toStdString();

    // A refused expression: one line, nothing read, the field to mend.
    field->setText(QStringLiteral("udp and"));
    Child<QSpinBox>(window, "spePort")->setFocus();
    window.OpenCapture(QString::fromStdString(path));
    ASSERT_TRUE(WaitFor([&] {
        window.DrainEntries();
        return !window.JobRunning();
    }));
    window.DrainEntries();
    EXPECT_EQ(view->PlainText().toStdString(), "\nОшибка: " + kRefused + CompileMessage("udp and"));
    EXPECT_EQ(QApplication::focusWidget(), field);
    unlink(path.c_str());
    rmdir(dir);
}

using test::TScriptedSniffer;

// A scratch directory, gone with its files at the end of the test.
class TScratchDirectory {
public:
    TScratchDirectory() { EXPECT_NE(mkdtemp(FPath), nullptr); }
    ~TScratchDirectory() { std::filesystem::remove_all(FPath); }
    std::string PathOf(const std::string& name) const { return std::string(FPath) + "/" + name; }
    // An executable shell script of `body` named `name`.
    std::string Script(const std::string& name, const std::string& body) const {
        const std::string path = PathOf(name);
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }

private:
    char FPath[32] = "/tmp/kelvaro-ui-test-XXXXXX";
};

// Whether the middle of the field's left edge is drawn in an error red.
bool FramedInRed(QWidget* field) {
    const QImage image = field->grab().toImage();
    const QColor edge = image.pixelColor(0, image.height() / 2);
    return edge.red() > 2 * edge.green() && edge.red() > 2 * edge.blue();
}

TEST(MainWindow, ARefusedFilterMarksTheFieldWithItsReasonUntilItsTextChanges) {
    TScratchDirectory scratch;
    const std::string file = scratch.PathOf("one.pcap");
    {
        TCaptureFileWriter writer;
        ASSERT_EQ(writer.Open(file), 0);
        ASSERT_EQ(writer.Write(1'700'000'000'000'000'000, MarkedDatagram("one")), 0);
        ASSERT_EQ(writer.Commit(), 0);
    }
    constexpr char kHelperReason[] = "syntax error in filter expression";
    const std::string refusingHelper =
        scratch.Script("helper", std::string("echo 'kelvaro-capture: error -2: ") + kHelperReason +
                                     "' >&2\nexit 1\n");
    TfrmMain window(Fixed(kTwoInterfaces));
    window.SetSnifferFactory([refusingHelper](std::shared_ptr<TSnifferHost> host) {
        return new TScriptedSniffer(std::move(host), refusingHelper);
    });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* view = Child<TReportView>(window, "memReport");
    auto* field = Child<QLineEdit>(window, "edtFilter");
    auto* reason = Child<QLabel>(window, "lblFilterError");
    ASSERT_NE(reason, nullptr);
    ASSERT_FALSE(FramedInRed(field));
    const struct {
        const char* source;
        std::string expression;
        std::string reason;
        std::function<void()> start;
    } cases[] = {
        {"capture", "tcp port", kRefused + kHelperReason, [&] { window.btnStartStopClick(); }},
        {"Open", "udp and", kRefused + CompileMessage("udp and"),
         [&] { window.OpenCapture(QString::fromStdString(file)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        window.N3Click();
        // A view scrolled far from its end, where the error line goes.
        window.AppendToView(Reports(200));
        view->verticalScrollBar()->setValue(0);
        field->setText(QString::fromStdString(c.expression));
        c.start();
        ASSERT_TRUE(WaitFor([&] {
            window.DrainEntries();
            return !window.Capturing() && !window.JobRunning() && reason->isVisible();
        }));
        const QString expected = QString::fromStdString(c.reason);
        EXPECT_TRUE(view->PlainText().endsWith("\nОшибка: " + expected));
        EXPECT_EQ(reason->text(), expected);
        EXPECT_TRUE(FramedInRed(field));
        // A screen reader finds the reason with the field and with the words beside it.
        for (QWidget* w : std::initializer_list<QWidget*>{field, reason}) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w);
            ASSERT_NE(accessible, nullptr);
            EXPECT_EQ(accessible->text(QAccessible::Description), expected)
                << w->objectName().toStdString();
        }
        // Mending the expression takes the mark away.
        QTest::keyClick(field, Qt::Key_Backspace);
        EXPECT_FALSE(reason->isVisible());
        EXPECT_FALSE(FramedInRed(field));
        EXPECT_NE(QAccessible::queryAccessibleInterface(field)->text(QAccessible::Description),
                  expected);
    }
}

// Answers the next modal dialog of type T that comes up, from the event loop it runs.
template <typename T>
class TModalAnswer {
public:
    explicit TModalAnswer(std::function<void(T*)> answer) {
        QObject::connect(&FTimer, &QTimer::timeout, [this, answer = std::move(answer)] {
            if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
                FTimer.stop();
                FAnswered = true;
                answer(dialog);
            }
        });
        FTimer.start(10);
    }
    bool Answered() const { return FAnswered; }

private:
    QTimer FTimer;
    bool FAnswered = false;
};

TEST(MainWindow, SaveGivesAnyOtherNameTheFormatsExtensionAndAsksBeforeReplacingThatFile) {
    TScratchDirectory scratch;
    const QString pcapFilter = QStringLiteral("Файлы захвата pcap (*.pcap)");
    const QString pcapngFilter = QStringLiteral("Файлы захвата pcapng (*.pcapng)");
    const QByteArray pcapMagic("\x4D\x3C\xB2\xA1", 4);
    const QByteArray pcapngMagic("\x0A\x0D\x0D\x0A", 4);
    const QByteArray kept("kept");
    {
        QFile old(QString::fromStdString(scratch.PathOf("old.pcap")));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(kept);
    }
    TfrmMain window(Fixed(kTwoInterfaces));
    TEntryBatch batch;
    batch.AddDatagram(4, 1'700'000'000'123'456'789, MarkedDatagram("one"));
    batch.AddText("Dropped by the kernel: 1 datagram");
    batch.AddDatagram(9, 1'700'000'001'000'000'000, MarkedDatagram("two", 60));
    window.AppendToView(batch);
    const struct {
        const char* typed;
        const QString& filter;
        // The file written ("" for none) and how it starts, and the answer to a question.
        const char* saved;
        const QByteArray& start;
        std::optional<QMessageBox::StandardButton> answer;
    } cases[] = {
        {"capture.txt", pcapngFilter, "capture.txt.pcapng", pcapngMagic, {}},
        {"capture.txt", pcapFilter, "capture.txt.pcap", pcapMagic, {}},
        {"bare.", pcapngFilter, "bare.pcapng", pcapngMagic, {}},
        // The name with its extension is taken: replaced only when the user says so.
        {"old.", pcapFilter, "", kept, QMessageBox::No},
        {"old.", pcapFilter, "old.pcap", pcapMagic, QMessageBox::Yes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " as " + c.filter.toStdString());
        const QString typed = QString::fromStdString(scratch.PathOf(c.typed));
        TModalAnswer<QFileDialog> dialog([&](QFileDialog* d) {
            d->selectNameFilter(c.filter);
            d->setDirectory(QString::fromStdString(scratch.PathOf({})));
            // Typed into the name field, as the user types it.
            auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setText(QString::fromLatin1(c.typed));
            static_cast<QDialog*>(d)->accept();  // as its Save button does
        });
        QString question;
        TModalAnswer<QMessageBox> box([&](QMessageBox* b) {
            question = b->text();
            b->button(c.answer.value_or(QMessageBox::No))->click();
        });
        window.actSaveClick();
        EXPECT_TRUE(dialog.Answered());
        EXPECT_EQ(box.Answered(), c.answer.has_value());
        if (c.answer) {
            EXPECT_EQ(question, QStringLiteral("Файл «old.pcap» уже существует. Заменить?"));
        }
        ASSERT_TRUE(WaitFor([&] { return !window.JobRunning(); }));
        const QString saved = QString::fromLatin1(*c.saved ? c.saved : "old.pcap");
        QFile file(QString::fromStdString(scratch.PathOf(saved.toStdString())));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.read(4), c.start);
        EXPECT_EQ(window.Notice(),
                  *c.saved ? QStringLiteral("Сохранено: 2 пакета в ") + saved : QString());
        // Nothing under the name as typed.
        EXPECT_FALSE(QFile::exists(typed));
        // The notice goes, as it does after a few seconds, before the next case.
        auto* timer = window.findChild<QTimer*>(QStringLiteral("noticeTimer"));
        ASSERT_NE(timer, nullptr);
        timer->start(1);
        ASSERT_TRUE(WaitFor([&] { return window.Notice().isEmpty(); }));
    }
}

// Keyboard-only use: the view shows where the keyboard is (a frame while it has the focus, a
// caret at the text cursor), a selection by keys starts from a place on screen, and Shift+F10
// or the Menu key opens the context menu at the caret.
TEST(ReportView, TheKeyboardSeesTheFocusAndTheCaretAndStartsFromThere) {
    TViewFixture f(40, 5);
    std::string lines = "line 0";
    for (int i = 1; i < 30; ++i) {
        lines += "\r\nline " + std::to_string(i);
    }
    f.data.AppendText(lines);
    f.view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.view));
    QLineEdit elsewhere(&f.view);  // somewhere else for the focus to be
    elsewhere.setGeometry(0, 0, 1, 1);
    elsewhere.show();
    elsewhere.setFocus();
    const QPalette& colours = f.view.palette();
    const auto pixel = [&](QPoint at) {
        return f.view.viewport()->grab().toImage().pixelColor(at);
    };
    const QPoint frameAt(0, f.view.viewport()->height() / 2);
    EXPECT_NE(pixel(frameAt), colours.color(QPalette::Highlight));

    // Tabbed into, scrolled to the end: the caret comes to the top line on screen, and Shift
    // with an arrow selects from there.
    f.view.setFocus(Qt::TabFocusReason);
    EXPECT_EQ(pixel(frameAt), colours.color(QPalette::Highlight));
    const std::size_t top = f.view.VisibleLines().first;
    ASSERT_GT(top, 0u);
    QTest::keyClick(&f.view, Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(f.view.SelectionStart(), (TReportView::TPosition{top, 0}));
    EXPECT_EQ(f.view.SelectedText(), "l");
    // Scrolled away from the caret, a Shift+arrow starts again on screen.
    f.view.Select({top, 2}, {top, 2});
    QTest::keyClick(&f.view, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(&f.view, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(f.view.SelectionStart(), (TReportView::TPosition{0, 0}));
    EXPECT_EQ(f.view.SelectionEnd(), (TReportView::TPosition{1, 0}));

    // The caret: after "line 3", where nothing else is drawn.
    const std::size_t caretLine = 3;
    f.view.Select({caretLine, 6}, {caretLine, 6});
    const QFontMetrics metrics(f.view.font());
    const QPoint caretAt(
        TReportView::kTextMargin + 6 * metrics.horizontalAdvance('M'),
        TReportView::kTextMargin +
            static_cast<int>(caretLine - f.view.VisibleLines().first) * metrics.lineSpacing() +
            metrics.lineSpacing() / 2);
    EXPECT_EQ(pixel(caretAt), colours.color(QPalette::Text));
    elsewhere.setFocus();
    EXPECT_EQ(pixel(caretAt), colours.color(QPalette::Base));
    EXPECT_NE(pixel(frameAt), colours.color(QPalette::Highlight));

    // Both keys ask for the menu at the caret, as the window has it asked for.
    f.view.setContextMenuPolicy(Qt::CustomContextMenu);
    f.view.setFocus();
    QSignalSpy asked(&f.view, &QWidget::customContextMenuRequested);
    QTest::keyClick(&f.view, Qt::Key_F10, Qt::ShiftModifier);
    QTest::keyClick(&f.view, Qt::Key_Menu);
    ASSERT_EQ(asked.size(), 2);
    for (const auto& call : asked) {
        const QPoint at = call.at(0).toPoint();
        EXPECT_LE(std::abs(at.x() - caretAt.x()), metrics.horizontalAdvance('M'));
        EXPECT_LE(std::abs(at.y() - caretAt.y()), metrics.lineSpacing());
    }
}

TEST(MainWindow, ShiftF10AndTheMenuKeyOpenTheContextMenuAtTheCaret) {
    TfrmMain window(Fixed(kTwoInterfaces));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* view = Child<TReportView>(window, "memReport");
    TEntryBatch batch;
    batch.AddText("alpha\r\nbeta\r\ngamma");
    window.AppendToView(batch);
    view->setFocus();
    view->Select({2, 3}, {2, 3});
    const QFontMetrics metrics(view->font());
    const QPoint caret = view->viewport()->mapToGlobal(
        QPoint(TReportView::kTextMargin + 3 * metrics.horizontalAdvance('M'),
               TReportView::kTextMargin + 2 * metrics.lineSpacing()));
    QMenu* menu = window.PopupMenu();
    for (const auto& [key, modifiers] :
         {std::pair{Qt::Key_F10, Qt::ShiftModifier}, std::pair{Qt::Key_Menu, Qt::NoModifier}}) {
        SCOPED_TRACE(key);
        QTest::keyClick(view, key, modifiers);
        ASSERT_TRUE(WaitFor([&] { return menu->isVisible(); }));
        EXPECT_LE((menu->pos() - caret).manhattanLength(), 2 * metrics.lineSpacing())
            << menu->pos().x() << "," << menu->pos().y() << " for " << caret.x() << ","
            << caret.y();
        menu->hide();
    }
}

// The events the accessibility layer was handed, while a test records them.
std::vector<std::pair<QObject*, QAccessible::Event>>& AccessibleEvents() {
    static std::vector<std::pair<QObject*, QAccessible::Event>> events;
    return events;
}

// The notice under the view is read out as the status row's figures are: under its name, its
// words as its description, told to assistive technology as they change.
TEST(MainWindow, TheNoticeUnderTheViewIsReadOutAsTheStatusRowIs) {
    TfrmMain window(Fixed(kTwoInterfaces));
    window.show();
    auto* view = Child<TReportView>(window, "memReport");
    auto* notice = Child<QLabel>(window, "lblNotice");
    ASSERT_NE(notice, nullptr);
    AccessibleEvents().clear();
    const auto previous = QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
        AccessibleEvents().emplace_back(event->object(), event->type());
    });
    const struct {
        const char* what;
        std::function<void()> act;
        QString said;
    } cases[] = {
        {"go to a packet not shown", [&] { window.GoToPacket(5); }, QStringLiteral("не найдено")},
        {"a copy too large", [&] { emit view->CopyRefused(std::uint64_t{452} << 20); },
         QStringLiteral("Не скопировано: текст занимает около 452 МиБ, а буфер обмена принимает не "
                        "больше 256 МиБ. Сохраните его через «Сохранить как текст…».")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AccessibleEvents().clear();
        c.act();
        ASSERT_EQ(window.Notice(), c.said);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(notice);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name), "Сообщение");
        EXPECT_EQ(accessible->text(QAccessible::Description), c.said);
        // Events reach the handler only while assistive technology listens.
        if (QAccessible::isActive()) {
            EXPECT_NE(
                std::find(AccessibleEvents().begin(), AccessibleEvents().end(),
                          std::pair<QObject*, QAccessible::Event>{notice, QAccessible::Alert}),
                AccessibleEvents().end());
        }
    }
    // Gone from the screen, gone from what is read.
    auto* timer = window.findChild<QTimer*>(QStringLiteral("noticeTimer"));
    ASSERT_NE(timer, nullptr);
    timer->start(1);
    ASSERT_TRUE(WaitFor([&] { return window.Notice().isEmpty(); }));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(notice)->text(QAccessible::Description), "");
    QAccessible::installUpdateHandler(previous);
}

}  // namespace
}  // namespace kelvaro

int main(int argc, char** argv) {
    // Window tests never need a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
