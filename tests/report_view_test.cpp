// The report view on its own: wrapping, painting, selection, find, copy, the text size, the
// keyboard and screen readers.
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
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSplitter>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTextBlock>
#include <QThreadPool>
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

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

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
using test::TPaintCounter;
using test::WaitFor;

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

// The search the view made line by line before entries were searched on threads: every line once
// from the selection, wrapping around, then the start line's other part. The reference the
// threads' answers are held to.
std::optional<TReportView::TPosition> LineByLineFind(const TReportView& view, const QString& text,
                                                     bool backward) {
    const std::size_t lines = view.LineCount();
    const TReportView::TPosition start = backward ? view.SelectionStart() : view.SelectionEnd();
    for (std::size_t step = 0; step <= lines; ++step) {
        const std::size_t line =
            backward ? (start.line + lines - step % lines) % lines : (start.line + step) % lines;
        const QString shown = view.Line(line);
        qsizetype at = -1;
        if (step == 0) {
            at = backward ? (start.column - text.size() >= 0
                                 ? shown.lastIndexOf(text, start.column - text.size(),
                                                     Qt::CaseInsensitive)
                                 : -1)
                          : shown.indexOf(text, start.column, Qt::CaseInsensitive);
        } else {
            at = backward ? shown.lastIndexOf(text, -1, Qt::CaseInsensitive)
                          : shown.indexOf(text, 0, Qt::CaseInsensitive);
        }
        if (at >= 0) {
            return TReportView::TPosition{line, at};
        }
    }
    return std::nullopt;
}

// Datagrams of two sizes (a display filter of "greater 150" hides the small ones), marked here and
// there, with text entries among them; more entries than one take of the threads.
void FillForFind(TReportData& data) {
    constexpr std::uint64_t kCount = 16'000;
    TEntryBatch batch;
    for (std::uint64_t n = 1; n <= kCount; ++n) {
        std::string marker = "hay";
        switch (n) {
            case 3001:
                marker = "needle";
                break;
            case 9001:
                marker = "NEEDLE";
                break;
            case 12000:
                marker = "needle";
                break;  // small: hidden by the filter
            case 15001:
                marker = "neEdle";
                break;
            case 11002:
                marker = "loner";
                break;
            default:
                break;
        }
        batch.AddDatagram(n, 0, MarkedDatagram(marker, n % 3 == 0 ? 100 : 200));
        if (n == 6000) {
            batch.AddText("Ошибка: ИГЛА в сене");
        }
        if (n == 10000) {
            // The Kelvin sign is a capital K to a case-blind search.
            batch.AddText("\u212AELVINMARK first\r\nsecond line needle");
        }
    }
    ASSERT_EQ(data.Append(batch), 0);
}

