// The recent list ("Недавние") of the window: a stream read to its end stays in the cache when
// the view is cleared or the window closes, and choosing it from the list shows it as it was, its
// lines, numbers and times alike; a copy of an opened file is never listed. Each test keeps its
// captures in a cache folder of its own (XDG_CACHE_HOME), set before its window is made.
#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QMenu>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "datagram_store.h"
#include "event_wait.h"
#include "main_window.h"
#include "netns.h"
#include "packet_list.h"
#include "packet_list_model.h"
#include "pcapng_blocks.h"
#include "report_view.h"
#include "segment_blocks.h"
#include "status_row.h"

// Failures show the texts themselves.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kelvaro {
namespace {

using test::WaitFor;

const std::vector<TInterfaceAddress> kOneInterface = {{"127.0.0.1", "lo", "0.0.0.0", true}};

TInterfaceSource Fixed(std::vector<TInterfaceAddress> addresses) {
    return [addresses] { return addresses; };
}

// A scratch folder that XDG_CACHE_HOME names for as long as it lives; the variable is put back
// as it was afterwards.
class TCacheHome {
public:
    TCacheHome() {
        EXPECT_NE(mkdtemp(FDir), nullptr);
        if (const char* previous = std::getenv("XDG_CACHE_HOME")) {
            FPrevious = previous;
        }
        EXPECT_EQ(setenv("XDG_CACHE_HOME", FDir, 1), 0);
    }
    ~TCacheHome() {
        if (FPrevious) {
            setenv("XDG_CACHE_HOME", FPrevious->c_str(), 1);
        } else {
            unsetenv("XDG_CACHE_HOME");
        }
        EXPECT_EQ(std::system((std::string("rm -rf ") + FDir).c_str()), 0);
    }
    TCacheHome(const TCacheHome&) = delete;
    TCacheHome& operator=(const TCacheHome&) = delete;

