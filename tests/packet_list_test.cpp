// The packet list: its rows over the store, its following of new rows, its link to the report
// view and the status row, its keys, what screen readers are told, and its memory.
#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture_file.h"
#include "datagram_store.h"
#include "display_filter.h"
#include "event_wait.h"
#include "failure_print.h"
#include "frame_pacing.h"
#include "live_capture.h"
#include "main_window.h"
#include "packet_list.h"
#include "packet_list_model.h"
#include "report_document.h"
#include "report_view.h"
#include "status_row.h"

namespace kelvaro {
namespace {

using TBytes = std::vector<std::uint8_t>;

// A datagram's time in the tests: 2026-01-02 03:04:05 UTC plus `microseconds`.
constexpr std::int64_t kBaseTimeNs = 1767323045'000'000'000;
std::int64_t TimeNs(std::int64_t microseconds) {
    return kBaseTimeNs + microseconds * 1000;
}

// An IPv4 header of 20 bytes from 198.18.0.2 to 198.18.0.1 before `payload`.
TBytes Ipv4(std::uint8_t protocol, const TBytes& payload) {
    const std::size_t total = 20 + payload.size();
    TBytes d = {0x45,
                0,
                static_cast<std::uint8_t>(total >> 8),
                static_cast<std::uint8_t>(total),
                0x12,
                0x34,
                0,
                0,
                64,
                protocol,
                0,
                0,
                198,
                18,
                0,
                2,
                198,
                18,
                0,
                1};
    d.resize(total);
    std::copy(payload.begin(), payload.end(), d.begin() + 20);
    return d;
}

// UDP from port 5000 to 53 with `data` bytes.
TBytes Udp(std::size_t data) {
    const std::size_t length = 8 + data;
    TBytes u = {0x13,
                0x88,
                0,
                53,
                static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length),
                0,
                0};
    u.resize(length, 'u');
    return u;
}

// An ICMP echo request, id 0x002a, sequence 7, with 56 bytes of data: an 84-byte ping.
TBytes Ping() {
    TBytes i = {8, 0, 0, 0, 0x00, 0x2a, 0x00, 0x07};
    i.resize(8 + 56, 0);
    return Ipv4(1, i);
}

// A TCP SYN from port 40000 to 443.
TBytes Syn() {
    return Ipv4(
        6, {0x9c, 0x40, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xfa, 0xf0, 0, 0, 0, 0});
}

// Datagrams numbered from `first`, a microsecond apart from `first`'s microsecond on.
TEntryBatch Datagrams(std::uint64_t first, std::size_t count,
                      const TBytes& bytes = Ipv4(17, Udp(4))) {
    TEntryBatch batch;
    for (std::size_t i = 0; i < count; ++i) {
        batch.AddDatagram(first + i, TimeNs(static_cast<std::int64_t>(first + i)), bytes);
    }
    return batch;
}

QString Cell(const QAbstractItemModel& model, int row, int column) {
    return model.data(model.index(row, column)).toString();
}

TEST(PacketListModel, RowsShowTheStoresEntriesAndTheTimeAsChosen) {
    TDatagramStore store;
    // As the view holds them: an empty line first, which the list has no row for.
    store.AppendText({});
    TEntryBatch batch;
    batch.AddDatagram(7, TimeNs(0), Ping());
    batch.AddDatagram(8, TimeNs(1500), Syn());
    batch.AddText("Dropped by the kernel: 3\r\nsecond line");
    batch.AddDatagram(12, TimeNs(1000), Ipv4(17, Udp(12)));
    ASSERT_EQ(store.Append(batch), 0);
    TPacketListModel model(store);
    model.Refresh();

    using M = TPacketListModel;
    ASSERT_EQ(model.rowCount(), 4);
    ASSERT_EQ(model.columnCount(), M::kColumnCount);
    const struct {
        const char* number;
        const char* source;
        const char* destination;
        const char* protocol;
        const char* length;
        const char* info;
    } rows[] = {
        {"7", "198.18.0.2", "198.18.0.1", "ICMP", "84", "Echo request id=0x002a seq=7"},
        {"8", "198.18.0.2:40000", "198.18.0.1:443", "TCP", "40",
         "40000 → 443 [SYN] Seq=1 Win=64240 Len=0"},
        // A text line: its words, made one line, in Info and nothing else.
        {"", "", "", "", "", "Dropped by the kernel: 3  second line"},
        {"12", "198.18.0.2:5000", "198.18.0.1:53", "UDP", "40", "5000 → 53 Len=12"},
    };
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        const auto& expected = rows[row];
        EXPECT_EQ(Cell(model, row, M::kNumberColumn), expected.number);
        EXPECT_EQ(Cell(model, row, M::kSourceColumn), expected.source);
        EXPECT_EQ(Cell(model, row, M::kDestinationColumn), expected.destination);
        EXPECT_EQ(Cell(model, row, M::kProtocolColumn), expected.protocol);
        EXPECT_EQ(Cell(model, row, M::kLengthColumn), expected.length);
        EXPECT_EQ(Cell(model, row, M::kInfoColumn), QString::fromUtf8(expected.info));
    }
    EXPECT_EQ(model.EntryOfRow(2), 3u);
    EXPECT_EQ(model.RowOfEntry(0), -1);

    const struct {
        M::TTimeFormat format;
        std::vector<QString> times;
    } formats[] = {
        {M::TTimeFormat::kAbsolute,
         {M::AbsoluteTimeText(TimeNs(0)), M::AbsoluteTimeText(TimeNs(1500)), "",
          M::AbsoluteTimeText(TimeNs(1000))}},
        {M::TTimeFormat::kSinceFirst, {"0.000000", "0.001500", "", "0.001000"}},
        // The text line between has no time: the last row counts from the TCP one, which came
        // later (a stream may go back in time).
        {M::TTimeFormat::kSincePrevious, {"0.000000", "0.001500", "", "-0.000500"}},
    };
    for (const auto& [format, times] : formats) {
        model.SetTimeFormat(format);
        for (int row = 0; row < 4; ++row) {
            EXPECT_EQ(Cell(model, row, M::kTimeColumn), times[static_cast<std::size_t>(row)])
                << static_cast<int>(format) << " row " << row;
        }
    }
    // The time of day, to the microsecond, in local time.
    EXPECT_TRUE(M::AbsoluteTimeText(TimeNs(1500)).endsWith(QStringLiteral(":05.001500")))
        << M::AbsoluteTimeText(TimeNs(1500)).toStdString();
}

