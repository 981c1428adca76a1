// The capture helper (kelvaro-capture) as a program: its arguments, its pcapng stream and the
// error line beside it, its rights and how it ends; and a capture thread against helpers that
// misbehave.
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

#include "capture_stream.h"
#include "deadline_wait.h"
#include "error_line.h"
#include "failure_print.h"
#include "filter_compiler.h"
#include "helper_error.h"
#include "helper_sandbox.h"
#include "interface_list.h"
#include "live_capture.h"
#include "netns.h"
#include "netns_test.h"
#include "pcapng_blocks.h"
#include "process_probe.h"
#include "scripted_sniffer.h"
#include "sniffer_thread.h"
#include "system_error.h"
#include "test_host.h"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;
using TClock = std::chrono::steady_clock;
using TType = TStreamRecordType;

// A system failure as the helper's error line tells it: with the helper's own text.
TFailure SystemSaying(int code, std::string text) {
    return {TFailureKind::kSystem, code, std::move(text), {}};
}

// The helper ends this soon after its input closes or a stop signal comes; a sanitizer's exit
// (the leak check above all) takes longer.
constexpr auto kPromptExit = test::kSanitized ? 500ms : 100ms;
constexpr int kExitStopped = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A record of the helper's stream as read, with its bytes kept.
struct TSeen {
    TType type = TType::kInterface;
    std::int64_t timestampNs = 0;
    TBytes frame;
    std::uint64_t droppedTotal = 0;
    std::string comment;

    static TSeen Of(const TStreamRecord& r) {
        return {r.type, r.timestampNs, TBytes(r.frame.begin(), r.frame.end()), r.droppedTotal,
                std::string(r.comment)};
    }
};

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
    // gets neither even when root runs it. `outputFd`: the helper's standard output instead of a
    // pipe (a file, say); nothing is then read here. `inputFd`: its standard input instead of a
    // pipe.
    explicit THelperProcess(const std::vector<std::string>& args, bool withoutRights = false,
                            int outputFd = -1, int inputFd = -1) {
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
            dup2(inputFd >= 0 ? inputFd : in[0], STDIN_FILENO);
            dup2(outputFd >= 0 ? outputFd : out[1], STDOUT_FILENO);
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
        if (outputFd >= 0) {
            CloseOutput();
        }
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
    bool Started() const { return FPid > 0 && FErrors >= 0; }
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
    // All the helper wrote to its standard error: read to its end, so only once it has ended.
    std::string Errors() {
        char buffer[1024];
        for (ssize_t n; (n = read(FErrors, buffer, sizeof buffer)) > 0;) {
            FErrorText.append(buffer, static_cast<std::size_t>(n));
        }
        return FErrorText;
    }
    // The failure the helper's error line told, its text left to ErrorLineText; no failure when
    // there was no such line (and then nothing else on its standard error).
    TFailure Failure() {
        TFailure failure;
        if (!ParseHelperError(Errors(), failure)) {
            if (Errors() != kHelperInputEndedLine) {
                EXPECT_EQ(Errors(), "");
            }
            return {};
        }
        // One line, and nothing else.
        EXPECT_EQ(Errors(), HelperErrorLine(failure));
        FErrorLineText = std::move(failure.text);
        failure.text.clear();
        return failure;
    }
    const std::string& ErrorLineText() const { return FErrorLineText; }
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
                End();
                return;
            }
            most -= static_cast<std::size_t>(got);
            FBytesRead += static_cast<std::size_t>(got);
            FReader.Feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)),
                         [this](const TStreamRecord& r) {
                             // Only what the checks need: the datagrams' bytes would be the
                             // test's own memory growing.
                             if (r.type != TType::kPacket) {
                                 FRecords.push_back(TSeen::Of(r));
                             }
                             return true;
                         });
        }
    }
    const std::vector<TSeen>& Records() const { return FRecords; }
    TCaptureStreamReader& Reader() { return FReader; }
    int OutputFd() const { return FOutput; }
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
            End();
            return false;
        }
        FBytesRead += static_cast<std::size_t>(got);
        FReader.Feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)),
                     [this](const TStreamRecord& r) {
                         FRecords.push_back(TSeen::Of(r));
                         return true;
                     });
        return true;
    }
    // An empty output is no stream, but no damage either: the helper failed before it opened.
    void End() {
        FEnded = true;
        if (FBytesRead > 0) {
            FReader.Finish();
        }
    }

    pid_t FPid = -1;
    int FInput = -1, FOutput = -1, FErrors = -1;
    bool FReaped = false;
    bool FEnded = false;
    std::size_t FChecked = 0;  // records ReadUntil has looked at
    std::size_t FBytesRead = 0;
    TCaptureStreamReader FReader;
    std::vector<TSeen> FRecords;
    std::string FErrorText;
    std::string FErrorLineText;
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
    payload[4] = static_cast<std::uint8_t>(payload.size() >> 8);
    payload[5] = static_cast<std::uint8_t>(payload.size());
    payload[6] = payload[7] = 0;
    return test::MakeIpv4(from, to, 17, payload, id);
}

// An IPv6 UDP datagram from 2001:db8::2 to 2001:db8::1 port 9 (no checksum: nobody takes it in),
// told apart by `id` in its first data bytes.
TBytes Udp6(std::uint16_t id, std::size_t payloadBytes = 16) {
    const std::size_t udpBytes = 8 + payloadBytes;
    TBytes d = {0x60,
                0,
                0,
                0,
                static_cast<std::uint8_t>(udpBytes >> 8),
                static_cast<std::uint8_t>(udpBytes),
                17,
                64};
    for (const std::uint8_t last : TBytes{2, 1}) {
        const TBytes address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
        d.insert(d.end(), address.begin(), address.end());
    }
    const TBytes udp = {0x30, 0x39, 0x00, 0x09, d[4], d[5], 0, 0};
    d.insert(d.end(), udp.begin(), udp.end());
    d.resize(d.size() + payloadBytes, 'k');
    if (payloadBytes >= 2) {
        d[48] = static_cast<std::uint8_t>(id >> 8);
        d[49] = static_cast<std::uint8_t>(id);
    }
    return d;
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
        // Nothing opened, so no stream at all: only the error line.
        EXPECT_EQ(helper.BytesRead(), 0u);
        EXPECT_EQ(helper.Failure(), TFailure::System(EADDRNOTAVAIL));
        // Says what it takes, with the words as given made one line.
        EXPECT_EQ(helper.ErrorLineText(), OneLineText(NoSuchInterfaceText(address)));
        const int status = helper.Reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailed) << status;
    }
}

