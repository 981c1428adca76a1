#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPalette>
#include <QSpinBox>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture_bytes.h"
#include "event_wait.h"
#include "main_window.h"
#include "pcapng_blocks.h"
#include "rate_graph.h"
#include "rate_history.h"
#include "report_check.h"
#include "report_view.h"
#include "scripted_sniffer.h"
#include "sniffer_thread.h"
#include "status_row.h"

// Failures show the texts themselves.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kelvaro {
namespace {

std::vector<std::uint64_t> Seconds(const TRateHistory& history) {
    return {history.PerSecond().begin(), history.PerSecond().end()};
}

TEST(RateHistory, CountsEachSecondFromTheRunningTotal) {
    TRateHistory history;
    history.Record(100, 7);  // the first reading only starts the count
    history.Record(100, 20);
    EXPECT_TRUE(history.PerSecond().empty());
    history.Record(101, 57);  // second 100 saw 50
    history.Record(101, 60);
    history.Record(104, 90);  // second 101 saw 33; 102 and 103 had no reading
    EXPECT_EQ(Seconds(history), (std::vector<std::uint64_t>{50, 33, 0, 0}));
    EXPECT_EQ(history.Current(), 0u);
    EXPECT_EQ(history.Peak(), 50u);
    // A reading from the past, or a total that went back, counts nothing.
    history.Record(103, 95);
    history.Record(105, 10);
    EXPECT_EQ(Seconds(history), (std::vector<std::uint64_t>{50, 33, 0, 0, 0}));
}

TEST(RateHistory, KeepsTheLastMinuteOnly) {
    TRateHistory history;
    std::uint64_t total = 0;
    for (std::int64_t second = 0; second <= 100; ++second) {
        history.Record(second, total);
        total += static_cast<std::uint64_t>(second);
    }
    ASSERT_EQ(history.PerSecond().size(), TRateHistory::kSeconds);
    EXPECT_EQ(history.PerSecond().front(), 40u);
    EXPECT_EQ(history.Current(), 99u);
    // After a long pause the last minute was quiet.
    history.Record(100'000, total + 5);
    EXPECT_EQ(history.PerSecond().size(), TRateHistory::kSeconds);
    EXPECT_EQ(history.Peak(), 0u);
    history.Reset();
    EXPECT_TRUE(history.PerSecond().empty());
}

// The graph as drawn: one bar per second from the right edge, the highest filling the height.
QImage Render(TRateGraph& graph) {
    graph.resize(graph.sizeHint());
    QImage image(graph.size(), QImage::Format_ARGB32);
    graph.render(&image);
    return image;
}

int BarHeight(const QImage& image, int x, QColor bar) {
    int height = 0;
    for (int y = 0; y < image.height(); ++y) {
        height += image.pixelColor(x, y) == bar ? 1 : 0;
    }
    return height;
}

TEST(RateGraph, BarsScaledToThePeakInThePalettesColours) {
    for (const bool dark : {false, true}) {
        TRateGraph graph;
        QPalette palette = graph.palette();
        if (dark) {
            palette.setColor(QPalette::Base, QColor(30, 30, 30));
            palette.setColor(QPalette::Highlight, QColor(40, 120, 220));
            graph.setPalette(palette);
        }
        const QColor bar = graph.palette().color(QPalette::Highlight);
        const std::vector<std::uint64_t> counts = {1, 1000, 0, 500};
        graph.SetCounts(counts);
        const QImage image = Render(graph);
        const int inner = image.height() - 2;
        const int newest = image.width() - 2;  // inside the frame
        EXPECT_EQ(BarHeight(image, newest, bar), inner / 2);
        EXPECT_EQ(BarHeight(image, newest - 3, bar), 0);
        EXPECT_EQ(BarHeight(image, newest - 6, bar), inner);
        EXPECT_EQ(BarHeight(image, newest - 9, bar), 1) << "a quiet second still shows";
        EXPECT_EQ(image.pixelColor(newest, 1), graph.palette().color(QPalette::Base));
        EXPECT_EQ(graph.accessibleDescription(),
                  "сейчас 500 пак./с, пик 1000 пак./с за последнюю минуту");
    }
}

TEST(RateGraph, DrawsTheLastMinuteOfWhatItIsHanded) {
    TRateGraph graph;
    std::vector<std::uint64_t> counts(90, 0);
    counts[10] = 1'000'000;  // older than a minute: not drawn, not the peak
    counts.back() = 3;
    graph.SetCounts(counts);
    EXPECT_EQ(graph.Peak(), 3u);
    EXPECT_EQ(graph.Current(), 3u);
    graph.SetCounts({});
    const QImage image = Render(graph);
    EXPECT_EQ(BarHeight(image, image.width() - 2, graph.palette().color(QPalette::Highlight)), 0);
}

// The graph stands where it stands whatever the rate's width, says the peak it is scaled to,
// and tells the second under the pointer and its rate.
TEST(StatusRow, TheGraphKeepsItsPlaceAndTellsItsScaleAndEachSecond) {
    TStatusRow row;
    row.resize(900, row.sizeHint().height());
    row.show();
    auto* graph = row.findChild<TRateGraph*>();
    auto* peak = row.findChild<QLabel*>(QStringLiteral("lblPeak"));
    ASSERT_NE(graph, nullptr);
    const std::vector<std::uint64_t> counts = {3, 120, 7};
    std::set<int> places;
    for (const std::uint64_t rate :
         {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{123'456'789}}) {
        TStatusCounts shown;
        shown.perSecond = rate;
        row.SetCounts(shown);
        row.SetRate(counts);
        QCoreApplication::processEvents();
        places.insert(graph->mapTo(&row, QPoint()).x());
    }
    EXPECT_EQ(places.size(), 1u) << "the graph moved as the rate's text changed";
    ASSERT_NE(peak, nullptr);
    EXPECT_EQ(peak->text(), "макс. 120");
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(peak);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Description), "макс. 120");

