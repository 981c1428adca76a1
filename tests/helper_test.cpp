// The capture helper (kelvaro-capture) as a program: its arguments, its output, its rights and how
// it ends; the reader of its output against damaged streams; and a capture thread against helpers
// that misbehave.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper_stream.h"
#include "live_capture.h"
#include "netns.h"
#include "netns_test.h"
#include "process_probe.h"
#include "sniffer_thread.h"
#include "system_error.h"
#include "test_host.h"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;
using TClock = std::chrono::steady_clock;
using TType = THelperRecordType;

// The helper ends this soon after its input closes or a stop signal comes; a sanitizer's exit
// (the leak check above all) takes longer.
constexpr auto kPromptExit = test::kSanitized ? 500ms : 100ms;
constexpr int kExitStopped = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A record as read, with its bytes kept.
struct TSeen {
    TType type = TType::kOpened;
    std::int64_t timestampNs = 0;
    TBytes datagram;
    std::uint64_t droppedTotal = 0;
    std::int32_t error = 0;
    std::string text;

    static TSeen Of(const THelperRecord& r) {
        return {r.type,         r.timestampNs, TBytes(r.datagram.begin(), r.datagram.end()),
                r.droppedTotal, r.error,       std::string(r.text)};
    }
    bool operator==(const TSeen&) const = default;
};

TSeen SeenOpened() {
    return {};
}
TSeen SeenDatagram(std::int64_t timestampNs, TBytes datagram) {
    TSeen seen;
    seen.type = TType::kDatagram;
    seen.timestampNs = timestampNs;
    seen.datagram = std::move(datagram);
    return seen;
}
TSeen SeenDrops(std::uint64_t total) {
    TSeen seen;
    seen.type = TType::kDrops;
    seen.droppedTotal = total;
    return seen;
}
TSeen SeenError(std::int32_t error, std::string text) {
    TSeen seen;
    seen.type = TType::kError;
    seen.error = error;
    seen.text = std::move(text);
    return seen;
}

std::vector<TType> TypesOf(const std::vector<TSeen>& records) {
    std::vector<TType> types;
    for (const auto& r : records) {
        types.push_back(r.type);
    }
    return types;
}

// The helper running as a child with pipes on its standard input, output and error.
class THelperProcess {
public:
    // `withoutRights`: CAP_NET_RAW and CAP_NET_ADMIN out of the bounding set, so that the helper
    // gets neither even when root runs it.
    explicit THelperProcess(const std::vector<std::string>& args, bool withoutRights = false) {
        const std::string program = TSnifferThread::HelperPath();
        int in[2], out[2], err[2];
        if (program.empty() || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
            pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> words = {program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        FPid = fork();
        if (FPid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            if (withoutRights) {
                prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0);
                prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0);
            }
            char* const noEnvironment[] = {nullptr};
            execve(argv[0], argv.data(), noEnvironment);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        FInput = in[1];
        FOutput = out[0];
        FErrors = err[0];
    }
    ~THelperProcess() {
        CloseInput();
        CloseOutput();
        if (FErrors >= 0) {
            close(FErrors);
        }
        if (FPid > 0 && !FReaped) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
    }
    bool Started() const { return FPid > 0 && FOutput >= 0; }
    pid_t Pid() const { return FPid; }
    void CloseInput() {
        if (FInput >= 0) {
            close(FInput);
            FInput = -1;
        }
    }
    void CloseOutput() {
        if (FOutput >= 0) {
            close(FOutput);
            FOutput = -1;
        }
    }

    // Reads until a record of `type` comes that no earlier call returned for (true), or the
    // output ends or `limit` passes.
    bool ReadUntil(TType type, std::chrono::milliseconds limit = 5s) {
        const auto end = TClock::now() + limit;
        while (true) {
            while (FChecked < FRecords.size()) {
                if (FRecords[FChecked++].type == type) {
                    return true;
                }
            }
            if (FEnded || TClock::now() >= end || !ReadOnce(end)) {
                return false;
            }
        }
    }
    // Reads to the end of the output (true), or until `limit` passes.
    bool ReadToEnd(std::chrono::milliseconds limit = 5s) {
        const auto end = TClock::now() + limit;
        while (!FEnded && TClock::now() < end) {
            ReadOnce(end);
        }
        return FEnded;
    }
    // Reaps the helper within `limit`: its wait status, or -1 when it is still running. Waits on
    // a process descriptor, which becomes readable when the process ends.
    int Reap(std::chrono::milliseconds limit = 5s) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, FPid, 0));
        if (pidfd < 0) {
            return -1;
        }
        pollfd ended{pidfd, POLLIN, 0};
        const int ready = poll(&ended, 1, static_cast<int>(limit.count()));
        close(pidfd);
        int status = 0;
        if (ready == 1 && waitpid(FPid, &status, 0) == FPid) {
            FReaped = true;
            return status;
        }
        return -1;
    }
    std::string Errors() {
        std::string text;
        char buffer[1024];
        for (ssize_t n; (n = read(FErrors, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // Reads what is there now, at most `most` bytes, without waiting: a reader slower than the
    // traffic.
    void ReadAtMost(std::size_t most) {
        std::uint8_t buffer[4096];
        while (most > 0 && !FEnded) {
            pollfd output{FOutput, POLLIN, 0};
            if (poll(&output, 1, 0) <= 0) {
                return;
            }
            const ssize_t got = read(FOutput, buffer, std::min(most, sizeof buffer));
            if (got <= 0) {
                FEnded = true;
                FReader.Finish();
                return;
            }
            most -= static_cast<std::size_t>(got);
            FBytesRead += static_cast<std::size_t>(got);
            FReader.Feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)),
                         [this](const THelperRecord& r) {
                             // Only what the checks need: the datagrams' bytes would be the
                             // test's own memory growing.
                             if (r.type != TType::kDatagram) {
                                 FRecords.push_back(TSeen::Of(r));
                             }
                         });
        }
    }
    const std::vector<TSeen>& Records() const { return FRecords; }
    const THelperStreamReader& Reader() const { return FReader; }
    std::size_t BytesRead() const { return FBytesRead; }

private:
    bool ReadOnce(TClock::time_point end) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - TClock::now());
        pollfd output{FOutput, POLLIN, 0};
        if (poll(&output, 1, std::max<int>(0, static_cast<int>(left.count()))) <= 0) {
            return false;
        }
        std::uint8_t buffer[4096];
        const ssize_t got = read(FOutput, buffer, sizeof buffer);
        if (got <= 0) {
            FEnded = true;
            FReader.Finish();
            return false;
        }
        FBytesRead += static_cast<std::size_t>(got);
        FReader.Feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)),
                     [this](const THelperRecord& r) { FRecords.push_back(TSeen::Of(r)); });
        return true;
    }

    pid_t FPid = -1;
    int FInput = -1, FOutput = -1, FErrors = -1;
    bool FReaped = false;
    bool FEnded = false;
    std::size_t FChecked = 0;  // records ReadUntil has looked at
    std::size_t FBytesRead = 0;
    THelperStreamReader FReader;
    std::vector<TSeen> FRecords;
};