TEST(CaptureHelper, MissingExtraOrUnknownArgumentsExitWithUsageAndNoOutput) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1", "--verbose"},
        {"--help", "127.0.0.1"},
        {"-i", "lo"},
        {"-"},
        {"--filter"},
        {"--filter", "udp"},
        {"--filter", "udp", "127.0.0.1", "127.0.0.1"},
        {"--filter", "udp", "--", "127.0.0.1"},
        {"--filtre", "udp", "127.0.0.1"},
        {"127.0.0.1", "--filter", "udp"},
        {"--lend-pages"},
        {"--filter", "udp", "--lend-pages", "127.0.0.1"},
        {"--lend-pages", "--lend-pages", "127.0.0.1"}};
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
        EXPECT_EQ(helper.Errors().rfind(
                      "usage: kelvaro-capture [--lend-pages] [--filter EXPRESSION] ADDRESS\n", 0),
                  0u);
    }
}

TEST(CaptureHelper, HelpTellsTheStreamsFormatTheReadersAndTheErrorLine) {
    THelperProcess helper({"--help"});
    ASSERT_TRUE(helper.Started());
    std::string text;
    char buffer[1024];
    for (ssize_t n; (n = read(helper.OutputFd(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    const int status = helper.Reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitStopped) << status;
    EXPECT_EQ(helper.Errors(), "");
    EXPECT_EQ(
        text.rfind("usage: kelvaro-capture [--lend-pages] [--filter EXPRESSION] ADDRESS\n", 0), 0u);
    for (const char* words : {"pcapng", "kelvaro-capture ADDRESS | tcpdump -n -r -", "tshark",
                              "| kelvaro -", "kelvaro-capture: error N: TEXT"}) {
        EXPECT_NE(text.find(words), std::string::npos) << words;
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
        // The helper has opened the interface once its stream's header is out, or has failed
        // once it ended.
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        ASSERT_GE(pidfd, 0);
        pollfd ready[] = {{out[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
        ASSERT_GE(poll(ready, 2, 5000), 1);
        close(pidfd);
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
// calls of the helper's loop pass, the ring's set-up is answered with an error, and any other
// ends the process at once with one error line that names the call.
TEST(HelperSandbox, TheLoopsCallsPassAndAnyOtherEndsTheProcessNamingIt) {
    enum class TOutcome { kPasses, kRefusedWithAnError, kEndsTheProcess };
    const struct {
        const char* call;
        TOutcome outcome;
        long number;  // of the call that ends the process
    } cases[] = {
        {"loop", TOutcome::kPasses, 0},
        {"ring set-up", TOutcome::kRefusedWithAnError, 0},
        {"socket", TOutcome::kEndsTheProcess, SYS_socket},
        {"execve", TOutcome::kEndsTheProcess, SYS_execve},
        {"fork", TOutcome::kEndsTheProcess, SYS_clone},
        {"write to another descriptor", TOutcome::kEndsTheProcess, SYS_write},
        {"send", TOutcome::kEndsTheProcess, SYS_sendto},
        {"lend to another descriptor", TOutcome::kEndsTheProcess, SYS_vmsplice},
        {"lend without lending", TOutcome::kEndsTheProcess, SYS_vmsplice},
        {"ask another descriptor", TOutcome::kEndsTheProcess, SYS_ioctl},
        {"open for writing", TOutcome::kEndsTheProcess, SYS_openat},
        {"executable memory", TOutcome::kEndsTheProcess, SYS_mmap},
        {"another socket option", TOutcome::kEndsTheProcess, SYS_setsockopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        int errors[2];
        ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(errors[1], STDERR_FILENO);
            char* const argv[] = {const_cast<char*>(KELVARO_SANDBOX_PROBE),
                                  const_cast<char*>(c.call), nullptr};
            char* const noEnvironment[] = {nullptr};
            execve(argv[0], argv, noEnvironment);
            _exit(127);
        }
        close(errors[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        std::string said;
        char buffer[256];
        for (ssize_t n; (n = read(errors[0], buffer, sizeof buffer)) > 0;) {
            said.append(buffer, static_cast<std::size_t>(n));
        }
        close(errors[0]);
        if (c.outcome == TOutcome::kEndsTheProcess) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailed) << status;
            TFailure error;
            ASSERT_TRUE(ParseHelperError(said, error)) << said;
            EXPECT_EQ(said, "kelvaro-capture: error -3: " + error.text + "\n");
            EXPECT_EQ(error,
                      TFailure::Message("system call " + std::to_string(c.number) + " refused"));
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(said, "");
        }
    }
}

// ---- The helper capturing (root: it builds network namespaces) --------------------------------

class CaptureHelperTest : public test::TNamespaceTest {};

TEST_F(CaptureHelperTest, WithoutCaptureRightsEperm) {
    THelperProcess helper({test::kAddressA}, true);
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(helper.ReadToEnd());
    EXPECT_EQ(helper.BytesRead(), 0u);
    EXPECT_EQ(helper.Failure(), TFailure::System(EPERM));
    const int status = helper.Reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailed) << status;
}

TEST_F(CaptureHelperTest, OnceOpenItHoldsNoCapabilityAndStillCaptures) {
    THelperProcess helper({test::kAddressA});
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(helper.ReadUntil(TType::kInterface));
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
                            [&](const TSeen& r) { return r.frame == datagram; });
    };
    while (sent() == helper.Records().end() && helper.ReadUntil(TType::kPacket)) {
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
        // No stream: nothing was captured.
        EXPECT_EQ(helper.BytesRead(), 0u);
        EXPECT_EQ(helper.Failure(), TFailure::Filter(""));
        EXPECT_FALSE(helper.ErrorLineText().empty());
        if (expression.size() > kMaxFilterBytes) {
            EXPECT_EQ(helper.ErrorLineText(), FilterTooLongText());
        }
        const int status = helper.Reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailed) << status;
    }
    EXPECT_NE(access("/tmp/kelvaro-filter-shell", F_OK), 0);

    THelperProcess helper({"--filter", "udp and src host 198.18.0.2", test::kAddressA});
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(helper.ReadUntil(TType::kInterface));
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
                           [&](const TSeen& r) { return r.frame == d; });
    };
    while (!seen(datagram) && helper.ReadUntil(TType::kPacket)) {
    }
    EXPECT_TRUE(seen(datagram));
    helper.ReadUntil(TType::kPacket, 100ms);
    // Sent first, and left in the kernel; the peer's answers to the UDP are from A.
    EXPECT_FALSE(seen(other));
    for (const TSeen& record : helper.Records()) {
        if (record.type == TType::kPacket) {
            EXPECT_EQ(record.frame[9], 17) << "only UDP passes";
        }
    }
}

// Expressions whose compiled program costs far more than their text: libpcap's optimiser on a
// chain of overlapping port ranges (18 CPU-seconds and 79 MB when it ran in the helper itself),
// and a program of IPv6 hosts longer than the kernel takes. Both within kMaxFilterBytes.
std::string RunawayExpression() {
    std::string expression;
    for (int low = 0; low < 205; ++low) {
        expression += (low == 0 ? "" : " or ") + std::string("portrange ") + std::to_string(low) +
                      "-" + std::to_string(low + 5);
    }
    return expression;
}

std::string ManyIpv6Hosts() {
    std::string expression;
    for (int host = 1; host <= 195; ++host) {
        char text[32];
        std::snprintf(text, sizeof text, "%shost 2001:db8::%x", host == 1 ? "" : " or ", host);
        expression += text;
    }
    return expression;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                       "/children");
    std::vector<pid_t> children;
    for (pid_t child; file >> child;) {
        children.push_back(child);
    }
    return children;
}

// The inodes of the sockets among `pid`'s descriptors, and how many descriptors it has.
std::vector<std::string> SocketsOf(pid_t pid, std::size_t& descriptors) {
    std::vector<std::string> sockets;
    descriptors = 0;
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        ++descriptors;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:[")) {
            sockets.push_back(target.substr(8, target.size() - 9));
        }
    }
    return sockets;
}