    std::string PathOf(const std::string& name) const { return std::string(FDir) + "/" + name; }
    // The capture folders the program's cache holds.
    std::size_t Captures() const {
        std::size_t folders = 0;
        if (DIR* dir = opendir(PathOf("kelvaro").c_str())) {
            while (const dirent* entry = readdir(dir)) {
                folders += entry->d_type == DT_DIR && entry->d_name[0] != '.';
            }
            closedir(dir);
        }
        return folders;
    }

private:
    char FDir[40] = "/tmp/kelvaro-recent-XXXXXX";
    std::optional<std::string> FPrevious;
};

// A UDP datagram from `sourcePort` to port 53, with `marker` in its payload.
std::vector<std::uint8_t> UdpDatagram(std::uint16_t sourcePort, const std::string& marker) {
    std::vector<std::uint8_t> payload(8 + 40, '.');
    payload[0] = static_cast<std::uint8_t>(sourcePort >> 8);
    payload[1] = static_cast<std::uint8_t>(sourcePort);
    payload[3] = 53;
    payload[5] = static_cast<std::uint8_t>(payload.size());
    std::copy(marker.begin(), marker.end(), payload.begin() + 8);
    return test::MakeIpv4(test::kAddressB, test::kAddressA, 17, payload);
}

// A pcapng stream of raw IP: five records a second and 7 ns apart, the second a bare
// header that takes its number unshown, then the writer's last totals with a comment, which the
// view shows as a line of its own. Four datagrams are shown, numbered 1, 3, 4 and 5.
std::string StreamOfFive() {
    std::vector<std::uint8_t> stream;
    pcapng::AppendSectionHeader(stream);
    pcapng::AppendRawIpInterface(stream);
    constexpr std::int64_t kFirstNs = 1'700'000'000'123'456'789;
    for (int i = 0; i < 5; ++i) {
        const std::int64_t time = kFirstNs + i * 1'000'000'007LL;
        pcapng::AppendEnhancedPacket(
            stream, time,
            i == 1 ? std::vector<std::uint8_t>(20, 0x45)
                   : UdpDatagram(static_cast<std::uint16_t>(1001 + i), "rec" + std::to_string(i)));
    }
    pcapng::AppendInterfaceStatistics(stream, kFirstNs + 5'000'000'000, 5, 0,
                                      pcapng::kInputEndedComment);
    return {stream.begin(), stream.end()};
}
constexpr char kShownInStream[] = "4 пакета";
constexpr std::uint64_t kLastRecord = 5;

// The window, its view and its packet list.
struct TRecentWindow {
    TRecentWindow() {
        view = window.findChild<TReportView*>(QStringLiteral("memReport"));
        auto* list = window.findChild<TPacketList*>(QStringLiteral("lstPackets"));
        recent = window.findChild<QMenu*>(QStringLiteral("mnuRecent"));
        EXPECT_NE(view, nullptr);
        EXPECT_NE(list, nullptr);
        EXPECT_NE(recent, nullptr);
        model = list ? list->model() : nullptr;
        EXPECT_NE(model, nullptr);
    }
    std::string Text() {
        window.DrainEntries();
        return view->PlainText().toStdString();
    }
    // The Number and Time cells of every row of the packet list.
    std::vector<std::pair<QString, QString>> Rows() {
        QApplication::processEvents();
        std::vector<std::pair<QString, QString>> rows;
        for (int row = 0; row < model->rowCount(); ++row) {
            rows.emplace_back(model->index(row, TPacketListModel::kNumberColumn).data().toString(),
                              model->index(row, TPacketListModel::kTimeColumn).data().toString());
        }
        return rows;
    }
    const TStatusCounts& Counts() {
        window.DrainEntries();
        window.UpdateStatusRow();
        auto* row = window.findChild<TStatusRow*>();
        EXPECT_NE(row, nullptr);
        static const TStatusCounts kNone;
        return row ? row->Counts() : kNone;
    }
    // The stream's records, read through a pipe as `kelvaro -` reads its input, until the view
    // shows them all and the reading has ended with the stream.
    bool ReadStream(const std::string& bytes) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        window.OpenStream(fds[0]);
        const bool written =
            write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        // Shown while the writer still holds the stream open, then its end.
        const bool shown =
            written && WaitFor([&] { return Text().find("Packet ID: 5 ") != std::string::npos; });
        close(fds[1]);
        return shown && WaitFor([&] {
                   return !window.Capturing() && window.CapturesAlive() == 0 &&
                          Text().find("Комментарий потока: ") != std::string::npos;
               });
    }
    // The captures "Недавние" lists as it opens; its items last until it opens again.
    std::vector<QAction*> ListedCaptures() {
        recent->popup(QPoint(0, 0));
        recent->hide();
        std::vector<QAction*> captures;
        for (QAction* action : recent->actions()) {
            if (action->text().startsWith(QStringLiteral("Захват "))) {
                captures.push_back(action);
            }
        }
        return captures;
    }
    // Chooses `item` and waits until its capture shows.
    bool Choose(QAction* item) {
        if (!recent->isEnabled() || !item->isEnabled()) {
            return false;
        }
        item->trigger();
        return WaitFor([&] { return !window.JobRunning() && !Text().empty(); });
    }

    TfrmMain window{Fixed(kOneInterface)};
    TReportView* view = nullptr;
    QMenu* recent = nullptr;
    QAbstractItemModel* model = nullptr;
};

