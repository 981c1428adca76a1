// kelvaro-capture [--filter EXPRESSION] ADDRESS: the only part of Kelvaro that holds capture
// rights. It opens the interface that owns a local IP address, narrowed by a libpcap filter
// expression when given one (compiled while the rights are still held), drops every capability, and
// writes what it captures to its standard output as a pcapng stream (pcapng_blocks.h), which any
// reader of the format takes, until SIGTERM or SIGINT comes, its reader goes away, or its standard
// input (a pipe or socket) closes. Why it failed goes beside the stream, as one line on standard
// error (helper_error.h). It links no GUI toolkit and reads no environment, so nothing a user can
// set chooses code for it to run.
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "helper_error.h"
#include "helper_sandbox.h"
#include "live_capture.h"
#include "output_ring.h"
#include "pcapng_blocks.h"
#include "process_rights.h"
#include "system_error.h"

namespace kelvaro {
namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kExitStopped = 0;  // asked to stop, or the reader went away
constexpr int kExitFailed = 1;   // the error line says why
constexpr int kExitUsage = 2;
constexpr char kUsage[] =
    "usage: kelvaro-capture [--lend-pages] [--filter EXPRESSION] ADDRESS\n"
    "Captures the IP traffic of the interface that owns ADDRESS (a local IPv4 or IPv6\n"
    "address, or an interface's name such as eth0) and writes it to standard output as a\n"
    "standard pcapng stream (raw IP, nanosecond time stamps, the kernel's drop count at\n"
    "least once a second while it grows), until SIGINT or SIGTERM comes, its reader goes\n"
    "away, or standard input closes when that is a pipe or a socket (then it says so on\n"
    "standard error). tcpdump, tshark and Kelvaro read it as it comes:\n"
    "    kelvaro-capture ADDRESS | tcpdump -n -r -\n"
    "    ssh HOST \"kelvaro-capture --filter 'not port 22' ADDRESS\" | kelvaro -\n"
    "    kelvaro-capture ADDRESS > capture.pcapng\n"
    "From a script, where ssh's standard input is not a terminal, give the helper its own:\n"
    "    ssh HOST \"kelvaro-capture --filter 'not port 22' ADDRESS < /dev/null\" | kelvaro --read "
    "-\n"
    "EXPRESSION (libpcap's filter syntax, pcap-filter(7)) narrows what is captured; it is\n"
    "compiled by a process without any right, within limits of time and memory.\n"
    "A failure ends the stream and is told on standard error, after the stream's last\n"
    "block, as one line:\n"
    "    kelvaro-capture: error N: TEXT\n"
    "N is an errno value, -1 for a libpcap failure, -2 for a refused EXPRESSION, or -3 for\n"
    "a system call its sandbox refused; the exit status is then 1.\n"
    "--lend-pages gives a pipe on standard output the helper's own memory rather than a copy\n"
    "of it, which costs less; only for a reader that copies what it reads (read(2)), never\n"
    "for one that splices or tees the pipe on (pv, socat), whose bytes could change.\n";
constexpr char kFilterOption[] = "--filter";
constexpr char kLendPagesOption[] = "--lend-pages";
constexpr char kHelpOption[] = "--help";

// The output is written in batches, so that the pipe costs one copy per batch and not a system
// call per datagram; a lone datagram still leaves within the interval.
constexpr std::size_t kFlushBytes = 256 * 1024;
constexpr auto kFlushInterval = 5ms;
// The bound of what waits for the reader; the kernel's ring holds the rest meanwhile, and drops
// and counts what does not fit there.
constexpr std::size_t kBufferLimit = 1024 * 1024;
// More than what waits (kBufferLimit and a block), what a pipe of kMostLentPipeBytes still holds
// of the ring's pages and a block's worth of room: the ring then never waits for its reader
// before the pipe is full.
constexpr std::size_t kOutputRingBytes = 4 * 1024 * 1024;
// A pipe that can hold more than this of the ring (its reader made it larger) gets copies.
constexpr std::size_t kMostLentPipeBytes = kOutputRingBytes / 4;
// How often the ring asks again whether its reader took what it needs back, when the pipe has
// room but the ring has none (a pipe made larger after the start).
constexpr auto kRoomRecheckInterval = 1ms;
// The kernel's totals go out this often while its drop count grows, and once at the end.
constexpr auto kDropReportInterval = 1s;
// How long the last records may wait for a reader that does not read before the helper gives up.
constexpr auto kFinalFlushLimit = 1s;
constexpr int kDispatchBatch = 512;
constexpr std::size_t kStdinScratch = 512;

// Leaves Dispatch when the batch is full; the datagrams after it wait in the ring.
struct TBufferFull {};

// Makes standard output non-blocking for this process alone. The caller's open file (a shell's
// pipe, say) may be shared with other writers, which O_NONBLOCK on it would give short writes;
// a pipe, FIFO or terminal is opened again for a description of its own. A socket cannot be
// opened again: `socket` says to send to it with MSG_DONTWAIT instead. A regular file never makes
// a write wait, and is left as it is. 0 or an errno value.
int MakeOutputNonBlocking(bool& socket) {
    struct stat output {};
    if (fstat(STDOUT_FILENO, &output) != 0) {
        return errno;
    }
    socket = S_ISSOCK(output.st_mode);
    if (S_ISREG(output.st_mode) || socket) {
        return 0;
    }
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0) {
        return errno;
    }
    const int own =
        open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (flags & O_APPEND));
    if (own < 0) {
        return errno;
    }
    const int error = dup3(own, STDOUT_FILENO, 0) < 0 ? errno : 0;
    close(own);
    return error;
}

