// The window names what it shows: the capture's address and interface, standard input, a file's
// or FIFO's name, in its title and its status row.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "capture_file.h"
#include "event_wait.h"
#include "main_window.h"
#include "netns.h"
#include "scripted_sniffer.h"
#include "sniffer_thread.h"

// Failures show the texts themselves.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kelvaro {
namespace {

using test::WaitFor;

const std::vector<TInterfaceAddress> kTwoInterfaces = {
    {"127.0.0.1", "lo", "0.0.0.0", true},
    {"198.18.0.1", "eth0", "198.18.0.254", false},
};

TInterfaceSource Fixed(std::vector<TInterfaceAddress> addresses) {
    return [addresses] { return addresses; };
}

using test::TScriptedSniffer;

class WindowSourceTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvaro-source-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        FDirectory = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(FDirectory); }

    // What the status row names, as it reads now.
    static QString RowSource(TfrmMain& window) {
        window.UpdateStatusRow();
        auto* label = window.findChild<QLabel*>(QStringLiteral("lblSource"));
        EXPECT_NE(label, nullptr);
        return label ? label->text() : QString();
    }
    static bool Ended(TfrmMain& window) {
        return WaitFor([&] {
            window.DrainEntries();
            return !window.Capturing() && window.CapturesAlive() == 0 && !window.JobRunning();
        });
    }
    // A capture file of one UDP datagram; its bytes.
    std::string CaptureFile(const std::string& name) {
        const std::string path = FDirectory + "/" + name;
        TCaptureFileWriter writer;
        EXPECT_EQ(writer.Open(path), 0);
        EXPECT_EQ(writer.Write(1'700'000'000'000'000'000,
                               test::MakeIpv4(test::kAddressB, test::kAddressA, 17,
                                              std::vector<std::uint8_t>(60, '.'))),
                  0);
        EXPECT_EQ(writer.Commit(), 0);
        return path;
    }
    static std::string BytesOf(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    std::string FDirectory;
};

// The title and the row name the address and interface Start captured on, not what the list
// shows later; after Stop they still name what the view shows, after Clear nothing.
TEST_F(WindowSourceTest, ACaptureIsNamedByTheAddressAndInterfaceItStartedOn) {
    const std::string helper = FDirectory + "/helper";
    std::ofstream(helper) << "#!/bin/sh\nread line\n";
    chmod(helper.c_str(), 0755);
    TfrmMain window(Fixed(kTwoInterfaces));
    window.SetSnifferFactory([helper](std::shared_ptr<TSnifferHost> host) {
        return new TScriptedSniffer(std::move(host), helper);
    });
    auto* list = window.findChild<QComboBox*>(QStringLiteral("cbInterfaces"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(window.windowTitle(), "Kelvaro");
    EXPECT_EQ(RowSource(window), "");

    window.btnStartStopClick();
    ASSERT_TRUE(window.Capturing());
    EXPECT_EQ(window.windowTitle(), "Kelvaro — 198.18.0.1 [eth0]");
    EXPECT_EQ(RowSource(window), "198.18.0.1 [eth0]");
    // The list stays usable during a capture; the capture does not follow it.
    list->setCurrentIndex(1);
    EXPECT_EQ(window.windowTitle(), "Kelvaro — 198.18.0.1 [eth0]");
    EXPECT_EQ(RowSource(window), "198.18.0.1 [eth0]");

    window.btnStartStopClick();
    ASSERT_TRUE(Ended(window));
    EXPECT_EQ(window.windowTitle(), "Kelvaro — 198.18.0.1 [eth0]");
    window.N3Click();
    EXPECT_EQ(window.windowTitle(), "Kelvaro");
    EXPECT_EQ(RowSource(window), "");

    // The next Start takes the list's choice then.
    window.btnStartStopClick();
    EXPECT_EQ(window.windowTitle(), "Kelvaro — 127.0.0.1 [lo]");
    window.btnStartStopClick();
    ASSERT_TRUE(Ended(window));
}

// Standard input, a FIFO and a file: each named, without its directory, once its first record
// is shown; a stream that has sent nothing yet says in the row that the window waits for it, while
// the title still names what the view shows.
TEST_F(WindowSourceTest, StandardInputAFifoAndAFileAreNamedAndAQuietStreamSaysSo) {
    const std::string file = CaptureFile("capture.pcapng");
    const std::string bytes = BytesOf(file);
    const std::string fifo = FDirectory + "/capture.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* name;
        bool stream;
        std::function<int(TfrmMain&)> open;  // the stream's writing end, or -1
    } cases[] = {
        {"стандартный ввод", true,
         [](TfrmMain& window) {
             int fds[2];
             EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
             const int saved = dup(STDIN_FILENO);
             EXPECT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
             window.OpenAtStart(QStringLiteral("-"));
             EXPECT_EQ(dup2(saved, STDIN_FILENO), STDIN_FILENO);
             close(saved);
             close(fds[0]);
             return fds[1];
         }},
        {"capture.fifo", true,
         [&](TfrmMain& window) {
             window.OpenCapture(QString::fromStdString(fifo));
             return open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
         }},
        {"capture.pcapng", false,
         [&](TfrmMain& window) {
             window.OpenCapture(QString::fromStdString(file));
             return -1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TfrmMain window(Fixed(kTwoInterfaces));
        const QString name = QString::fromUtf8(c.name);
        const QString title = "Kelvaro — " + name;
        const int writer = c.open(window);
        if (c.stream) {
            EXPECT_EQ(window.windowTitle(), "Kelvaro");
            ASSERT_GE(writer, 0);
            EXPECT_EQ(RowSource(window), name + " — ожидание данных…");
            // The stream's header alone is no data yet.
            ASSERT_EQ(write(writer, bytes.data(), 24), 24);
            QTest::qWait(50);
            EXPECT_EQ(RowSource(window), name + " — ожидание данных…");
            const auto rest = static_cast<ssize_t>(bytes.size() - 24);
            ASSERT_EQ(write(writer, bytes.data() + 24, static_cast<std::size_t>(rest)), rest);
            EXPECT_TRUE(WaitFor([&] {
                window.DrainEntries();
                return RowSource(window) == name;
            })) << RowSource(window).toStdString();
            EXPECT_EQ(window.windowTitle(), title);
            close(writer);
        }
        ASSERT_TRUE(Ended(window));
        EXPECT_EQ(window.windowTitle(), title);
        EXPECT_EQ(RowSource(window), name);
    }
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