// "Захват dd.MM.yyyy HH:mm:ss — N пакетов, SIZE": a capture started within [from, to], holding
// `shown`, with no mark of a window that did not close it.
void ExpectCaptureItem(const QString& text, const QDateTime& from, const QDateTime& to,
                       const QString& shown) {
    static const QRegularExpression item(QStringLiteral(
        "^Захват (\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d) — (.+), (\\d.*\\S)$"));
    const QRegularExpressionMatch match = item.match(text);
    ASSERT_TRUE(match.hasMatch()) << text.toStdString();
    const QDateTime started =
        QDateTime::fromString(match.captured(1), QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    EXPECT_GE(started.toSecsSinceEpoch(), from.toSecsSinceEpoch()) << text.toStdString();
    EXPECT_LE(started.toSecsSinceEpoch(), to.toSecsSinceEpoch()) << text.toStdString();
    EXPECT_EQ(match.captured(2), shown);
    EXPECT_FALSE(text.contains(QStringLiteral("прерван"))) << text.toStdString();
}

// Clear, then the stream from "Недавние": the view as before Clear, line for line, and the list
// with the same numbers and times; a capture started afterwards would number on from the stream's
// last record. Cleared again, it is listed once, not twice.
TEST(RecentWindow, AClearedStreamComesBackFromTheListAsItWas) {
    TCacheHome cache;
    TRecentWindow f;
    EXPECT_TRUE(f.ListedCaptures().empty());
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    ASSERT_TRUE(f.ReadStream(StreamOfFive())) << f.Text();
    const QDateTime after = QDateTime::currentDateTime();
    const std::string shown = f.Text();
    const auto rows = f.Rows();
    ASSERT_EQ(rows.size(), 5u);  // four datagrams and the comment's line
    EXPECT_EQ(rows[0].first, "1");
    EXPECT_EQ(rows[1].first, "3");

    f.window.N3Click();
    EXPECT_EQ(f.Text(), "");
    const auto listed = f.ListedCaptures();
    ASSERT_EQ(listed.size(), 1u);
    const QString item = listed[0]->text();
    ExpectCaptureItem(item, before, after, QString::fromUtf8(kShownInStream));

    ASSERT_TRUE(f.Choose(listed[0]));
    EXPECT_EQ(f.Text(), shown);
    EXPECT_EQ(f.Rows(), rows);
    EXPECT_EQ(f.window.PacketCount(), kLastRecord);
    // Its datagrams count as taken in, as they did while it was read.
    EXPECT_EQ(f.Counts().received, 4u);
    EXPECT_EQ(f.Counts().shown, 4u);

    f.window.N3Click();
    const auto again = f.ListedCaptures();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->text(), item);
    ASSERT_TRUE(f.Choose(again[0]));
    EXPECT_EQ(f.Text(), shown);
}

// What the kernel dropped is kept with the capture as interface statistics that carry the view's
// line and the drops so far: the capture chosen again from "Недавние", and its segment opened as
// a file, each show that line once, as it was, and count the drops in the status row.
TEST(RecentWindow, TheKernelsDropsAreKeptAndComeBackCountedOnce) {
    TCacheHome cache;
    TRecentWindow f;
    std::vector<std::uint8_t> stream;
    pcapng::AppendSectionHeader(stream);
    pcapng::AppendRawIpInterface(stream);
    constexpr std::int64_t kTime = 1'700'000'000'000'000'000;
    constexpr std::uint64_t kDropped = 6;
    for (int i = 1; i <= 5; ++i) {
        pcapng::AppendEnhancedPacket(stream, kTime + i, UdpDatagram(1000, "r" + std::to_string(i)));
        if (i == 3) {
            pcapng::AppendInterfaceStatistics(stream, kTime + i, 3, kDropped);
        }
    }
    pcapng::AppendInterfaceStatistics(stream, kTime + 9, 5, kDropped, pcapng::kInputEndedComment);
    ASSERT_TRUE(f.ReadStream({stream.begin(), stream.end()})) << f.Text();
    const std::string shown = f.Text();
    const std::string dropsLine = "Dropped by the kernel: 6 datagrams";
    const auto countOf = [](const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_EQ(countOf(shown, dropsLine), 1u) << shown;
    EXPECT_EQ(f.Counts().kernelDropped, kDropped);

    // The capture's segment, once cleared: the line is a statistics block that tells the drops.
    f.window.N3Click();
    EXPECT_EQ(f.Counts().kernelDropped, 0u);
    const std::vector<TKeptCapture> kept = KeptCaptures(cache.PathOf("kelvaro"));
    ASSERT_EQ(kept.size(), 1u);
    const std::string segment = SegmentPath(kept[0].folder, 0);
    std::ifstream in(segment, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::pair<std::string, std::uint64_t>> told;
    pcapng::WalkSegment(bytes, [&](const pcapng::TSegmentBlock& block) {
        if (block.dropsTold) {
            told.emplace_back(
                std::string(reinterpret_cast<const char*>(bytes.data() + block.valueOffset),
                            block.valueSize),
                block.dropped);
        }
    });
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::uint64_t>>{{dropsLine, kDropped}}));

    const auto listed = f.ListedCaptures();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(f.Choose(listed[0]));
    EXPECT_EQ(f.Text(), shown);
    EXPECT_EQ(f.Counts().kernelDropped, kDropped);

    // Opened as a file (as a Save that copies segments writes it): the same lines, the drops
    // counted once, and the stream's own line not named twice.
    f.window.N3Click();
    f.window.OpenCapture(QString::fromStdString(segment));
    ASSERT_TRUE(WaitFor([&] {
        return !f.window.JobRunning() && f.Text().find("Packet ID: 5 ") != std::string::npos;
    })) << f.Text();
    const std::string opened = f.Text();
    EXPECT_EQ(countOf(opened, dropsLine), 1u) << opened;
    EXPECT_EQ(countOf(opened, "Комментарий потока: "), 1u) << opened;
    EXPECT_EQ(f.Counts().kernelDropped, kDropped);
}