// Under a display filter the previous datagram is the previous one shown: the TCP one between
// the ping and the UDP one is hidden, so the UDP row counts from the ping.
TEST(PacketListModel, TheTimeSinceThePreviousCountsFromThePreviousRowShown) {
    TDatagramStore store;
    store.AppendText({});
    TEntryBatch batch;
    batch.AddDatagram(7, TimeNs(0), Ping());
    batch.AddDatagram(8, TimeNs(1500), Syn());
    batch.AddDatagram(12, TimeNs(4000), Ipv4(17, Udp(12)));
    ASSERT_EQ(store.Append(batch), 0);
    TPacketListModel model(store);
    model.Refresh();
    model.SetTimeFormat(TPacketListModel::TTimeFormat::kSincePrevious);
    TDisplayFilter filter;
    ASSERT_EQ(filter.Compile("not tcp", -1), TFailure{});
    std::vector<std::size_t> shown;
    const std::atomic<bool> cancel{false};
    ASSERT_EQ(FilterEntries(store, filter, 0, store.Count(), cancel, {}, shown), 0);
    model.SetDisplayFilter(filter, shown, store.Count());
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(Cell(model, 1, TPacketListModel::kNumberColumn), "12");
    EXPECT_EQ(Cell(model, 1, TPacketListModel::kTimeColumn), "0.004000");
}

TEST(PacketListModel, RelativeTimesAtTheEdgesOfTheClock) {
    using M = TPacketListModel;
    EXPECT_EQ(M::RelativeTimeText(INT64_MIN, 0), "-9223372036.854775");
    EXPECT_EQ(M::RelativeTimeText(INT64_MAX, 1), "9223372036.854775");
    // Farther apart than 64 bits hold: not shown rather than wrong.
    EXPECT_EQ(M::RelativeTimeText(INT64_MAX, -1), "");
    EXPECT_EQ(M::RelativeTimeText(-1, 0), "-0.000000");
}

TEST(PacketListModel, InsertsEachBatchOnceAndResetsWithTheStore) {
    TDatagramStore store;
    store.AppendText({});
    TPacketListModel model(store);
    model.Refresh();
    std::vector<std::pair<int, int>> inserted;
    QObject::connect(
        &model, &QAbstractItemModel::rowsInserted,
        [&](const QModelIndex&, int first, int last) { inserted.emplace_back(first, last); });
    ASSERT_EQ(store.Append(Datagrams(1, 50)), 0);
    model.Refresh();
    model.Refresh();  // nothing new: nothing told
    ASSERT_EQ(store.Append(Datagrams(51, 30)), 0);
    model.Refresh();
    EXPECT_EQ(inserted, (std::vector<std::pair<int, int>>{{0, 49}, {50, 79}}));
    EXPECT_EQ(Cell(model, 79, TPacketListModel::kNumberColumn), "80");

    // Cleared and filled again as Open fills it: the cached rows of the old store are gone.
    (void)Cell(model, 0, TPacketListModel::kInfoColumn);
    store.Clear();
    store.AppendText({});
    ASSERT_EQ(store.Append(Datagrams(1, 1, Ping())), 0);
    model.Reset();
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(Cell(model, 0, TPacketListModel::kProtocolColumn), "ICMP");
}

TEST(PacketListModel, AMillionDatagramsKeepOnlyTheSmallCache) {
    TDatagramStore store;
    store.AppendText({});
    constexpr std::size_t kDatagrams = 1'000'000;
    constexpr std::size_t kBatch = 50'000;
    for (std::size_t first = 1; first <= kDatagrams; first += kBatch) {
        ASSERT_EQ(store.Append(Datagrams(first, kBatch)), 0);
    }
    TPacketListModel model(store);
    model.Refresh();
    ASSERT_EQ(model.rowCount(), static_cast<int>(kDatagrams));
    // Rows all over the list, as scrolling from end to end asks for them, then a screenful.
    for (int row = 0; row < model.rowCount(); row += 997) {
        ASSERT_EQ(Cell(model, row, TPacketListModel::kNumberColumn), QString::number(row + 1));
        ASSERT_EQ(Cell(model, row, TPacketListModel::kProtocolColumn), "UDP");
    }
    for (int row = 500'000; row < 500'100; ++row) {
        ASSERT_EQ(Cell(model, row, TPacketListModel::kInfoColumn), "5000 → 53 Len=4");
    }
    EXPECT_LE(model.CachedRowCount(), TPacketListModel::kCachedRows);
    EXPECT_GE(model.CachedRowCount(), 100u);  // the screenful is kept
}

// The window with the list and the view over the same datagrams.
class PacketListWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QStandardPaths::setTestModeEnabled(true); }
    void SetUp() override {
        QSettings(QStringLiteral("Kelvaro"), QStringLiteral("Kelvaro")).clear();
        window = std::make_unique<TfrmMain>([] {
            return std::vector<TInterfaceAddress>{{"127.0.0.1", "lo", "0.0.0.0", true}};
        });
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        list = window->findChild<TPacketList*>(QStringLiteral("lstPackets"));
        view = window->findChild<TReportView*>(QStringLiteral("memReport"));
        ASSERT_NE(list, nullptr);
        ASSERT_NE(view, nullptr);
        model = list->PacketModel();
        ASSERT_NE(model, nullptr);
    }
    void Append(TEntryBatch batch) { window->AppendToView(batch); }
    int CurrentRow() const { return list->currentIndex().row(); }
    void SelectRow(int row) {
        list->setCurrentIndex(model->index(row, 0));
        QApplication::processEvents();
    }

    std::unique_ptr<TfrmMain> window;
    TPacketList* list = nullptr;
    TReportView* view = nullptr;
    TPacketListModel* model = nullptr;
};

