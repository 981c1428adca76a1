// The window reading what the command line names: a capture file opened at start, and live
// streams (standard input, a pipe, a FIFO) read as their records arrive.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture_bytes.h"
#include "capture_file.h"
#include "event_wait.h"
#include "failure_print.h"
#include "main_window.h"
#include "netns.h"
#include "packet_report.h"
#include "pcapng_blocks.h"
#include "report_view.h"
#include "status_row.h"
#include "system_error.h"

namespace kelvaro {
namespace {

const std::vector<TInterfaceAddress> kOneInterface = {{"127.0.0.1", "lo", "0.0.0.0", true}};

TInterfaceSource Fixed(std::vector<TInterfaceAddress> addresses) {
    return [addresses] { return addresses; };
}

using test::WaitFor;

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

// A pcap stream of raw IP as text for the pipe: its header, then records.
std::string PcapHeader() {
    return test::AsString(
        test::PcapHeader(test::kPcapMagicMicro, test::kLittleEndian, test::kLinkRaw));
}
std::string PcapRecord(const std::vector<std::uint8_t>& datagram, std::uint32_t second = 1) {
    return test::AsString(
        test::PcapRecord(test::kLittleEndian, 1'700'000'000 + second, 0, datagram));
}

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

// The writing end of a pipe whose reading end the window reads.
class TPipe {
public:
    TPipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        FRead = fds[0];
        FWrite = fds[1];
    }
    ~TPipe() {
        CloseWrite();
        if (FRead >= 0) {
            close(FRead);
        }
    }
    // The reading end, handed over.
    int TakeRead() { return std::exchange(FRead, -1); }
    bool Write(const std::string& bytes) {
        return write(FWrite, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    void CloseWrite() {
        if (FWrite >= 0) {
            close(FWrite);
            FWrite = -1;
        }
    }
    int WriteFd() const { return FWrite; }

private:
    int FRead = -1;
    int FWrite = -1;
};

struct TStreamWindow {
    TStreamWindow() {
        view = window.findChild<TReportView*>(QStringLiteral("memReport"));
        button = window.findChild<QPushButton*>(QStringLiteral("btnStartStop"));
        EXPECT_NE(view, nullptr);
        EXPECT_NE(button, nullptr);
    }
    std::string Text() {
        window.DrainEntries();
        return view->PlainText().toStdString();
    }
    bool Shows(const std::string& text) {
        return WaitFor([&] { return Text().find(text) != std::string::npos; });
    }
    // Waits until the reading has ended and its thread is gone.
    bool Ended() {
        return WaitFor([&] {
            window.DrainEntries();
            return !window.Capturing() && window.CapturesAlive() == 0;
        });
    }

    TfrmMain window{Fixed(kOneInterface)};
    TReportView* view = nullptr;
    QPushButton* button = nullptr;
};

// A datagram's report as the view shows it, numbered `number`.
std::string ReportOf(const std::vector<std::uint8_t>& datagram, std::uint64_t number) {
    std::string text = BuildPacketReport(datagram, number, kNoPortFilter).value();
    std::erase(text, '\r');
    return text;
}

// `kelvaro -`: standard input read live. Each report shows while the writer still holds the
// stream open, numbered by its record's place (a bare 20-byte header takes its number unshown);
// the button says "Stop" meanwhile; the end of the stream gives the button back, and a capture
// started afterwards numbers on from the stream's last record.
TEST(StreamWindow, StandardInputShowsEachReportAsItsRecordArrives) {
    TPipe pipe;
    TStreamWindow f;
    const int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(dup2(pipe.TakeRead() /* closed below, once fd 0 holds it */, STDIN_FILENO),
              STDIN_FILENO);
    f.window.OpenAtStart(QStringLiteral("-"));
    ASSERT_EQ(dup2(savedInput, STDIN_FILENO), STDIN_FILENO);
    close(savedInput);
    EXPECT_TRUE(f.window.Capturing());
    EXPECT_EQ(f.button->text(), "Stop");

    const auto one = UdpDatagram(1001, "one");
    const auto three = UdpDatagram(1003, "three");
    ASSERT_TRUE(pipe.Write(PcapHeader() + PcapRecord(one)));
    ASSERT_TRUE(f.Shows("Packet ID: 1 "));
    ASSERT_TRUE(pipe.Write(PcapRecord(std::vector<std::uint8_t>(20, 0x45)) + PcapRecord(three)));
    ASSERT_TRUE(f.Shows("Packet ID: 3 "));
    EXPECT_TRUE(f.window.Capturing());
    EXPECT_EQ(f.button->text(), "Stop");
    EXPECT_EQ(f.Text(), "\n" + ReportOf(one, 1) + "\n" + ReportOf(three, 3));

    pipe.CloseWrite();
    ASSERT_TRUE(f.Ended());
    EXPECT_EQ(f.button->text(), "Start");
    EXPECT_EQ(f.Text(), "\n" + ReportOf(one, 1) + "\n" + ReportOf(three, 3));
    EXPECT_EQ(f.window.PacketCount(), 3u);
}

// `kelvaro -` typed in a terminal, with nothing piped in: one error line that says so, rather
// than a window that waits for keystrokes.
TEST(StreamWindow, StandardInputThatIsATerminalIsToldAtOnce) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    TStreamWindow f;
    const int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(dup2(terminal, STDIN_FILENO), STDIN_FILENO);
    f.window.OpenAtStart(QStringLiteral("-"));
    ASSERT_EQ(dup2(savedInput, STDIN_FILENO), STDIN_FILENO);
    close(savedInput);
    close(terminal);
    close(master);
    EXPECT_FALSE(f.window.Capturing());
    EXPECT_EQ(f.button->text(), "Start");
    EXPECT_EQ(f.Text(),
              "\nОшибка: стандартный ввод — терминал, а не поток захвата: подайте поток через "
              "канал (… | kelvaro -)");
}

// A stream that stalls, then goes on: nothing shown is lost and the rest follows; Save works
// during the reading and after it; the port filter applies.
TEST(StreamWindow, AStallThenMoreAndSaveDuringAndAfter) {
    TScratch scratch;
    TPipe pipe;
    TStreamWindow f;
    auto* port = f.window.findChild<QSpinBox*>(QStringLiteral("spePort"))->findChild<QLineEdit*>();
    ASSERT_NE(port, nullptr);
    port->selectAll();
    QTest::keyClicks(port, "1002");
    ASSERT_EQ(f.window.PortFilter(), 1002);
    f.window.OpenStream(pipe.TakeRead());
    const auto kept = UdpDatagram(1002, "kept");
    ASSERT_TRUE(
        pipe.Write(PcapHeader() + PcapRecord(UdpDatagram(1001, "filtered")) + PcapRecord(kept)));
    ASSERT_TRUE(f.Shows("Packet ID: 2 "));
    // The stall: the window goes on taking events, its reading waiting.
    QTest::qWait(300);
    EXPECT_TRUE(f.window.Capturing());
    const std::string during = scratch.PathOf("during.pcap");
    f.window.SaveCapture(QString::fromStdString(during));
    ASSERT_TRUE(WaitFor([&] { return !f.window.JobRunning(); }));

    const auto later = UdpDatagram(1002, "later");
    ASSERT_TRUE(pipe.Write(PcapRecord(later, 2)));
    ASSERT_TRUE(f.Shows("Packet ID: 3 "));
    EXPECT_EQ(f.Text(), "\n" + ReportOf(kept, 2) + "\n" + ReportOf(later, 3));
    pipe.CloseWrite();
    ASSERT_TRUE(f.Ended());
    const std::string after = scratch.PathOf("after.pcap");
    f.window.SaveCapture(QString::fromStdString(after));
    ASSERT_TRUE(WaitFor([&] { return !f.window.JobRunning(); }));

    const auto count = [](const std::string& path) {
        std::size_t records = 0;
        EXPECT_EQ(ReadCaptureFile(path,
                                  [&](const TFileDatagram&) {
                                      ++records;
                                      return true;
                                  }),
                  TFailure{});
        return records;
    };
    EXPECT_EQ(count(during), 1u);
    EXPECT_EQ(count(after), 2u);
}

// A stream's writer chooses its records' times: one before 1970 does not keep the others from
// being saved, in either format; it is saved with the nearest time the format holds, and one
// line after the save says how many were.
TEST(StreamWindow, ATimeBefore1970IsSavedWithTheRestAndToldOnce) {
    TScratch scratch;
    TPipe pipe;
    TStreamWindow f;
    f.window.OpenStream(pipe.TakeRead());
    // Past 2^31 seconds the 32-bit field is read as signed: before 1970.
    constexpr std::uint32_t kBefore1970 = 500'000'000;
    ASSERT_TRUE(pipe.Write(PcapHeader() + PcapRecord(UdpDatagram(1001, "one")) +
                           PcapRecord(UdpDatagram(1002, "early"), kBefore1970) +
                           PcapRecord(UdpDatagram(1003, "three"), 3)));
    pipe.CloseWrite();
    ASSERT_TRUE(f.Ended());
    ASSERT_TRUE(f.Shows("Packet ID: 3 "));
    for (const std::string name : {"early.pcap", "early.pcapng"}) {
        SCOPED_TRACE(name);
        const std::string path = scratch.PathOf(name);
        const std::string before = f.Text();
        f.window.SaveCapture(QString::fromStdString(path));
        ASSERT_TRUE(WaitFor([&] { return !f.window.JobRunning(); }));
        EXPECT_EQ(f.Text(), before + "\n" + path +
                                ": датаграмм со временем вне пределов формата: 1; они записаны "
                                "с ближайшим временем, которое формат хранит");
        std::vector<std::int64_t> times;
        EXPECT_EQ(ReadCaptureFile(path,
                                  [&](const TFileDatagram& record) {
                                      times.push_back(record.timestampNs);
                                      return true;
                                  }),
                  TFailure{});
        ASSERT_EQ(times.size(), 3u);
        EXPECT_EQ(times[1], 0);
    }
}

// Stop while the stream sends nothing: the reading ends at once, its descriptor is closed (the
// writer meets a closed pipe), what was shown stays, and a capture started afterwards numbers on
// from the stream's last record.
TEST(StreamWindow, StopDuringAStallEndsTheReadingAtOnce) {
    std::signal(SIGPIPE, SIG_IGN);
    TPipe pipe;
    TStreamWindow f;
    f.window.OpenStream(pipe.TakeRead());
    const auto one = UdpDatagram(1001, "one");
    ASSERT_TRUE(pipe.Write(PcapHeader() + PcapRecord(std::vector<std::uint8_t>(10, 0x45)) +
                           PcapRecord(one)));
    ASSERT_TRUE(f.Shows("Packet ID: 2 "));
    f.window.btnStartStopClick();
    EXPECT_FALSE(f.window.Capturing());
    EXPECT_EQ(f.button->text(), "Start");
    ASSERT_TRUE(f.Ended());
    EXPECT_TRUE(WaitFor([&] {
        const char byte = 0;
        return write(pipe.WriteFd(), &byte, 1) < 0 && errno == EPIPE;
    }));
    EXPECT_EQ(f.Text(), "\n" + ReportOf(one, 2));
    EXPECT_EQ(f.window.PacketCount(), 2u);
}

// Descriptor 0 set to `fd` (taken over) for a test, and put back however the test ends.
class TStandardInput {
public:
    explicit TStandardInput(int fd) : FSaved(dup(STDIN_FILENO)) {
        EXPECT_GE(FSaved, 0);
        EXPECT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
        close(fd);
    }
    ~TStandardInput() {
        EXPECT_EQ(dup2(FSaved, STDIN_FILENO), STDIN_FILENO);
        close(FSaved);
    }
    TStandardInput(const TStandardInput&) = delete;
    TStandardInput& operator=(const TStandardInput&) = delete;

private:
    int FSaved;
};

// Whether descriptor `fd` is open on /dev/null.
bool IsDevNull(int fd) {
    struct stat opened {};
    struct stat null {};
    return fstat(fd, &opened) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(opened.st_mode) &&
           opened.st_rdev == null.st_rdev;
}

// When the reading of standard input (`kelvaro -`) or of a FIFO ends, by Stop or by damage while
// the writer still writes, nothing in the program holds the stream any more: the writer's next
// write fails with EPIPE, so a writer such as ssh ends too. Standard input is given up as soon as
// the window takes it: descriptor 0 is /dev/null from then on, not left free.
TEST(StreamWindow, WhenTheReadingEndsTheWritersNextWriteGetsEpipe) {
    std::signal(SIGPIPE, SIG_IGN);
    enum class ESource { kStandardInput, kFifo };
    enum class EEnd { kStop, kDamage };
    struct TCase {
        const char* name;
        ESource source;
        EEnd end;
    };
    const TCase cases[] = {
        {"standard input, Stop", ESource::kStandardInput, EEnd::kStop},
        {"standard input, a damaged stream", ESource::kStandardInput, EEnd::kDamage},
        {"FIFO, Stop", ESource::kFifo, EEnd::kStop},
        {"FIFO, a damaged stream", ESource::kFifo, EEnd::kDamage},
    };
    const auto one = UdpDatagram(1001, "one");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TScratch scratch;
        TStreamWindow f;
        std::optional<TPipe> pipe;
        std::optional<TStandardInput> input;
        int writer = -1;
        if (c.source == ESource::kStandardInput) {
            pipe.emplace();
            input.emplace(pipe->TakeRead());
            f.window.OpenAtStart(QStringLiteral("-"));
            EXPECT_TRUE(IsDevNull(STDIN_FILENO));
            writer = pipe->WriteFd();
        } else {
            const std::string fifo = scratch.PathOf("fifo");
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            f.window.OpenAtStart(QString::fromStdString(fifo));
            writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(writer, 0);
        }
        ASSERT_TRUE(f.window.Capturing());
        const std::string records = PcapHeader() + PcapRecord(one);
        ASSERT_EQ(write(writer, records.data(), records.size()),
                  static_cast<ssize_t>(records.size()));
        ASSERT_TRUE(f.Shows("Packet ID: 1 "));

        if (c.end == EEnd::kStop) {
            f.window.btnStartStopClick();
        } else {
            // A record said to be longer than any: the stream is damaged, its writer still open.
            const std::string damaged = test::AsString(
                test::PcapRecordHeader(test::kLittleEndian, 1'700'000'002, 0, 1u << 30, 1u << 30));
            ASSERT_EQ(write(writer, damaged.data(), damaged.size()),
                      static_cast<ssize_t>(damaged.size()));
        }
        ASSERT_TRUE(f.Ended());
        const char byte = 0;
        errno = 0;
        EXPECT_EQ(write(writer, &byte, 1), -1);
        EXPECT_EQ(errno, EPIPE) << SystemErrorText(errno);
        if (c.source == ESource::kFifo) {
            close(writer);
        } else {
            EXPECT_TRUE(IsDevNull(STDIN_FILENO));
        }
        EXPECT_EQ(f.Text().find("\n" + ReportOf(one, 1)), 0u) << f.Text();
        EXPECT_EQ(f.Text().find("\nОшибка: ") != std::string::npos, c.end == EEnd::kDamage)
            << f.Text();
    }
}

// A stream cut inside a record: the reports before it and one error line; the reading ends.
TEST(StreamWindow, ACutStreamShowsTheReportsBeforeItAndOneErrorLine) {
    TPipe pipe;
    TStreamWindow f;
    f.window.OpenStream(pipe.TakeRead());
    const auto one = UdpDatagram(1001, "one");
    const auto two = UdpDatagram(1002, "two");
    const std::string cut = PcapRecord(UdpDatagram(1003, "three"));
    ASSERT_TRUE(pipe.Write(PcapHeader() + PcapRecord(one) + PcapRecord(two) +
                           cut.substr(0, cut.size() / 2)));
    pipe.CloseWrite();
    ASSERT_TRUE(f.Ended());
    const std::string text = f.Text();
    const std::string reports = "\n" + ReportOf(one, 1) + "\n" + ReportOf(two, 2) + "\n";
    ASSERT_EQ(text.substr(0, reports.size()), reports) << text;
    const std::string error = text.substr(reports.size());
    EXPECT_EQ(error.rfind("Ошибка: ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(f.button->text(), "Start");
}

// The helper over ssh, stopped by its input's end, says so in its stream's last totals: the view
// shows it as one line after the reports, where its standard error would go unseen.
TEST(StreamWindow, TheCommentOfAStreamsLastTotalsShowsAsOneLine) {
    TPipe pipe;
    TStreamWindow f;
    f.window.OpenStream(pipe.TakeRead());
    const auto one = UdpDatagram(1001, "one");
    std::vector<std::uint8_t> stream;
    pcapng::AppendSectionHeader(stream);
    pcapng::AppendRawIpInterface(stream);
    pcapng::AppendEnhancedPacket(stream, 1'700'000'000'000'000'000, one);
    pcapng::AppendInterfaceStatistics(stream, 1'700'000'000'000'000'001, 1, 0,
                                      pcapng::kInputEndedComment);
    ASSERT_TRUE(pipe.Write(std::string(stream.begin(), stream.end())));
    pipe.CloseWrite();
    ASSERT_TRUE(f.Ended());
    EXPECT_EQ(f.Text(),
              "\n" + ReportOf(one, 1) + "\nКомментарий потока: its input ended, capture stopped");
}

// A stream that is no capture, ends with nothing or is stopped before its first record leaves
// the view as it was: its text (with the failure's line after it), its name and its numbering.
// The next stream's first record replaces it, and not its header alone.
TEST(StreamWindow, AStreamThatSendsNoRecordLeavesTheViewAsItWas) {
    TStreamWindow f;
    const auto one = UdpDatagram(1001, "one");
    {
        TPipe pipe;
        f.window.OpenNamedStream(pipe.TakeRead(), QStringLiteral("/streams/first"));
        ASSERT_TRUE(pipe.Write(PcapHeader() + PcapRecord(one)));
        pipe.CloseWrite();
        ASSERT_TRUE(f.Ended());
    }
    ASSERT_EQ(f.Text(), "\n" + ReportOf(one, 1));
    auto* status = f.window.findChild<TStatusRow*>();
    ASSERT_NE(status, nullptr);
    f.window.UpdateStatusRow();
    const TStatusCounts counts = status->Counts();
    EXPECT_EQ(counts.received, 1u);
    const struct {
        const char* what;
        std::function<void(TPipe&)> act;
        bool errorLine;
    } cases[] = {
        {"no capture",
         [](TPipe& pipe) {
             ASSERT_TRUE(pipe.Write("no capture stream at all, only words\n"));
             pipe.CloseWrite();
         },
         true},
        {"nothing", [](TPipe& pipe) { pipe.CloseWrite(); }, true},
        // The drops of a stream that shows nothing are not counted with what is shown.
        {"drops, then damage",
         [](TPipe& pipe) {
             std::vector<std::uint8_t> stream;
             pcapng::AppendSectionHeader(stream);
             pcapng::AppendRawIpInterface(stream);
             pcapng::AppendInterfaceStatistics(stream, 1'700'000'000'000'000'000, 10, 7);
             ASSERT_TRUE(pipe.Write(std::string(stream.begin(), stream.end()) + "damage"));
             pipe.CloseWrite();
         },
         true},
        {"stopped", [&f](TPipe&) { f.window.btnStartStopClick(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = f.Text();
        TPipe pipe;
        f.window.OpenNamedStream(pipe.TakeRead(), QStringLiteral("/streams/second"));
        c.act(pipe);
        ASSERT_TRUE(f.Ended());
        const std::string after = f.Text();
        ASSERT_EQ(after.substr(0, before.size()), before);
        const std::string added = after.substr(before.size());
        if (c.errorLine) {
            EXPECT_EQ(added.rfind("\nОшибка: ", 0), 0u) << added;
            EXPECT_EQ(added.find('\n', 1), std::string::npos) << added;
        } else {
            EXPECT_EQ(added, "");
        }
        EXPECT_EQ(f.window.windowTitle(), "Kelvaro — first");
        EXPECT_EQ(f.window.PacketCount(), 1u);
        f.window.UpdateStatusRow();
        EXPECT_EQ(status->Counts(), counts);
    }

    const std::string before = f.Text();
    TPipe pipe;
    f.window.OpenNamedStream(pipe.TakeRead(), QStringLiteral("/streams/third"));
    ASSERT_TRUE(pipe.Write(PcapHeader()));
    QTest::qWait(50);
    EXPECT_EQ(f.Text(), before);
    const auto two = UdpDatagram(1002, "two");
    ASSERT_TRUE(pipe.Write(PcapRecord(two)));
    ASSERT_TRUE(WaitFor([&] { return f.Text() == "\n" + ReportOf(two, 1); })) << f.Text();
    EXPECT_EQ(f.window.windowTitle(), "Kelvaro — third");
    pipe.CloseWrite();
    ASSERT_TRUE(f.Ended());
}

// A FIFO picked in Open: read live, never waiting in the window for its writer; Stop ends the
// wait for a writer that never comes, and a writer that comes is read to its end.
TEST(StreamWindow, AFifoOpenedIsReadLiveAndStopEndsTheWaitForAWriter) {
    TScratch scratch;
    const std::string fifo = scratch.PathOf("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    TStreamWindow f;
    f.window.OpenCapture(QString::fromStdString(fifo));
    EXPECT_TRUE(f.window.Capturing());
    EXPECT_FALSE(f.window.JobRunning());
    QTest::qWait(100);
    f.window.btnStartStopClick();
    ASSERT_TRUE(f.Ended());
    EXPECT_EQ(f.Text(), "");

    f.window.OpenCapture(QString::fromStdString(fifo));
    ASSERT_TRUE(f.window.Capturing());
    const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const auto one = UdpDatagram(1001, "one");
    const std::string bytes = PcapHeader() + PcapRecord(one);
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(f.Shows("Packet ID: 1 "));
    EXPECT_TRUE(f.window.Capturing());
    close(writer);
    ASSERT_TRUE(f.Ended());
    EXPECT_EQ(f.Text(), "\n" + ReportOf(one, 1));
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
