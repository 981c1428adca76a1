// `kelvaro --read -` and `--read FIFO`: a capture stream printed as it arrives, the same text as
// `--read FILE` gives for the same bytes, the reports before a cut and one error line, and each
// report out before the writer has closed the stream.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_bytes.h"
#include "capture_file.h"
#include "compile_message.h"
#include "failure_print.h"
#include "file_fixtures.h"
#include "packet_report.h"
#include "pcapng_blocks.h"
#include "read_printer.h"
#include "report_check.h"
#include "system_error.h"

extern char** environ;

namespace kelvaro {
namespace {

using TBytes = std::vector<std::uint8_t>;
using test::MakeDatagram;

constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::int64_t kTimestampNs = 1'700'000'000'000'000'000;
// How long a test waits for the program to show what it was given: far beyond any normal delay,
// short enough to end a test whose program hangs.
constexpr int kWaitLimitMs = 10000;

// Records of every size up to 300 bytes, UDP, TCP and ICMP with ports the filters pick out, and
// now and then one that is not IP (skipped, still counted).
std::vector<TBytes> Records(std::size_t count) {
    std::vector<TBytes> records;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 97 == 5) {
            TBytes version5(60, 0);
            version5[0] = 0x55;
            records.push_back(version5);
            continue;
        }
        const std::uint8_t protocol = i % 3 == 0 ? kTcp : i % 3 == 1 ? kUdp : kIcmp;
        const auto port = static_cast<std::uint16_t>(i % 4 == 0 ? 80 : 1024 + i % 7);
        records.push_back(MakeDatagram(1 + i % 300, protocol, port, 53));
    }
    return records;
}

enum class TFormat { kPcap, kPcapng };

std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Writes `records` as a capture file of `format` and returns its bytes.
std::string WriteCapture(const std::string& path, TFormat format,
                         const std::vector<TBytes>& records) {
    const auto write = [&](auto& writer) {
        EXPECT_EQ(writer.Open(path), 0);
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(writer.Write(kTimestampNs + static_cast<std::int64_t>(i), records[i]), 0);
        }
        EXPECT_EQ(writer.Commit(), 0);
    };
    if (format == TFormat::kPcap) {
        TCaptureFileWriter writer;
        write(writer);
    } else {
        TPcapngWriter writer;
        write(writer);
    }
    return ReadText(path);
}

// Where each packet record of a file the writers above made starts, and then its end.
std::vector<std::size_t> RecordStarts(const std::string& bytes, TFormat format) {
    std::vector<std::size_t> starts;
    if (format == TFormat::kPcap) {
        for (std::size_t at = test::kPcapFileHeaderBytes; at < bytes.size();
             at += test::kPcapRecordHeaderBytes + test::ReadLe32(bytes, at + 8)) {
            starts.push_back(at);
        }
    } else {
        for (std::size_t at = 0; at < bytes.size(); at += test::ReadLe32(bytes, at + 4)) {
            if (test::ReadLe32(bytes, at) == test::kEnhancedPacketBlock) {
                starts.push_back(at);
            }
        }
    }
    starts.push_back(bytes.size());
    return starts;
}

// What was written to `file`, which is closed.
std::string TakeText(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
        text.append(chunk, n);
    }
    std::fclose(file);
    return text;
}

struct TRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `command` with the shell, the program being KELVARO_PROGRAM, with no display.
TRun RunShell(const std::string& command, const std::string& scratch) {
    const std::string out = scratch + "/stdout";
    const std::string err = scratch + "/stderr";
    const std::string full = "(" + command + ") >" + out + " 2>" + err;
    const int status = std::system(full.c_str());
    TRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadText(out);
    run.err = ReadText(err);
    return run;
}

const std::string kProgram =
    std::string("env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb LC_ALL=C ") +
    KELVARO_PROGRAM;

class ReadStream : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) const { return FScratch.Path() + "/" + name; }
    TRun Run(const std::string& command) { return RunShell(command, FScratch.Path()); }

    const test::TScratchDirectory FScratch{"kelvaro-read-stream"};
};

// The same bytes through a pipe, through a FIFO and from a file: the same text, whatever the
// format, the port filter and the expression.
TEST_F(ReadStream, APipeOrAFifoPrintsWhatTheFileGives) {
    const std::vector<TBytes> records = Records(3000);
    const char* options[] = {"", "--port 80", "--filter udp", "--filter 'tcp port 80' --port 80",
                             "--port 53 --filter 'not icmp'"};
    const std::string fifo = PathOf("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const TFormat format : {TFormat::kPcap, TFormat::kPcapng}) {
        const std::string path = PathOf(format == TFormat::kPcap ? "c.pcap" : "c.pcapng");
        WriteCapture(path, format, records);
        for (const char* option : options) {
            SCOPED_TRACE(path + " " + option);
            const TRun file = Run(kProgram + " --read " + path + " " + option);
            ASSERT_EQ(file.status, 0) << file.err;
            ASSERT_GT(file.out.size(), 10000u);
            const TRun piped = Run("cat " + path + " | " + kProgram + " --read - " + option);
            EXPECT_EQ(piped.status, 0) << piped.err;
            EXPECT_EQ(piped.err, "");
            EXPECT_TRUE(piped.out == file.out) << piped.out.size() << " " << file.out.size();
            const TRun fromFifo = Run("cat " + path + " >" + fifo + " & " + kProgram + " --read " +
                                      fifo + " " + option + "; wait");
            EXPECT_EQ(fromFifo.status, 0) << fromFifo.err;
            EXPECT_TRUE(fromFifo.out == file.out) << fromFifo.out.size() << " " << file.out.size();
        }
    }
}