TEST_F(PacketListWindow, FollowsNewRowsOnlyWhileTheLastIsSelectedOrTheEndShown) {
    Append(Datagrams(1, 200));
    ASSERT_EQ(model->rowCount(), 200);
    // Nothing selected, at the end: the end stays on screen.
    EXPECT_TRUE(list->AtEnd());
    Append(Datagrams(201, 100));
    EXPECT_TRUE(list->AtEnd());
    EXPECT_FALSE(list->selectionModel()->hasSelection());

    // The last row selected: the new last row is selected, and its report is shown.
    SelectRow(299);
    Append(Datagrams(301, 20));
    EXPECT_EQ(CurrentRow(), 319);
    EXPECT_TRUE(list->selectionModel()->isRowSelected(319, {}));
    EXPECT_TRUE(list->AtEnd());
    ASSERT_TRUE(view->EntryAtSelectionStart());
    EXPECT_EQ(view->EntryAtSelectionStart()->packetNumber, 320u);

    // Another row selected: it stays, and so does the place in the list.
    SelectRow(10);
    list->scrollTo(model->index(10, 0), QAbstractItemView::PositionAtTop);
    const int scrolled = list->verticalScrollBar()->value();
    Append(Datagrams(321, 20));
    EXPECT_EQ(CurrentRow(), 10);
    EXPECT_EQ(list->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(model->rowCount(), 340);

    // Clear forgets every row and the selection.
    window->N3Click();
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_FALSE(list->selectionModel()->hasSelection());
}

// Each batch's rows are the list's at once; the list scrolls to them (and, on X, asks where the
// pointer is as it scrolls) and draws them once a screen frame, and shows the end a frame or two
// after the last batch.
TEST_F(PacketListWindow, AFloodScrollsAndPaintsTheListOnceAFrameAndALoneDatagramShowsAtOnce) {
    const int frameMs = FrameIntervalMs(list);
    QScrollBar* bar = list->verticalScrollBar();
    const auto showsTheEnd = [&] {
        return bar->maximum() == std::max(0, model->rowCount() - bar->pageStep()) &&
               bar->value() == bar->maximum();
    };
    std::uint64_t next = 1;
    Append(Datagrams(next, 50));
    next += 50;
    ASSERT_TRUE(test::WaitFor(showsTheEnd, 1000));
    // Quiet: nothing waits for a frame.
    QTest::qWait(3 * frameMs);

    // A lone datagram after a pause is scrolled to at once and drawn with no frame to wait for;
    // well within 100 ms however busy the machine.
    test::TPaintCounter painted(list->viewport());
    QElapsedTimer lone;
    lone.start();
    Append(Datagrams(next, 1));
    ++next;
    EXPECT_TRUE(showsTheEnd());
    ASSERT_TRUE(test::WaitFor([&] { return painted.paints > 0; }, 100));
    EXPECT_LE(lone.elapsed(), 100);
    QTest::qWait(3 * frameMs);

    // Batches far faster than frames: a bounded number, a millisecond or so apart.
    constexpr int kBatches = 300;
    constexpr std::size_t kBatchDatagrams = 10;
    int moves = 0;
    // Counted while the test runs only: the window, torn down later, moves the bar again.
    QObject counting;
    QObject::connect(bar, &QScrollBar::valueChanged, &counting, [&moves] { ++moves; });
    painted.paints = 0;
    QElapsedTimer flood;
    flood.start();
    for (int batch = 0; batch < kBatches; ++batch) {
        Append(Datagrams(next, kBatchDatagrams));
        next += kBatchDatagrams;
        // The rows, for selection and screen readers, are there with the batch.
        ASSERT_EQ(model->rowCount(), static_cast<int>(next - 1));
        ASSERT_TRUE(list->AtEnd());
        QTest::qWait(1);
    }
    const qint64 floodMs = flood.elapsed();
    // At most a scroll and a paint a frame (and those the first batch applies at once); and the
    // list followed the flood as it came, not only once it ended.
    EXPECT_LE(moves, floodMs / frameMs + 2) << moves << " scrolls in " << floodMs << " ms";
    EXPECT_LE(painted.paints, floodMs / frameMs + 2)
        << painted.paints << " paints in " << floodMs << " ms";
    EXPECT_GE(moves, 2) << floodMs << " ms";
    EXPECT_TRUE(test::WaitFor(showsTheEnd, 100));
    EXPECT_FALSE(list->selectionModel()->hasSelection());

    // The last row selected: each batch selects the new last row at once, and the end follows.
    SelectRow(model->rowCount() - 1);
    for (int batch = 0; batch < kBatches / 10; ++batch) {
        Append(Datagrams(next, kBatchDatagrams));
        next += kBatchDatagrams;
        ASSERT_EQ(CurrentRow(), static_cast<int>(next - 2));
        ASSERT_TRUE(list->selectionModel()->isRowSelected(CurrentRow(), {}));
        QTest::qWait(1);
    }
    EXPECT_TRUE(test::WaitFor(showsTheEnd, 100));
    ASSERT_TRUE(view->EntryAtSelectionStart());
    EXPECT_EQ(view->EntryAtSelectionStart()->packetNumber, next - 1);

    // Rows enough for the handle to be at its shortest: new rows move it by no pixel, and the
    // scroll bar is not drawn again for them.
    list->clearSelection();
    Append(Datagrams(next, 20'000));
    next += 20'000;
    ASSERT_TRUE(test::WaitFor(showsTheEnd, 1000));
    QTest::qWait(3 * frameMs);
    test::TPaintCounter barPainted(bar);
    for (int batch = 0; batch < 50; ++batch) {
        Append(Datagrams(next, kBatchDatagrams));
        next += kBatchDatagrams;
        QTest::qWait(1);
    }
    QTest::qWait(3 * frameMs);
    EXPECT_TRUE(showsTheEnd());
    EXPECT_EQ(barPainted.paints, 0);
}

// The list draws its cells itself: a text too wide for its column ends before the column does
// (elided, not run into the next), figures lie against their column's right edge, and the
// selected row is filled with the palette's highlight.
TEST_F(PacketListWindow, CellsStayInTheirColumnsFiguresToTheRightAndTheSelectionHighlighted) {
    Append(Datagrams(1, 4));
    using M = TPacketListModel;
    // Narrower than "192.0.2.1:…" and far narrower than the Number column's "1".
    constexpr int kNarrow = 40;
    // The most pixels between a right-aligned text and its column's right edge.
    constexpr int kFigureMargin = 8;
    list->horizontalHeader()->resizeSection(M::kSourceColumn, kNarrow);
    SelectRow(1);
    QApplication::processEvents();
    const QImage image = list->viewport()->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    const auto pixel = [&](int x, int y) {
        return image.pixelColor(qRound(x * ratio), qRound(y * ratio));
    };
    // Where a row's cell shows its text: x of every pixel not of the row's background (taken
    // at the cell's top left corner, inside its margin).
    const auto inked = [&](int row, int column) {
        const QRect cell = list->visualRect(model->index(row, column));
        const QColor background = pixel(cell.left() + 1, cell.top() + 1);
        std::vector<int> xs;
        for (int x = cell.left(); x <= cell.right(); ++x) {
            for (int y = cell.top(); y <= cell.bottom(); ++y) {
                if (pixel(x, y) != background) {
                    xs.push_back(x);
                    break;
                }
            }
        }
        return std::pair{cell, xs};
    };
    for (int row = 0; row < 4; ++row) {
        const auto [source, sourceInk] = inked(row, M::kSourceColumn);
        ASSERT_FALSE(sourceInk.empty()) << row;
        EXPECT_LT(sourceInk.back(), source.right() - 1) << "row " << row << " runs over";
        const auto [number, numberInk] = inked(row, M::kNumberColumn);
        ASSERT_FALSE(numberInk.empty()) << row;
        EXPECT_GT(numberInk.front(), number.center().x()) << "row " << row;
        EXPECT_GE(numberInk.back(), number.right() - kFigureMargin) << "row " << row;
    }
    const QRect selected = list->visualRect(model->index(1, M::kInfoColumn));
    const QPalette::ColorGroup group =
        list->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
    EXPECT_EQ(pixel(selected.left() + 1, selected.top() + 1),
              list->palette().color(group, QPalette::Highlight));
    const QRect other = list->visualRect(model->index(2, M::kInfoColumn));
    EXPECT_NE(pixel(other.left() + 1, other.top() + 1),
              list->palette().color(group, QPalette::Highlight));
}

TEST_F(PacketListWindow, ARowChosenPutsItsReportOnTopAndItsTimeInTheStatusRow) {
    TEntryBatch batch = Datagrams(1, 100);
    batch.AddText("Ошибка: test");
    Append(std::move(batch));
    Append(Datagrams(101, 100));
    auto* time = window->findChild<QLabel*>(QStringLiteral("lblTime"));
    ASSERT_NE(time, nullptr);

    SelectRow(20);
    // Its report, selected, from its first line at the top.
    ASSERT_TRUE(view->EntryAtSelectionStart());
    EXPECT_EQ(view->EntryAtSelectionStart()->packetNumber, 21u);
    EXPECT_EQ(view->SelectionStart().line, view->VisibleLines().first);
    EXPECT_EQ(view->SelectionStart().column, 0);
    EXPECT_EQ(time->text(), CaptureTimeText(TimeNs(21)));
    window->UpdateStatusRow();  // the row's own update agrees
    EXPECT_EQ(time->text(), CaptureTimeText(TimeNs(21)));

    // The text line's row shows its line, and no time.
    SelectRow(100);
    EXPECT_EQ(view->Line(view->VisibleLines().first), "Ошибка: test");
    EXPECT_EQ(time->text(), QString());
}

TEST_F(PacketListWindow, KeysMoveThroughTheRows) {
    Append(Datagrams(1, 500));
    list->setFocus();
    SelectRow(0);
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_EQ(CurrentRow(), 499);
    QTest::keyClick(list, Qt::Key_Home);
    EXPECT_EQ(CurrentRow(), 0);
    QTest::keyClick(list, Qt::Key_PageDown);
    const int page = CurrentRow();
    EXPECT_GT(page, 1);
    EXPECT_LT(page, 499);
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(CurrentRow(), page + 1);
    QTest::keyClick(list, Qt::Key_PageUp);
    EXPECT_LT(CurrentRow(), page + 1);
    // The report follows the keys.
    QTest::keyClick(list, Qt::Key_End);
    ASSERT_TRUE(view->EntryAtSelectionStart());
    EXPECT_EQ(view->EntryAtSelectionStart()->packetNumber, 500u);
}

// The list lays its rows out itself, one height each from the row on top: a click finds its row
// wherever the list is scrolled, the end shows the last row whole, and the row header, which would
// keep a record for every row, keeps none.
TEST_F(PacketListWindow, AClickSelectsTheRowUnderItWhereverTheListIsScrolled) {
    Append(Datagrams(1, 5000));
    ASSERT_EQ(model->rowCount(), 5000);
    EXPECT_EQ(list->verticalHeader()->count(), 0);
    QScrollBar* bar = list->verticalScrollBar();
    for (const int top : {0, 1234, bar->maximum()}) {
        SCOPED_TRACE(top);
        bar->setValue(top);
        const QRect third = list->visualRect(model->index(top + 2, TPacketListModel::kInfoColumn));
        ASSERT_TRUE(list->viewport()->rect().contains(third.center()));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, third.center());
        EXPECT_EQ(CurrentRow(), top + 2);
        EXPECT_TRUE(list->selectionModel()->isRowSelected(top + 2, {}));
        ASSERT_TRUE(view->EntryAtSelectionStart());
        EXPECT_EQ(view->EntryAtSelectionStart()->packetNumber, static_cast<std::uint64_t>(top + 3));
    }
    // At the end the last row is on screen whole.
    const QRect last = list->visualRect(model->index(4999, 0));
    EXPECT_GE(last.top(), 0);
    EXPECT_LE(last.bottom(), list->viewport()->rect().bottom());
    EXPECT_EQ(list->rowAt(last.center().y()), 4999);
    EXPECT_EQ(list->rowAt(last.bottom() + 1), -1);
}

TEST_F(PacketListWindow, ScreenReadersReadATableWithNamedColumns) {
    Append(Datagrams(1, 30));
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->role(), QAccessible::Table);
    EXPECT_EQ(table->text(QAccessible::Name), "Список пакетов");
    QAccessibleTableInterface* cells = table->tableInterface();
    ASSERT_NE(cells, nullptr);
    EXPECT_EQ(cells->rowCount(), 30);
    EXPECT_EQ(cells->columnCount(), TPacketListModel::kColumnCount);
    const QStringList headers = {"№",        "Время", "Источник", "Назначение",
                                 "Протокол", "Длина", "Сведения"};
    for (int column = 0; column < cells->columnCount(); ++column) {
        EXPECT_EQ(cells->columnDescription(column), headers[column]);
    }
    QAccessibleInterface* cell = cells->cellAt(4, TPacketListModel::kNumberColumn);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->text(QAccessible::Name), "5");
}