// Quit (Ctrl+Q closes the window), then a new window: the stream is listed, not as left by a
// window that did not close, nothing at start says otherwise, and it shows as it was.
TEST(RecentWindow, AStreamLeftInAClosedWindowComesBackInTheNextOne) {
    TCacheHome cache;
    std::string shown;
    std::vector<std::pair<QString, QString>> rows;
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    {
        TRecentWindow f;
        ASSERT_TRUE(f.ReadStream(StreamOfFive())) << f.Text();
        shown = f.Text();
        rows = f.Rows();
        f.window.show();
        EXPECT_TRUE(f.window.close());
    }
    const QDateTime after = QDateTime::currentDateTime();

    TRecentWindow f;
    f.window.TellInterruptedCaptures();
    EXPECT_EQ(f.Text(), "");
    const auto listed = f.ListedCaptures();
    ASSERT_EQ(listed.size(), 1u);
    ExpectCaptureItem(listed[0]->text(), before, after, QString::fromUtf8(kShownInStream));
    ASSERT_TRUE(f.Choose(listed[0]));
    EXPECT_EQ(f.Text(), shown);
    EXPECT_EQ(f.Rows(), rows);
}

// A file opened, then cleared: its copy in the cache is not kept, so the list holds the stream
// cleared before it and nothing more, and once the window is gone the cache holds the stream
// alone.
TEST(RecentWindow, AnOpenedFileIsNotListedAsACapture) {
    TCacheHome cache;
    const std::string file = cache.PathOf("opened.pcapng");
    {
        const std::string bytes = StreamOfFive();
        std::ofstream(file, std::ios::binary).write(bytes.data(), std::ssize(bytes));
    }
    {
        TRecentWindow f;
        ASSERT_TRUE(f.ReadStream(StreamOfFive())) << f.Text();
        f.window.N3Click();
        const auto stream = f.ListedCaptures();
        ASSERT_EQ(stream.size(), 1u);
        const QString item = stream[0]->text();

        f.window.OpenCapture(QString::fromStdString(file));
        ASSERT_TRUE(WaitFor([&] {
            return !f.window.JobRunning() && f.Text().find("Packet ID: 5 ") != std::string::npos;
        })) << f.Text();
        f.window.N3Click();
        const auto listed = f.ListedCaptures();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]->text(), item);

        // Opened again and left shown as the window closes: still not kept.
        f.window.OpenCapture(QString::fromStdString(file));
        ASSERT_TRUE(WaitFor([&] {
            return !f.window.JobRunning() && f.Text().find("Packet ID: 5 ") != std::string::npos;
        })) << f.Text();
    }
    EXPECT_EQ(cache.Captures(), 1u);
    TRecentWindow f;
    EXPECT_EQ(f.ListedCaptures().size(), 1u);
}

