#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "capture_intake.h"
#include "deadline_wait.h"
#include "entry_queue.h"
#include "netns.h"
#include "netns_test.h"
#include "packet_report.h"
#include "pcapng_blocks.h"
#include "process_probe.h"
#include "report_check.h"
#include "sniffer_thread.h"
#include "stream_road.h"
#include "system_error.h"
#include "test_host.h"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;
using test::kAddressA;
using test::kAddressB;
using test::MakeIpv4;
using test::SendRaw;
using test::TTestHost;

// A report without its "Packet ID" line, which depends on what else was counted.
std::string WithoutNumber(const std::string& report) {
    const auto first = report.find("\r\n");
    const auto second = report.find("\r\n", first + 2);
    if (first == std::string::npos || second == std::string::npos) {
        return report;
    }
    return report.substr(0, first) + report.substr(second);
}

std::size_t CountReportsOf(const std::vector<std::string>& texts,
                           const std::vector<std::uint8_t>& datagram) {
    const std::string expected = WithoutNumber(*BuildPacketReport(datagram, 0, -1));
    return std::count_if(texts.begin(), texts.end(),
                         [&](const std::string& t) { return WithoutNumber(t) == expected; });
}

bool WaitUntilOpen(const TSnifferThread& thread) {
    test::WaitUntil([&] { return thread.CaptureFd() >= 0 || thread.isFinished(); }, 1s);
    return thread.CaptureFd() >= 0;
}

std::vector<std::uint8_t> Udp(const char* from, const char* to, std::uint16_t id,
                              std::size_t dataSize = 12) {
    std::vector<std::uint8_t> payload(8 + dataSize);
    payload[0] = 0x30;  // 12345
    payload[1] = 0x39;
    payload[2] = 0x00;  // 9
    payload[3] = 0x09;
    payload[5] = static_cast<std::uint8_t>(payload.size());
    for (std::size_t i = 8; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>('a' + i % 26);
    }
    return MakeIpv4(from, to, 17, payload, id);
}

std::vector<std::uint8_t> Tcp(const char* from, const char* to, std::uint16_t id) {
    std::vector<std::uint8_t> payload = {0x04, 0x01, 0x00, 0x50, 0,    0, 0, 1, 0, 0,
                                         0,    0,    0x50, 0x02, 0x20, 0, 0, 0, 0, 0};
    return MakeIpv4(from, to, 6, payload, id);
}

std::vector<std::uint8_t> IcmpEcho(const char* from, const char* to, std::uint16_t id) {
    std::vector<std::uint8_t> payload = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    return MakeIpv4(from, to, 1, payload, id);
}

class CaptureTest : public test::TNamespaceTest {
protected:
    std::unique_ptr<TSnifferThread> Start(const std::string& address) {
        auto thread = std::make_unique<TSnifferThread>(FHostPtr);
        thread->SetInterfaceAddress(address);
        thread->start();
        return thread;
    }

    std::shared_ptr<TTestHost> FHostPtr = std::make_shared<TTestHost>();
    TTestHost& FHost = *FHostPtr;
};