TEST_F(PacketListWindow, TheListHasTheViewsMenuAndTheTimeChoices) {
    Append(Datagrams(1, 5));
    SelectRow(2);
    emit list->customContextMenuRequested(QPoint(5, 5));
    auto* menu = window->findChild<QMenu*>(QStringLiteral("listMenu"));
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    const QList<QAction*> actions = menu->actions();
    for (QAction* action : window->PopupMenu()->actions()) {
        EXPECT_TRUE(actions.contains(action)) << action->text().toStdString();
    }
    EXPECT_TRUE(actions.contains(list->TimeMenu()->menuAction()));
    menu->hide();
    // "От первого пакета": times since the first.
    list->TimeMenu()->actions()[1]->trigger();
    EXPECT_EQ(Cell(*model, 2, TPacketListModel::kTimeColumn), "0.000002");
}

TEST_F(PacketListWindow, TheSplitterCollapsesTheListAndIsRemembered) {
    auto* splitter = window->findChild<QSplitter*>(QStringLiteral("splitView"));
    ASSERT_NE(splitter, nullptr);
    EXPECT_TRUE(splitter->isCollapsible(0));
    EXPECT_FALSE(splitter->isCollapsible(1));
    // The list is added above: the view keeps most of the height.
    EXPECT_GT(list->height(), 0);
    EXPECT_GT(view->height(), list->height());

    // The user drags the list shut; a new window opens with it shut.
    splitter->setSizes({0, splitter->height()});
    emit splitter->splitterMoved(0, 1);
    window.reset();
    TfrmMain again([] { return std::vector<TInterfaceAddress>{}; });
    again.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&again));
    EXPECT_EQ(again.findChild<QSplitter*>(QStringLiteral("splitView"))->sizes().first(), 0);
}