// Whether the end of standard input asks the capture to end: only a pipe or a socket, which the
// program (or ssh) that runs the helper holds open for as long as it wants the capture. A
// terminal, /dev/null or a file is not watched, so `kelvaro-capture ADDRESS > x.pcapng &` from a
// script, whose standard input is /dev/null, runs until a signal as tcpdump would.
bool InputCanAskToStop() {
    struct stat input {};
    return fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
}

class THelper {
public:
    explicit THelper(bool lendPages) : FLendPages(lendPages) {}
    int Run(const std::string& address, const std::string& filter);

private:
    // Takes the stop signals as a descriptor and readies standard input and output; false when
    // the helper cannot go on (told on standard error when it can be).
    bool Prepare();
    // Writes the section header and the interface: from here on the capture runs.
    void StartStream();
    // Takes datagrams and writes them out until asked to stop, the reader goes away, or the
    // capture or a wait fails (the failure).
    TFailure Capture();
    // Writes the last records and the error line; the exit status.
    int Finish(TFailure failure);
    static void TakeDatagram(void* self, std::span<const std::uint8_t> datagram,
                             std::int64_t timestampNs);
    std::size_t Pending() const { return FOut.Pending(); }
    // Room for the largest datagram's block: taking one from the kernel never loses it.
    bool HasRoomForADatagram() { return FOut.HasRoom(pcapng::kMaxEnhancedPacketWithIdBlock); }
    // Appends `blocks` (made elsewhere: rare ones), waiting up to kFinalFlushLimit for room when
    // `wait`; false when there was none.
    bool AppendBlocks(const std::vector<std::uint8_t>& blocks, bool wait);
    // Writes what it can without blocking; false once the reader is gone.
    bool Flush();
    // Writes everything, waiting at most kFinalFlushLimit for a reader that does not read.
    void FlushAll();
    // Appends the kernel's totals when the drop count changed since they last went out, or
    // always (`final`, at the end), then with `comment` when one is given.
    void ReportDrops(bool final = false, std::string_view comment = {});
    // Waits for the capture, stdin, a signal or room in the pipe; false once asked to stop, or
    // with `error` set when waiting failed.
    bool Wait(TClock::time_point now, int& error);