TEST_F(CaptureTest, EveryDatagramBothWaysGivesOneExactReport) {
    auto thread = Start(kAddressA);
    ASSERT_TRUE(WaitUntilOpen(*thread));
    const int fromPeer = FNetns->RawSenderIn(true);
    const int fromHere = FNetns->RawSenderIn(false);
    ASSERT_GE(fromPeer, 0);
    ASSERT_GE(fromHere, 0);

    const std::vector<std::vector<std::uint8_t>> sent = {
        Udp(kAddressB, kAddressA, 1),       Tcp(kAddressB, kAddressA, 2),
        IcmpEcho(kAddressB, kAddressA, 3),  Udp(kAddressA, kAddressB, 4),
        Tcp(kAddressA, kAddressB, 5),       IcmpEcho(kAddressA, kAddressB, 6),
        Udp(kAddressB, kAddressA, 7, 1400),
    };
    // A bare header: nothing past it to show, so it gets neither a report nor a number.
    const auto bare = MakeIpv4(kAddressB, kAddressA, 253, {}, 8);
    ASSERT_TRUE(SendRaw(fromPeer, bare));
    for (const auto& d : sent) {
        const bool peer = d[12 + 3] == 2;  // the source's last byte tells the sender
        ASSERT_TRUE(SendRaw(peer ? fromPeer : fromHere, d));
    }
    EXPECT_TRUE(FHost.WaitFor([&] {
        return std::all_of(sent.begin(), sent.end(),
                           [&](const auto& d) { return CountReportsOf(FHost.Texts(), d) >= 1; });
    }));
    std::this_thread::sleep_for(100ms);  // room for a duplicate to show up
    thread->Terminate();
    ASSERT_TRUE(thread->wait(2000));
    FHost.Drain();

    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(CountReportsOf(FHost.Texts(), sent[i]), 1u) << "datagram " << i;
    }
    for (const auto& text : FHost.Texts()) {
        EXPECT_EQ(text.find("Packet size: 20 "), std::string::npos);
    }
    // With no filter every numbered datagram is shown, so numbers and reports agree.
    EXPECT_EQ(FHost.Counted(), FHost.Texts().size());
    close(fromPeer);
    close(fromHere);
}

TEST_F(CaptureTest, LoopbackShowsEachDatagramOnce) {
    auto thread = Start("127.0.0.1");
    ASSERT_TRUE(WaitUntilOpen(*thread));
    const int sender = FNetns->RawSenderIn(false);
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::uint16_t id = 1; id <= 5; ++id) {
        sent.push_back(Udp("127.0.0.1", "127.0.0.1", id));
        ASSERT_TRUE(SendRaw(sender, sent.back()));
    }
    EXPECT_TRUE(FHost.WaitFor([&] { return CountReportsOf(FHost.Texts(), sent.back()) >= 1; }));
    std::this_thread::sleep_for(100ms);  // room for a duplicate to show up
    thread->Terminate();
    ASSERT_TRUE(thread->wait(2000));
    FHost.Drain();
    for (const auto& d : sent) {
        EXPECT_EQ(CountReportsOf(FHost.Texts(), d), 1u);
    }
    close(sender);
}

TEST_F(CaptureTest, AddressThatCannotBeCapturedOnGivesOneErrorLine) {
    for (const char* address : {"198.18.0.99", "not an address", "", "198.18.0.1 ", "2001:db8::99",
                                "::1%", "fe80::1%no-such-device", "::1 "}) {
        SCOPED_TRACE(address);
        auto hostPtr = std::make_shared<TTestHost>();
        TTestHost& host = *hostPtr;
        TSnifferThread thread(hostPtr);
        thread.SetInterfaceAddress(address);
        thread.start();
        ASSERT_TRUE(thread.wait(2000));
        host.Drain();
        EXPECT_EQ(host.Texts(),
                  std::vector<std::string>{ErrorLine(SystemErrorText(EADDRNOTAVAIL))});
    }
}