// The display filter's field over the window's list.
class DisplayFilterWindow : public PacketListWindow {
protected:
    void SetUp() override {
        PacketListWindow::SetUp();
        field = window->findChild<QLineEdit*>(QStringLiteral("edtShow"));
        message = window->findChild<QLabel*>(QStringLiteral("lblShowError"));
        progress = window->findChild<QLabel*>(QStringLiteral("lblShowProgress"));
        ASSERT_NE(field, nullptr);
        ASSERT_NE(message, nullptr);
        ASSERT_NE(progress, nullptr);
    }
    // Enter in "Показать:", and the filter's end.
    void Show(const QString& expression) {
        field->setText(expression);
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(test::WaitFor([this] { return !window->DisplayFilterRunning(); }));
        QApplication::processEvents();
    }
    // The Number column of every row; a text line's is empty.
    QStringList Numbers() const {
        QStringList numbers;
        for (int row = 0; row < model->rowCount(); ++row) {
            numbers << Cell(*model, row, TPacketListModel::kNumberColumn);
        }
        return numbers;
    }

    QLineEdit* field = nullptr;
    QLabel* message = nullptr;
    QLabel* progress = nullptr;
};

TEST_F(DisplayFilterWindow, ShowsTheMatchingRowsWithTheirNumbersAndTestsNewOnes) {
    EXPECT_EQ(field->accessibleName(), "Показать");
    EXPECT_FALSE(field->placeholderText().isEmpty());
    TEntryBatch batch;
    batch.AddDatagram(1, TimeNs(1), Ping());
    batch.AddDatagram(2, TimeNs(2), Syn());
    batch.AddDatagram(3, TimeNs(3), Ipv4(17, Udp(4)));
    batch.AddText("Ошибка: a line among the datagrams");
    batch.AddDatagram(4, TimeNs(4), Syn());
    batch.AddDatagram(5, TimeNs(5), Ipv4(17, Udp(8)));
    Append(std::move(batch));
    ASSERT_EQ(Numbers(), QStringList({"1", "2", "3", "", "4", "5"}));
    SelectRow(2);

    // Text lines stay among the rows: they tell of what was lost.
    Show(QStringLiteral("udp"));
    EXPECT_EQ(Numbers(), QStringList({"3", "", "5"}));
    EXPECT_EQ(Cell(*model, 2, TPacketListModel::kProtocolColumn), "UDP");
    EXPECT_EQ(progress->text(), "");
    // The row chosen is still chosen where it now stands; the view shows what the list shows.
    EXPECT_EQ(CurrentRow(), 0);
    EXPECT_EQ(model->RowOfEntry(model->EntryOfRow(2)), 2);
    EXPECT_FALSE(window->GoToPacket(2));
    EXPECT_TRUE(window->GoToPacket(3));
    // The status row's "показано:" counts the list's datagrams while it is narrowed.
    auto* statusRow = window->findChild<TStatusRow*>();
    ASSERT_NE(statusRow, nullptr);
    EXPECT_EQ(statusRow->Counts().shown, 2u);

    // What comes later is tested as it comes.
    TEntryBatch later;
    later.AddDatagram(6, TimeNs(6), Ping());
    later.AddDatagram(7, TimeNs(7), Ipv4(17, Udp(1)));
    later.AddDatagram(8, TimeNs(8), Syn());
    Append(std::move(later));
    EXPECT_EQ(Numbers(), QStringList({"3", "", "5", "7"}));
    Show(QStringLiteral("tcp"));
    EXPECT_EQ(Numbers(), QStringList({"2", "", "4", "8"}));

    // Clear keeps the filter for what comes next.
    window->N3Click();
    EXPECT_EQ(model->rowCount(), 0);
    Append(Datagrams(1, 3));
    EXPECT_EQ(model->rowCount(), 0);
    Append(TEntryBatch([] {
        TEntryBatch b;
        b.AddDatagram(4, TimeNs(4), Syn());
        return b;
    }()));
    EXPECT_EQ(Numbers(), QStringList({"4"}));

    // Empty shows every row again.
    Show(QString());
    EXPECT_EQ(Numbers(), QStringList({"1", "2", "3", "4"}));
    EXPECT_FALSE(model->Filtered());
    EXPECT_EQ(statusRow->Counts().shown, 4u);
}