// Bytes that arrive a few at a time, split anywhere: the library's text equals the file's.
TEST_F(ReadStream, ChunksOfAnySizeGiveTheFilesText) {
    const std::vector<TBytes> records = Records(400);
    for (const TFormat format : {TFormat::kPcap, TFormat::kPcapng}) {
        const std::string path = PathOf(format == TFormat::kPcap ? "c.pcap" : "c.pcapng");
        const std::string bytes = WriteCapture(path, format, records);
        std::FILE* fileOut = std::tmpfile();
        ASSERT_NE(fileOut, nullptr);
        ASSERT_EQ(PrintCaptureFile(path, kNoPortFilter, fileOut), TFailure{});
        const std::string expected = TakeText(fileOut);
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4093}}) {
            SCOPED_TRACE(path + " in chunks of " + std::to_string(chunk));
            int pipeFds[2];
            ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
            std::thread writer([&] {
                for (std::size_t at = 0; at < bytes.size(); at += chunk) {
                    const std::size_t n = std::min(chunk, bytes.size() - at);
                    ASSERT_EQ(write(pipeFds[1], bytes.data() + at, n), static_cast<ssize_t>(n));
                }
                close(pipeFds[1]);
            });
            std::FILE* out = std::tmpfile();
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(PrintCaptureStream(pipeFds[0], {}, kNoPortFilter, out), TFailure{});
            writer.join();
            close(pipeFds[0]);
            const std::string printed = TakeText(out);
            EXPECT_TRUE(printed == expected) << printed.size() << " " << expected.size();
        }
    }
}

// A stream that breaks off inside its header or inside a record: the reports of the records
// wholly before the break, one error line, status 1.
TEST_F(ReadStream, ACutStreamPrintsTheReportsBeforeItAndOneErrorLine) {
    const std::vector<TBytes> records = Records(200);
    for (const TFormat format : {TFormat::kPcap, TFormat::kPcapng}) {
        const std::string whole = WriteCapture(PathOf("whole"), format, records);
        const std::vector<std::size_t> starts = RecordStarts(whole, format);
        ASSERT_EQ(starts.size(), records.size() + 1);
        const struct {
            const char* name;
            std::size_t cut;
            std::size_t recordsBefore;
        } cases[] = {
            {"nothing at all", 0, 0},
            {"inside the header", 10, 0},
            {"inside the first record's header", starts[0] + 5, 0},
            {"inside a record's data", starts[150] + 30, 150},
            {"one byte short of the end", whole.size() - 1, records.size() - 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(format == TFormat::kPcap ? "pcap " : "pcapng ") + c.name);
            const std::string cut = PathOf("cut");
            std::ofstream(cut, std::ios::binary) << whole.substr(0, c.cut);
            const std::string before = PathOf("before");
            WriteCapture(before, format,
                         std::vector<TBytes>(
                             records.begin(),
                             records.begin() + static_cast<std::ptrdiff_t>(c.recordsBefore)));
            const TRun expected = Run(kProgram + " --read " + before);
            ASSERT_EQ(expected.status, 0) << expected.err;
            const TRun run = Run("cat " + cut + " | " + kProgram + " --read -");
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(run.out == expected.out) << run.out.size() << " " << expected.out.size();
            EXPECT_EQ(run.err.rfind("Ошибка: ", 0), 0u) << run.err;
            EXPECT_GT(run.err.size(), std::strlen("Ошибка: ") + 1) << run.err;
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        }
    }
}

