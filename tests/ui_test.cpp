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

#include "capture_cache.h"
#include "capture_file.h"
#include "compile_message.h"
#include "event_wait.h"
#include "frame_pacing.h"
#include "interface_list.h"
#include "live_capture.h"
#include "main_window.h"
#include "netns.h"
#include "netns_test.h"
#include "process_probe.h"
#include "report_check.h"
#include "report_view.h"
#include "scripted_sniffer.h"
#include "status_row.h"
#include "system_error.h"
#include "window_fixtures.h"

namespace kelvaro {
namespace {

using test::Child;
using test::CompileMessage;
using test::Fixed;
using test::kRefused;
using test::kTwoInterfaces;
using test::MarkedDatagram;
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
    ASSERT_EQ(actions.size(), 9);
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
    EXPECT_TRUE(actions[7]->isSeparator());
    ASSERT_NE(actions[8]->menu(), nullptr);
    EXPECT_EQ(actions[8]->text(), "Недавние");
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
    EXPECT_EQ(order, QStringList({"btnStartStop", "lstPackets", "memReport", "cbInterfaces",
                                  "spePort", "edtFilter"}));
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
    std::uint64_t TakePacketNumbers(std::uint64_t) override { return 1; }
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
        EXPECT_EQ(text.toStdString(), "\n" + ErrorLine(SystemErrorText(EADDRNOTAVAIL)));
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

TEST(MainWindow, AFloodOfBatchesIsDrawnOnceAFrameAndTheLastReachesTheScreen) {
    TfrmMain window(Fixed(kTwoInterfaces));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* pacer = window.findChild<TWindowFramePacer*>(QStringLiteral("framePacer"));
    ASSERT_NE(pacer, nullptr);
    auto* view = Child<TReportView>(window, "memReport");
    const int frameMs = FrameIntervalMs(&window);
    QTest::qWait(3 * frameMs);

    // Each batch asks the list, the view and the scroll bars to repaint; the window draws once
    // a frame, the first at once, and once the frames follow back to back, every third frame;
    // every sixth once each frame brings more entries than anyone reads.
    // A batch of the heavy flood is heavy by itself, so that every frame after one is, however
    // slowly the machine takes them.
    struct TCase {
        const char* name;
        int batches;
        int reportsPerBatch;
        bool heavy;
    };
    const TCase cases[] = {
        {"a flood", 200, 5, false},
        {"a heavy flood", 60, static_cast<int>(TWindowFramePacer::kHeavyFloodEntries) + 1, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int factor = c.heavy ? TWindowFramePacer::kHeavyFloodFrameFactor
                                   : TWindowFramePacer::kFloodFrameFactor;
        const std::uint64_t before = pacer->Frames();
        QElapsedTimer flood;
        flood.start();
        for (int batch = 0; batch < c.batches; ++batch) {
            window.AppendToView(Reports(c.reportsPerBatch));
            QTest::qWait(1);
        }
        const qint64 floodMs = flood.elapsed();
        const std::uint64_t frames = pacer->Frames() - before;
        // The first frames of a flood come at the screen's pace, and the heavy pace follows a
        // frame at the flood's pace.
        EXPECT_LE(frames, static_cast<std::uint64_t>(floodMs / (frameMs * factor) +
                                                     TWindowFramePacer::kFloodFrames + 3))
            << frames << " frames in " << floodMs << " ms";
        EXPECT_GE(frames, 2u);
        EXPECT_TRUE(pacer->Flooded());
        EXPECT_EQ(pacer->HeavilyFlooded(), c.heavy);

        // The last batch is on screen within a frame or two of the flood's pace, the view at
        // its end.
        const std::uint64_t last = pacer->Frames();
        const std::uint64_t viewFrames = view->FramesPainted();
        window.AppendToView(Reports(1, "last"));
        const int withinMs = 2 * factor * frameMs;
        ASSERT_TRUE(WaitFor([&] { return pacer->Frames() > last; }, withinMs));
        ASSERT_TRUE(WaitFor([&] { return view->FramesPainted() > viewFrames; }, withinMs));
        EXPECT_TRUE(view->AtEnd());

        // After a pause, a lone batch is drawn at once, at the screen's pace again.
        QTest::qWait((TWindowFramePacer::kHeavyFloodFrameFactor + 2) * frameMs);
        const std::uint64_t paused = pacer->Frames();
        window.AppendToView(Reports(1, "alone"));
        ASSERT_TRUE(WaitFor([&] { return pacer->Frames() > paused; }, 100));
        EXPECT_FALSE(pacer->Flooded());
        EXPECT_FALSE(pacer->HeavilyFlooded());
    }
}

TEST(MainWindow, QueuedBatchesAreTakenOnceAFrameAndALoneOneAtOnce) {
    TfrmMain window(Fixed(kTwoInterfaces));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* view = Child<TReportView>(window, "memReport");
    const int frameMs = FrameIntervalMs(&window);
    const std::atomic<bool> never{false};
    QTest::qWait((TfrmMain::kDrainPauseFrames + 1) * frameMs);

    // After a pause a batch is taken on the event loop's next turn, not a frame later.
    const std::size_t before = view->LineCount();
    ASSERT_TRUE(window.AppendEntries(Reports(1, "alone"), never));
    QCoreApplication::processEvents();
    const std::size_t linesPerReport = view->LineCount() - before;
    ASSERT_GT(linesPerReport, 0u);

    // A batch a millisecond: each is taken, but after the first few the view is told once a
    // frame.
    QSignalSpy told(view, &TReportView::ContentChanged);
    constexpr int kBatches = 100;
    constexpr int kReportsPerBatch = 2;
    QElapsedTimer flood;
    flood.start();
    for (int i = 0; i < kBatches; ++i) {
        ASSERT_TRUE(window.AppendEntries(Reports(kReportsPerBatch, "flood"), never));
        QTest::qWait(1);
    }
    const std::size_t expected = before + linesPerReport * (1 + kBatches * kReportsPerBatch);
    ASSERT_TRUE(WaitFor([&] { return view->LineCount() == expected; }))
        << view->LineCount() << " lines, not " << expected;
    // About one update a frame; a slow machine's stalls end a flood's pace for a few batches, and
    // still leave it far below one update a batch.
    EXPECT_LE(told.count(), kBatches / 4)
        << told.count() << " updates in " << flood.elapsed() << " ms";
    EXPECT_TRUE(view->AtEnd());

    // After the flood and a pause, a batch is taken at once again.
    QTest::qWait((TfrmMain::kDrainPauseFrames + 1) * TWindowFramePacer::kFloodFrameFactor *
                 frameMs);
    const std::size_t paused = view->LineCount();
    ASSERT_TRUE(window.AppendEntries(Reports(1, "after"), never));
    QCoreApplication::processEvents();
    EXPECT_EQ(view->LineCount(), paused + linesPerReport);
}

// Batches queued while the window was busy are taken in one go, in order; one that starts a new
// source's content among them lets go of what came before it.
TEST(MainWindow, BatchesQueuedTogetherAreTakenInOrderAndANewSourceAmongThemClearsFirst) {
    TfrmMain window(Fixed(kTwoInterfaces));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* view = Child<TReportView>(window, "memReport");
    const std::atomic<bool> never{false};
    const auto shown = [&] {
        std::string text;
        for (std::size_t line = 0; line < view->LineCount(); ++line) {
            text += view->Line(line).toStdString() + "\n";
        }
        return text;
    };
    for (const char* marker : {"old", "older"}) {
        ASSERT_TRUE(window.AppendEntries(Reports(2, marker), never));
    }
    TEntryBatch starts = Reports(1, "new");
    starts.MarkStartsContent();
    ASSERT_TRUE(window.AppendEntries(std::move(starts), never));
    ASSERT_TRUE(window.AppendEntries(Reports(2, "newer"), never));
    ASSERT_TRUE(WaitFor([&] { return shown().find("newer 1") != std::string::npos; })) << shown();
    const std::string text = shown();
    EXPECT_EQ(text.find("old"), std::string::npos) << text;
    const auto first = text.find("new 0");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_LT(first, text.find("newer 0"));
    EXPECT_LT(text.find("newer 0"), text.find("newer 1"));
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
    EXPECT_EQ(
        view->PlainText(),
        kept + "\n" + QString::fromStdString(ErrorLine(StoreFailureText(EFBIG, CacheFolder()))));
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
        // pcapng, saved as the store keeps it, carries the view's own line as the writer's
        // comment; pcap has no place for it.
        const std::string comment = magic.startsWith('\x0A')
                                        ? "\nКомментарий потока: Dropped by the kernel: 1 datagram"
                                        : "";
        const std::string expected =
            "\n" + BuildPacketReport(MarkedDatagram("one"), 1, kNoPortFilter).value() + comment +
            "\n" + BuildPacketReport(MarkedDatagram("two", 60), 2, kNoPortFilter).value();
        std::string expectedText;
        for (char c : expected) {
            if (c != '\r') {
                expectedText += c;
            }
        }
        EXPECT_EQ(view->PlainText().toStdString(), expectedText);
        EXPECT_EQ(window.PacketCount(), 2u);

        // A file that is not a capture: one error line naming it, after what the view showed;
        // a save into a missing directory: one error line naming the file, and no file.
        window.OpenCapture(QString::fromLatin1(dir));
        ASSERT_TRUE(WaitFor([&] {
            window.DrainEntries();
            return !window.JobRunning() && view->PlainText().contains(QStringLiteral("Ошибка"));
        }));
        const std::string notACapture =
            "Ошибка: " + std::string(dir) + ": " + SystemErrorText(EISDIR);
        EXPECT_EQ(view->PlainText().toStdString(), expectedText + "\n" + notACapture);
        const std::string missing = std::string(dir) + "/missing" + name;
        window.SaveCapture(QString::fromStdString(missing));
        ASSERT_TRUE(WaitFor([&] { return !window.JobRunning(); }));
        EXPECT_EQ(view->PlainText().toStdString(), expectedText + "\n" + notACapture +
                                                       "\nОшибка: " + missing + ": " +
                                                       SystemErrorText(ENOENT));
    }
    EXPECT_EQ(std::system((std::string("rm -rf ") + dir).c_str()), 0);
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

    // A refused expression: one line after what the view showed, nothing read, the field to
    // mend.
    field->setText(QStringLiteral("udp and"));
    Child<QSpinBox>(window, "spePort")->setFocus();
    window.OpenCapture(QString::fromStdString(path));
    ASSERT_TRUE(WaitFor([&] {
        window.DrainEntries();
        return !window.JobRunning();
    }));
    window.DrainEntries();
    EXPECT_EQ(view->PlainText().toStdString(),
              text.toStdString() + "\nОшибка: " + kRefused + CompileMessage("udp and"));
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

// An Open that fails before its file's first record (a refused expression, a file that is
// missing, a directory, not a capture, or cut inside its first record) leaves the view as it was:
// its text with one error line after it, its name, its counts and its numbering. A file read
// whole replaces the view, an empty one included.
TEST(MainWindow, AnOpenThatFailsBeforeAnyRecordLeavesTheViewAsItWas) {
    TScratchDirectory scratch;
    const std::string shown = scratch.PathOf("shown.pcap");
    const std::string cut = scratch.PathOf("cut.pcap");
    const std::string empty = scratch.PathOf("empty.pcap");
    const std::string next = scratch.PathOf("next.pcapng");
    for (const auto& [path, markers] :
         std::initializer_list<std::pair<const std::string&, std::vector<std::string>>>{
             {shown, {"one", "two"}}, {cut, {"cut"}}, {empty, {}}}) {
        TCaptureFileWriter writer;
        ASSERT_EQ(writer.Open(path), 0);
        for (const std::string& marker : markers) {
            ASSERT_EQ(writer.Write(1'700'000'000'000'000'000, MarkedDatagram(marker)), 0);
        }
        ASSERT_EQ(writer.Commit(), 0);
    }
    // The file's header whole, its only record cut short.
    constexpr off_t kPcapHeaderBytes = 24;
    ASSERT_EQ(truncate(cut.c_str(), kPcapHeaderBytes + 10), 0);
    const std::string words = scratch.PathOf("words.pcap");
    std::ofstream(words) << "a text file, not a capture at all\n";
    {
        TPcapngWriter writer;
        ASSERT_EQ(writer.Open(next), 0);
        ASSERT_EQ(writer.Write(1'700'000'000'000'000'000, MarkedDatagram("next")), 0);
        ASSERT_EQ(writer.Commit(), 0);
    }

    TfrmMain window(Fixed(kTwoInterfaces));
    auto* view = Child<TReportView>(window, "memReport");
    auto* field = Child<QLineEdit>(window, "edtFilter");
    auto* status = window.findChild<TStatusRow*>();
    ASSERT_NE(status, nullptr);
    const auto open = [&](const std::string& path) {
        window.OpenCapture(QString::fromStdString(path));
        EXPECT_TRUE(WaitFor([&] {
            window.DrainEntries();
            return !window.JobRunning();
        }));
        window.DrainEntries();
        window.UpdateStatusRow();
        return view->PlainText().toStdString();
    };
    ASSERT_NE(open(shown).find("Packet ID: 2 "), std::string::npos);
    const TStatusCounts counts = status->Counts();
    EXPECT_EQ(counts.received, 2u);
    EXPECT_EQ(window.windowTitle(), "Kelvaro — shown.pcap");

    const struct {
        const char* what;
        std::string filter;
        std::string path;
        std::string line;  // the error line, or its start where the reader's words follow
    } cases[] = {
        {"a refused expression", "udp and", shown,
         "Ошибка: " + kRefused + CompileMessage("udp and")},
        {"a missing file", "", scratch.PathOf("missing.pcap"),
         "Ошибка: " + scratch.PathOf("missing.pcap") + ": " + SystemErrorText(ENOENT)},
        {"a directory", "", scratch.PathOf(""),
         "Ошибка: " + scratch.PathOf("") + ": " + SystemErrorText(EISDIR)},
        {"not a capture", "", words, "Ошибка: " + words + ": "},
        {"its first record cut", "", cut, "Ошибка: " + cut + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = view->PlainText().toStdString();
        field->setText(QString::fromStdString(c.filter));
        const std::string after = open(c.path);
        ASSERT_EQ(after.substr(0, before.size()), before);
        const std::string added = after.substr(before.size());
        EXPECT_EQ(added.rfind("\n" + c.line, 0), 0u) << added;
        EXPECT_EQ(added.find('\n', 1), std::string::npos) << added;
        EXPECT_EQ(window.windowTitle(), "Kelvaro — shown.pcap");
        EXPECT_EQ(status->Counts(), counts);
        // A capture started now would number on from the file shown.
        EXPECT_EQ(window.PacketCount(), 2u);
    }
    field->clear();

    // A capture with no records is read whole: the view shows it, empty.
    EXPECT_EQ(open(empty), "");
    EXPECT_EQ(window.windowTitle(), "Kelvaro — empty.pcap");
    EXPECT_EQ(status->Counts(), TStatusCounts{});
    std::string report = BuildPacketReport(MarkedDatagram("next"), 1, kNoPortFilter).value();
    std::erase(report, '\r');
    EXPECT_EQ(open(next), "\n" + report);
    EXPECT_EQ(window.windowTitle(), "Kelvaro — next.pcapng");
    EXPECT_EQ(window.PacketCount(), 1u);
}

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