// Applying or removing a filter keeps the reader's place in the list and the view, by datagram:
// datagrams 1-290 alternate UDP (odd) and ICMP (even), 291-300 are ICMP; the filter is "udp".
TEST_F(DisplayFilterWindow, TheListAndTheViewKeepTheirPlaceAcrossAFilter) {
    const struct {
        const char* what;
        std::uint64_t selected;  // the datagram whose row is selected; 0: none
        std::uint64_t onTop;     // none selected: on top of the list and the view; 0: the ends
        std::uint64_t kept;      // selected or on top once filtered; 0: the ends, following
    } cases[] = {
        {"a selected datagram shown", 101, 0, 101},
        {"a selected datagram hidden: the next shown", 100, 0, 101},
        {"a selected datagram with none shown after it: the one before", 295, 0, 289},
        {"the last row selected: the last shown, following", 300, 0, 0},
        {"a datagram on top shown", 0, 101, 101},
        {"a datagram on top hidden: the next shown", 0, 100, 101},
        {"both at their end: the ends, following", 0, 0, 0},
    };
    // Reports from here on may be too near the end to reach the view's top.
    constexpr std::uint64_t kNearTheEnd = 280;
    const auto numberOfEntry = [this](std::size_t entry) {
        return view->Store().Entry(entry).packetNumber;
    };
    const auto selectedNumber = [&]() -> std::uint64_t {
        const QModelIndex current = list->currentIndex();
        return current.isValid() && list->selectionModel()->isRowSelected(current.row(), {})
                   ? numberOfEntry(model->EntryOfRow(current.row()))
                   : 0;
    };
    const auto listTopNumber = [&] { return numberOfEntry(model->EntryOfRow(list->rowAt(0))); };
    const auto viewTopNumber = [&] { return numberOfEntry(view->Place().storeIndex); };
    // Where the reader is: as the case says, and nothing else moved or follows.
    const auto expectPlace = [&](const auto& c, const char* when) {
        SCOPED_TRACE(when);
        if (c.kept == 0) {
            EXPECT_TRUE(list->AtEnd());
            if (c.selected != 0) {
                const int last = model->rowCount() - 1;
                EXPECT_EQ(list->currentIndex().row(), last);
                EXPECT_TRUE(list->selectionModel()->isRowSelected(last, {}));
                ASSERT_TRUE(view->EntryAtSelectionStart());
                EXPECT_EQ(view->EntryAtSelectionStart()->packetNumber,
                          numberOfEntry(model->EntryOfRow(last)));
            } else {
                EXPECT_TRUE(view->AtEnd());
                EXPECT_FALSE(list->selectionModel()->hasSelection());
            }
            return;
        }
        if (c.selected != 0) {
            EXPECT_EQ(selectedNumber(), c.kept);
            EXPECT_TRUE(
                list->viewport()->rect().intersects(list->visualRect(list->currentIndex())));
            // Its report, selected, on the view's top (near the end, on screen).
            ASSERT_TRUE(view->EntryAtSelectionStart());
            EXPECT_EQ(view->EntryAtSelectionStart()->packetNumber, c.kept);
            const auto [first, end] = view->VisibleLines();
            EXPECT_GE(view->SelectionStart().line, first);
            EXPECT_LT(view->SelectionStart().line, end);
            if (c.kept < kNearTheEnd) {
                EXPECT_EQ(view->SelectionStart().line, first);
            }
        } else {
            EXPECT_FALSE(list->selectionModel()->hasSelection());
            EXPECT_EQ(listTopNumber(), c.kept);
            EXPECT_EQ(viewTopNumber(), c.kept);
            EXPECT_FALSE(view->AtEnd());
            EXPECT_FALSE(list->AtEnd());
        }
    };
    TEntryBatch udpLater;
    udpLater.AddDatagram(301, TimeNs(301), Ipv4(17, Udp(4)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Show(QString());
        window->N3Click();
        TEntryBatch batch;
        for (std::uint64_t number = 1; number <= 300; ++number) {
            batch.AddDatagram(number, TimeNs(static_cast<std::int64_t>(number)),
                              number % 2 == 1 && number < 290 ? Ipv4(17, Udp(4)) : Ping());
        }
        Append(std::move(batch));
        if (c.selected != 0) {
            SelectRow(static_cast<int>(c.selected) - 1);
        } else if (c.onTop != 0) {
            list->scrollTo(model->index(static_cast<int>(c.onTop) - 1, 0),
                           QAbstractItemView::PositionAtTop);
            ASSERT_TRUE(view->ShowPacket(c.onTop));
            view->ClearSelection();
            ASSERT_EQ(listTopNumber(), c.onTop);
            ASSERT_EQ(viewTopNumber(), c.onTop);
        } else {
            list->scrollToBottom();
            view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        }

        Show(QStringLiteral("udp"));
        ASSERT_TRUE(model->Filtered());
        expectPlace(c, "filtered");
        // A datagram shown after it moves only what followed.
        Append(udpLater);
        if (c.kept == 0 && c.selected != 0) {
            EXPECT_EQ(selectedNumber(), 301u);
        }
        expectPlace(c, "after more came");
        // The place stays once everything is shown again.
        Show(QString());
        ASSERT_FALSE(model->Filtered());
        expectPlace(c, "unfiltered");
    }
}

// The view's text of store entries, joined as the view joins them, each entry's text as an
// unfiltered view has it.
std::string EntriesText(const TDatagramStore& store, const std::vector<std::size_t>& entries) {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t entry = entries[i];
        if (i > 0) {
            text.push_back('\n');
        }
        EXPECT_EQ(TReportDocument::WriteText(store, entry, entry + 1,
                                             [&](std::string_view piece) {
                                                 text.append(piece);
                                                 return true;
                                             }),
                  0);
    }
    return text;
}