    // The newest second at the right edge, one bar every three pixels; left of the bars, none.
    const int newest = graph->width() - 2;
    const struct {
        int x;
        const char* tip;
    } cases[] = {
        // First: a tip once shown fades out for a while after it is hidden.
        {newest - 9, ""},
        {newest, "1 с назад: 7 пак./с"},
        {newest - 3, "2 с назад: 120 пак./с"},
        {newest - 6, "3 с назад: 3 пак./с"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        QToolTip::hideText();
        const QPoint at(c.x, graph->height() / 2);
        QHelpEvent help(QEvent::ToolTip, at, graph->mapToGlobal(at));
        QCoreApplication::sendEvent(graph, &help);
        EXPECT_EQ(QToolTip::isVisible() ? QToolTip::text() : QString(), QString::fromUtf8(c.tip));
    }
    QToolTip::hideText();
}

// ---- The row in the window ----------------------------------------------------------------------

using TBytes = std::vector<std::uint8_t>;

TInterfaceSource OneInterface() {
    return [] { return std::vector<TInterfaceAddress>{{"127.0.0.1", "lo", "0.0.0.0", true}}; };
}

using test::WaitFor;

using test::TScriptedSniffer;

// printf(1) escapes for a stream's bytes.
std::string Escaped(const TBytes& bytes) {
    std::string text;
    char octal[8];
    for (const std::uint8_t b : bytes) {
        std::snprintf(octal, sizeof octal, "\\%03o", b);
        text += octal;
    }
    return text;
}

TBytes Udp(std::uint16_t destinationPort) {
    return test::MakeDatagram(100, 17, 1025, destinationPort);
}

class StatusRowTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvaro-status-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        FDirectory = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(FDirectory); }

    QString Field(TfrmMain& window, const char* name) {
        window.UpdateStatusRow();
        auto* label = window.findChild<QLabel*>(QLatin1String(name));
        EXPECT_NE(label, nullptr) << name;
        return label ? label->text() : QString();
    }
    QStringList Counts(TfrmMain& window) {
        return {Field(window, "lblReceived"), Field(window, "lblShown"),
                Field(window, "lblFiltered"), Field(window, "lblKernelDropped"),
                Field(window, "lblRate")};
    }
    static void SetPortFilter(TfrmMain& window, const char* text) {
        window.findChild<QSpinBox*>(QStringLiteral("spePort"))
            ->findChild<QLineEdit*>()
            ->setText(QLatin1String(text));
    }

    // A helper that writes datagrams to `ports`, then the kernel's running drop `totals`, and
    // waits to be stopped. With `later`, datagrams to those ports follow in a write of their own.
    std::string HelperScript(const std::vector<std::uint16_t>& ports,
                             const std::vector<std::uint64_t>& totals,
                             const std::vector<std::uint16_t>& later = {}) {
        TBytes stream;
        pcapng::AppendSectionHeader(stream);
        pcapng::AppendRawIpInterface(stream);
        std::int64_t timestamp = 1'700'000'000'000'000'000;
        for (const std::uint16_t port : ports) {
            pcapng::AppendEnhancedPacket(stream, timestamp += 1000, Udp(port));
        }
        for (const std::uint64_t total : totals) {
            pcapng::AppendInterfaceStatistics(stream, timestamp, total, total);
        }
        TBytes after;
        for (const std::uint16_t port : later) {
            pcapng::AppendEnhancedPacket(after, timestamp += 1000, Udp(port));
        }
        const std::string script = FDirectory + "/helper";
        std::ofstream(script) << "#!/bin/sh\nprintf '" << Escaped(stream) << "'\nprintf '"
                              << Escaped(after) << "'\nread line\n";
        chmod(script.c_str(), 0755);
        return script;
    }

    std::string FDirectory;
};

