// The window reading what the command line names: a capture file opened at start.
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "capture_file.h"
#include "main_window.h"
#include "netns.h"
#include "packet_report.h"
#include "report_view.h"
#include "system_error.h"

namespace kelvaro {
namespace {

const std::vector<TInterfaceAddress> kOneInterface = {{"127.0.0.1", "lo", "0.0.0.0", true}};

TInterfaceSource Fixed(std::vector<TInterfaceAddress> addresses) {
    return [addresses] { return addresses; };
}

// Spins the event loop until `done` holds or `limitMs` passes.
bool WaitFor(const std::function<bool()>& done, int limitMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QTest::qWait(5);
    }
    return true;
}

// A UDP datagram of `size` bytes with `marker` in its payload.
std::vector<std::uint8_t> MarkedDatagram(const std::string& marker, std::size_t size = 100) {
    std::vector<std::uint8_t> payload(size - 20, '.');
    std::copy(marker.begin(), marker.end(), payload.begin() + 12);
    return test::MakeIpv4(test::kAddressB, test::kAddressA, 17, payload);
}

// The view's text for reports of `datagrams` numbered from `numbers`, as Copy all gives it.
std::string ViewOf(const std::vector<std::vector<std::uint8_t>>& datagrams,
                   const std::vector<std::uint64_t>& numbers) {
    std::string text;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        text += "\n" + BuildPacketReport(datagrams[i], numbers[i], kNoPortFilter).value();
    }
    std::erase(text, '\r');
    return text;
}

class TScratch {
public:
    TScratch() { EXPECT_NE(mkdtemp(FDir), nullptr); }
    ~TScratch() { EXPECT_EQ(std::system((std::string("rm -rf ") + FDir).c_str()), 0); }
    std::string PathOf(const std::string& name) const { return std::string(FDir) + "/" + name; }

private:
    char FDir[32] = "/tmp/kelvaro-stream-XXXXXX";
};

// `kelvaro FILE`: the file's reports, numbered by their records, as Open shows them; a capture
// started afterwards numbers on from the file's last record.
TEST(OpenAtStart, ACaptureFileShowsItsReportsAsOpenDoes) {
    TScratch scratch;
    const std::string path = scratch.PathOf("start.pcapng");
    const std::vector<std::vector<std::uint8_t>> datagrams = {MarkedDatagram("one"),
                                                              MarkedDatagram("two", 300)};
    {
        TPcapngWriter writer;
        ASSERT_EQ(writer.Open(path), 0);
        ASSERT_EQ(writer.Write(1'700'000'000'000'000'000, datagrams[0]), 0);
        ASSERT_EQ(writer.Write(1'700'000'001'000'000'000, std::vector<std::uint8_t>(20, 0x45)), 0);
        ASSERT_EQ(writer.Write(1'700'000'002'000'000'000, datagrams[1]), 0);
        ASSERT_EQ(writer.Commit(), 0);
    }
    TfrmMain window(Fixed(kOneInterface));
    auto* view = window.findChild<TReportView*>(QStringLiteral("memReport"));
    ASSERT_NE(view, nullptr);
    window.OpenAtStart(QString::fromStdString(path));
    ASSERT_TRUE(WaitFor([&] {
        window.DrainEntries();
        return !window.JobRunning() && view->PlainText().contains(QStringLiteral("Packet ID: 3 "));
    }));
    EXPECT_EQ(view->PlainText().toStdString(), ViewOf(datagrams, {1, 3}));
    EXPECT_EQ(window.PacketCount(), 3u);

    // A file that is not there: one error line naming it, as Open gives.
    const std::string missing = scratch.PathOf("missing.pcap");
    TfrmMain other(Fixed(kOneInterface));
    auto* otherView = other.findChild<TReportView*>(QStringLiteral("memReport"));
    other.OpenAtStart(QString::fromStdString(missing));
    ASSERT_TRUE(WaitFor([&] { return !other.JobRunning(); }));
    EXPECT_EQ(otherView->PlainText().toStdString(),
              "\nОшибка: " + missing + ": " + SystemErrorText(ENOENT));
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
