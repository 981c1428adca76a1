// A capture thread that reads a capture stream from a descriptor (a pipe, a FIFO, a file) as it
// arrives: reports as records come, numbered by their place; a stall; Stop during a stall; the
// stream's end; its damage; the filter expression and the port filter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture_bytes.h"
#include "netns.h"
#include "packet_report.h"
#include "pcapng_blocks.h"
#include "sniffer_thread.h"
#include "test_host.h"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;
using TClock = std::chrono::steady_clock;
using test::TTestHost;

constexpr char kErrorPrefix[] = "Ошибка: ";
// Far more than a prompt end takes, even on a loaded machine; only a thread that waits for the
// stream rather than the stop comes near it.
constexpr auto kPromptEnd = 2s;
constexpr auto kLongWait = 5s;

TBytes Udp(std::uint16_t port, std::uint16_t id = 1) {
    TBytes payload(8 + 12, 'k');
    payload[0] = 0x30;
    payload[1] = 0x39;
    payload[2] = static_cast<std::uint8_t>(port >> 8);
    payload[3] = static_cast<std::uint8_t>(port);
    payload[4] = 0;
    payload[5] = static_cast<std::uint8_t>(payload.size());
    payload[6] = payload[7] = 0;
    return test::MakeIpv4("198.18.0.2", "198.18.0.1", 17, payload, id);
}

std::string Report(const TBytes& datagram, std::uint64_t number) {
    return BuildPacketReport(datagram, number, kNoPortFilter).value();
}

// A pcapng stream as the capture helper writes it: raw IP, nanosecond time stamps.
struct TPcapng {
    TBytes bytes;
    TPcapng& Header() {
        pcapng::AppendSectionHeader(bytes);
        pcapng::AppendRawIpInterface(bytes);
        return *this;
    }
    TPcapng& Datagram(const TBytes& datagram, std::int64_t timestampNs = 1'000) {
        pcapng::AppendEnhancedPacket(bytes, timestampNs, datagram);
        return *this;
    }
    TPcapng& Drops(std::uint64_t total, std::string_view comment = {}) {
        pcapng::AppendInterfaceStatistics(bytes, 2'000, total, total, comment);
        return *this;
    }
};

// A classic pcap stream of Ethernet frames, little-endian, microsecond time stamps.
struct TPcap {
    TBytes bytes =
        test::PcapHeader(test::kPcapMagicMicro, test::kLittleEndian, test::kLinkEthernet);
    TPcap& Frame(std::uint16_t etherType, const TBytes& payload) {
        TBytes frame = {0x02,
                        0,
                        0,
                        0,
                        0,
                        1,
                        0x02,
                        0,
                        0,
                        0,
                        0,
                        2,
                        static_cast<std::uint8_t>(etherType >> 8),
                        static_cast<std::uint8_t>(etherType)};
        frame.insert(frame.end(), payload.begin(), payload.end());
        bytes = test::Cat({bytes, test::PcapRecord(test::kLittleEndian, 1'700'000'000, 0, frame)});
        return *this;
    }
};

void WriteAll(int fd, const TBytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
}

class StreamSourceTest : public testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        FRead = fds[0];
        FWrite = fds[1];
    }
    void TearDown() override {
        if (FThread) {
            FThread->Terminate();
            FThread->wait();
        }
        CloseWriter();
        if (FRead >= 0) {
            close(FRead);
        }
    }
    // Starts reading the pipe (or `fd`), with `expression` as the filter expression.
    void Start(const std::string& expression = {}, int fd = -1) {
        FThread = std::make_unique<TSnifferThread>(FHost);
        FThread->SetStreamSource(fd >= 0 ? fd : FRead);
        if (fd < 0) {
            FRead = -1;  // the thread's now
        }
        FThread->SetFilterExpression(expression);
        FThread->start();
    }
    void CloseWriter() {
        if (FWrite >= 0) {
            close(FWrite);
            FWrite = -1;
        }
    }
    // Waits for the thread to end by itself (true), at most kLongWait.
    bool Ended() {
        return FThread->wait(static_cast<unsigned long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kLongWait).count()));
    }
    bool WaitForTexts(std::size_t count) {
        return FHost->WaitFor([&] { return FHost->Texts().size() >= count; }, kLongWait);
    }