// "CapEff", "NoNewPrivs", ... of a running process, as /proc/<pid>/status shows them.
std::map<std::string, std::string> ProcessStatus(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::map<std::string, std::string> fields;
    std::string line;
    while (std::getline(status, line)) {
        const auto colon = line.find(':');
        const auto value = line.find_first_not_of(" \t", colon + 1);
        if (colon != std::string::npos && value != std::string::npos) {
            fields[line.substr(0, colon)] = line.substr(value);
        }
    }
    return fields;
}

// A field of /proc/<pid>/status in KiB ("VmRSS: 1234 kB"); 0 when it cannot be read.
std::size_t StatusKiB(pid_t pid, const char* field) {
    return std::strtoull(ProcessStatus(pid)[field].c_str(), nullptr, 10);
}

std::vector<std::uint8_t> Udp(const char* from, const char* to, std::uint16_t id,
                              std::size_t payloadBytes = 16) {
    std::vector<std::uint8_t> payload(8 + payloadBytes, 'k');
    payload[0] = 0x30;
    payload[1] = 0x39;
    payload[2] = 0x00;
    payload[3] = 0x09;
    payload[4] = 0;
    payload[5] = static_cast<std::uint8_t>(payload.size());
    payload[6] = payload[7] = 0;
    return test::MakeIpv4(from, to, 17, payload, id);
}

// ---- The helper's arguments -------------------------------------------------------------------

TEST(CaptureHelper, AnythingButALocalAddressGivesEaddrnotavailAndNoCapture) {
    // Never a name lookup, never another notation, never an address no interface holds.
    for (const char* address :
         {"198.18.0.99", "localhost", "example.invalid", "127.1", "0x7f.0.0.1", "256.0.0.1",
          "127.0.0.1 ", " 127.0.0.1", "", "2001:db8::99", "::1%", "::1 ", "::1%no-such-device",
          "::ffff:127.0.0.1", "[::1]", "::1/128"}) {
        SCOPED_TRACE(std::string("'") + address + "'");
        THelperProcess helper({address});
        ASSERT_TRUE(helper.Started());
        ASSERT_TRUE(helper.ReadToEnd());
        EXPECT_FALSE(helper.Reader().Damaged()) << helper.Reader().ErrorText();
        ASSERT_EQ(TypesOf(helper.Records()), std::vector<TType>{TType::kError});
        EXPECT_EQ(helper.Records()[0].error, EADDRNOTAVAIL);
        const int status = helper.Reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailed) << status;
    }
}

