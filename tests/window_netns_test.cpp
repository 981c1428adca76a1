// The window capturing in test namespaces: IPv6, start and stop under traffic, a flood, closing,
// and filters refused or applied.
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
#include <QPointer>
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
class NamespaceTest : public test::TNamespaceTest {};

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
    // The capture opens a little after Start: the exchange waits until it has.
    QPointer<TSnifferThread> capture;
    window.SetSnifferFactory([&capture](std::shared_ptr<TSnifferHost> host) {
        auto* thread = new TSnifferThread(std::move(host));
        capture = thread;
        return thread;
    });
    window.btnStartStopClick();
    ASSERT_TRUE(window.Capturing());
    ASSERT_TRUE(WaitFor([&] { return capture && capture->CaptureFd() >= 0; }));
    FNetns->RunIn(true, "ping -6 -n -c 2 -i 0.2 -W 1 " + std::string(test::kIpv6AddressA));
    FNetns->RunIn(true,
                  "bash -c 'echo kelvaro >/dev/udp/" + std::string(test::kIpv6AddressA) + "/9'");
    WaitFor([&] {
        DrainAll(window, *view);
        return shown(echo) && shown(reply) && shown(udp);
    });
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
        // The line may still wait for the view's next frame.
        WaitFor([&] { return !view->PlainText().isEmpty(); }, 1000);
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