    TLiveCapture FCapture;
    int FSignalFd = -1;
    const bool FLendPages;
    TOutputRing FOut{kOutputRingBytes};
    bool FWriteBlocked = false;
    bool FWatchInput = false;
    // The capture ended because standard input did: told, as nothing else would say why.
    bool FInputEnded = false;
    bool FReaderGone = false;
    // Why the output took no more, when it was not its reader going away: an errno value.
    int FOutputError = 0;
    // The section header and the interface are out: the capture is open.
    bool FStreamStarted = false;
    TClock::time_point FPendingSince;
    // Datagrams written so far: each one's packet id.
    std::uint64_t FDatagrams = 0;
    TClock::time_point FLastDropCheck;
    std::uint64_t FDropsSent = 0;
};

void THelper::TakeDatagram(void* self, std::span<const std::uint8_t> datagram,
                           std::int64_t timestampNs) {
    auto& helper = *static_cast<THelper*>(self);
    if (datagram.empty()) {
        return;
    }
    if (helper.Pending() == 0) {
        helper.FPendingSince = TClock::now();
    }
    // Made where the reader is handed it. Numbered as the window's store keeps them, so that
    // the capture thread keeps each block as it reads it; the window gives them its own numbers.
    // There is room: no datagram is taken without it.
    const std::size_t size = pcapng::EnhancedPacketWithIdSize(datagram.size());
    const std::span<std::uint8_t> block = helper.FOut.Room(size);
    if (block.empty()) {
        throw TBufferFull{};
    }
    pcapng::MakeEnhancedPacket(block, timestampNs, datagram, ++helper.FDatagrams);
    helper.FOut.Commit(size);
    if (helper.Pending() >= kBufferLimit || !helper.HasRoomForADatagram()) {
        throw TBufferFull{};
    }
}

bool THelper::Flush() {
    if (FReaderGone) {
        return false;
    }
    const int error = FOut.Send();
    FWriteBlocked = error == EAGAIN;
    if (error != 0 && error != EAGAIN) {
        // EPIPE: nobody reads any more, so there is no one to tell anything to. Any other
        // failure (a full disk under a file) is told beside the stream.
        if (error != EPIPE) {
            FOutputError = error;
        }
        FReaderGone = true;
    }
    return !FReaderGone;
}

bool THelper::AppendBlocks(const std::vector<std::uint8_t>& blocks, bool wait) {
    const auto end = TClock::now() + kFinalFlushLimit;
    while (!FOut.Append(blocks)) {
        if (!wait || !Flush() || TClock::now() >= end) {
            return false;
        }
        pollfd out{STDOUT_FILENO, static_cast<short>(FWriteBlocked ? POLLOUT : 0), 0};
        if (poll(&out, 1, static_cast<int>(kRoomRecheckInterval.count())) < 0 && errno != EINTR) {
            return false;
        }
        // The reader went away with the ring's pages: nothing will give the room back.
        if (out.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            FReaderGone = true;
            return false;
        }
    }
    return true;
}

void THelper::FlushAll() {
    const auto end = TClock::now() + kFinalFlushLimit;
    while (Flush() && Pending() > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - TClock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        if (poll(&out, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return;
        }
    }
}

// Nanoseconds since the epoch, as the kernel stamps datagrams.
std::int64_t WallClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void THelper::ReportDrops(bool final, std::string_view comment) {
    FLastDropCheck = TClock::now();
    const TCaptureStats stats = FCapture.Stats();
    if (stats.dropped != FDropsSent || final) {
        const bool waited = Pending() > 0;
        std::vector<std::uint8_t> block;
        pcapng::AppendInterfaceStatistics(block, WallClockNs(), stats.received, stats.dropped,
                                          comment);
        // Without room, the running total goes out with the next one.
        if (!AppendBlocks(block, final)) {
            return;
        }
        if (!waited) {
            FPendingSince = FLastDropCheck;
        }
        FDropsSent = stats.dropped;
    }
}

// Writes `line` to standard error, waiting at most kFinalFlushLimit for room there.
void WriteStandardError(const std::string& line) {
    const auto end = TClock::now() + kFinalFlushLimit;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - TClock::now());
        if (written == 0 || errno != EAGAIN || left.count() <= 0) {
            return;
        }
        pollfd room{STDERR_FILENO, POLLOUT, 0};
        poll(&room, 1, static_cast<int>(left.count()));
    }
}