TEST(CaptureHelper, MissingExtraOrUnknownArgumentsExitWithUsageAndNoOutput) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1", "--verbose"},
        {"--help"},
        {"-i", "lo"},
        {"-"},
        {"--filter"},
        {"--filter", "udp"},
        {"--filter", "udp", "127.0.0.1", "127.0.0.1"},
        {"--filter", "udp", "--", "127.0.0.1"},
        {"--filtre", "udp", "127.0.0.1"},
        {"127.0.0.1", "--filter", "udp"}};
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) {
            line += "'" + a + "' ";
        }
        SCOPED_TRACE(line);
        THelperProcess helper(args);
        ASSERT_TRUE(helper.Started());
        ASSERT_TRUE(helper.ReadToEnd());
        EXPECT_EQ(helper.BytesRead(), 0u);
        const int status = helper.Reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitUsage) << status;
        EXPECT_EQ(
            helper.Errors().rfind("usage: kelvaro-capture [--filter EXPRESSION] ADDRESS\n", 0), 0u);
    }
}

// The helper's standard output may be a description its caller shares (a shell's pipe): making
// it non-blocking there would give every other writer on it short writes, during the capture and
// after it.
TEST(CaptureHelper, LeavesTheCallersOutputBlocking) {
    for (const char* address : {"127.0.0.1", "198.18.0.99"}) {
        SCOPED_TRACE(address);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        const std::string program = TSnifferThread::HelperPath();
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(address),
                                  nullptr};
            char* const noEnvironment[] = {nullptr};
            execve(argv[0], argv, noEnvironment);
            _exit(127);
        }
        close(in[0]);
        // The helper has written (the header at least) once its output is readable.
        pollfd output{out[0], POLLIN, 0};
        ASSERT_EQ(poll(&output, 1, 5000), 1);
        EXPECT_EQ(fcntl(out[1], F_GETFL) & O_NONBLOCK, 0) << "while it runs";
        close(in[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(fcntl(out[1], F_GETFL) & O_NONBLOCK, 0) << "after it ended";
        close(out[0]);
        close(out[1]);
    }
}

// The helper's system call filter, installed by a small program that then makes one call: the
// calls of the helper's loop pass, any other ends the process at once with SIGSYS.
TEST(HelperSandbox, TheLoopsCallsPassAndAnyOtherEndsTheProcess) {
    const struct {
        const char* call;
        bool allowed;
    } cases[] = {
        {"loop", true},
        {"socket", false},
        {"execve", false},
        {"fork", false},
        {"write to another descriptor", false},
        {"send", false},
        {"open for writing", false},
        {"executable memory", false},
        {"another socket option", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            char* const argv[] = {const_cast<char*>(KELVARO_SANDBOX_PROBE),
                                  const_cast<char*>(c.call), nullptr};
            char* const noEnvironment[] = {nullptr};
            execve(argv[0], argv, noEnvironment);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (c.allowed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
        }
    }
}

// ---- The helper capturing (root: it builds network namespaces) --------------------------------

class CaptureHelperTest : public test::TNamespaceTest {};

TEST_F(CaptureHelperTest, WithoutCaptureRightsEperm) {
    THelperProcess helper({test::kAddressA}, true);
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(helper.ReadToEnd());
    ASSERT_EQ(TypesOf(helper.Records()), std::vector<TType>{TType::kError});
    EXPECT_EQ(helper.Records()[0].error, EPERM);
    const int status = helper.Reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailed) << status;
}

TEST_F(CaptureHelperTest, OnceOpenItHoldsNoCapabilityAndStillCaptures) {
    THelperProcess helper({test::kAddressA});
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(helper.ReadUntil(TType::kOpened));
    auto status = ProcessStatus(helper.Pid());
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb", "CapBnd"}) {
        EXPECT_EQ(status[set], "0000000000000000") << set;
    }
    EXPECT_EQ(status["NoNewPrivs"], "1");

    const int sender = FNetns->RawSenderIn(true);
    const auto datagram = Udp(test::kAddressB, test::kAddressA, 7);
    ASSERT_TRUE(test::SendRaw(sender, datagram));
    close(sender);
    // The peer's answers (port unreachable) may come too.
    const auto sent = [&] {
        return std::find_if(helper.Records().begin(), helper.Records().end(),
                            [&](const TSeen& r) { return r.datagram == datagram; });
    };
    while (sent() == helper.Records().end() && helper.ReadUntil(TType::kDatagram)) {
    }
    ASSERT_NE(sent(), helper.Records().end());
    const TSeen& seen = *sent();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    EXPECT_LT(std::chrono::nanoseconds(seen.timestampNs), now);
    EXPECT_GT(std::chrono::nanoseconds(seen.timestampNs), now - 10s);
}