// Past the cache's budget the oldest datagrams of the capture being shown leave the store: the
// view and the list let them go, say so once in a line, and keep every other number; a row
// selected stays selected on the same datagram, and the list still follows what comes.
TEST(RecentWindow, PastTheBudgetTheOldestDatagramsGoAndTheRestKeepTheirNumbers) {
    TCacheHome cache;
    TRecentWindow f;
    constexpr std::uint64_t kSegment = 64 * 1024;
    f.window.SetSegmentBytes(kSegment);
    // --keep is kept as the setting for later windows: other tests' windows must not inherit it.
    struct TBudgetSettingRemoved {
        ~TBudgetSettingRemoved() { WindowSettings().remove(QStringLiteral("cache/keep")); }
    } budgetSettingRemoved;
    ASSERT_TRUE(f.window.SetCacheBudget("3M"));
    auto* list = f.window.findChild<TPacketList*>(QStringLiteral("lstPackets"));
    ASSERT_NE(list, nullptr);
    const auto append = [&f](int batches) {
        for (int b = 0; b < batches; ++b) {
            TEntryBatch batch;
            for (int i = 0; i < 50; ++i) {
                const std::uint64_t number = f.window.NextPacketNumber();
                batch.AddDatagram(number, static_cast<std::int64_t>(number),
                                  UdpDatagram(static_cast<std::uint16_t>(number), "n"));
            }
            f.window.AppendToView(batch);
        }
        QApplication::processEvents();
    };
    const auto numberOf = [&f](int row) {
        return f.model->index(row, TPacketListModel::kNumberColumn).data().toString();
    };
    append(500);
    // A row the budget will keep, selected.
    list->setCurrentIndex(f.model->index(f.model->rowCount() - 100, 0));
    ASSERT_EQ(numberOf(list->currentIndex().row()), QStringLiteral("24901"));
    append(100);
    const int rows = f.model->rowCount();
    ASSERT_LT(rows, 30000);
    ASSERT_GT(rows, 1000);
    EXPECT_EQ(numberOf(rows - 1), QStringLiteral("30000"));
    const std::uint64_t first = numberOf(0).toULongLong();
    ASSERT_GT(first, 1u);
    EXPECT_EQ(f.window.GoToPacket(first - 1), false);
    EXPECT_EQ(f.window.GoToPacket(first), true);
    // The line says how many went; the oldest of the rest starts the view.
    const std::string text = f.Text();
    EXPECT_NE(text.find("Самые старые "), std::string::npos);
    EXPECT_EQ(text.find("Packet ID: " + std::to_string(first - 1) + " "), std::string::npos);
    EXPECT_NE(text.find("Packet ID: " + std::to_string(first) + " "), std::string::npos);
    EXPECT_EQ(numberOf(list->currentIndex().row()), QStringLiteral("24901"));
    // Counted as the list counts them.
    EXPECT_EQ(f.Counts().shown, static_cast<std::uint64_t>(30001 - first));
}

// A window killed while it held a capture: the next window says so in one line, lists it first,
// marked, and choosing it makes its index whole from the segments and shows every datagram.
TEST(RecentWindow, ACaptureLeftByAKilledWindowIsToldOfAndComesBack) {
    TCacheHome cache;
    {
        // An older capture, closed as it should be, which the interrupted one comes before.
        TDatagramStore closed(cache.PathOf("kelvaro"));
        closed.SetKept(true);
        TEntryBatch batch;
        batch.AddDatagram(1, 1'700'000'000'000'000'000, UdpDatagram(1000, "old"));
        ASSERT_EQ(closed.Append(batch), 0);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TDatagramStore store(cache.PathOf("kelvaro"));
        store.AppendText({});
        store.SetKept(true);
        TEntryBatch batch;
        for (std::uint16_t i = 1; i <= 3; ++i) {
            batch.AddDatagram(i, 1'700'000'001'000'000'000 + i, UdpDatagram(1000 + i, "kept"));
        }
        batch.AddText("a line of the view's own");
        store.Append(batch);
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    TRecentWindow f;
    f.window.TellInterruptedCaptures();
    EXPECT_NE(f.Text().find("не был закрыт окном"), std::string::npos) << f.Text();
    const auto listed = f.ListedCaptures();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[0]->text().endsWith(QStringLiteral(" (прерван)")))
        << listed[0]->text().toStdString();
    EXPECT_FALSE(listed[1]->text().contains(QStringLiteral("прерван")));
    ASSERT_TRUE(f.Choose(listed[0]));
    const std::string text = f.Text();
    for (const char* number : {"Packet ID: 1 ", "Packet ID: 2 ", "Packet ID: 3 "}) {
        EXPECT_NE(text.find(number), std::string::npos) << number << text;
    }
    EXPECT_NE(text.find("a line of the view's own"), std::string::npos) << text;
    EXPECT_EQ(f.Rows().size(), 4u);
}

}  // namespace
}  // namespace kelvaro

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