TEST_F(StatusRowTest, DatagramsTheFilterKeepsOutAreCountedWhileTheCaptureWaits) {
    // One datagram shown, then, right after it was handed over, three kept out and nothing
    // more: their counts still come through.
    const std::string script = HelperScript({7}, {}, {9, 9, 9});
    TfrmMain window(OneInterface());
    window.SetSnifferFactory([script](std::shared_ptr<TSnifferHost> host) {
        return new TScriptedSniffer(std::move(host), script);
    });
    SetPortFilter(window, "7");
    window.btnStartStopClick();
    EXPECT_TRUE(WaitFor([&] {
        return Field(window, "lblReceived") == "Пакетов: 4" &&
               Field(window, "lblFiltered") == "отброшено фильтром: 3" &&
               Field(window, "lblShown") == "показано: 1";
    })) << Field(window, "lblReceived").toStdString();
    window.btnStartStopClick();
    ASSERT_TRUE(WaitFor([&] { return window.CapturesAlive() == 0; }));
}

TEST_F(StatusRowTest, ACaptureCountsWhatCameWhatTheFilterKeptOutAndTheKernelsDropsUntilClear) {
    // Five datagrams, two of them to another port than the filter's, and the kernel's running
    // drop total at 1 and then 4; the helper then waits to be stopped.
    // Five datagrams, two of them to another port than the filter's, and the kernel's running
    // drop total at 1 and then 4; the helper then waits to be stopped.
    const std::string script = HelperScript({7, 9, 7, 9, 7}, {1, 4});

    TfrmMain window(OneInterface());
    window.SetSnifferFactory([script](std::shared_ptr<TSnifferHost> host) {
        return new TScriptedSniffer(std::move(host), script);
    });
    auto* view = window.findChild<TReportView*>();
    auto* row = window.findChild<TStatusRow*>();
    auto* drops = window.findChild<QLabel*>(QStringLiteral("lblKernelDropped"));
    auto* graph = window.findChild<TRateGraph*>();
    ASSERT_NE(row, nullptr);
    const QColor text = drops->palette().color(QPalette::WindowText);
    EXPECT_EQ(Counts(window), (QStringList{"Пакетов: 0", "показано: 0", "отброшено фильтром: 0",
                                           "потеряно ядром: 0", "0 пак./с"}));
    SetPortFilter(window, "7");
    window.btnStartStopClick();
    ASSERT_TRUE(WaitFor([&] {
        window.UpdateStatusRow();
        return view->Store().DatagramCount() == 3 && row->Counts().received == 5 &&
               row->Counts().kernelDropped == 4;
    }));
    EXPECT_EQ(
        Counts(window).mid(0, 4),
        (QStringList{"Пакетов: 5", "показано: 3", "отброшено фильтром: 2", "потеряно ядром: 4"}));
    EXPECT_EQ(drops->palette().color(QPalette::WindowText), ErrorColour(row->palette()));
    EXPECT_NE(ErrorColour(row->palette()), text);
    // The second they came in shows in the graph once it is over, and is its peak.
    ASSERT_TRUE(WaitFor([&] { return graph->Peak() == 5; }));
    EXPECT_EQ(graph->accessibleDescription(), "сейчас " + QString::number(graph->Current()) +
                                                  " пак./с, пик 5 пак./с за последнюю минуту");

    // Clear: the counts start again from nothing, and losses are no longer shown as such.
    window.N3Click();
    EXPECT_EQ(Counts(window), (QStringList{"Пакетов: 0", "показано: 0", "отброшено фильтром: 0",
                                           "потеряно ядром: 0", "0 пак./с"}));
    EXPECT_EQ(drops->palette().color(QPalette::WindowText), text);
    EXPECT_EQ(graph->Peak(), 0u);
    window.btnStartStopClick();
    ASSERT_TRUE(WaitFor([&] { return window.CapturesAlive() == 0; }));
    // Nothing came after Clear; stopped, the rate is none.
    EXPECT_EQ(Counts(window), (QStringList{"Пакетов: 0", "показано: 0", "отброшено фильтром: 0",
                                           "потеряно ядром: 0", "0 пак./с"}));
}