// The inodes of every packet socket on the machine (/proc/net/packet's last column).
std::vector<std::string> PacketSocketInodes() {
    std::ifstream table("/proc/net/packet");
    std::vector<std::string> inodes;
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        // Some kernels end the line with a blank.
        std::istringstream fields(line);
        std::string last;
        for (std::string field; fields >> field;) {
            last = field;
        }
        inodes.push_back(last);
    }
    return inodes;
}

bool HoldsAPacketSocket(pid_t pid) {
    std::size_t descriptors = 0;
    const auto packet = PacketSocketInodes();
    for (const std::string& inode : SocketsOf(pid, descriptors)) {
        if (std::find(packet.begin(), packet.end(), inode) != packet.end()) {
            return true;
        }
    }
    return false;
}

TEST_F(CaptureHelperTest, TheFilterIsCompiledByAProcessWithoutRightsThatAStopEndsAtOnce) {
    THelperProcess helper({"--filter", RunawayExpression(), test::kAddressA});
    ASSERT_TRUE(helper.Started());
    std::vector<pid_t> children;
    const std::string cpuLimit =
        "Max cpu time              " + std::to_string(kFilterCompileCpuSeconds);
    const auto limitsOf = [](pid_t pid) {
        std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
        return std::string((std::istreambuf_iterator<char>(limits)),
                           std::istreambuf_iterator<char>());
    };
    // The helper opens its interface while the other process waits for the link type; that
    // process gives up its rights, then takes its limits, before it compiles.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            children = ChildrenOf(helper.Pid());
            return !children.empty() && HoldsAPacketSocket(helper.Pid()) &&
                   ProcessStatus(children[0])["NoNewPrivs"] == "1" &&
                   limitsOf(children[0]).find(cpuLimit) != std::string::npos;
        },
        2s));
    ASSERT_EQ(children.size(), 1u);
    const pid_t compiler = children[0];
    auto status = ProcessStatus(compiler);
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb", "CapBnd"}) {
        EXPECT_EQ(status[set], "0000000000000000") << set;
    }
    // Standard input, output and error on /dev/null, and its channel: no packet socket.
    std::size_t descriptors = 0;
    EXPECT_EQ(SocketsOf(compiler, descriptors).size(), 1u);
    EXPECT_EQ(descriptors, 4u);
    EXPECT_FALSE(HoldsAPacketSocket(compiler));
    const std::string limitText = limitsOf(compiler);
    EXPECT_NE(limitText.find(cpuLimit), std::string::npos) << limitText;

    // Mid-compile, a stop ends the helper at once, its compiling process with it.
    const auto start = TClock::now();
    kill(helper.Pid(), SIGTERM);
    ASSERT_TRUE(helper.ReadToEnd(2s));
    const int exit = helper.Reap(2s);
    const auto took = TClock::now() - start;
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == kExitStopped) << exit;
    EXPECT_LE(took, kPromptExit)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(helper.BytesRead(), 0u);
    EXPECT_EQ(helper.Failure(), TFailure{});
    EXPECT_NE(kill(compiler, 0), 0);
}