// A system failure is told with the system's text unless it has its own (what an address that
// is none asked for, say).
void WriteErrorLine(TFailure failure) {
    if (failure.Is(TFailureKind::kSystem) && failure.text.empty()) {
        failure.text = SystemErrorText(failure.code);
    }
    WriteStandardError(HelperErrorLine(failure));
}

bool THelper::Wait(TClock::time_point now, int& error) {
    auto deadline = FLastDropCheck + kDropReportInterval;
    if (Pending() > 0 && !FWriteBlocked) {
        deadline = std::min(deadline, FPendingSince + kFlushInterval);
    }
    const bool room = HasRoomForADatagram();
    if (!room && !FWriteBlocked) {
        deadline = std::min(deadline, now + kRoomRecheckInterval);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const int timeoutMs = FCapture.BoundTimeout(std::max<int>(0, static_cast<int>(left.count())));
    enum { kCapture, kInput, kSignal, kOutput, kCount };
    std::array<pollfd, kCount> fds{{
        // While the batch is full the ring keeps what comes, and is not read.
        {Pending() < kFlushBytes && room ? FCapture.Fd() : -1, POLLIN, 0},
        {FWatchInput ? STDIN_FILENO : -1, POLLIN, 0},
        {FSignalFd, POLLIN, 0},
        // Watched even while nothing waits to be written: a reader that goes away shows as an
        // error on the pipe at once, not only at the next write.
        {STDOUT_FILENO, static_cast<short>(FWriteBlocked ? POLLOUT : 0), 0},
    }};
    if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
        if (errno == EINTR) {
            return true;
        }
        error = errno;
        return false;
    }
    if (fds[kSignal].revents != 0) {
        return false;
    }
    if (fds[kInput].revents & POLLIN) {
        // Nothing is ever sent here; whatever is, is read and ignored. End of file is the stop.
        char scratch[kStdinScratch];
        const ssize_t got = read(STDIN_FILENO, scratch, sizeof scratch);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            FInputEnded = true;
            return false;
        }
    } else if (fds[kInput].revents != 0) {
        FInputEnded = true;  // hung up, or no standard input at all
        return false;
    }
    if (fds[kOutput].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        FReaderGone = true;
    }
    return true;
}

int THelper::Run(const std::string& address, const std::string& filter) {
    if (!Prepare()) {
        return kExitFailed;
    }
    // The filter expression is compiled by a process of its own that holds no right (host names
    // in it are looked up there); a stop signal ends the wait for it at once.
    TFailure failure =
        FSignalFd < 0 ? TFailure::System(errno) : FCapture.Open(address, filter, FSignalFd);
    if (failure.Is(TFailureKind::kSystem) && failure.code == EINTR) {
        return kExitStopped;
    }
    // The rights were needed for opening only, and are gone before a single datagram is read;
    // so is every system call the loop does not make.
    const int dropError = DropEveryRight();
    if (!failure) {
        failure = TFailure::System(dropError);
    }
    if (!failure) {
        failure = TFailure::System(ConfineToCaptureLoop(FOut.Sink() == TOutputRing::TSink::kLend));
    }
    if (!failure) {
        StartStream();
        failure = Capture();
    }
    return Finish(failure);
}

bool THelper::Prepare() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        return false;
    }
    FSignalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    FWatchInput = InputCanAskToStop();
    bool socket = false;
    int outputError = FOut.Valid() ? MakeOutputNonBlocking(socket) : ENOMEM;
    struct stat output {};
    if (outputError == 0 && fstat(STDOUT_FILENO, &output) != 0) {
        outputError = errno;
    }
    if (outputError != 0) {
        WriteErrorLine(TFailure::System(outputError));
        return false;
    }
    const int pipeBytes = S_ISFIFO(output.st_mode) ? fcntl(STDOUT_FILENO, F_GETPIPE_SZ) : -1;
    const bool lend =
        FLendPages && pipeBytes > 0 && static_cast<std::size_t>(pipeBytes) <= kMostLentPipeBytes;
    FOut.SetSink(STDOUT_FILENO, socket ? TOutputRing::TSink::kSend
                                : lend ? TOutputRing::TSink::kLend
                                       : TOutputRing::TSink::kWrite);
    return true;
}