// Each drop line says what was lost since the one before, and from the second on, all that was
// lost in the capture: the view's words then agree with the status row's.
TEST_F(StatusRowTest, EachDropLineAfterTheFirstAlsoGivesTheTotal) {
    // The kernel's total at 3, then, a drop report later (a report waits a second since the
    // last, and goes out when a datagram wakes the capture), at 10; Stop reports the rest.
    TBytes start;
    pcapng::AppendSectionHeader(start);
    pcapng::AppendRawIpInterface(start);
    constexpr std::int64_t kTime = 1'700'000'000'000'000'000;
    pcapng::AppendInterfaceStatistics(start, kTime, 3, 3);
    TBytes wake;
    pcapng::AppendEnhancedPacket(wake, kTime + 1000, Udp(7));
    TBytes more;
    pcapng::AppendInterfaceStatistics(more, kTime + 2000, 10, 10);
    const std::string script = FDirectory + "/helper";
    std::ofstream(script) << "#!/bin/sh\nprintf '" << Escaped(start) << "'\nsleep 1.5\nprintf '"
                          << Escaped(wake) << "'\nsleep 0.3\nprintf '" << Escaped(more)
                          << "'\nread line\n";
    chmod(script.c_str(), 0755);
    TfrmMain window(OneInterface());
    window.SetSnifferFactory([script](std::shared_ptr<TSnifferHost> host) {
        return new TScriptedSniffer(std::move(host), script);
    });
    auto* view = window.findChild<TReportView*>();
    window.btnStartStopClick();
    ASSERT_TRUE(WaitFor([&] {
        window.UpdateStatusRow();
        return view->PlainText().contains(QStringLiteral("Packet ID: ")) &&
               window.findChild<TStatusRow*>()->Counts().kernelDropped == 10;
    }));
    window.btnStartStopClick();
    ASSERT_TRUE(WaitFor([&] {
        window.DrainEntries();
        return window.CapturesAlive() == 0;
    }));
    window.DrainEntries();
    QStringList drops;
    for (std::size_t line = 0; line < view->LineCount(); ++line) {
        if (view->Line(line).startsWith(QStringLiteral("Dropped"))) {
            drops << view->Line(line);
        }
    }
    EXPECT_EQ(drops, (QStringList{"Dropped by the kernel: 3 datagrams",
                                  "Dropped by the kernel: 7 datagrams, 10 in all"}));
    EXPECT_EQ(Field(window, "lblKernelDropped"), "потеряно ядром: 10");
}