TEST_F(CaptureHelperTest, AFilterTooCostlyForItsLimitsOrTheKernelIsRefusedWithOneLine) {
    const struct {
        const char* name;
        std::string expression;
    } cases[] = {
        {"optimising runs past the time limit", RunawayExpression()},
        // The kernel refuses it (its instruction or memory limit): libpcap would filter every
        // frame in the helper instead, and say so only in a warning.
        {"a program the kernel does not take", ManyIpv6Hosts()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.expression.size(), kMaxFilterBytes);
        THelperProcess helper({"--filter", c.expression, test::kAddressA});
        ASSERT_TRUE(helper.Started());
        // CPU-seconds take longer on a busy machine; the helper waits at most its own limit.
        ASSERT_TRUE(helper.ReadToEnd(std::chrono::seconds(kFilterCompileWaitSeconds + 5)));
        EXPECT_EQ(helper.BytesRead(), 0u);
        EXPECT_EQ(helper.Failure(), TFailure::Filter(""));
        EXPECT_TRUE(helper.ErrorLineText().starts_with(kFilterTooComplexText))
            << helper.ErrorLineText();
        const int status = helper.Reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailed) << status;
    }
}

// As tcpdump's users type it: the interface's name in place of its address.
TEST_F(CaptureHelperTest, AnInterfaceNameIsTakenAsItsAddressIs) {
    const auto device = InterfaceOfAddress(test::kAddressA);
    ASSERT_TRUE(device);
    THelperProcess helper({*device});
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(helper.ReadUntil(TType::kInterface));
    const int sender = FNetns->RawSenderIn(true);
    const auto datagram = Udp(test::kAddressB, test::kAddressA, 9);
    ASSERT_TRUE(test::SendRaw(sender, datagram));
    close(sender);
    const auto seen = [&] {
        return std::any_of(helper.Records().begin(), helper.Records().end(),
                           [&](const TSeen& r) { return r.frame == datagram; });
    };
    while (!seen() && helper.ReadUntil(TType::kPacket)) {
    }
    EXPECT_TRUE(seen());
}

TEST_F(CaptureHelperTest, EndsPromptlyWhenItsInputClosesOrAStopSignalComes) {
    enum class TStop { kCloseInput, kTerm, kInt };
    for (const TStop stop : {TStop::kCloseInput, TStop::kTerm, TStop::kInt}) {
        SCOPED_TRACE(static_cast<int>(stop));
        THelperProcess helper({test::kAddressA});
        ASSERT_TRUE(helper.Started());
        ASSERT_TRUE(helper.ReadUntil(TType::kInterface));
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
        // A stop is no failure: the stream ends whole with the kernel's totals, and there is no
        // error line; an input that ended is told, since nothing else would say why.
        EXPECT_TRUE(helper.Reader().Finish()) << helper.Reader().ErrorText();
        EXPECT_EQ(TypesOf(helper.Records()),
                  (std::vector<TType>{TType::kInterface, TType::kStatistics}));
        EXPECT_EQ(helper.Failure(), TFailure{});
        EXPECT_EQ(helper.Errors(), stop == TStop::kCloseInput ? kHelperInputEndedLine : "");
        // The stream says it too, in its last totals: over ssh standard error goes unseen.
        ASSERT_FALSE(helper.Records().empty());
        EXPECT_EQ(helper.Records().back().comment,
                  stop == TStop::kCloseInput ? pcapng::kInputEndedComment : "");
    }
}

// The window stops its helper with a signal before closing its input: the helper, which looks at
// a signal first, never takes the window's own Stop for an input that ended and says nothing of
// it. Stopped several times, since an input closed first is seen first only now and then.
TEST_F(CaptureHelperTest, TheWindowsOwnStopIsNoEndedInput) {
    constexpr int kStops = 10;
    for (int i = 0; i < kStops; ++i) {
        SCOPED_TRACE(i);
        auto host = std::make_shared<test::TTestHost>();
        TSnifferThread thread(host);
        thread.SetInterfaceAddress(test::kAddressA);
        thread.start();
        test::WaitUntil([&] { return thread.CaptureFd() >= 0; });
        ASSERT_GE(thread.CaptureFd(), 0);
        thread.Terminate();
        ASSERT_TRUE(thread.wait(3000));
        host->Drain();
        EXPECT_EQ(host->Texts(), std::vector<std::string>{});
    }
}

// Started from a script, standard input is /dev/null: that is no request to stop, as it is not
// for tcpdump. A reader that goes away while nothing is captured ends the helper at once all the
// same, not at the next datagram.
TEST_F(CaptureHelperTest, AnInputThatIsNoPipeIsNotWatchedAndAReaderThatGoesEndsIt) {
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    THelperProcess helper({test::kAddressA}, false, -1, null);
    close(null);
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(helper.ReadUntil(TType::kInterface));
    std::this_thread::sleep_for(500ms);
    int status = 0;
    EXPECT_EQ(waitpid(helper.Pid(), &status, WNOHANG), 0) << "ended on /dev/null's end of file";

    const auto start = TClock::now();
    helper.CloseOutput();
    status = helper.Reap(2s);
    const auto took = TClock::now() - start;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitStopped) << status;
    EXPECT_LE(took, kPromptExit)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(CaptureHelperTest, InterfaceGoneOrDownEndsWithItsErrorRecord) {
    const std::pair<const char*, int> cases[] = {{"ip link set %s down", ENETDOWN},
                                                 {"ip link del %s", ENODEV}};
    for (const auto& [command, error] : cases) {
        SCOPED_TRACE(command);
        THelperProcess helper({test::kAddressA});
        ASSERT_TRUE(helper.Started());
        ASSERT_TRUE(helper.ReadUntil(TType::kInterface));
        char line[128];
        std::snprintf(line, sizeof line, command, FNetns->VethA().c_str());
        ASSERT_TRUE(FNetns->RunIn(false, line));
        ASSERT_TRUE(helper.ReadToEnd());
        // The stream ends whole, with the kernel's last totals; the error comes beside it.
        EXPECT_TRUE(helper.Reader().Finish()) << helper.Reader().ErrorText();
        ASSERT_EQ(TypesOf(helper.Records()),
                  (std::vector<TType>{TType::kInterface, TType::kStatistics}));
        EXPECT_EQ(helper.Failure(), TFailure::System(error));
        const int status = helper.Reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailed) << status;
        FNetns->RunIn(false, "ip link set " + FNetns->VethA() + " up");
    }
}