// What only a stream can meet: an expression refused at once, a FIFO that is not there.
TEST_F(ReadStream, ErrorsAreOneLineAndStatusOne) {
    const std::string missing = PathOf("missing-fifo");
    const struct {
        std::string command;
        std::string err;
    } cases[] = {
        {"printf '' | " + kProgram + " --read - --filter 'tcp port'",
         "Ошибка: фильтр не принят: " + test::CompileMessage("tcp port", DLT_RAW) + "\n"},
        {kProgram + " --read " + missing + " </dev/null",
         "Ошибка: " + missing + ": " + SystemErrorText(ENOENT) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const TRun run = Run(c.command);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

// The capture helper's last totals say, when its input's end stopped it, what its standard error
// also says, out of sight over ssh: printed on standard error after the reports, one line
// whatever the comment's bytes, the reports and the status as without it.
TEST_F(ReadStream, AStreamsCommentIsOneLineOnStandardError) {
    const TBytes datagram = MakeDatagram(40, kUdp, 80, 53);
    const struct {
        std::string comment;
        std::string err;
    } cases[] = {
        {pcapng::kInputEndedComment, "Комментарий потока: its input ended, capture stopped\n"},
        {"two\nlines\x1b[0m", "Комментарий потока: twolines[0m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TBytes stream;
        pcapng::AppendSectionHeader(stream);
        pcapng::AppendRawIpInterface(stream);
        pcapng::AppendEnhancedPacket(stream, kTimestampNs, datagram);
        pcapng::AppendInterfaceStatistics(stream, kTimestampNs, 1, 0, c.comment);
        const std::string path = PathOf("commented.pcapng");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()),
                   static_cast<std::streamsize>(stream.size()));
        const TRun run = Run("cat " + path + " | " + kProgram + " --read -");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, c.err);
        const std::string report = *BuildPacketReport(datagram, 1, kNoPortFilter, TLineEnd::kLf);
        EXPECT_NE(run.out.find(report), std::string::npos) << run.out;
        EXPECT_EQ(run.out, Run(kProgram + " --read " + path).out);
    }
}

// `kelvaro --read -` typed in a terminal, with nothing piped in: one error line at once, as the
// window gives, rather than a wait for keystrokes that can never make a capture stream.
TEST_F(ReadStream, StandardInputThatIsATerminalIsToldAtOnce) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // The terminal stays open at this end throughout, so a program that read it would wait.
    const std::string terminal = ptsname(master);
    constexpr int kWaitLimitSeconds = kWaitLimitMs / 1000;
    const TRun run = Run("timeout -s KILL " + std::to_string(kWaitLimitSeconds) + " " + kProgram +
                         " --read - <" + terminal);
    close(master);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Ошибка: стандартный ввод — терминал, а не поток захвата: подайте поток через "
              "канал (… | kelvaro --read -)\n");
}

// The program with its standard input and output on pipes this test holds.
class TChild {
public:
    explicit TChild(const std::vector<std::string>& arguments) {
        int in[2];
        int out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        FInput = in[1];
        FOutput = out[0];
    }
    ~TChild() {
        CloseInput();
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        close(FOutput);
    }

    void Write(const std::string& bytes) {
        EXPECT_EQ(write(FInput, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void CloseInput() {
        if (FInput >= 0) {
            close(FInput);
            FInput = -1;
        }
    }
    // Reads the program's output until it holds `text` or kWaitLimitMs passes.
    bool WaitForOutput(const std::string& text) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
        while (FOut.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{FOutput, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char chunk[4096];
            const ssize_t n = read(FOutput, chunk, sizeof chunk);
            if (n <= 0) {
                return FOut.find(text) != std::string::npos;
            }
            FOut.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads the rest and reaps the program; its exit status, or -1.
    int Wait() {
        while (WaitForOutput(std::string(1, '\0'))) {
        }
        int status = 0;
        if (waitpid(FPid, &status, 0) != FPid) {
            return -1;
        }
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Output() const { return FOut; }

private:
    pid_t FPid = -1;
    int FInput = -1;
    int FOutput = -1;
    std::string FOut;
};

// A writer that holds the stream open between records: each report is out before the next
// record is written, long before the stream ends.
TEST_F(ReadStream, EachReportIsOutBeforeTheWriterClosesTheStream) {
    const std::vector<TBytes> records = {MakeDatagram(60, kUdp, 1025, 53),
                                         MakeDatagram(84, kIcmp, 0, 0, 8),
                                         MakeDatagram(40, kTcp, 443, 51000)};
    for (const TFormat format : {TFormat::kPcap, TFormat::kPcapng}) {
        SCOPED_TRACE(format == TFormat::kPcap ? "pcap" : "pcapng");
        const std::string bytes = WriteCapture(PathOf("slow"), format, records);
        const std::vector<std::size_t> starts = RecordStarts(bytes, format);
        TChild child({KELVARO_PROGRAM, "--read", "-"});
        child.Write(bytes.substr(0, starts[0]));
        for (std::size_t i = 0; i < records.size(); ++i) {
            child.Write(bytes.substr(starts[i], starts[i + 1] - starts[i]));
            const std::string report =
                *BuildPacketReport(records[i], i + 1, kNoPortFilter, TLineEnd::kLf);
            EXPECT_TRUE(child.WaitForOutput(report)) << i << ":\n" << child.Output();
        }
        child.CloseInput();
        EXPECT_EQ(child.Wait(), 0);
    }
}

}  // namespace
}  // namespace kelvaro