TEST_F(CaptureHelperTest, AFilterExpressionIsOneArgumentCompiledBeforeTheRightsGo) {
    // Shell words and quotes mean nothing: the expression reaches libpcap as it was given.
    const std::string refused[] = {"udp; touch /tmp/kelvaro-filter-shell",
                                   "$(true)",
                                   "'udp'",
                                   "tcp port",
                                   "host no-such-host.invalid",
                                   std::string(kMaxFilterBytes + 1, 'u')};
    for (const std::string& expression : refused) {
        SCOPED_TRACE("'" + expression.substr(0, 40) + "'");
        THelperProcess helper({"--filter", expression, test::kAddressA});
        ASSERT_TRUE(helper.Started());
        ASSERT_TRUE(helper.ReadToEnd());
        EXPECT_FALSE(helper.Reader().Damaged()) << helper.Reader().ErrorText();
        // No "opened": nothing was captured.
        ASSERT_EQ(TypesOf(helper.Records()), std::vector<TType>{TType::kError});
        EXPECT_EQ(helper.Records()[0].error, kCaptureFilterError);
        EXPECT_FALSE(helper.Records()[0].text.empty());
        if (expression.size() > kMaxFilterBytes) {
            EXPECT_EQ(helper.Records()[0].text, FilterTooLongText());
        }
        const int status = helper.Reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailed) << status;
    }
    EXPECT_NE(access("/tmp/kelvaro-filter-shell", F_OK), 0);

    THelperProcess helper({"--filter", "udp and src host 198.18.0.2", test::kAddressA});
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(helper.ReadUntil(TType::kOpened));
    EXPECT_EQ(ProcessStatus(helper.Pid())["CapEff"], "0000000000000000");
    const int sender = FNetns->RawSenderIn(true);
    const TBytes payload(40, 0x41);
    const auto other = test::MakeIpv4(test::kAddressB, test::kAddressA, 253, payload, 0x5151);
    const auto datagram = Udp(test::kAddressB, test::kAddressA, 8);
    ASSERT_TRUE(test::SendRaw(sender, other));
    ASSERT_TRUE(test::SendRaw(sender, datagram));
    close(sender);
    const auto seen = [&](const TBytes& d) {
        return std::any_of(helper.Records().begin(), helper.Records().end(),
                           [&](const TSeen& r) { return r.datagram == d; });
    };
    while (!seen(datagram) && helper.ReadUntil(TType::kDatagram)) {
    }
    EXPECT_TRUE(seen(datagram));
    helper.ReadUntil(TType::kDatagram, 100ms);
    // Sent first, and left in the kernel; the peer's answers to the UDP are from A.
    EXPECT_FALSE(seen(other));
    for (const TSeen& record : helper.Records()) {
        if (record.type == TType::kDatagram) {
            EXPECT_EQ(record.datagram[9], 17) << "only UDP passes";
        }
    }
}

TEST_F(CaptureHelperTest, EndsPromptlyWhenItsInputClosesOrAStopSignalComes) {
    enum class TStop { kCloseInput, kTerm, kInt };
    for (const TStop stop : {TStop::kCloseInput, TStop::kTerm, TStop::kInt}) {
        SCOPED_TRACE(static_cast<int>(stop));
        THelperProcess helper({test::kAddressA});
        ASSERT_TRUE(helper.Started());
        ASSERT_TRUE(helper.ReadUntil(TType::kOpened));
        const auto start = TClock::now();
        if (stop == TStop::kCloseInput) {
            helper.CloseInput();
        } else {
            kill(helper.Pid(), stop == TStop::kTerm ? SIGTERM : SIGINT);
        }
        ASSERT_TRUE(helper.ReadToEnd(2s));
        const int status = helper.Reap(2s);
        const auto took = TClock::now() - start;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitStopped) << status;
        EXPECT_LE(took, kPromptExit)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        // A stop is no failure: the stream ends whole, without an error record.
        EXPECT_FALSE(helper.Reader().Damaged()) << helper.Reader().ErrorText();
        EXPECT_EQ(TypesOf(helper.Records()), std::vector<TType>{TType::kOpened});
    }
}

TEST_F(CaptureHelperTest, InterfaceGoneOrDownEndsWithItsErrorRecord) {
    const std::pair<const char*, int> cases[] = {{"ip link set %s down", ENETDOWN},
                                                 {"ip link del %s", ENODEV}};
    for (const auto& [command, error] : cases) {
        SCOPED_TRACE(command);
        THelperProcess helper({test::kAddressA});
        ASSERT_TRUE(helper.Started());
        ASSERT_TRUE(helper.ReadUntil(TType::kOpened));
        char line[128];
        std::snprintf(line, sizeof line, command, FNetns->VethA().c_str());
        ASSERT_TRUE(FNetns->RunIn(false, line));
        ASSERT_TRUE(helper.ReadToEnd());
        ASSERT_EQ(TypesOf(helper.Records()), (std::vector<TType>{TType::kOpened, TType::kError}));
        EXPECT_EQ(helper.Records().back().error, error);
        const int status = helper.Reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailed) << status;
        FNetns->RunIn(false, "ip link set " + FNetns->VethA() + " up");
    }
}

TEST_F(CaptureHelperTest, EndsQuietlyWhenItsReaderGoesAway) {
    THelperProcess helper({test::kAddressA});
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(helper.ReadUntil(TType::kOpened));
    helper.CloseOutput();
    // Its next write finds nobody reading.
    const int sender = FNetns->RawSenderIn(true);
    int status = -1;
    for (std::uint16_t i = 0; i < 200 && status == -1; ++i) {
        test::SendRaw(sender, Udp(test::kAddressB, test::kAddressA, i));
        status = helper.Reap(10ms);
    }
    close(sender);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitStopped) << status;
    EXPECT_EQ(helper.Errors(), "");
}