    std::shared_ptr<TTestHost> FHost = std::make_shared<TTestHost>();
    std::unique_ptr<TSnifferThread> FThread;
    int FRead = -1;
    int FWrite = -1;
};

TEST_F(StreamSourceTest, RecordsShowAsTheyArriveThroughAStallNumberedByTheirPlace) {
    Start();
    const TBytes first = Udp(7, 1), second = Udp(8, 2), third = Udp(9, 3);
    WriteAll(FWrite, TPcapng().Header().Datagram(first).bytes);
    ASSERT_TRUE(WaitForTexts(1));
    EXPECT_GE(FThread->CaptureFd(), 0) << "the stream's interface is known";
    EXPECT_TRUE(FThread->IsStreamSource());
    // Nothing for a while: the thread waits, and what comes next shows as it comes.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(FThread->isFinished());
    WriteAll(FWrite, TPcapng().Datagram(second).bytes);
    ASSERT_TRUE(WaitForTexts(2));
    // A record cut between two writes shows once it is whole.
    const TBytes block = TPcapng().Datagram(third).bytes;
    WriteAll(FWrite, TBytes(block.begin(), block.begin() + 10));
    std::this_thread::sleep_for(50ms);
    FHost->Drain();
    EXPECT_EQ(FHost->Texts().size(), 2u);
    WriteAll(FWrite, TBytes(block.begin() + 10, block.end()));
    ASSERT_TRUE(WaitForTexts(3));
    EXPECT_EQ(FHost->Texts(),
              (std::vector<std::string>{Report(first, 1), Report(second, 2), Report(third, 3)}));
    EXPECT_EQ(FThread->LastRecordNumber(), 3u);
    // Numbered by place, not by the window's capture counter; still counted as taken in.
    EXPECT_EQ(FHost->Counted(), 0u);
    CloseWriter();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(FHost->Totals().received, 3u);
    EXPECT_EQ(FThread->CaptureFd(), -1);
}

TEST_F(StreamSourceTest, StopDuringAStallEndsAtOnce) {
    // Before the stream's header, and after records, with the writer still there and silent.
    for (const bool header : {false, true}) {
        SCOPED_TRACE(header);
        if (!FThread) {
            Start();
        } else {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            CloseWriter();
            FWrite = fds[1];
            FHost = std::make_shared<TTestHost>();
            Start({}, fds[0]);
        }
        if (header) {
            WriteAll(FWrite, TPcapng().Header().Datagram(Udp(7)).bytes);
            ASSERT_TRUE(WaitForTexts(1));
        } else {
            std::this_thread::sleep_for(50ms);
        }
        const auto start = TClock::now();
        FThread->Terminate();
        ASSERT_TRUE(FThread->wait(static_cast<unsigned long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kPromptEnd).count())));
        std::printf("stopped in %.1f ms\n",
                    std::chrono::duration<double, std::milli>(TClock::now() - start).count());
        FHost->Drain();
        // A stop is no failure.
        EXPECT_EQ(FHost->Texts().size(), header ? 1u : 0u);
    }
}

TEST_F(StreamSourceTest, TheStreamsEndEndsTheReadingWithoutAWord) {
    const TBytes datagram = Udp(7);
    WriteAll(FWrite, TPcapng().Header().Datagram(datagram).Datagram(datagram).bytes);
    CloseWriter();
    Start();
    ASSERT_TRUE(Ended());
    FHost->Drain();
    EXPECT_EQ(FHost->Texts(), (std::vector<std::string>{Report(datagram, 1), Report(datagram, 2)}));
    EXPECT_FALSE(FThread->FilterRefused());
}