std::vector<std::size_t> EntriesUpTo(std::size_t count) {
    std::vector<std::size_t> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries[i] = i;
    }
    return entries;
}

TEST_F(DisplayFilterWindow, TheViewShowsOnlyWhatTheFilterKeeps) {
    // Store entries: 0 the cleared view's empty line, 1-3 datagrams 1-3, 4 a text line, 5-6
    // datagrams 4-5.
    TEntryBatch batch;
    batch.AddDatagram(1, TimeNs(1), Ping());
    batch.AddDatagram(2, TimeNs(2), Syn());
    batch.AddDatagram(3, TimeNs(3), Ipv4(17, Udp(4)));
    batch.AddText("Ошибка: a line among the datagrams");
    batch.AddDatagram(4, TimeNs(4), Syn());
    batch.AddDatagram(5, TimeNs(5), Ipv4(17, Udp(8)));
    Append(std::move(batch));
    const TDatagramStore& store = view->Store();
    const QString everything = QString::fromStdString(EntriesText(store, EntriesUpTo(7)));
    ASSERT_EQ(view->PlainText(), everything);

    Show(QStringLiteral("udp"));
    const QString kept = QString::fromStdString(EntriesText(store, {0, 3, 4, 6}));
    EXPECT_EQ(view->PlainText(), kept);
    EXPECT_EQ(view->LineCount(), static_cast<std::size_t>(kept.count(u'\n') + 1));
    // Copy all, and a selection of everything, copy what is shown.
    window->N1Click();
    EXPECT_EQ(QApplication::clipboard()->text(), kept);
    view->SelectAll();
    EXPECT_EQ(view->SelectedText(), kept);
    view->Copy();
    EXPECT_EQ(QApplication::clipboard()->text(), kept);
    // Save as text writes what is shown, as Copy all gives it.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("shown.txt"));
    window->SaveText(path);
    ASSERT_TRUE(test::WaitFor([this] { return !window->JobRunning(); }));
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), kept);
    // So does Save, in either format: the datagrams shown, and the notice counts those.
    for (const char* name : {"shown.pcap", "shown.pcapng"}) {
        SCOPED_TRACE(name);
        const QString capture = dir.filePath(QString::fromLatin1(name));
        window->SaveCapture(capture);
        ASSERT_TRUE(test::WaitFor([this] { return !window->JobRunning(); }));
        EXPECT_EQ(window->Notice(), QStringLiteral("Сохранено: 2 пакета в ") + name);
        std::vector<std::pair<std::int64_t, TBytes>> read;
        EXPECT_EQ(ReadCaptureFile(capture.toStdString(),
                                  [&](const TFileDatagram& record) {
                                      read.emplace_back(
                                          record.timestampNs,
                                          TBytes(record.datagram.begin(), record.datagram.end()));
                                      return true;
                                  }),
                  TFailure{});
        EXPECT_EQ(read, (std::vector<std::pair<std::int64_t, TBytes>>{
                            {TimeNs(3), Ipv4(17, Udp(4))}, {TimeNs(5), Ipv4(17, Udp(8))}}));
    }

    // Finding and going to a number see only what is shown, numbers as they were.
    view->ClearSelection();
    EXPECT_EQ(view->Find(QStringLiteral("ICMP"), false), TReportView::TFindResult::kNotFound);
    EXPECT_EQ(view->Find(QStringLiteral("TCP"), false), TReportView::TFindResult::kNotFound);
    EXPECT_EQ(view->Find(QStringLiteral("a line among"), false), TReportView::TFindResult::kFound);
    EXPECT_EQ(view->EntryAtSelectionStart()->kind, TStoredKind::kText);
    EXPECT_EQ(view->Find(QStringLiteral("UDP"), false), TReportView::TFindResult::kFound);
    ASSERT_TRUE(view->EntryAtSelectionStart());
    EXPECT_EQ(view->EntryAtSelectionStart()->packetNumber, 5u);
    for (const std::uint64_t hidden : {1u, 2u, 4u}) {
        EXPECT_FALSE(window->GoToPacket(hidden)) << hidden;
        EXPECT_EQ(view->EntryOfPacket(hidden), SIZE_MAX) << hidden;
    }
    ASSERT_TRUE(window->GoToPacket(5));
    EXPECT_EQ(view->EntryAtSelectionStart()->packetNumber, 5u);
    EXPECT_EQ(view->EntryOfPacket(5), 6u);
    // A row chosen in the list puts its own report on top.
    SelectRow(0);
    EXPECT_EQ(view->EntryAtSelectionStart()->packetNumber, 3u);

    // What comes is tested as it comes, and the view follows the newest it keeps.
    view->ClearSelection();
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    TEntryBatch later;
    later.AddDatagram(6, TimeNs(6), Ping());
    later.AddDatagram(7, TimeNs(7), Ipv4(17, Udp(1)));
    later.AddDatagram(8, TimeNs(8), Syn());
    later.AddText("a later line");
    Append(std::move(later));
    EXPECT_EQ(view->PlainText(), QString::fromStdString(EntriesText(store, {0, 3, 4, 6, 8, 10})));
    EXPECT_TRUE(view->AtEnd());
    EXPECT_FALSE(window->GoToPacket(6));
    EXPECT_TRUE(window->GoToPacket(7));

    // Empty shows every report again.
    Show(QString());
    EXPECT_EQ(view->PlainText(), QString::fromStdString(EntriesText(store, EntriesUpTo(11))));
    EXPECT_TRUE(window->GoToPacket(2));
    EXPECT_EQ(view->EntryAtSelectionStart()->packetNumber, 2u);
}