// A reader slower than the traffic: the helper keeps at most a bounded batch, stops taking from
// the kernel's ring when that is full, and the kernel drops and counts, which the helper reports.
TEST_F(CaptureHelperTest, UnderAFloodASlowReaderKeepsTheHelpersMemoryBoundedAndHearsOfDrops) {
    constexpr std::size_t kDatagramBytes = 1400;
    constexpr auto kFlood = 4s;
    constexpr std::uint32_t kMostDatagrams = 2'000'000;
    // 16 KiB a millisecond, far below what the sender manages.
    constexpr std::size_t kReadPerTurn = 16 * 1024;
    // The helper's batch is bounded by 2 MiB; what is more is the process's own noise.
    constexpr std::size_t kMostGrowthKiB = 16 * 1024;

    THelperProcess helper({test::kAddressA});
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(helper.ReadUntil(TType::kOpened));
    // Anonymous memory: the ring is the kernel's, mapped, and fills whatever the helper does.
    const std::size_t before = StatusKiB(helper.Pid(), "RssAnon");
    ASSERT_GT(before, 0u);

    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> sent{0};
    const int sender = FNetns->RawSenderIn(true);
    std::thread flood([&] {
        const auto datagram = Udp(test::kAddressB, test::kAddressA, 1, kDatagramBytes - 28);
        const auto end = TClock::now() + kFlood;
        while (!stop && sent < kMostDatagrams && TClock::now() < end) {
            if (test::SendRaw(sender, datagram)) {
                ++sent;
            }
        }
    });
    std::size_t most = before;
    const auto end = TClock::now() + kFlood + 1s;
    while (TClock::now() < end) {
        helper.ReadAtMost(kReadPerTurn);
        most = std::max(most, StatusKiB(helper.Pid(), "RssAnon"));
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    flood.join();
    close(sender);
    const std::size_t rss = StatusKiB(helper.Pid(), "VmRSS");
    std::printf("sent %u datagrams; helper RssAnon %zu KiB -> at most %zu KiB (VmRSS %zu KiB)\n",
                sent.load(), before, most, rss);
    EXPECT_LT(most - before, kMostGrowthKiB);

    // The drops come as a total, at most a second apart.
    helper.CloseInput();
    const auto reapEnd = TClock::now() + 5s;
    while (!helper.Reader().Damaged() && TClock::now() < reapEnd && helper.Reap(1ms) == -1) {
        helper.ReadAtMost(SIZE_MAX);
    }
    helper.ReadToEnd();
    EXPECT_FALSE(helper.Reader().Damaged()) << helper.Reader().ErrorText();
    std::uint64_t dropped = 0;
    for (const TSeen& record : helper.Records()) {
        if (record.type == TType::kDrops) {
            dropped = record.droppedTotal;
        }
    }
    EXPECT_GT(dropped, 0u);
}

// ---- The reader ---------------------------------------------------------------------------------

struct TStream {
    TBytes bytes;
    TStream& Header() {
        THelperStreamWriter::AppendHeader(bytes);
        return *this;
    }
    TStream& Opened() {
        THelperStreamWriter::AppendOpened(bytes);
        return *this;
    }
    TStream& Datagram(std::int64_t ts, const TBytes& d) {
        THelperStreamWriter::AppendDatagram(bytes, ts, d);
        return *this;
    }
    TStream& Drops(std::uint64_t total) {
        THelperStreamWriter::AppendDrops(bytes, total);
        return *this;
    }
    TStream& Error(std::int32_t error, std::string_view text) {
        THelperStreamWriter::AppendError(bytes, error, text);
        return *this;
    }
    // A record header as written by hand: any type, any length.
    TStream& Raw(std::uint8_t type, std::uint32_t length, const TBytes& payload = {}) {
        bytes.push_back(type);
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(length >> shift));
        }
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    TStream& Bytes(const TBytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
};

struct TReadResult {
    std::vector<TSeen> records;
    bool damaged = false;
    std::string error;
};

// Feeds `bytes` in chunks of `chunk` bytes (0: all at once), then ends the stream.
TReadResult ReadStream(const TBytes& bytes, std::size_t chunk = 0) {
    THelperStreamReader reader;
    TReadResult result;
    const auto keep = [&](const THelperRecord& r) { result.records.push_back(TSeen::Of(r)); };
    const std::size_t step = chunk == 0 ? std::max<std::size_t>(bytes.size(), 1) : chunk;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::size_t n = std::min(step, bytes.size() - at);
        if (!reader.Feed(std::span(bytes).subspan(at, n), keep)) {
            break;
        }
    }
    reader.Finish();
    result.damaged = reader.Damaged();
    result.error = reader.ErrorText();
    return result;
}

TBytes Filled(std::size_t size, std::uint8_t value = 0x45) {
    return TBytes(size, value);
}