TEST_F(StreamSourceTest, DamageGivesTheReportsBeforeItAndOneErrorLine) {
    const TBytes datagram = Udp(7);
    const TBytes whole = TPcapng().Header().Datagram(datagram).Datagram(Udp(8)).bytes;
    const std::size_t firstEnd = TPcapng().Header().Datagram(datagram).bytes.size();
    struct TCase {
        const char* name;
        TBytes bytes;
        std::size_t reports;
    };
    TBytes garbage(64, 'x');
    const TCase cases[] = {
        {"cut inside a record", TBytes(whole.begin(), whole.end() - 7), 1},
        {"cut inside a record's header", TBytes(whole.begin(), whole.begin() + firstEnd + 5), 1},
        {"no stream at all", garbage, 0},
        {"empty", {}, 0},
        // A block length that is no multiple of four, after a good record.
        {"impossible block length",
         [&] {
             TBytes bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(firstEnd));
             bytes.insert(bytes.end(), {6, 0, 0, 0, 13, 0, 0, 0});
             bytes.resize(bytes.size() + 16, 0);
             return bytes;
         }(),
         1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        FHost = std::make_shared<TTestHost>();
        WriteAll(fds[1], c.bytes);
        close(fds[1]);
        Start({}, fds[0]);
        ASSERT_TRUE(Ended());
        FHost->Drain();
        const auto& texts = FHost->Texts();
        ASSERT_EQ(texts.size(), c.reports + 1);
        for (std::size_t i = 0; i < c.reports; ++i) {
            EXPECT_EQ(texts[i], Report(datagram, i + 1));
        }
        EXPECT_EQ(texts.back().rfind(kErrorPrefix, 0), 0u) << texts.back();
        EXPECT_GT(texts.back().size(), std::strlen(kErrorPrefix)) << "a reason follows";
        EXPECT_EQ(texts.back().find_first_of("\r\n"), std::string::npos);
    }
}

TEST_F(StreamSourceTest, TheFilterExpressionAndThePortFilterApplyAndNumbersKeepTheirPlace) {
    // Ethernet frames: an IPv4 datagram to port 7, an ARP frame (no IP), one to port 9, a bare
    // IPv4 header (too short to show), one to port 7 from another address.
    const TBytes seven = Udp(7, 1), nine = Udp(9, 2);
    TBytes otherSeven = Udp(7, 3);
    otherSeven[15] = 3;  // from 198.18.0.3 (the checksum is no one's concern here)
    const TBytes arp(28, 0x01);
    const TBytes bare(seven.begin(), seven.begin() + 20);
    const TBytes stream = TPcap()
                              .Frame(0x0800, seven)
                              .Frame(0x0806, arp)
                              .Frame(0x0800, nine)
                              .Frame(0x0800, bare)
                              .Frame(0x0800, otherSeven)
                              .bytes;
    struct TCase {
        const char* expression;
        std::int32_t port;
        std::vector<std::string> texts;
        std::uint64_t received;
        std::uint64_t filtered;
    };
    const TCase cases[] = {
        {"", kNoPortFilter, {Report(seven, 1), Report(nine, 3), Report(otherSeven, 5)}, 3, 0},
        {"udp port 7", kNoPortFilter, {Report(seven, 1), Report(otherSeven, 5)}, 2, 0},
        {"", 9, {Report(nine, 3)}, 3, 2},
        {"not src host 198.18.0.3", 7, {Report(seven, 1)}, 2, 1},
        {"not ip", kNoPortFilter, {}, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.expression + std::string(" port ") + std::to_string(c.port));
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        FHost = std::make_shared<TTestHost>();
        FHost->SetFilter(c.port);
        WriteAll(fds[1], stream);
        close(fds[1]);
        Start(c.expression, fds[0]);
        ASSERT_TRUE(Ended());
        FHost->Drain();
        EXPECT_EQ(FHost->Texts(), c.texts);
        EXPECT_EQ(FHost->Totals().received, c.received);
        EXPECT_EQ(FHost->Totals().filtered, c.filtered);
        EXPECT_EQ(FThread->LastRecordNumber(), 5u);
        EXPECT_FALSE(FThread->FilterRefused());
    }
}

TEST_F(StreamSourceTest, ARefusedFilterExpressionEndsTheReadingAtOnceWithItsLine) {
    // The writer stays and says nothing: the refusal must not wait for the stream.
    WriteAll(FWrite, TPcapng().Header().Datagram(Udp(7)).bytes);
    Start("udp port");
    ASSERT_TRUE(Ended());
    FHost->Drain();
    ASSERT_EQ(FHost->Texts().size(), 1u);
    EXPECT_EQ(FHost->Texts()[0].rfind(kErrorPrefix, 0), 0u) << FHost->Texts()[0];
    EXPECT_TRUE(FThread->FilterRefused());
}