TEST(ReportView, FindOnThreadsGivesWhatTheLineByLineSearchGave) {
    struct TCase {
        const char* name;
        const char* text;
        bool backward;
        bool filtered;
        bool fromEnd;
    };
    const TCase cases[] = {
        {"forward through every match and round", "needle", false, false, false},
        {"backward through every match and round", "needle", true, false, true},
        {"forward under a display filter", "needle", false, true, false},
        {"backward under a display filter", "NEEDLE", true, true, true},
        {"one match: found again on its own line", "loner", false, false, false},
        {"one match backward: found again", "loner", true, false, true},
        {"in a text entry, Cyrillic ignoring case", "игла", false, false, true},
        {"ASCII text matching the Kelvin sign", "kelvinmark", true, false, false},
        {"no match", "absent", false, false, false},
        {"no match under a filter", "absent", true, true, true},
        {"a line break matches nothing", "hay\n", false, false, false},
    };
    TViewFixture f(100, 20);
    FillForFind(f.data);
    TDisplayFilter large;
    ASSERT_FALSE(large.Compile("greater 150", -1));
    f.view.SetFindSliceMs(0);  // everything but the start entry on the threads
    QSignalSpy finished(&f.view, &TReportView::FindFinished);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        f.data.SetDisplayFilter(c.filtered ? large : TDisplayFilter{}, {}, 0);
        const TReportView::TPosition start{c.fromEnd ? f.view.LineCount() - 1 : 0, 0};
        f.view.Select(start, start);
        const QString text = QString::fromUtf8(c.text);
        // Again and again, as F3 does: each time from the match before.
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            const auto expected = LineByLineFind(f.view, text, c.backward);
            const auto before = std::pair(f.view.SelectionStart(), f.view.SelectionEnd());
            finished.clear();
            TReportView::TFindResult result = f.view.Find(text, c.backward);
            if (result == TReportView::TFindResult::kSearching) {
                ASSERT_TRUE(finished.wait(60000));
                result = finished.at(0).at(0).toBool() ? TReportView::TFindResult::kFound
                                                       : TReportView::TFindResult::kNotFound;
            }
            EXPECT_FALSE(f.view.Searching());
            if (!expected) {
                EXPECT_EQ(result, TReportView::TFindResult::kNotFound);
                EXPECT_EQ(std::pair(f.view.SelectionStart(), f.view.SelectionEnd()), before);
                break;
            }
            ASSERT_EQ(result, TReportView::TFindResult::kFound);
            EXPECT_EQ(f.view.SelectionStart().line, expected->line);
            EXPECT_EQ(f.view.SelectionStart().column, expected->column);
            EXPECT_EQ(f.view.SelectionEnd().column, expected->column + text.size());
        }
    }
}