TEST(HelperStreamReader, AGoodStreamGivesEveryRecordInAnyChunking) {
    const TBytes small = {0x45, 0, 0, 21, 1};
    const TStream stream = TStream()
                               .Header()
                               .Opened()
                               .Datagram(1'700'000'000'123'456'789, small)
                               .Datagram(-1, Filled(1, 0xFF))
                               .Drops(0)
                               .Datagram(42, Filled(kHelperMaxDatagram))
                               .Drops(3)
                               .Drops(3)
                               .Error(0, std::string(kHelperMaxErrorText, 'e'));
    const std::vector<TSeen> expected = {
        SeenOpened(),
        SeenDatagram(1'700'000'000'123'456'789, small),
        SeenDatagram(-1, Filled(1, 0xFF)),
        SeenDrops(0),
        SeenDatagram(42, Filled(kHelperMaxDatagram)),
        SeenDrops(3),
        SeenDrops(3),
        SeenError(0, std::string(kHelperMaxErrorText, 'e')),
    };
    for (const std::size_t chunk : {0, 1, 2, 3, 5, 7, 13, 4096, 65536}) {
        SCOPED_TRACE(chunk);
        const TReadResult result = ReadStream(stream.bytes, chunk);
        EXPECT_FALSE(result.damaged) << result.error;
        EXPECT_EQ(result.records, expected);
    }
    // The writer cuts what does not fit rather than write a record the reader refuses.
    TBytes cut;
    THelperStreamWriter::AppendError(cut, EPERM, std::string(kHelperMaxErrorText + 9, 'x'));
    THelperStreamWriter::AppendDatagram(cut, 0, Filled(kHelperMaxDatagram + 9));
    const TReadResult result = ReadStream(TStream().Header().Opened().Bytes(cut).bytes);
    ASSERT_EQ(result.records.size(), 2u);
    EXPECT_EQ(result.records[1].text.size(), kHelperMaxErrorText);
    EXPECT_TRUE(result.damaged);  // the datagram after the error
}

TEST(HelperStreamReader, AStreamCutAnywhereGivesTheWholeRecordsThenOneError) {
    const TStream stream = TStream()
                               .Header()
                               .Opened()
                               .Datagram(5, Filled(30))
                               .Drops(9)
                               .Datagram(6, Filled(300))
                               .Error(EIO, "interface lost");
    // Where each record ends, and how many records precede that point.
    std::vector<std::size_t> ends = {kHelperStreamHeaderSize};
    for (std::size_t at = kHelperStreamHeaderSize; at < stream.bytes.size();) {
        const std::uint32_t length =
            std::uint32_t{stream.bytes[at + 1]} << 24 | std::uint32_t{stream.bytes[at + 2]} << 16 |
            std::uint32_t{stream.bytes[at + 3]} << 8 | stream.bytes[at + 4];
        at += kHelperRecordHeaderSize + length;
        ends.push_back(at);
    }
    for (std::size_t length = 0; length < stream.bytes.size(); ++length) {
        const TBytes cut(stream.bytes.begin(), stream.bytes.begin() + length);
        const auto whole = static_cast<std::size_t>(
            std::upper_bound(ends.begin(), ends.end(), length) - ends.begin());
        const std::size_t records = whole == 0 ? 0 : whole - 1;
        const bool atABoundary = std::find(ends.begin(), ends.end(), length) != ends.end();
        for (const std::size_t chunk : {0, 1, 4}) {
            const TReadResult result = ReadStream(cut, chunk);
            ASSERT_EQ(result.records.size(), records) << "cut at " << length;
            ASSERT_EQ(result.damaged, !atABoundary) << "cut at " << length;
            ASSERT_EQ(result.error.empty(), !result.damaged);
        }
    }
}