// A pcap file with microsecond timestamps, records of raw IPv4 datagrams.
class TPcapFile {
public:
    TPcapFile()
        : FBytes(test::PcapHeader(test::kPcapMagicMicro, test::kLittleEndian, test::kLinkRaw)) {}
    TPcapFile& Record(std::uint32_t seconds, std::uint32_t microseconds, const TBytes& datagram) {
        Append(test::PcapRecord(test::kLittleEndian, seconds, microseconds, datagram));
        return *this;
    }
    // A record header that promises more than the file holds.
    TPcapFile& CutRecord() {
        Append(test::PcapRecordHeader(test::kLittleEndian, 1, 0, 500, 500));
        return *this;
    }
    void WriteTo(const std::string& path) const {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(FBytes.data()),
                   static_cast<std::streamsize>(FBytes.size()));
    }

private:
    void Append(const TBytes& bytes) { FBytes.insert(FBytes.end(), bytes.begin(), bytes.end()); }
    TBytes FBytes;
};

// The first line of the report of datagram `number`.
std::size_t LineOfPacket(const TReportView& view, std::uint64_t number) {
    const QString id = QStringLiteral("Packet ID: %1 ").arg(number);
    for (std::size_t line = 0; line < view.LineCount(); ++line) {
        if (view.Line(line).contains(id)) {
            return line;
        }
    }
    return SIZE_MAX;
}