void THelper::StartStream() {
    // The stream starts only once the interface is open: a reader that has its interface
    // description knows the capture runs, and a failure before it leaves the stream empty.
    std::vector<std::uint8_t> blocks;
    pcapng::AppendSectionHeader(blocks);
    pcapng::AppendRawIpInterface(blocks);
    FOut.Append(blocks);  // the ring is empty
    FStreamStarted = true;
    FPendingSince = FLastDropCheck = TClock::now();
    Flush();
}

TFailure THelper::Capture() {
    TFailure failure;
    while (!FReaderGone) {
        int taken = 0;
        if (Pending() < kFlushBytes && HasRoomForADatagram()) {
            try {
                taken = FCapture.Dispatch(kDispatchBatch, &TakeDatagram, this, failure);
            } catch (const TBufferFull&) {
                taken = kDispatchBatch;
            }
            if (taken < 0) {
                break;
            }
        }
        const auto now = TClock::now();
        // A blocked output is tried again whenever the wait ends: it may have ended for room.
        if (FWriteBlocked || Pending() >= kFlushBytes ||
            (Pending() > 0 && now - FPendingSince >= kFlushInterval)) {
            Flush();
        }
        if (now - FLastDropCheck >= kDropReportInterval) {
            ReportDrops();
        }
        // A full dispatch may have left more in the ring: take it before sleeping.
        if (taken == kDispatchBatch && Pending() < kFlushBytes && HasRoomForADatagram()) {
            continue;
        }
        if (int error = 0; !Wait(now, error)) {
            failure = TFailure::System(error);
            break;
        }
    }
    return failure;
}

int THelper::Finish(TFailure failure) {
    if (!FReaderGone) {
        if (FStreamStarted) {
            // Why it ends, in the stream too: over ssh its reader never sees standard error.
            ReportDrops(true, FInputEnded && !failure ? pcapng::kInputEndedComment : "");
        }
        FCapture.Close();
        FlushAll();
    }
    FCapture.Close();
    if (FReaderGone && FOutputError == 0) {
        return kExitStopped;
    }
    if (FInputEnded && !failure && FOutputError == 0) {
        // From a script or over ssh without a terminal, standard input may end at once: a
        // capture that stops with no datagram and no word would look like an empty network.
        WriteStandardError(kHelperInputEndedLine);
        return kExitStopped;
    }
    if (!failure) {
        failure = TFailure::System(FOutputError);
    }
    if (!failure) {
        return kExitStopped;
    }
    // Beside the stream and after all of it, so that a reader of both tells the reports first.
    WriteErrorLine(failure);
    return kExitFailed;
}

}  // namespace
}  // namespace kelvaro

int main(int argc, char* argv[]) {
    // Nothing from the caller's environment reaches this process's decisions, nor any library's.
    clearenv();
    // A descriptor the caller left open is not this process's business.
    close_range(STDERR_FILENO + 1, ~0U, 0);
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::strcmp(argv[1], kelvaro::kHelpOption) == 0) {
        std::fputs(kelvaro::kUsage, stdout);
        return kelvaro::kExitStopped;
    }
    // The options in their order, then the address. The expression is one argument as the
    // caller gave it, never read by a shell.
    const int address = argc - 1;
    int next = 1;
    const bool lendPages =
        next < address && std::strcmp(argv[next], kelvaro::kLendPagesOption) == 0;
    next += lendPages ? 1 : 0;
    const bool filtered =
        next + 1 < address && std::strcmp(argv[next], kelvaro::kFilterOption) == 0;
    const std::string filter = filtered ? argv[next + 1] : "";
    next += filtered ? 2 : 0;
    if (next != address || argv[address][0] == '-') {
        std::fputs(kelvaro::kUsage, stderr);
        return kelvaro::kExitUsage;
    }
    kelvaro::THelper helper(lendPages);
    return helper.Run(argv[address], filter);
}