// A hex search matches a datagram's bytes wherever its dump shows them: across the bar in the
// middle of a row and across rows, in a report with the ICMP line as well; the view's own lines
// are searched for the text.
TEST(ReportView, AHexSearchFindsTheBytesAcrossTheDumpsBarAndRows) {
    TViewFixture f(100, 20);
    const std::vector<std::uint8_t> needle = {0xDE, 0xAD, 0xBE, 0xEF};
    const auto withNeedle = [&](std::uint8_t protocol, std::size_t offset) {
        std::vector<std::uint8_t> payload(80, '.');
        std::copy(needle.begin(), needle.end(), payload.begin() + static_cast<long>(offset - 20));
        return test::MakeIpv4(test::kAddressB, test::kAddressA, protocol, payload);
    };
    TEntryBatch batch;
    for (std::uint64_t n = 1; n <= 16'000; ++n) {
        if (n == 3001) {
            batch.AddDatagram(n, 0, withNeedle(17, 22));  // bytes 22, 23 | 24, 25
        } else if (n == 9001) {
            batch.AddDatagram(n, 0, withNeedle(1, 46));  // bytes 46, 47 on one row, 48, 49 next
        } else {
            batch.AddDatagram(n, 0, MarkedDatagram("hay"));
        }
        if (n == 6000) {
            batch.AddText("a line of text: de ad be ef");
        }
    }
    ASSERT_EQ(f.data.Append(batch), 0);
    f.view.SetFindSliceMs(0);  // everything but the start entry on the threads
    QSignalSpy finished(&f.view, &TReportView::FindFinished);
    const auto find = [&](const char* text, bool backward) {
        finished.clear();
        TReportView::TFindResult result = f.view.Find(QString::fromUtf8(text), backward);
        if (result == TReportView::TFindResult::kSearching) {
            EXPECT_TRUE(finished.wait(60000));
            result = !finished.isEmpty() && finished.at(0).at(0).toBool()
                         ? TReportView::TFindResult::kFound
                         : TReportView::TFindResult::kNotFound;
        }
        return result;
    };
    // Which match is selected: the one across the bar, the text, or the one across rows.
    const auto selected = [&]() -> std::string {
        const TReportView::TPosition start = f.view.SelectionStart();
        const TReportView::TPosition end = f.view.SelectionEnd();
        if (f.view.SelectedText() == "DE AD | BE EF") {
            return "bar";
        }
        if (f.view.SelectedText() == "de ad be ef") {
            return "text";
        }
        if (end.line == start.line + 1 && f.view.Line(start.line).mid(start.column, 2) == "DE" &&
            f.view.Line(end.line).startsWith(QStringLiteral("000048 BE EF"))) {
            return "rows";
        }
        return f.view.SelectedText().toStdString();
    };
    struct TCase {
        const char* text;
        bool backward;
        std::vector<std::string> order;  // from the top (the end, backward), round and again
    };
    const TCase cases[] = {
        {"DE AD BE EF", false, {"bar", "text", "rows", "bar"}},
        // The view's own lines are searched for the text as it is typed.
        {"  de  ad be ef ", false, {"bar", "rows", "bar"}},
        {"de ad be ef", true, {"rows", "text", "bar", "rows"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::size_t from = c.backward ? f.view.LineCount() - 1 : 0;
        f.view.Select({from, 0}, {from, 0});
        for (const std::string& expected : c.order) {
            ASSERT_EQ(find(c.text, c.backward), TReportView::TFindResult::kFound);
            EXPECT_EQ(selected(), expected);
            EXPECT_FALSE(f.view.Searching());
        }
    }
    // Bytes no datagram holds: nothing found, the selection kept.
    const auto before = std::pair(f.view.SelectionStart(), f.view.SelectionEnd());
    EXPECT_EQ(find("DE AD BE EF 00", false), TReportView::TFindResult::kNotFound);
    EXPECT_EQ(std::pair(f.view.SelectionStart(), f.view.SelectionEnd()), before);
}

TEST(ReportView, FindOnThreadsStopsAtOnceWhenCancelledReplacedOrCleared) {
    TViewFixture f(100, 20);
    FillForFind(f.data);
    f.view.SetFindSliceMs(0);
    QSignalSpy finished(&f.view, &TReportView::FindFinished);
    const auto settle = [] {
        for (int turn = 0; turn < 20; ++turn) {
            QCoreApplication::processEvents();
        }
    };
    // Cancelled: never reports.
    f.view.Select({0, 0}, {0, 0});
    ASSERT_EQ(f.view.Find(QStringLiteral("absent"), false), TReportView::TFindResult::kSearching);
    f.view.CancelFind();
    settle();
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_FALSE(f.view.Searching());
    // Replaced by a new search: only the new one reports.
    ASSERT_EQ(f.view.Find(QStringLiteral("absent"), false), TReportView::TFindResult::kSearching);
    ASSERT_EQ(f.view.Find(QStringLiteral("loner"), false), TReportView::TFindResult::kSearching);
    ASSERT_TRUE(finished.wait(60000));
    settle();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_EQ(f.view.SelectedText(), "loner");
    // The store cleared under the threads: they stop first, and the search is over.
    finished.clear();
    f.view.Select({0, 0}, {0, 0});
    ASSERT_EQ(f.view.Find(QStringLiteral("absent"), false), TReportView::TFindResult::kSearching);
    f.data.Clear();
    settle();
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_FALSE(f.view.Searching());
    // And the view searches what comes after.
    FillForFind(f.data);
    f.view.Select({0, 0}, {0, 0});
    TReportView::TFindResult result = f.view.Find(QStringLiteral("needle"), false);
    if (result == TReportView::TFindResult::kSearching) {
        ASSERT_TRUE(finished.wait(60000));
        EXPECT_TRUE(finished.at(0).at(0).toBool());
    }
    EXPECT_EQ(f.view.SelectedText(), "needle");
}

TEST(ReportView, AFloodPaintsOnceAFrameFollowingTheEndAndALoneLineShowsAtOnce) {
    TViewFixture f(60);
    const int frameMs = FrameIntervalMs(&f.view);
    // Quiet: nothing waits to be painted.
    QTest::qWait(3 * frameMs);

    // A lone line after a pause is painted in the next turn of the event loop, with no frame to
    // wait for; well within 100 ms however busy the machine.
    QElapsedTimer lone;
    lone.start();
    std::uint64_t frames = f.view.FramesPainted();
    f.data.AppendText("lone");
    ASSERT_TRUE(WaitFor([&] { return f.view.FramesPainted() > frames; }, 100));
    EXPECT_LE(lone.elapsed(), 100);
    EXPECT_TRUE(f.view.AtEnd());

    // Batches far faster than frames: a bounded number, a millisecond or so apart.
    constexpr int kBatches = 300;
    frames = f.view.FramesPainted();
    QElapsedTimer flood;
    flood.start();
    for (int batch = 0; batch < kBatches; ++batch) {
        f.data.AppendText("batch " + std::to_string(batch));
        QTest::qWait(1);
    }
    const qint64 floodMs = flood.elapsed();
    const std::uint64_t painted = f.view.FramesPainted() - frames;
    // At most one frame a refresh interval (and the one at the start); and the view kept
    // showing the flood as it came, not only once it ended.
    EXPECT_LE(painted, static_cast<std::uint64_t>(floodMs / frameMs + 2))
        << painted << " frames in " << floodMs << " ms";
    EXPECT_GE(painted, 2u) << floodMs << " ms";
    // It followed the end all along; the last batch is painted within a frame or two.
    EXPECT_TRUE(f.view.AtEnd());
    EXPECT_EQ(f.view.VisibleLines().second, f.view.LineCount());
    frames = f.view.FramesPainted();
    f.data.AppendText("last");
    ASSERT_TRUE(WaitFor([&] { return f.view.FramesPainted() > frames; }, 100));
    EXPECT_EQ(f.view.Line(f.view.VisibleLines().second - 1), "last");
}

TEST(ReportView, TheScrollBarRepaintsOnlyWhenItsHandleMoves) {
    TViewFixture f(40);
    std::string many;
    for (int line = 0; line < 20000; ++line) {
        many += "line " + std::to_string(line) + "\r\n";
    }
    f.data.AppendText(many);
    QScrollBar* bar = f.view.verticalScrollBar();
    ASSERT_TRUE(WaitFor([&] { return bar->isVisible(); }));
    QTest::qWait(3 * FrameIntervalMs(&f.view));
    TPaintCounter counter(bar);

    // At the end with the handle at its shortest, new lines move it by no pixel: the range and
    // the value change, the picture does not.
    for (int batch = 0; batch < 50; ++batch) {
        f.data.AppendText("more");
        QTest::qWait(1);
    }
    QTest::qWait(3 * FrameIntervalMs(&f.view));
    EXPECT_TRUE(f.view.AtEnd());
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(counter.paints, 0);

    // Moved to the top, it is drawn there; and there new lines leave it as it is again.
    bar->setValue(0);
    ASSERT_TRUE(WaitFor([&] { return counter.paints > 0; }, 1000));
    QTest::qWait(3 * FrameIntervalMs(&f.view));
    counter.paints = 0;
    f.data.AppendText("still more");
    QTest::qWait(3 * FrameIntervalMs(&f.view));
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(counter.paints, 0);

    // A short text whose handle grows shorter with each line: it is drawn again, within a frame
    // or two.
    f.data.ReplaceWithText("one\r\ntwo");
    QTest::qWait(3 * FrameIntervalMs(&f.view));
    for (int line = 0; line < 30; ++line) {
        counter.paints = 0;
        f.data.AppendText("growing");
        if (bar->maximum() > 0) {
            ASSERT_TRUE(WaitFor([&] { return counter.paints > 0; }, 200)) << line;
        }
    }
}

// Runs `paint` while every thread of Qt's global pool is held; whether the paint handed work to
// the pool, and so had to wait for a held thread.
bool PaintWaitsForThePool(const std::function<void()>& paint) {
    constexpr int kHoldMs = 500;
    QThreadPool* pool = QThreadPool::globalInstance();
    std::atomic<bool> painted = false;
    std::atomic<int> heldOut = 0;
    std::atomic<int> holding = 0;
    for (int thread = 0; thread < pool->maxThreadCount(); ++thread) {
        pool->start([&] {
            ++holding;
            QElapsedTimer held;
            held.start();
            while (!painted && held.elapsed() < kHoldMs) {
                QThread::msleep(1);
            }
            heldOut += painted ? 0 : 1;
        });
    }
    WaitFor([&] { return holding == pool->maxThreadCount(); });
    paint();
    painted = true;
    pool->waitForDone();
    return heldOut > 0;
}

TEST(ReportView, TheScrollBarIsDrawnWithoutQtsDrawingThreads) {
#if defined(__SANITIZE_THREAD__)
    // Qt's pool hands the jobs over under its own lock, which the thread checker does not see.
    GTEST_SKIP() << "Qt's thread pool is not instrumented for the thread checker";
#endif
    // Tall, so that the style's fills run to hundreds of rows.
    TViewFixture f(40, 40);
    std::string many;
    for (int line = 0; line < 1000; ++line) {
        many += "line\r\n";
    }
    f.data.AppendText(many);
    QScrollBar* bar = f.view.verticalScrollBar();
    ASSERT_TRUE(WaitFor([&] { return bar->isVisible(); }));
    QScrollBar plain(Qt::Vertical);
    plain.setRange(bar->minimum(), bar->maximum());
    plain.setPageStep(bar->pageStep());
    plain.resize(bar->size());
    plain.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
    if (!PaintWaitsForThePool([&] { plain.repaint(); })) {
        GTEST_SKIP() << "this Qt draws a scroll bar without its pool anyway";
    }
    EXPECT_FALSE(PaintWaitsForThePool([&] { bar->repaint(); }));
    // Pressed on its handle (drawn otherwise) too.
    bar->setSliderDown(true);
    EXPECT_FALSE(PaintWaitsForThePool([&] { bar->repaint(); }));
    bar->setSliderDown(false);

    // In strips it is the same picture as drawn whole, at any scale, wherever its handle is.
    TStripScrollBarStyle strips(nullptr);
    for (const qreal scale : {1.0, 1.5, 2.0}) {
        for (const int value : {0, 37, 1000}) {
            QStyleOptionSlider option;
            option.initFrom(bar);
            option.rect = QRect(0, 0, bar->width(), 600);
            option.orientation = Qt::Vertical;
            option.minimum = 0;
            option.maximum = 1000;
            option.pageStep = 40;
            option.sliderPosition = option.sliderValue = value;
            option.subControls = QStyle::SC_All;
            const auto draw = [&](const QStyle& style) {
                QImage image(option.rect.size() * scale, QImage::Format_ARGB32_Premultiplied);
                image.setDevicePixelRatio(scale);
                image.fill(Qt::white);
                QPainter painter(&image);
                style.drawComplexControl(QStyle::CC_ScrollBar, &option, &painter);
                return image;
            };
            // Laid over the bar's background strip by strip, each pixel within a rounding.
            const QImage inStrips = draw(strips);
            const QImage whole = draw(*QApplication::style());
            ASSERT_EQ(inStrips.size(), whole.size());
            int differing = 0;
            for (int y = 0; y < whole.height(); ++y) {
                for (int x = 0; x < whole.width(); ++x) {
                    const QColor a = inStrips.pixelColor(x, y);
                    const QColor b = whole.pixelColor(x, y);
                    differing += std::abs(a.red() - b.red()) > 1 ||
                                 std::abs(a.green() - b.green()) > 1 ||
                                 std::abs(a.blue() - b.blue()) > 1;
                }
            }
            EXPECT_EQ(differing, 0) << "at scale " << scale << ", value " << value;
        }
    }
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