TEST_F(CaptureTest, WithoutCaptureRightsOneErrorLine) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
        // No capture right for this process nor for what it runs: out of the bounding set, a
        // capability stays out even where root runs a program; then every capability of this
        // (the only) thread goes too, and threads it starts inherit that.
        for (const int capability : {CAP_NET_RAW, CAP_NET_ADMIN}) {
            prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
        }
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        syscall(SYS_capset, &header, data);
        auto hostPtr = std::make_shared<TTestHost>();
        TTestHost& host = *hostPtr;
        TSnifferThread thread(hostPtr);
        thread.SetInterfaceAddress(kAddressA);
        thread.start();
        thread.wait(2000);
        host.Drain();
        std::string all;
        for (const auto& t : host.Texts()) {
            all += t + "\n";
        }
        [[maybe_unused]] auto written = write(pipeFds[1], all.data(), all.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string output;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The error, then how to mend it: the capability for the helper this program runs (of this
    // build tree), not for the program itself.
    const std::string helper = TSnifferThread::HelperPath();
    ASSERT_NE(helper.find("/capture/kelvaro-capture"), std::string::npos) << helper;
    // The capability on a helper any user may run lets every user capture: the line says so.
    EXPECT_EQ(output, ErrorLine(SystemErrorText(EPERM)) + "\n" +
                          "Нужны права на захват: sudo setcap cap_net_raw+ep " + helper +
                          " — так захватывать сможет любой пользователь; только ваша группа — "
                          "сначала: sudo chgrp \"$(id -gn)\" " +
                          helper + " && sudo chmod 0750 " + helper + "\n");
}

TEST_F(CaptureTest, InterfaceGoneOrDownEndsCaptureWithOneErrorLine) {
    // Down, or gone altogether: the system's text for each.
    const std::pair<const char*, int> cases[] = {{"ip link set %s down", ENETDOWN},
                                                 {"ip link del %s", ENODEV}};
    for (const auto& [command, error] : cases) {
        SCOPED_TRACE(command);
        auto hostPtr = std::make_shared<TTestHost>();
        TTestHost& host = *hostPtr;
        TSnifferThread thread(hostPtr);
        thread.SetInterfaceAddress(kAddressA);
        thread.start();
        ASSERT_TRUE(WaitUntilOpen(thread));
        const int fd = thread.CaptureFd();
        // Datagrams right before the end: whichever were captured come before the error line,
        // which comes beside the helper's stream.
        const int sender = FNetns->RawSenderIn(true);
        for (std::uint16_t id = 1; id <= 3; ++id) {
            SendRaw(sender, Udp(kAddressB, kAddressA, id));
        }
        close(sender);
        char line[128];
        std::snprintf(line, sizeof line, command, FNetns->VethA().c_str());
        ASSERT_TRUE(FNetns->RunIn(false, line));
        ASSERT_TRUE(thread.wait(2000));
        host.Drain();
        ASSERT_FALSE(host.Texts().empty());
        EXPECT_EQ(host.Texts().back(), ErrorLine(SystemErrorText(error)));
        for (std::size_t i = 0; i + 1 < host.Texts().size(); ++i) {
            EXPECT_NE(host.Texts()[i].rfind("Ошибка", 0), 0u) << host.Texts()[i];
        }
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        FNetns->RunIn(false, "ip link set " + FNetns->VethA() + " up");
    }
}

// A view that takes nothing while a flood comes: the queue to it fills, then the helper's pipe,
// then the kernel's ring, which drops and counts. Those drops reach the view as one line once the
// capture ends, and the totals.
TEST_F(CaptureTest, UnderAFloodTheKernelsDropsReachAViewThatFellBehind) {
    constexpr std::size_t kDatagramBytes = 1400;
    constexpr auto kFlood = 4s;
    constexpr std::uint32_t kMostDatagrams = 200'000;
    auto thread = Start(kAddressA);
    ASSERT_TRUE(WaitUntilOpen(*thread));
    const int sender = FNetns->RawSenderIn(true);
    const auto datagram = Udp(kAddressB, kAddressA, 1, kDatagramBytes - 28);
    std::uint32_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + kFlood;
    while (sent < kMostDatagrams && std::chrono::steady_clock::now() < end &&
           FHost.Totals().kernelDropped == 0) {
        sent += SendRaw(sender, datagram) ? 1 : 0;
    }
    close(sender);
    // The helper tells the drops at least once a second while they grow, and at the end. A fixed
    // wait: the view takes nothing, so no event here shows when the helper has told them.
    std::this_thread::sleep_for(1100ms);
    thread->Terminate();
    ASSERT_TRUE(thread->wait(5000));
    FHost.Drain();
    const std::uint64_t dropped = FHost.Totals().kernelDropped;
    std::printf("sent %u datagrams, %" PRIu64 " dropped by the kernel\n", sent, dropped);
    ASSERT_GT(dropped, 0u);
    // Every drop told is on a line; the last line tells the last of them.
    std::uint64_t told = 0;
    for (const std::string& text : FHost.Texts()) {
        unsigned long long n = 0;
        if (std::sscanf(text.c_str(), "Dropped by the kernel: %llu datagram", &n) == 1) {
            told += n;
        }
    }
    EXPECT_EQ(told, dropped);
    EXPECT_EQ(FHost.Texts().back().rfind("Dropped by the kernel: ", 0), 0u);
}

TEST_F(CaptureTest, StopOnAnIdleInterfaceClosesTheSocketAtOnce) {
    auto thread = Start(kAddressA);
    ASSERT_TRUE(WaitUntilOpen(*thread));
    const int fd = thread->CaptureFd();
    thread->Terminate();
    EXPECT_TRUE(thread->wait(1000));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(CaptureTest, TwoCapturesAtOnceNeverShareANumber) {
    auto first = Start(kAddressA);
    auto second = Start(kAddressA);
    ASSERT_TRUE(WaitUntilOpen(*first));
    ASSERT_TRUE(WaitUntilOpen(*second));
    const int sender = FNetns->RawSenderIn(true);
    constexpr int kDatagrams = 100;
    for (int i = 0; i < kDatagrams; ++i) {
        ASSERT_TRUE(SendRaw(sender, Udp(kAddressB, kAddressA, static_cast<std::uint16_t>(i))));
    }
    EXPECT_TRUE(FHost.WaitFor([&] { return FHost.Texts().size() >= 2 * kDatagrams; }));
    first->Terminate();
    second->Terminate();
    ASSERT_TRUE(first->wait(2000) && second->wait(2000));
    FHost.Drain();
    std::set<std::string> numbers;
    for (const auto& text : FHost.Texts()) {
        numbers.insert(test::SplitCrLf(text).at(1));
    }
    EXPECT_EQ(numbers.size(), FHost.Texts().size());
    close(sender);
}

TEST_F(CaptureTest, StartStopCyclesLeaveNoDescriptorOrThreadBehind) {
    {
        TSnifferThread warmUp(FHostPtr);  // one-time set-up of the thread machinery is no leak
        warmUp.SetInterfaceAddress(kAddressA);
        warmUp.start();
        WaitUntilOpen(warmUp);
        warmUp.Terminate();
        warmUp.wait();
    }
    const std::size_t fds = test::OpenDescriptors();
    const std::size_t tasks = test::ThreadCount();
    std::atomic<bool> sending{true};
    std::thread traffic([&] {
        const int sender = FNetns->RawSenderIn(true);
        const auto d = Udp(kAddressB, kAddressA, 1);
        const auto end = std::chrono::steady_clock::now() + 60s;
        for (int i = 0; i < 200000 && sending && std::chrono::steady_clock::now() < end; ++i) {
            SendRaw(sender, d);
            std::this_thread::sleep_for(100us);
        }
        close(sender);
    });
    for (int cycle = 0; cycle < 200; ++cycle) {
        TSnifferThread thread(FHostPtr);
        thread.SetInterfaceAddress(kAddressA);
        thread.start();
        if (cycle % 2) {
            WaitUntilOpen(thread);
        }
        thread.Terminate();
        ASSERT_TRUE(thread.wait(2000)) << "cycle " << cycle;
        FHost.Drain();
    }
    sending = false;
    traffic.join();
    EXPECT_EQ(test::OpenDescriptors(), fds);
    EXPECT_LE(test::ThreadCountSettled(tasks), tasks);
    std::set<std::string> numbers;
    for (const auto& text : FHost.Texts()) {
        numbers.insert(test::SplitCrLf(text).at(1));
    }
    EXPECT_EQ(numbers.size(), FHost.Texts().size());
}

class TThrowingSniffer : public TSnifferThread {
public:
    using TSnifferThread::TSnifferThread;

protected:
    void ProcessPacket(std::uint64_t, std::int64_t, std::span<const std::uint8_t>) override {
        throw std::runtime_error("cannot process");
    }
};

TEST_F(CaptureTest, ExceptionWhileProcessingEndsCaptureAndClosesSocket) {
    TThrowingSniffer thread(FHostPtr);
    thread.SetInterfaceAddress(kAddressA);
    thread.start();
    ASSERT_TRUE(WaitUntilOpen(thread));
    const int fd = thread.CaptureFd();
    const int sender = FNetns->RawSenderIn(true);
    ASSERT_TRUE(SendRaw(sender, Udp(kAddressB, kAddressA, 1)));
    EXPECT_TRUE(thread.wait(2000));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // The helper's output, left in the middle of a read, is not taken for a damaged one.
    FHost.Drain();
    EXPECT_EQ(FHost.Texts(), std::vector<std::string>{});
    close(sender);
}

// Numbers are taken from the host a batch at a time, yet come out as if each datagram took its
// own on arrival: one filtered out still takes one, and two captures never share one.
TEST(BatchIntake, HostNumbersCountEveryDatagramTakenABatchAtATime) {
    auto host = std::make_shared<TTestHost>();
    host->SetFilter(80);  // the TCP datagrams pass, the UDP ones are filtered out
    const auto tcp = Tcp(kAddressB, kAddressA, 1);
    const auto udp = Udp(kAddressB, kAddressA, 2);
    const std::atomic<bool> never{false};
    TBatchIntake first(host, TBatchIntake::TNumbering::kHost, never);
    TBatchIntake second(host, TBatchIntake::TNumbering::kHost, never);
    for (const auto* datagram : {&tcp, &udp, &tcp}) {
        first.Datagram(0, 0, *datagram);
    }
    for (const auto* datagram : {&tcp, &udp}) {
        second.Datagram(0, 0, *datagram);
    }
    second.HandOver();  // takes 1 and 2
    first.HandOver();   // takes 3 to 5
    first.Datagram(0, 0, udp);
    first.Datagram(0, 0, tcp);
    first.HandOver();  // takes 6 and 7

    std::vector<std::vector<std::uint64_t>> numbers;
    TEntryBatch batch;
    while (host->Queue().Pop(batch)) {
        auto& batchNumbers = numbers.emplace_back();
        for (std::size_t i = 0; i < batch.Count(); ++i) {
            batchNumbers.push_back(batch.At(i).number);
        }
    }
    const std::vector<std::vector<std::uint64_t>> expected = {{1}, {3, 5}, {7}};
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(host->PacketCount(), 7u);
    EXPECT_EQ(host->Totals().received, 7u);
    EXPECT_EQ(host->Totals().filtered, 3u);
}

// A datagram read into the batch inside a block of the store's own form is kept where it was
// read; any other is copied into a block made anew. Either way the store is handed the same
// bytes: the block the batch would have made, with the datagram's number.
TEST(EntryBatch, ReadBlocksOfTheStoresFormAreKeptAndOthersCopiedAlike) {
    const auto udp = Udp(kAddressB, kAddressA, 1, 3);  // 3 bytes of payload: padding follows
    const auto icmp = IcmpEcho(kAddressB, kAddressA, 2);
    constexpr std::int64_t kTime = 1'700'000'000'123'456'789;
    constexpr std::uint64_t kNumber = 3;
    constexpr std::uint64_t kBase = 100;
    const auto storeBlock = [](const std::vector<std::uint8_t>& datagram, std::uint64_t id) {
        std::vector<std::uint8_t> block;
        pcapng::AppendEnhancedPacket(block, kTime, datagram, id);
        return block;
    };
    struct TCase {
        const char* name;
        const std::vector<std::uint8_t>* datagram;
        std::function<void(std::vector<std::uint8_t>&)> change;  // of the block as read
        std::size_t shownSize;                                   // 0: the whole datagram
        bool kept;
    };
    const std::size_t padding = pcapng::kEnhancedPacketDataOffset + udp.size();
    const TCase cases[] = {
        {"as the helper writes it", &udp, [](auto&) {}, 0, true},
        {"an ICMP echo", &icmp, [](auto&) {}, 0, true},
        {"without a packet id", &udp,
         [&](auto& block) {
             block.clear();
             pcapng::AppendEnhancedPacket(block, kTime, udp);
         },
         0, false},
        {"another time", &udp, [](auto& block) { block[12] ^= 1; }, 0, false},
        {"another interface", &udp, [](auto& block) { block[8] = 1; }, 0, false},
        {"another original length", &udp, [](auto& block) { block[24] ^= 1; }, 0, false},
        {"options not ended", &udp, [](auto& block) { block[block.size() - 8] = 1; }, 0, false},
        {"another trailing length", &udp, [](auto& block) { block.back() = 1; }, 0, false},
        {"padding not zero", &udp, [&](auto& block) { block[padding] = 1; }, 0, false},
        {"another option", &udp, [&](auto& block) { block[block.size() - 20] = 1; }, 0, false},
        {"the datagram shorter than the block holds", &udp, [](auto&) {}, 2, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> read = storeBlock(*c.datagram, 7);
        c.change(read);
        TEntryBatch batch;
        batch.AddText("before");
        const auto room = batch.ReadRoom(read.size() + 64);
        std::copy(read.begin(), read.end(), room.begin());
        batch.ReadTaken(room.size(), read.size());
        const std::size_t size = c.shownSize ? c.datagram->size() - c.shownSize : 0;
        const auto shown =
            room.subspan(pcapng::kEnhancedPacketDataOffset, size ? size : c.datagram->size());
        batch.AddDatagram(kNumber, kTime, shown);
        batch.AddText("after");
        ASSERT_EQ(batch.Count(), 3u);
        EXPECT_EQ(batch.KeptAsRead(), c.kept ? 1u : 0u);
        const std::vector<std::uint8_t> datagram(shown.begin(), shown.end());
        EXPECT_EQ(std::vector<std::uint8_t>(batch.At(1).bytes.begin(), batch.At(1).bytes.end()),
                  datagram);
        EXPECT_EQ(batch.At(1).icmpLine, c.datagram == &icmp);
        batch.AddToNumbers(kBase);
        const auto block = batch.Block(1);
        EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.end()),
                  storeBlock(datagram, kBase + kNumber));
        EXPECT_EQ(batch.At(0).Text(), "before");
        EXPECT_EQ(batch.At(2).Text(), "after");
    }
    // A datagram that does not lie in what was read is copied, even right after it.
    TEntryBatch batch;
    const auto room = batch.ReadRoom(pcapng::kEnhancedPacketDataOffset);
    batch.ReadTaken(room.size(), room.size());
    batch.AddDatagram(kNumber, kTime, udp);
    EXPECT_EQ(batch.KeptAsRead(), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(batch.Block(0).begin(), batch.Block(0).end()),
              storeBlock(udp, kNumber));
}

// Read as the capture thread reads the helper: into the batch, in pieces that cut blocks. Whole
// blocks are kept where they lie, one cut across two reads is copied, and every datagram keeps
// its place and its number.
TEST(BatchIntake, TheHelpersBlocksReadIntoTheBatchAreKeptInPlace) {
    auto host = std::make_shared<TTestHost>();
    const std::atomic<bool> never{false};
    TBatchIntake intake(host, TBatchIntake::TNumbering::kHost, never);
    TStreamRoad road(intake);
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::vector<std::uint8_t> stream;
    pcapng::AppendSectionHeader(stream);
    pcapng::AppendRawIpInterface(stream);
    for (std::uint16_t i = 1; i <= 6; ++i) {
        datagrams.push_back(i % 3 == 0 ? IcmpEcho(kAddressB, kAddressA, i)
                                       : Udp(kAddressB, kAddressA, i, i));
        pcapng::AppendEnhancedPacket(stream, 1000 + i, datagrams.back(), i);
    }
    // The cut falls inside the fourth block.
    const std::size_t cut =
        stream.size() - 2 * pcapng::EnhancedPacketWithIdSize(datagrams.back().size()) - 10;
    for (const auto piece : {std::span<const std::uint8_t>(stream).first(cut),
                             std::span<const std::uint8_t>(stream).subspan(cut)}) {
        const auto room = intake.ReadRoom(4096);
        std::copy(piece.begin(), piece.end(), room.begin());
        intake.ReadTaken(room.size(), piece.size());
        ASSERT_TRUE(road.Feed(room.first(piece.size())));
    }
    intake.HandOver();
    TEntryBatch batch;
    ASSERT_TRUE(host->Queue().Pop(batch));
    ASSERT_EQ(batch.Count(), datagrams.size());
    EXPECT_EQ(batch.KeptAsRead(), datagrams.size() - 1);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const TEntryView entry = batch.At(i);
        EXPECT_EQ(entry.number, i + 1);
        EXPECT_EQ(entry.timestampNs, static_cast<std::int64_t>(1001 + i));
        EXPECT_EQ(std::vector<std::uint8_t>(entry.bytes.begin(), entry.bytes.end()), datagrams[i]);
        std::vector<std::uint8_t> expected;
        pcapng::AppendEnhancedPacket(expected, entry.timestampNs, datagrams[i], entry.number);
        EXPECT_EQ(std::vector<std::uint8_t>(batch.Block(i).begin(), batch.Block(i).end()), expected)
            << i;
    }
}