TEST_F(StreamSourceTest, TheStreamsDropCountsShowAsTheKernelsDrops) {
    WriteAll(FWrite, TPcapng().Header().Drops(0).Datagram(Udp(7)).Drops(4).Drops(6).bytes);
    CloseWriter();
    Start();
    ASSERT_TRUE(Ended());
    FHost->Drain();
    EXPECT_EQ(FHost->Texts(),
              (std::vector<std::string>{Report(Udp(7), 1), "Dropped by the kernel: 6 datagrams"}));
    EXPECT_EQ(FHost->Totals().kernelDropped, 6u);
}

// The comment of the stream's totals is its writer's word, such as why the capture at the other
// end of ssh stopped, which its standard error would have said out of sight: one line, in place.
TEST_F(StreamSourceTest, AStatisticsCommentShowsAsOneLineWhereItCame) {
    WriteAll(FWrite, TPcapng()
                         .Header()
                         .Datagram(Udp(7))
                         .Drops(0, "\x1b[2Jcleared\nsecond line")
                         .Drops(2, pcapng::kInputEndedComment)
                         .bytes);
    CloseWriter();
    Start();
    ASSERT_TRUE(Ended());
    FHost->Drain();
    EXPECT_EQ(FHost->Texts(), (std::vector<std::string>{
                                  Report(Udp(7), 1), "Комментарий потока: [2Jclearedsecond line",
                                  "Комментарий потока: its input ended, capture stopped",
                                  "Dropped by the kernel: 2 datagrams"}));
}

// The caller's description of its end of the pipe may be shared (a shell's): it stays blocking.
TEST_F(StreamSourceTest, TheCallersDescriptionStaysBlocking) {
    const int shared = dup(FRead);
    ASSERT_GE(shared, 0);
    Start();
    WriteAll(FWrite, TPcapng().Header().Datagram(Udp(7)).bytes);
    ASSERT_TRUE(WaitForTexts(1));
    EXPECT_EQ(fcntl(shared, F_GETFL) & O_NONBLOCK, 0);
    close(shared);
}

TEST_F(StreamSourceTest, AFifoIsReadToItsEndWhenItsWriterCameAndWentBeforeTheReading) {
    char directory[] = "/tmp/kelvaro-stream-source-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const TBytes datagram = Udp(7);
    for (const bool writerFirst : {true, false}) {
        SCOPED_TRACE(writerFirst);
        FHost = std::make_shared<TTestHost>();
        // Opened as a window opens a FIFO: without waiting for a writer.
        const int fifo = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        const auto writeAll = [&] {
            const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            WriteAll(writer, TPcapng().Header().Datagram(datagram).bytes);
            close(writer);
        };
        if (writerFirst) {
            writeAll();
            Start({}, fifo);
        } else {
            // No writer yet: the reading waits for one rather than taking it for the end.
            Start({}, fifo);
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(FThread->isFinished());
            writeAll();
        }
        ASSERT_TRUE(Ended());
        FHost->Drain();
        EXPECT_EQ(FHost->Texts(), std::vector<std::string>{Report(datagram, 1)});
    }
    std::filesystem::remove_all(directory);
}

TEST_F(StreamSourceTest, AFileIsReadFromWhereItsDescriptorStands) {
    char name[] = "/tmp/kelvaro-stream-file-XXXXXX";
    const int file = mkostemp(name, O_CLOEXEC);
    ASSERT_GE(file, 0);
    unlink(name);
    const TBytes skipped(100, 'x');
    const TBytes datagram = Udp(7);
    WriteAll(file, skipped);
    WriteAll(file, TPcapng().Header().Datagram(datagram).bytes);
    ASSERT_EQ(lseek(file, static_cast<off_t>(skipped.size()), SEEK_SET),
              static_cast<off_t>(skipped.size()));
    Start({}, file);
    ASSERT_TRUE(Ended());
    FHost->Drain();
    EXPECT_EQ(FHost->Texts(), std::vector<std::string>{Report(datagram, 1)});
}

TEST(StreamSource, ADescriptorHandedOverIsClosedEvenWhenTheThreadNeverRuns) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    {
        TSnifferThread thread(std::make_shared<TTestHost>());
        thread.SetStreamSource(fds[0]);
    }
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    close(fds[1]);
}

}  // namespace
}  // namespace kelvaro