TEST(HelperStreamReader, WhatTheFormatDoesNotAllowEndsTheStreamWithOneError) {
    const auto opened = [] { return TStream().Header().Opened(); };
    const TBytes eight(8, 0);
    struct TCase {
        const char* name;
        TBytes bytes;
        std::size_t recordsBefore;
    };
    const std::vector<TCase> cases = {
        {"empty", {}, 0},
        {"wrong magic", TStream().Bytes({'K', 'v', 'C', 'q', 0, 1}).Opened().bytes, 0},
        {"another version", TStream().Bytes({'K', 'v', 'C', 'p', 0, 2}).Opened().bytes, 0},
        {"some other program's output", TStream().Bytes(Filled(100, 'a')).bytes, 0},
        {"unknown type", opened().Raw(9, 0).bytes, 1},
        {"type zero", opened().Raw(0, 0).bytes, 1},
        {"absurd length", opened().Raw(2, 0xFFFFFFFF).bytes, 1},
        {"empty datagram", opened().Raw(2, 8, eight).bytes, 1},
        {"datagram over 65535 bytes",
         opened().Raw(2, 8 + kHelperMaxDatagram + 1, Filled(8 + kHelperMaxDatagram + 1)).bytes, 1},
        {"datagram without its time stamp", opened().Raw(2, 4, Filled(4)).bytes, 1},
        {"opened with a payload", TStream().Header().Raw(1, 1, {0}).bytes, 0},
        {"second opened", opened().Opened().bytes, 1},
        {"datagram before opened", TStream().Header().Raw(2, 9, Filled(9)).bytes, 0},
        {"drops before opened", TStream().Header().Drops(1).bytes, 0},
        {"drops of the wrong size", opened().Raw(3, 4, Filled(4)).bytes, 1},
        {"falling drop total", opened().Drops(5).Drops(4).bytes, 2},
        {"error without its number", opened().Raw(4, 3, Filled(3)).bytes, 1},
        {"error text over 512 bytes",
         opened().Raw(4, 4 + kHelperMaxErrorText + 1, Filled(4 + kHelperMaxErrorText + 1)).bytes,
         1},
        {"a record after the error", opened().Error(EIO, "").Drops(1).bytes, 2},
        {"one byte after the error", TStream().Header().Error(EPERM, "x").Bytes({0}).bytes, 1},
        {"a second error", TStream().Header().Error(EPERM, "").Error(EPERM, "").bytes, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t chunk : {0, 1, 3}) {
            const TReadResult result = ReadStream(c.bytes, chunk);
            EXPECT_TRUE(result.damaged);
            EXPECT_FALSE(result.error.empty());
            EXPECT_EQ(result.records.size(), c.recordsBefore) << "chunk " << chunk;
        }
    }
}

TEST(HelperStreamReader, ADamagedStreamStaysDamagedWithItsFirstReason) {
    THelperStreamReader reader;
    int records = 0;
    const auto count = [&](const THelperRecord&) { ++records; };
    const TBytes bytes = TStream().Header().Opened().Raw(7, 0).bytes;
    EXPECT_FALSE(reader.Feed(bytes, count));
    const std::string first = reader.ErrorText();
    EXPECT_NE(first.find("unknown record type 7"), std::string::npos) << first;
    // Later bytes, even good ones, are not read, and the first reason stays.
    EXPECT_FALSE(reader.Feed(TStream().Opened().bytes, count));
    EXPECT_FALSE(reader.Finish());
    EXPECT_EQ(reader.ErrorText(), first);
    EXPECT_EQ(records, 1);
}

// ---- A capture thread against helpers that misbehave -------------------------------------------

// Runs a shell script of the test's in place of the helper.
class TScriptedSniffer : public TSnifferThread {
public:
    TScriptedSniffer(std::shared_ptr<TSnifferHost> host, std::string script)
        : TSnifferThread(std::move(host)), FScript(std::move(script)) {}

protected:
    std::string FindHelper() const override { return FScript; }

private:
    std::string FScript;
};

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

// The direct children of this process that exist, reaped or not.
std::size_t ChildCount() {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        std::string pid;
        while (children >> pid) {
            ++count;
        }
    }
    return count;
}

class ScriptedHelperTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvaro-helper-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        FDirectory = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(FDirectory); }

    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = FDirectory + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }

    std::string FDirectory;
};

TEST_F(ScriptedHelperTest, AHelperThatFailsOrLiesGivesOneErrorLineAndIsReaped) {
    const std::string header = Escaped(TStream().Header().bytes);
    const std::string opened = Escaped(TStream().Opened().bytes);
    const auto error = [](std::int32_t code, std::string_view text) {
        return Escaped(TStream().Error(code, text).bytes);
    };
    const std::string damaged = "Ошибка: the capture helper's output is damaged: ";
    struct TCase {
        const char* name;
        std::string body;
        std::vector<std::string> lines;
    };
    const std::vector<TCase> cases = {
        {"exits at once with a status",
         "exit 3",
         {"Ошибка: the capture helper ended with status 3"}},
        {"dies of a signal once open",
         "printf '" + header + opened + "'; kill -SEGV $$",
         {"Ошибка: the capture helper was killed by signal 11 (SIGSEGV)"}},
        {"ends without a word once open",
         "printf '" + header + opened + "'",
         {"Ошибка: the capture helper ended without saying why"}},
        {"stops inside a record",
         "printf '" + header + opened + "\\002\\000'",
         {damaged + "it ended inside a record"}},
        // Garbage while it lives on: it is not waited for, and never read again.
        {"writes another program's output",
         "echo hello; read line",
         {damaged + "it does not start as the capture helper's output"}},
        {"writes an unknown record",
         "printf '" + header + opened + "\\011\\000\\000\\000\\000'; read line",
         {damaged + "unknown record type 9"}},
        {"refused",
         "printf '" + header + error(EPERM, "") + "'; exit 1",
         {ErrorReport(EPERM),
          "Нужны права на захват: sudo setcap cap_net_raw+ep " + FDirectory + "/refused" +
              " — так захватывать сможет любой пользователь; только ваша группа — сначала: sudo "
              "chgrp \"$(id -gn)\" " +
              FDirectory + "/refused && sudo chmod 0750 " + FDirectory + "/refused"}},
        {"tells an errno",
         "printf '" + header + opened + error(ENODEV, "") + "'; exit 1",
         {ErrorReport(ENODEV)}},
        // Drop totals within a second make one line, when the capture ends.
        {"tells drops, then an errno",
         "printf '" + header + opened + Escaped(TStream().Drops(3).Drops(5).bytes) +
             error(ENODEV, "") + "'; exit 1",
         {"Dropped by the kernel: 5 datagrams", ErrorReport(ENODEV)}},
        {"tells a text with control characters",
         "printf '" + header + error(0, "bad\x1b[2J\r\nthing\x7f") + "'; exit 1",
         {"Ошибка: bad[2Jthing"}},
    };
    const std::size_t children = ChildCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_shared<test::TTestHost>();
        TScriptedSniffer thread(host, Script(c.name, c.body));
        thread.SetInterfaceAddress("127.0.0.1");
        thread.start();
        ASSERT_TRUE(thread.wait(5000));
        host->Drain();
        EXPECT_EQ(host->Texts(), c.lines);
        EXPECT_EQ(thread.CaptureFd(), -1);
        EXPECT_EQ(ChildCount(), children);
    }
}