TEST_F(CaptureHelperTest, EndsQuietlyWhenItsReaderGoesAway) {
    THelperProcess helper({test::kAddressA});
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(helper.ReadUntil(TType::kInterface));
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

TEST_F(CaptureHelperTest, AnOutputThatTakesNothingMoreIsToldBesideIt) {
    // A device that refuses every write as a full disk does.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    THelperProcess helper({test::kAddressA}, false, full);
    close(full);
    ASSERT_TRUE(helper.Started());
    const int status = helper.Reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailed) << status;
    EXPECT_EQ(helper.Failure(), TFailure::System(ENOSPC));
}

// A reader slower than the traffic: the helper keeps at most a bounded batch, stops taking from
// the kernel's ring when that is full, and the kernel drops and counts, which the helper reports.
TEST_F(CaptureHelperTest, UnderAFloodASlowReaderKeepsTheHelpersMemoryBoundedAndHearsOfDrops) {
    constexpr std::size_t kDatagramBytes = 1400;
    constexpr auto kFlood = 4s;
    constexpr std::uint32_t kMostDatagrams = 2'000'000;
    // 16 KiB a millisecond, far below what the sender manages.
    constexpr std::size_t kReadPerTurn = 16 * 1024;
    // The helper's output ring is 4 MiB; what is more is the process's own noise.
    constexpr std::size_t kMostGrowthKiB = 16 * 1024;

    // Copies into the pipe, or the output's own pages lent to it, which it holds until read.
    for (const bool lent : {false, true}) {
        SCOPED_TRACE(lent ? "lent" : "copied");
        THelperProcess helper(lent ? std::vector<std::string>{"--lend-pages", test::kAddressA}
                                   : std::vector<std::string>{test::kAddressA});
        ASSERT_TRUE(helper.Started());
        ASSERT_TRUE(helper.ReadUntil(TType::kInterface));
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
        std::printf(
            "sent %u datagrams; helper RssAnon %zu KiB -> at most %zu KiB (VmRSS %zu KiB)\n",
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
        // Running totals, at least once a second while they grow, and once more at the end.
        std::vector<std::uint64_t> totals;
        for (const TSeen& record : helper.Records()) {
            if (record.type == TType::kStatistics) {
                totals.push_back(record.droppedTotal);
            }
        }
        ASSERT_FALSE(totals.empty());
        EXPECT_GT(totals.back(), 0u);
        EXPECT_GE(totals.size(), 3u);
        EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end()));
    }
}

// The helper's output read back by the field's own readers: every datagram sent, byte for byte,
// in order, and nothing the readers call damaged. Frames go out of the peer's end of the pair to
// a link address no one holds, so that nobody answers them and their bytes are the test's own.
TEST_F(CaptureHelperTest, TcpdumpAndTsharkReadItsStreamDatagramForDatagram) {
    char directory[] = "/tmp/kelvaro-helper-read-back-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/capture.pcapng";
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    THelperProcess helper({test::kAddressA}, false, file);
    close(file);
    ASSERT_TRUE(helper.Started());
    // The stream's header is written once the interface is open.
    test::WaitUntil([&] { return std::filesystem::file_size(path) > 0; });
    ASSERT_GT(std::filesystem::file_size(path), 0u);

    constexpr std::size_t kDatagrams = 40;
    const TBytes link = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
    const int sender = FNetns->LinkSenderIn(true);
    ASSERT_GE(sender, 0);
    std::vector<TBytes> sent;
    for (std::size_t i = 0; i < kDatagrams; ++i) {
        const auto id = static_cast<std::uint16_t>(0x100 + i);
        // Sizes from a bare UDP header to most of the link's MTU, IPv4 and IPv6 in turn.
        const std::size_t data = (i * 97) % 1400;
        TBytes datagram;
        TBytes frame = link;
        if (i % 2 == 0) {
            datagram = Udp(test::kAddressB, test::kAddressA, id, data);
            frame.insert(frame.end(), {0x08, 0x00});
        } else {
            datagram = Udp6(id, data);
            frame.insert(frame.end(), {0x86, 0xDD});
        }
        frame.insert(frame.end(), datagram.begin(), datagram.end());
        ASSERT_TRUE(test::SendFrame(sender, frame));
        sent.push_back(std::move(datagram));
    }
    close(sender);
    // The helper is stopped once the program's own reader has every datagram in the file.
    const auto written = [&] {
        std::ifstream in(path, std::ios::binary);
        const TBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        TCaptureStreamReader reader;
        std::size_t ours = 0;
        reader.Feed(bytes, [&](const TStreamRecord& r) {
            ours += r.type == TType::kPacket &&
                    std::find(sent.begin(), sent.end(), TBytes(r.frame.begin(), r.frame.end())) !=
                        sent.end();
            return true;
        });
        return ours;
    };
    test::WaitUntil([&] { return written() >= kDatagrams; });
    helper.CloseInput();
    const int status = helper.Reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitStopped) << status;
    EXPECT_EQ(helper.Failure(), TFailure{});

    // tcpdump prints each datagram's bytes as hex after a line that starts with its time.
    const auto run = [](const std::string& command, std::string& output) {
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            return -1;
        }
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, n);
        }
        return pclose(pipe);
    };
    std::string dump;
    ASSERT_EQ(run("tcpdump -n -r " + path + " -x 'udp dst port 9' 2>&1", dump), 0) << dump;
    std::vector<TBytes> read;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("reading from file", 0) == 0) {
            continue;
        }
        if (line.rfind("\t0x", 0) != 0) {
            read.emplace_back();  // the line that names the datagram
            continue;
        }
        ASSERT_FALSE(read.empty()) << line;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string group; words >> group;) {
            for (std::size_t at = 0; at + 2 <= group.size(); at += 2) {
                read.back().push_back(
                    static_cast<std::uint8_t>(std::stoul(group.substr(at, 2), nullptr, 16)));
            }
        }
    }
    EXPECT_EQ(read.size(), sent.size()) << dump;
    for (std::size_t i = 0; i < std::min(read.size(), sent.size()); ++i) {
        EXPECT_EQ(read[i], sent[i]) << "datagram " << i;
    }

    if (std::system("command -v tshark >/dev/null 2>&1") == 0) {
        std::string lengths;
        ASSERT_EQ(run("tshark -r " + path +
                          " -Y 'udp.dstport == 9' -T fields -e frame.cap_len -e frame.len "
                          "2>/dev/null",
                      lengths),
                  0)
            << lengths;
        std::string expected;
        for (const TBytes& d : sent) {
            expected += std::to_string(d.size()) + "\t" + std::to_string(d.size()) + "\n";
        }
        EXPECT_EQ(lengths, expected);
    } else {
        std::printf("tshark is not installed: only tcpdump read the stream back\n");
    }
    std::filesystem::remove_all(directory);
}