TEST_F(DisplayFilterWindow, TheViewTestsWhatCameWhileTheFilterRanAndWhatComesAfterClear) {
    // Enough that the filter is still under way when more comes.
    constexpr std::size_t kMany = 100'000;
    Append(Datagrams(1, kMany, Ping()));
    field->setText(QStringLiteral("udp"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(window->DisplayFilterRunning());
    TEntryBatch during;
    during.AddDatagram(kMany + 1, TimeNs(1), Ipv4(17, Udp(2)));
    during.AddDatagram(kMany + 2, TimeNs(2), Ping());
    Append(std::move(during));
    ASSERT_TRUE(test::WaitFor([this] { return !window->DisplayFilterRunning(); }));
    QApplication::processEvents();
    const TDatagramStore& store = view->Store();
    EXPECT_EQ(view->PlainText(), QString::fromStdString(EntriesText(store, {0, kMany + 1})));
    EXPECT_TRUE(window->GoToPacket(kMany + 1));
    EXPECT_FALSE(window->GoToPacket(kMany + 2));

    // Clear keeps the filter for what comes next.
    window->N3Click();
    Append(Datagrams(1, 2, Ping()));
    Append(Datagrams(3, 1));
    EXPECT_EQ(view->PlainText(), QString::fromStdString(EntriesText(store, {0, 3})));
    EXPECT_FALSE(window->GoToPacket(1));
    EXPECT_TRUE(window->GoToPacket(3));
}

TEST_F(DisplayFilterWindow, ARefusedExpressionMarksTheFieldAndChangesNothing) {
    TEntryBatch batch;
    batch.AddDatagram(1, TimeNs(1), Ping());
    batch.AddDatagram(2, TimeNs(2), Ipv4(17, Udp(4)));
    batch.AddDatagram(3, TimeNs(3), Syn());
    Append(std::move(batch));
    Show(QStringLiteral("icmp or tcp"));
    ASSERT_EQ(Numbers(), QStringList({"1", "3"}));

    const struct {
        std::string expression;
        const char* message;  // how it begins
    } cases[] = {
        {"udp and", "фильтр не принят: "},
        {"no such words", "фильтр не принят: "},
        {"udp or " + std::string(kMaxFilterBytes, ' '),
         "фильтр не принят: выражение длиннее 4096 байт"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression.substr(0, 20));
        Show(QString::fromStdString(c.expression));
        EXPECT_TRUE(field->styleSheet().contains(QStringLiteral("border")));
        EXPECT_TRUE(message->isVisible());
        EXPECT_TRUE(message->text().startsWith(QString::fromUtf8(c.message)))
            << message->text().toStdString();
        EXPECT_EQ(field->accessibleDescription(), message->text());
        EXPECT_EQ(Numbers(), QStringList({"1", "3"}));
        // New datagrams are still tested by the filter that stands.
        Append(Datagrams(10, 1));
        EXPECT_EQ(Numbers(), QStringList({"1", "3"}));
    }
    // Mending the text takes the mark away.
    field->setText(QStringLiteral("udp"));
    EXPECT_TRUE(field->styleSheet().isEmpty());
    EXPECT_FALSE(message->isVisible());
}

TEST_F(DisplayFilterWindow, EscAndANewEnterStopAFilterUnderWay) {
    // Enough datagrams that testing them spans many looks at the cancel flag.
    constexpr std::size_t kMany = 400'000;
    TEntryBatch batch;
    for (std::size_t i = 0; i < kMany; ++i) {
        batch.AddDatagram(i + 1, TimeNs(static_cast<std::int64_t>(i)),
                          i % 2 == 0 ? Ipv4(17, Udp(4)) : Ping());
    }
    Append(std::move(batch));
    ASSERT_EQ(model->rowCount(), static_cast<int>(kMany));

    // Esc straight after Enter: whether the filter was compiling or testing, it stops, and
    // its end never reaches the list.
    field->setText(QStringLiteral("udp"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(window->DisplayFilterRunning());
    EXPECT_TRUE(progress->text().startsWith(QStringLiteral("Отбор: 0 из ")));
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(window->DisplayFilterRunning());
    EXPECT_EQ(progress->text(), "");
    QTest::qWait(50);
    EXPECT_FALSE(model->Filtered());
    EXPECT_EQ(model->rowCount(), static_cast<int>(kMany));

    // Clear stops it before it empties the store the worker reads.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(window->DisplayFilterRunning());
    window->N3Click();
    EXPECT_FALSE(window->DisplayFilterRunning());
    EXPECT_EQ(model->rowCount(), 0);
    Append(Datagrams(1, kMany / 2));
    Append(Datagrams(kMany / 2 + 1, kMany / 2, Ping()));
    ASSERT_EQ(model->rowCount(), static_cast<int>(kMany));

    // A new Enter replaces the one under way: only the last one's rows are shown.
    field->setText(QStringLiteral("icmp"));
    QTest::keyClick(field, Qt::Key_Return);
    Show(QStringLiteral("udp"));
    ASSERT_EQ(model->rowCount(), static_cast<int>(kMany / 2));
    EXPECT_EQ(Cell(*model, 0, TPacketListModel::kNumberColumn), "1");
    EXPECT_EQ(Cell(*model, static_cast<int>(kMany / 2) - 1, TPacketListModel::kNumberColumn),
              QString::number(kMany / 2));
}

}  // namespace
}  // namespace kelvaro

int main(int argc, char** argv) {
    // Also when ctest lists the tests, without the test's environment and without a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