TEST_F(ScriptedHelperTest, StopEndsAHelperThatIgnoresItWithinTheLimit) {
    // Deaf to SIGTERM and never reads its input: only SIGKILL ends it.
    const std::string header = Escaped(TStream().Header().Opened().bytes);
    auto host = std::make_shared<test::TTestHost>();
    const std::size_t children = ChildCount();
    TScriptedSniffer thread(
        host, Script("deaf", "trap '' TERM; printf '" + header + "'; exec /bin/sleep 30"));
    thread.SetInterfaceAddress("127.0.0.1");
    thread.start();
    for (int i = 0; i < 500 && thread.CaptureFd() < 0; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(thread.CaptureFd(), 0);
    thread.Terminate();
    EXPECT_TRUE(thread.wait(3000));
    host->Drain();
    EXPECT_EQ(host->Texts(), std::vector<std::string>{});
    EXPECT_EQ(ChildCount(), children);
}

TEST_F(ScriptedHelperTest, TheFilterExpressionIsOneArgumentAndARefusalIsTold) {
    // The helper's arguments, one a line, then its refusal of the filter, as the real one says it.
    const std::string refusal =
        Escaped(TStream().Header().Error(kCaptureFilterError, "syntax error").bytes);
    const std::string body = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + FDirectory +
                             "/args\nprintf '" + refusal + "'\nexit 1";
    struct TCase {
        std::string expression;
        std::string arguments;
    };
    const TCase cases[] = {
        {"", "127.0.0.1\n"},
        {" \t ", "127.0.0.1\n"},
        {"udp and not port 53", "--filter\nudp and not port 53\n127.0.0.1\n"},
        {"$(touch x); 'q' \"", "--filter\n$(touch x); 'q' \"\n127.0.0.1\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.expression);
        auto host = std::make_shared<test::TTestHost>();
        TScriptedSniffer thread(host, Script("args", body));
        thread.SetInterfaceAddress("127.0.0.1");
        thread.SetFilterExpression(c.expression);
        thread.start();
        ASSERT_TRUE(thread.wait(5000));
        std::ifstream in(FDirectory + "/args");
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), c.arguments);
        host->Drain();
        EXPECT_EQ(host->Texts(), std::vector<std::string>{"Ошибка: syntax error"});
        EXPECT_TRUE(thread.FilterRefused());
    }
    EXPECT_FALSE(std::filesystem::exists(FDirectory + "/x"));
}

TEST_F(ScriptedHelperTest, TheHelperGetsNoEnvironmentAndNoDescriptorButItsOwn) {
    // What the helper would see: its environment, and the descriptors a program it runs gets
    // (ls lists its own: 0, 1, 2 and the directory it reads).
    const std::string body =
        "/usr/bin/env > " + FDirectory + "/env\n/bin/ls /proc/self/fd > " + FDirectory + "/fds";
    // Descriptors this process holds without close-on-exec, as a library may leave them.
    const int leaked = open("/dev/null", O_RDONLY);
    setenv("QT_PLUGIN_PATH", FDirectory.c_str(), 1);
    auto host = std::make_shared<test::TTestHost>();
    TScriptedSniffer thread(host, Script("inspect", body));
    thread.SetInterfaceAddress("127.0.0.1");
    thread.start();
    ASSERT_TRUE(thread.wait(5000));
    unsetenv("QT_PLUGIN_PATH");
    close(leaked);
    const auto read = [&](const char* name) {
        std::ifstream in(FDirectory + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    EXPECT_EQ(read("fds"), "0\n1\n2\n3\n");
    // The shell adds PWD of its own; nothing of this process's environment comes through.
    EXPECT_EQ(read("env").find("QT_"), std::string::npos) << read("env");
    EXPECT_EQ(read("env").find("PATH="), std::string::npos) << read("env");
}

}  // namespace
}  // namespace kelvaro