// As its usage says: `kelvaro-capture ADDRESS | tcpdump -n -r -`, tcpdump printing datagrams
// while the capture runs. tcpdump leaves after three; the helper then finds nobody reading and
// ends quietly.
TEST_F(CaptureHelperTest, PipedIntoTcpdumpItsDatagramsShowWhileTheCaptureRuns) {
    constexpr int kShown = 3;
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string command = TSnifferThread::HelperPath() + " " + test::kAddressA +
                                " | tcpdump -n -l -x -r - -c " + std::to_string(kShown) +
                                " 'udp dst port 9' 2>/dev/null";
    const pid_t shell = fork();
    if (shell == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // Sent until tcpdump has its three and the pipeline ends: the capture opens a moment after
    // the start, and what comes before is not seen.
    const int sender = FNetns->RawSenderIn(true);
    const auto datagram = Udp(test::kAddressB, test::kAddressA, 0x77, 40);
    int status = -1;
    for (int i = 0; i < 200 && status == -1; ++i) {
        test::SendRaw(sender, datagram);
        std::this_thread::sleep_for(25ms);
        if (waitpid(shell, &status, WNOHANG) != shell) {
            status = -1;
        }
    }
    close(sender);
    if (status == -1) {
        kill(shell, SIGKILL);
        waitpid(shell, &status, 0);
    }
    close(in[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
    // Each datagram's line, then its bytes: the first of them are the header sent.
    std::size_t lines = 0;
    for (std::size_t at = 0;
         (at = text.find("198.18.0.2.12345 > 198.18.0.1.9: UDP", at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kShown)) << text;
    EXPECT_NE(text.find("0x0000:  4500 0044 0077 4000"), std::string::npos) << text;
}

// ---- The error line beside the stream ---------------------------------------------------------

TEST(HelperErrorLine, WhatTheHelperWritesIsReadBackAndNothingElseCounts) {
    const std::string longText(kMaxHelperErrorText + 50, 'x');
    // "é" is two bytes: a cut there falls before the character, never inside it.
    const std::string wide = std::string(kMaxHelperErrorText - 1, 'y') + "é";
    const struct {
        TFailure failure;
        std::string line;
        TFailure readBack;
    } written[] = {
        {SystemSaying(EPERM, "Operation not permitted"),
         "kelvaro-capture: error 1: Operation not permitted\n",
         SystemSaying(EPERM, "Operation not permitted")},
        {TFailure::Message("socket: bad thing"), "kelvaro-capture: error -1: socket: bad thing\n",
         TFailure::Message("socket: bad thing")},
        {TFailure::Filter("syntax error"), "kelvaro-capture: error -2: syntax error\n",
         TFailure::Filter("syntax error")},
        {TFailure::System(ENODEV), "kelvaro-capture: error 19: \n", TFailure::System(ENODEV)},
        {TFailure::Message("two\r\nlines\x1b[2J\x7f"), "kelvaro-capture: error -1: twolines[2J\n",
         TFailure::Message("twolines[2J")},
        {TFailure::Message(longText),
         "kelvaro-capture: error -1: " + longText.substr(0, kMaxHelperErrorText) + "\n",
         TFailure::Message(longText.substr(0, kMaxHelperErrorText))},
        {TFailure::Message(wide),
         "kelvaro-capture: error -1: " + wide.substr(0, kMaxHelperErrorText - 1) + "\n",
         TFailure::Message(wide.substr(0, kMaxHelperErrorText - 1))},
    };
    for (const auto& w : written) {
        SCOPED_TRACE(w.line);
        const std::string line = HelperErrorLine(w.failure);
        EXPECT_EQ(line, w.line);
        TFailure error;
        ASSERT_TRUE(ParseHelperError(line, error));
        EXPECT_EQ(error, w.readBack);
        EXPECT_EQ(error.text, w.readBack.text);
        // Whatever came before it on standard error, the last such line counts.
        ASSERT_TRUE(ParseHelperError(
            "noise\n" + HelperErrorLine(SystemSaying(5, "first")) + "more\n" + line, error));
        EXPECT_EQ(error.kind, w.readBack.kind);
        EXPECT_EQ(error.code, w.readBack.code);
    }

    const struct {
        const char* errors;
        bool parsed;
        int code;
        const char* text;
    } read[] = {
        {"", false, 0, ""},
        {"\n\n", false, 0, ""},
        {"usage: kelvaro-capture [--lend-pages] [--filter EXPRESSION] ADDRESS\n", false, 0, ""},
        {"kelvaro-capture: error\n", false, 0, ""},
        {"kelvaro-capture: error : text\n", false, 0, ""},
        {"kelvaro-capture: error x1: text\n", false, 0, ""},
        {"kelvaro-capture: error 1 text\n", false, 0, ""},
        {"kelvaro-capture: error 99999999999999999999: text\n", false, 0, ""},
        {" kelvaro-capture: error 1: text\n", false, 0, ""},
        {"kelvaro-capture: error 19:", true, 19, ""},
        {"kelvaro-capture: error 19: no newline at the end", true, 19, "no newline at the end"},
        {"kelvaro-capture: error 19: crlf\r\n", true, 19, "crlf"},
        {"kelvaro-capture: error 5: a\nkelvaro-capture: error 6: b\n\n", true, 6, "b"},
        {"kelvaro-capture: error 5: a\nkelvaro-capture: error six: b\n", true, 5, "a"},
    };
    for (const auto& r : read) {
        SCOPED_TRACE(r.errors);
        TFailure error;
        EXPECT_EQ(ParseHelperError(r.errors, error), r.parsed);
        if (r.parsed) {
            EXPECT_EQ(error, SystemSaying(r.code, r.text));
            EXPECT_EQ(error.text, r.text);
        }
    }

    // The numbers that are no errno value tell what kind of failure the text is about.
    const std::pair<const char*, TFailure> kinds[] = {
        {"kelvaro-capture: error -1: bad thing\n", TFailure::Message("bad thing")},
        {"kelvaro-capture: error -2: syntax error\n", TFailure::Filter("syntax error")},
        {"kelvaro-capture: error -3: system call 41 refused\n",
         TFailure::Message("system call 41 refused")},
        {"kelvaro-capture: error 0: odd\n", TFailure::Message("odd")},
        {"kelvaro-capture: error -7: odder\n", TFailure::Message("odder")},
    };
    for (const auto& [errors, expected] : kinds) {
        SCOPED_TRACE(errors);
        TFailure error;
        ASSERT_TRUE(ParseHelperError(errors, error));
        EXPECT_EQ(error, expected);
        EXPECT_EQ(error.text, expected.text);
    }
}

TEST(HelperErrorLine, TheLastLineWithTextStandsForAnyOtherOutput) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"\n \n\t\n", ""},
        {"one line", "one line"},
        {"first\n  last one  \n\n", "last one"},
        {"sh: 1: exec: /x: not found\n", "sh: 1: exec: /x: not found"},
        {"bell\a and escape\x1b[0m\n", "bell and escape[0m"},
    };
    for (const auto& [errors, text] : cases) {
        SCOPED_TRACE(errors);
        EXPECT_EQ(LastErrorText(errors), text);
    }
}

// ---- A capture thread against helpers that misbehave -------------------------------------------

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

// The helper's stream as a script writes it: the header it writes once the interface is open,
// datagrams and the kernel's totals.
struct TStream {
    TBytes bytes;
    TStream& Opened() {
        pcapng::AppendSectionHeader(bytes);
        pcapng::AppendRawIpInterface(bytes);
        return *this;
    }
    TStream& Datagram(std::int64_t timestampNs, const TBytes& datagram) {
        pcapng::AppendEnhancedPacket(bytes, timestampNs, datagram);
        return *this;
    }
    TStream& Drops(std::uint64_t total) {
        pcapng::AppendInterfaceStatistics(bytes, 0, total, total);
        return *this;
    }
    TStream& Bytes(const TBytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    // A shell command that writes the bytes.
    std::string Printf() const { return "printf '" + Escaped(bytes) + "'"; }
};

// A shell command that writes the helper's error line to standard error.
std::string ErrorLineCommand(const TFailure& failure) {
    return "printf '%s' '" + HelperErrorLine(failure) + "' >&2";
}

TEST_F(ScriptedHelperTest, AHelperThatFailsOrLiesGivesOneErrorLineAndIsReaped) {
    const std::string opened = TStream().Opened().Printf();
    const std::string damaged = "Ошибка: вывод помощника захвата повреждён: ";
    const TBytes datagram = Udp("198.18.0.2", "198.18.0.1", 1);
    const std::string report = BuildPacketReport(datagram, 1, kNoPortFilter).value();
    struct TCase {
        const char* name;
        std::string body;
        std::vector<std::string> lines;
        // Lines that only have to start so: the reader's own words follow.
        std::size_t prefixOnly = 0;
    };
    const std::vector<TCase> cases = {
        {"exits at once with a status",
         "exit 3",
         {"Ошибка: помощник захвата завершился с кодом 3"}},
        {"dies of a signal once open",
         opened + "; kill -SEGV $$",
         {"Ошибка: помощник захвата завершён сигналом 11 (SIGSEGV)"}},
        {"ends without a word once open",
         opened,
         {"Ошибка: помощник захвата завершился, не сообщив причину"}},
        {"says something that is no error line",
         "echo 'first' >&2; echo 'exec: no such thing' >&2; exit 1",
         {"Ошибка: помощник захвата: exec: no such thing"}},
        {"stops inside a block",
         opened + "; printf '\\006\\000\\000\\000\\100\\000'",
         {damaged},
         1},
        // Garbage while it lives on: it is not waited for, and never read again.
        {"writes another program's output",
         "echo hello, this is what some other program writes; read line",
         {damaged},
         1},
        {"writes a block of impossible length",
         opened + "; printf '\\006\\000\\000\\000\\015\\000\\000\\000%016d'; read line",
         {damaged},
         1},
        {"refused",
         ErrorLineCommand(SystemSaying(EPERM, "Operation not permitted")) + "; exit 1",
         {ErrorLine(SystemErrorText(EPERM)),
          "Нужны права на захват: sudo setcap cap_net_raw+ep " + FDirectory + "/refused" +
              " — так захватывать сможет любой пользователь; только ваша группа — сначала: sudo "
              "chgrp \"$(id -gn)\" " +
              FDirectory + "/refused && sudo chmod 0750 " + FDirectory + "/refused"}},
        {"tells an errno",
         opened + "; " + ErrorLineCommand(SystemSaying(ENODEV, "No such device")) + "; exit 1",
         {ErrorLine(SystemErrorText(ENODEV))}},
        // Drop totals within a second make one line, when the capture ends.
        {"tells drops, then an errno",
         TStream().Opened().Drops(3).Drops(5).Printf() + "; " +
             ErrorLineCommand(TFailure::System(ENODEV)) + "; exit 1",
         {"Dropped by the kernel: 5 datagrams", ErrorLine(SystemErrorText(ENODEV))}},
        {"tells libpcap's text with control characters",
         "printf 'kelvaro-capture: error -1: bad\\033[2J\\rthing\\177\\n' >&2; exit 1",
         {"Ошибка: помощник захвата: bad[2Jthing"}},
        {"tells libpcap's failure without a text",
         opened + "; " + ErrorLineCommand(TFailure::Message("")) + "; exit 1",
         {"Ошибка: помощник захвата сообщил об ошибке, не назвав причину"}},
        // The error line is taken once the stream has ended, whenever it was written: the
        // reports come first.
        {"says why before its last datagram is out",
         ErrorLineCommand(TFailure::System(ENETDOWN)) + "; sleep 0.1; " +
             TStream().Opened().Datagram(1, datagram).Printf() + "; exit 1",
         {report, ErrorLine(SystemErrorText(ENETDOWN))}},
        // More than a pipe holds: it never waits for room, and its last line still counts.
        // Whatever it left behind that keeps writing there holds nothing up.
        {"leaves a child that floods its standard error",
         "(exec >&-; exec yes noise >&2) & " + opened + "; " +
             ErrorLineCommand(TFailure::System(ENODEV)) + "; exit 1",
         {"Ошибка: "},
         1},
        {"says a great deal before its error line",
         "yes noise | head -c 300000 >&2; " + opened + "; " +
             ErrorLineCommand(TFailure::System(ENODEV)) + "; exit 1",
         {ErrorLine(SystemErrorText(ENODEV))}},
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
        if (c.prefixOnly == 0) {
            EXPECT_EQ(host->Texts(), c.lines);
        } else {
            ASSERT_EQ(host->Texts().size(), c.lines.size());
            for (std::size_t i = 0; i < c.lines.size(); ++i) {
                EXPECT_EQ(host->Texts()[i].rfind(c.lines[i], 0), 0u) << host->Texts()[i];
                EXPECT_GT(host->Texts()[i].size(), c.lines[i].size()) << "a reason follows";
            }
        }
        EXPECT_EQ(thread.CaptureFd(), -1);
        EXPECT_FALSE(thread.FilterRefused());
        EXPECT_EQ(ChildCount(), children);
    }
}

TEST_F(ScriptedHelperTest, StopEndsAHelperThatIgnoresItWithinTheLimit) {
    // Deaf to SIGTERM and never reads its input: only SIGKILL ends it.
    auto host = std::make_shared<test::TTestHost>();
    const std::size_t children = ChildCount();
    TScriptedSniffer thread(host, Script("deaf", "trap '' TERM; " + TStream().Opened().Printf() +
                                                     "; exec /bin/sleep 30"));
    thread.SetInterfaceAddress("127.0.0.1");
    thread.start();
    test::WaitUntil([&] { return thread.CaptureFd() >= 0; }, 1s);
    ASSERT_GE(thread.CaptureFd(), 0);
    thread.Terminate();
    EXPECT_TRUE(thread.wait(3000));
    host->Drain();
    EXPECT_EQ(host->Texts(), std::vector<std::string>{});
    EXPECT_EQ(ChildCount(), children);
}

TEST_F(ScriptedHelperTest, OnStopTheKernelsLastTotalsAreTakenButNoLaterDatagram) {
    // Stopped, it writes a datagram and the kernel's final totals, then ends as the real one does.
    const std::string last =
        TStream().Datagram(2, Udp("198.18.0.2", "198.18.0.1", 2)).Drops(7).Printf();
    const std::string body = "stop() { " + last + "; exit 0; }; trap stop TERM; " +
                             TStream().Opened().Drops(2).Printf() +
                             "; while :; do sleep 0.01; done";
    auto host = std::make_shared<test::TTestHost>();
    TScriptedSniffer thread(host, Script("stopped", body));
    thread.SetInterfaceAddress("127.0.0.1");
    thread.start();
    test::WaitUntil([&] { return host->Totals().kernelDropped >= 2; });
    ASSERT_EQ(host->Totals().kernelDropped, 2u);
    thread.Terminate();
    ASSERT_TRUE(thread.wait(3000));
    host->Drain();
    EXPECT_EQ(host->Texts(), std::vector<std::string>{"Dropped by the kernel: 7 datagrams"});
    EXPECT_EQ(host->Totals().kernelDropped, 7u);
    EXPECT_EQ(host->Counted(), 0u);
}

TEST_F(ScriptedHelperTest, TheFilterExpressionIsOneArgumentAndARefusalIsTold) {
    // The helper's arguments, one a line, then its refusal of the filter, as the real one says it.
    const std::string body = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + FDirectory +
                             "/args\n" + ErrorLineCommand(TFailure::Filter("syntax error")) +
                             "\nexit 1";
    struct TCase {
        std::string expression;
        std::string arguments;
    };
    const TCase cases[] = {
        {"", "--lend-pages\n127.0.0.1\n"},
        {" \t ", "--lend-pages\n127.0.0.1\n"},
        {"udp and not port 53", "--lend-pages\n--filter\nudp and not port 53\n127.0.0.1\n"},
        {"$(touch x); 'q' \"", "--lend-pages\n--filter\n$(touch x); 'q' \"\n127.0.0.1\n"},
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
        EXPECT_EQ(host->Texts(),
                  std::vector<std::string>{"Ошибка: фильтр не принят: syntax error"});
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