TEST_F(StatusRowTest, AfterOpenTheRowDescribesTheFileAndTheTimeOfTheReportUnderTheCursor) {
    // Records 1 and 3 pass the filter, 2 does not; the file ends inside a fourth record, which
    // makes an error line last.
    const std::string path = FDirectory + "/known.pcap";
    TPcapFile()
        .Record(1'700'000'000, 123'456, Udp(7))
        .Record(1'700'000'001, 0, Udp(9))
        .Record(1'781'604'000, 999'999, Udp(7))
        .CutRecord()
        .WriteTo(path);
    TfrmMain window(OneInterface());
    auto* view = window.findChild<TReportView*>();
    auto* time = window.findChild<QLabel*>(QStringLiteral("lblTime"));
    // What a capture left behind is not counted with the file.
    TEntryBatch before;
    before.AddDatagram(1, 0, Udp(7));
    window.AppendToView(before);
    SetPortFilter(window, "7");
    window.OpenCapture(QString::fromStdString(path));
    ASSERT_TRUE(WaitFor([&] {
        window.DrainEntries();
        return !window.JobRunning() && view->PlainText().contains(QStringLiteral("Ошибка"));
    }));
    EXPECT_EQ(Counts(window), (QStringList{"Пакетов: 3", "показано: 2", "отброшено фильтром: 1",
                                           "потеряно ядром: 0", "0 пак./с"}));

    // The kernel's time in local time (the test runs in UTC), to the microsecond.
    const struct {
        std::size_t line;
        const char* shown;
    } cases[] = {
        {0, ""},  // the empty line the view starts with
        {LineOfPacket(*view, 1), "Время: 2023-11-14 22:13:20.123456"},
        {LineOfPacket(*view, 1) + 3, "Время: 2023-11-14 22:13:20.123456"},
        {LineOfPacket(*view, 3), "Время: 2026-06-16 10:00:00.999999"},
        {view->LineCount() - 1, ""},  // the error line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_LT(c.line, view->LineCount());
        view->Select({c.line, 2}, {c.line, 2});
        EXPECT_EQ(Field(window, "lblTime"), QString::fromUtf8(c.shown));
    }
    // A selection shows the time of its start, whichever way it was made.
    const std::size_t third = LineOfPacket(*view, 3);
    view->Select({third + 1, 0}, {LineOfPacket(*view, 1), 0});
    EXPECT_EQ(Field(window, "lblTime"), "Время: 2023-11-14 22:13:20.123456");
    EXPECT_EQ(time->accessibleDescription(), time->text());

    window.N3Click();
    EXPECT_EQ(Field(window, "lblTime"), "");
    EXPECT_EQ(Counts(window), (QStringList{"Пакетов: 0", "показано: 0", "отброшено фильтром: 0",
                                           "потеряно ядром: 0", "0 пак./с"}));
}

TEST(StatusRow, TimesAreLocalToTheMicrosecondAtAnyTimestamp) {
    const struct {
        std::int64_t ns;
        const char* text;
    } cases[] = {
        {0, "Время: 1970-01-01 00:00:00.000000"},
        {1'781'604'000'123'456'789, "Время: 2026-06-16 10:00:00.123456"},
        {999, "Время: 1970-01-01 00:00:00.000000"},
        // Before the epoch the fraction still counts forward from the second before.
        {-1, "Время: 1969-12-31 23:59:59.999999"},
        {-1'500'000'000, "Время: 1969-12-31 23:59:58.500000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureTimeText(c.ns), QString::fromUtf8(c.text)) << c.ns;
    }
    // The extremes of a hostile file's timestamps show something, or nothing, without harm.
    for (const std::int64_t ns : {INT64_MIN, INT64_MAX}) {
        const QString text = CaptureTimeText(ns);
        EXPECT_TRUE(text.isEmpty() || text.startsWith(QStringLiteral("Время: "))) << ns;
    }
}

TEST(StatusRow, TheLossesColourReadsOnLightAndDarkWindows) {
    for (const QColor window :
         {QColor(Qt::white), QColor(239, 239, 239), QColor(30, 30, 30), QColor(53, 53, 53)}) {
        QPalette palette;
        palette.setColor(QPalette::Window, window);
        const QColor red = ErrorColour(palette);
        EXPECT_GT(red.red(), 2 * red.green()) << window.name().toStdString();
        EXPECT_GE(std::abs(red.lightness() - window.lightness()), 75)
            << window.name().toStdString();
    }
}

TEST(StatusRow, EveryFieldHasANameAndTheRowStaysWholeInASmallWindow) {
    TfrmMain window(OneInterface());
    window.show();
    auto* row = window.findChild<TStatusRow*>();
    ASSERT_NE(row, nullptr);
    TStatusCounts large;
    large.received = large.shown = large.filtered = large.kernelDropped = UINT64_MAX;
    large.perSecond = 123'456'789;
    row->SetCounts(large);
    row->SetCaptureTime(1'781'604'000'123'456'789);
    row->SetSource(QStringLiteral("fe80::1234:5678:9abc:def0%enp0s31f6 [enp0s31f6]"), true);
    const QList<QWidget*> fields = row->findChildren<QWidget*>();
    ASSERT_EQ(fields.size(), 9);
    for (QWidget* field : fields) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
        ASSERT_NE(accessible, nullptr);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty())
            << field->objectName().toStdString();
        EXPECT_FALSE(accessible->text(QAccessible::Description).isEmpty())
            << field->objectName().toStdString();
    }
    for (const QSize size : {QSize(800, 600), QSize(300, 200), QSize(60, 40)}) {
        window.resize(size);
        QTest::qWait(20);
        SCOPED_TRACE(window.width());
        EXPECT_TRUE(row->isVisible());
        EXPECT_GE(row->height(), row->sizeHint().height());
        EXPECT_TRUE(window.rect().contains(row->geometry())) << window.height();
        for (QWidget* field : fields) {
            EXPECT_TRUE(field->isVisible());
            EXPECT_GT(field->width(), 0) << field->objectName().toStdString();
            EXPECT_TRUE(row->rect().contains(field->geometry()))
                << field->objectName().toStdString();
        }
    }
}

}  // namespace
}  // namespace kelvaro

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Times are shown in local time: the expected texts are UTC's.
    qputenv("TZ", "UTC");
    tzset();
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