TEST(EntryQueue, AFullQueueHoldsThePusherUntilDrainedCancelledOrClosed) {
    TEntryQueue queue(1000);
    int wakeups = 0;
    queue.SetWakeup([&] { ++wakeups; });
    const auto batchOf = [](char fill, std::size_t bytes) {
        TEntryBatch batch;
        batch.AddText(std::string(bytes, fill));
        return batch;
    };
    const std::atomic<bool> never{false};
    const std::size_t one = batchOf('a', 600).Bytes();  // the text and its entry
    ASSERT_TRUE(queue.Push(batchOf('a', 600), never));
    EXPECT_EQ(wakeups, 1);

    // The second batch does not fit: the pusher waits until the first is taken.
    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
        EXPECT_TRUE(queue.Push(batchOf('b', 600), never));
        pushed = true;
    });
    std::this_thread::sleep_for(50ms);  // room for a push that wrongly goes through
    EXPECT_FALSE(pushed);
    EXPECT_EQ(queue.QueuedBytes(), one);
    TEntryBatch taken;
    ASSERT_TRUE(queue.Pop(taken));
    EXPECT_EQ(taken.At(0).Text(), std::string(600, 'a'));
    pusher.join();
    EXPECT_EQ(queue.QueuedBytes(), one);
    EXPECT_EQ(wakeups, 2);  // empty -> non-empty twice

    // A cancelled pusher (a capture being stopped) stops waiting and keeps what it took: its
    // batch goes in over the bound.
    std::atomic<bool> cancel{false};
    std::thread cancelled([&] { EXPECT_TRUE(queue.Push(batchOf('c', 600), cancel)); });
    // Room for the pusher to start waiting (the queue tells no one of a waiter); one that has
    // not yet only makes the case easier.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(queue.QueuedBytes(), one);
    cancel = true;
    cancelled.join();
    EXPECT_EQ(queue.QueuedBytes(), 2 * one);

    // Closing releases a waiting pusher and refuses everything after.
    std::thread closed([&] { EXPECT_FALSE(queue.Push(batchOf('d', 600), never)); });
    std::this_thread::sleep_for(20ms);  // as above
    queue.Close();
    closed.join();
    EXPECT_FALSE(queue.Push(batchOf('e', 1), never));

    // What was queued before closing is still there, whole and in order.
    ASSERT_TRUE(queue.Pop(taken));
    EXPECT_EQ(taken.At(0).Text(), std::string(600, 'b'));
    ASSERT_TRUE(queue.Pop(taken));
    EXPECT_EQ(taken.At(0).Text(), std::string(600, 'c'));
    EXPECT_FALSE(queue.Pop(taken));
}

TEST(EntryQueue, ABatchLargerThanTheQueueStillGoesThroughWhenEmpty) {
    TEntryQueue queue(100);
    const std::atomic<bool> never{false};
    TEntryBatch big;
    big.AddText(std::string(500, 'x'));
    big.AddText("tail");
    ASSERT_TRUE(queue.Push(std::move(big), never));
    TEntryBatch taken;
    ASSERT_TRUE(queue.Pop(taken));
    ASSERT_EQ(taken.Count(), 2u);
    EXPECT_EQ(taken.At(1).Text(), "tail");
}

}  // namespace
}  // namespace kelvaro
