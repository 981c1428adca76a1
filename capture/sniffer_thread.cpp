#include "sniffer_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "error_line.h"
#include "helper_error.h"
#include "live_capture.h"
#include "packet_report.h"
#include "report_formats.h"
#include "stream_datagrams.h"
#include "system_error.h"

namespace kelvaro {
namespace {

// Dotted IPv4, or IPv6 text with an optional "%device" zone (a link-local address names its
// link so).
bool IsAddressText(const std::string& text) {
    in_addr ipv4Address{};
    if (inet_pton(AF_INET, text.c_str(), &ipv4Address) == 1) {
        return true;
    }
    const std::size_t zone = text.find('%');
    if (zone != std::string::npos && zone + 1 == text.size()) {
        return false;
    }
    in6_addr ipv6Address{};
    return inet_pton(AF_INET6, text.substr(0, zone).c_str(), &ipv6Address) == 1;
}

constexpr char kHelperName[] = "kelvaro-capture";
// What the window says of the helper, in its own words; "{}" stands for a number or a name. The
// helper's own text (libpcap's message, say) is shown as it is, after kHelperSaysPrefix.
constexpr char kHelperMissingText[] =
    "нет помощника захвата {}: он должен быть рядом с программой или в {}";
constexpr char kHelperKilledText[] = "помощник захвата завершён сигналом {}";
constexpr char kHelperStatusText[] = "помощник захвата завершился с кодом {}";
constexpr char kHelperOutputDamagedPrefix[] = "вывод помощника захвата повреждён: ";
constexpr char kHelperSilentEndText[] = "помощник захвата завершился, не сообщив причину";
constexpr char kHelperSilentFailureText[] = "помощник захвата сообщил об ошибке, не назвав причину";
constexpr char kHelperSaysPrefix[] = "помощник захвата: ";
constexpr char kFilterOption[] = "--filter";
// A filter expression of these alone is no filter.
constexpr char kBlanks[] = " \t\n\r\f\v";
// A larger pipe than the default 64 KiB holds a burst while this thread hands a batch over; an
// unprivileged process may ask for up to 1 MiB (fs.pipe-max-size).
constexpr int kPipeBytes = 1 << 20;

struct TPipe {
    int read = -1;
    int write = -1;
};

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

bool IsRegularFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string ProgramPath() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// Waits for `pid` to end until `deadline`, then kills it; always reaps it. Its wait status.
int ReapHelper(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR)) {
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (pidFd >= 0) {
            pollfd ended{pidFd, POLLIN, 0};
            poll(&ended, 1, static_cast<int>(left.count()));
        } else {
            usleep(1000);  // a kernel without process descriptors: look again soon
        }
    }
    if (pidFd >= 0) {
        close(pidFd);
    }
    return status;
}

}  // namespace

TSnifferThread::TSnifferThread(std::shared_ptr<TSnifferHost> host, QObject* parent)
    : QThread(parent), FHost(std::move(host)), FWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    FReport.reserve(8 * 1024);
}

TSnifferThread::~TSnifferThread() {
    [[maybe_unused]] const bool runEnded = FRunEnded.load(std::memory_order_acquire);
    if (FWakeFd >= 0) {
        close(FWakeFd);
    }
    CloseFd(FStreamFd);  // a stream source whose thread never ran
}

void TSnifferThread::SetStreamSource(int fd) {
    CloseFd(FStreamFd);
    FStreamFd = fd;
    FStreamSource = fd >= 0;
}

void TSnifferThread::SetFreeOnTerminate(bool freeOnTerminate) {
    if (freeOnTerminate) {
        connect(this, &QThread::finished, this, &QObject::deleteLater, Qt::UniqueConnection);
    } else {
        disconnect(this, &QThread::finished, this, &QObject::deleteLater);
    }
}

void TSnifferThread::Terminate() {
    FTerminated.store(true);
    if (FWakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(FWakeFd, &one, sizeof one);
    }
}

std::string TSnifferThread::HelperPath() {
    const std::string program = ProgramPath();
    const std::string directory = program.substr(0, program.rfind('/') + 1);
    std::vector<std::string> candidates;
    if (!directory.empty()) {
        candidates.push_back(directory + kHelperName);
    }
    // The build tree's helper serves only programs of that build tree: an installed program
    // never looks into a directory that merely happens to exist.
    if (program.rfind(KELVARO_BUILD_ROOT, 0) == 0) {
        candidates.emplace_back(KELVARO_HELPER_BUILT);
    }
    if (!directory.empty()) {
        candidates.push_back(directory + KELVARO_HELPER_FROM_BINDIR);
    }
    candidates.emplace_back(KELVARO_HELPER_INSTALLED);
    for (const auto& candidate : candidates) {
        if (IsRegularFile(candidate)) {
            return candidate;
        }
    }
    return {};
}

void TSnifferThread::Execute() {
    if (Terminated()) {
        return;
    }
    if (FStreamSource) {
        ReadStreamSource();
        return;
    }
    // The helper filters in the kernel: here only what is no IP datagram is left out.
    FDatagrams = std::make_unique<TStreamDatagrams>();
    if (!OpenCaptureSocket()) {
        return;
    }
    int errorCode = 0;
    try {
        ReceiveLoop(errorCode);
    } catch (...) {
        // A datagram that could not be processed ends the capture; the helper is still ended.
        // The reader stopped inside a chunk, so nothing more is read from it.
        FReaderAbandoned = true;
    }
    CloseCaptureSocket(errorCode);
}

bool TSnifferThread::OpenCaptureSocket() {
    // The helper checks its argument too; a text that is no address is refused here already.
    int error = IsAddressText(FInterfaceAddress) ? 0 : EADDRNOTAVAIL;
    // So is an expression too long for it, said in the window's words rather than the helper's.
    if (error == 0 && FFilterExpression.find_first_not_of(kBlanks) != std::string::npos &&
        FFilterExpression.size() > kMaxFilterBytes) {
        FFilterRefused.store(true, std::memory_order_release);
        FErrorText = FilterTooLongReason();
        error = kCaptureLibraryError;
    }
    if (error == 0) {
        error = FWakeFd < 0 ? EMFILE : StartHelper();
    }
    if (error != 0) {
        CloseCaptureSocket(error);
        return false;
    }
    return true;
}

int TSnifferThread::StartHelper() {
    FHelperPath = FindHelper();
    if (FHelperPath.empty()) {
        FErrorText = FilledText(kHelperMissingText, {kHelperName, KELVARO_HELPER_INSTALLED});
        return kCaptureLibraryError;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    TPipe input{fds[0], fds[1]};
    if (pipe2(fds, O_CLOEXEC) != 0) {
        const int error = errno;
        CloseFd(input.read);
        CloseFd(input.write);
        return error;
    }
    TPipe output{fds[0], fds[1]};
    fcntl(output.read, F_SETPIPE_SZ, kPipeBytes);
    if (pipe2(fds, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int* fd : {&input.read, &input.write, &output.read, &output.write}) {
            CloseFd(*fd);
        }
        return error;
    }
    // Read as it comes and never waited on: this end alone is non-blocking (the description is
    // this process's own). The helper's end stays as a program expects its standard error to be.
    TPipe errors{fds[0], fds[1]};
    fcntl(errors.read, F_SETFL, O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The pipes as its standard input, output and error, and no other descriptor of this process.
    posix_spawn_file_actions_adddup2(&actions, input.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors.write, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Signals as a fresh process has them, whatever this process blocks or ignores.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string address = FInterfaceAddress;
    std::string filterOption = kFilterOption;
    std::string filter = FFilterExpression;
    // The expression goes as one argument of its own, never through a shell.
    const bool filtered = filter.find_first_not_of(kBlanks) != std::string::npos;
    char* const plainArgv[] = {FHelperPath.data(), address.data(), nullptr};
    char* const filteredArgv[] = {FHelperPath.data(), filterOption.data(), filter.data(),
                                  address.data(), nullptr};
    char* const* argv = filtered ? filteredArgv : plainArgv;
    char* const noEnvironment[] = {nullptr};
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, FHelperPath.c_str(), &actions, &attributes, argv, noEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    CloseFd(input.read);
    CloseFd(output.write);
    CloseFd(errors.write);
    if (error != 0) {
        CloseFd(input.write);
        CloseFd(output.read);
        CloseFd(errors.read);
        return error;
    }
    FHelperPid = pid;
    FHelperInput = input.write;
    FHelperOutput = FSourceFd = output.read;
    FHelperErrors = errors.read;
    return 0;
}

void TSnifferThread::ReadStreamSource() {
    FDatagrams = std::make_unique<TStreamDatagrams>(FFilterExpression);
    int errorCode = FWakeFd < 0 ? EMFILE : PrepareStreamSource();
    if (errorCode == 0 && !FDatagrams->CheckExpression()) {
        FFilterRefused.store(true, std::memory_order_release);
        FErrorText = FDatagrams->ErrorText();
        errorCode = kCaptureLibraryError;
    }
    if (errorCode == 0) {
        try {
            ReceiveLoop(errorCode);
        } catch (...) {
            // A datagram that could not be processed ends the reading, as it ends a capture.
            FReaderAbandoned = true;
        }
    }
    if (errorCode == 0 && !FReaderAbandoned) {
        if (FFilterRefused.load(std::memory_order_relaxed)) {
            errorCode = kCaptureLibraryError;  // for a link type met on the way; FErrorText says
        } else if (FReader.Damaged()) {
            FErrorText = FReader.ErrorText();
            errorCode = kCaptureLibraryError;
        }
    }
    if (FOpened) {
        ReportKernelDrops();
    }
    if (errorCode == kCaptureLibraryError) {
        FReport = ErrorLine(FilterRefused() ? FilterRefusedText(FErrorText) : FErrorText);
        ShowReport();
    } else if (errorCode != 0) {
        FReport = ErrorLine(SystemErrorText(errorCode));
        ShowReport();
    }
    FCaptureFd.store(-1);
    if (FSourceFd != FStreamFd) {
        CloseFd(FSourceFd);
    }
    FSourceFd = -1;
    CloseFd(FStreamFd);
    FlushEntries();
}

int TSnifferThread::PrepareStreamSource() {
    struct stat status {};
    if (fstat(FStreamFd, &status) != 0) {
        return errno;
    }
    FSourceFd = FStreamFd;
    // A socket cannot be opened again; it is read with MSG_DONTWAIT. A file never makes a read
    // wait, and opened again would start over at its beginning.
    FSourceIsSocket = S_ISSOCK(status.st_mode);
    if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        // The caller's description may be shared (a shell's pipe): O_NONBLOCK on it would reach
        // every other reader. A description of this thread's own is read instead; the caller's is
        // still the one waited on, since a FIFO's end (no writer left) is told to each
        // description by its own history of writers.
        const std::string path = "/proc/self/fd/" + std::to_string(FStreamFd);
        const int own = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // Without one, the caller's is read only once poll says there is something, which as
        // its only reader never waits.
        if (own >= 0) {
            FSourceFd = own;
        }
    }
    return 0;
}

bool TSnifferThread::TakeRecord(const TStreamRecord& record) {
    switch (record.type) {
        case TStreamRecordType::kInterface:
            if (!FOpened) {
                FOpened = true;
                FCaptureFd.store(FSourceFd);
            }
            return true;
        case TStreamRecordType::kStatistics:
            TakeDrops(record.droppedTotal);
            if (!record.comment.empty()) {
                // Why a capture at the stream's other end stopped, which only its standard
                // error, out of the window's sight over ssh, would tell otherwise.
                FReport = StreamCommentLine(record.comment);
                ShowReport();
            }
            return true;
        case TStreamRecordType::kPacket:
            break;
    }
    FLastRecordNumber.store(record.recordNumber, std::memory_order_release);
    std::span<const std::uint8_t> datagram;
    switch (FDatagrams->Take(record, datagram)) {
        case TStreamDatagrams::TResult::kSkipped:
            return true;
        case TStreamDatagrams::TResult::kFilterRefused:
            FFilterRefused.store(true, std::memory_order_release);
            FErrorText = FDatagrams->ErrorText();
            return false;
        case TStreamDatagrams::TResult::kShown:
            break;
    }
    const std::size_t size = std::min(datagram.size(), FBuffer.size());
    std::memcpy(FBuffer.data(), datagram.data(), size);
    FTimestampNs = record.timestampNs;
    FRecordNumber = record.recordNumber;
    ProcessPacket(size);
    return true;
}

void TSnifferThread::TakeDrops(std::uint64_t droppedTotal) {
    if (droppedTotal < FSectionDrops) {
        FDropsBefore += FSectionDrops;  // a new section counts from nothing again
    }
    FSectionDrops = droppedTotal;
    const std::uint64_t total = FDropsBefore + droppedTotal;
    if (total > FDroppedTotal) {
        FHost->CountKernelDrops(total - FDroppedTotal);
        FDroppedTotal = total;
    }
}

bool TSnifferThread::ReadSource(int& errorCode) {
    const ssize_t got = FSourceIsSocket
                            ? recv(FSourceFd, FReadBuffer.data(), FReadBuffer.size(), MSG_DONTWAIT)
                            : read(FSourceFd, FReadBuffer.data(), FReadBuffer.size());
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return true;
        }
        errorCode = errno;
        return false;
    }
    if (got == 0) {
        FSourceEnded = true;
        FReader.Finish();
        return false;
    }
    const std::span<const std::uint8_t> bytes(FReadBuffer.data(), static_cast<std::size_t>(got));
    return FReader.Feed(bytes, [this](const TStreamRecord& record) {
        return TakeRecord(record);
    }) && !FReader.Stopped();
}

bool TSnifferThread::ReadHelperErrors() {
    char buffer[4096];
    // At most what the pipe holds per call: whatever keeps writing there (a child the helper left
    // behind, say) never keeps this thread from its other work, or from ending.
    for (std::size_t taken = 0; taken < kErrorReadLimit;) {
        const ssize_t got = read(FHelperErrors, buffer, sizeof buffer);
        if (got > 0) {
            taken += static_cast<std::size_t>(got);
            FErrorOutput.append(buffer, static_cast<std::size_t>(got));
            if (FErrorOutput.size() > 2 * kErrorBytes) {
                FErrorOutput.erase(0, FErrorOutput.size() - kErrorBytes);
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Nothing more for now (EAGAIN), or the end.
        return got < 0 && errno == EAGAIN;
    }
    return true;
}

void TSnifferThread::ReceiveLoop(int& errorCode) {
    FLastFlush = FLastDropCheck = TClock::now();
    FReadBuffer.resize(kReadBytes);
    while (!Terminated()) {
        // Hand over what is held once it has waited long enough, then sleep until the helper
        // writes, Terminate or that deadline.
        int timeoutMs = -1;
        if (Holding()) {
            const auto waited = TClock::now() - FLastFlush;
            if (waited >= kFlushInterval) {
                FlushEntries();
            } else {
                timeoutMs = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(kFlushInterval - waited).count());
            }
        }
        if (TClock::now() - FLastDropCheck >= kDropReportInterval) {
            ReportKernelDrops();
        }
        enum { kSource, kWake, kErrors, kCount };
        pollfd fds[kCount] = {{FStreamFd >= 0 ? FStreamFd : FSourceFd, POLLIN, 0},
                              {FWakeFd, POLLIN, 0},
                              {FHelperErrors, POLLIN, 0}};
        if (poll(fds, kCount, timeoutMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            errorCode = errno;
            return;
        }
        if (fds[kWake].revents != 0) {
            return;
        }
        // Read as it comes, so that a helper that says much never waits on a full pipe; the end
        // of it waits until the helper is reaped.
        if (fds[kErrors].revents != 0 && !ReadHelperErrors()) {
            CloseFd(FHelperErrors);
        }
        if (fds[kSource].revents == 0) {
            continue;
        }
        if (!ReadSource(errorCode)) {
            return;
        }
        const auto now = TClock::now();
        if (FPending.Bytes() >= kFlushBytes || now - FLastFlush >= kFlushInterval) {
            FlushEntries();
        }
    }
}

int TSnifferThread::StopHelper(bool drain) {
    const auto deadline = TClock::now() + kHelperStopLimit;
    // The signal before the input's end: the helper, which looks at a signal first, takes this
    // for the window's own Stop and not for an input that ended by itself, which it would tell.
    kill(FHelperPid, SIGTERM);
    CloseFd(FHelperInput);
    if (!drain) {
        // Nothing more is read: a helper still writing meets a closed pipe and ends.
        CloseFd(FHelperOutput);
    }
    // Its last records: the kernel's final drop count, or the error that ended it meanwhile.
    // Datagrams that come after Stop are not shown.
    std::vector<std::uint8_t>& buffer = FReadBuffer;
    while (FHelperOutput >= 0 && !FReader.Damaged()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd output{FHelperOutput, POLLIN, 0};
        const int ready = poll(&output, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        const ssize_t got = read(FHelperOutput, buffer.data(), buffer.size());
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            break;
        }
        if (got > 0) {
            FReader.Feed(
                std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)),
                [this](const TStreamRecord& record) {
                    return record.type == TStreamRecordType::kPacket || TakeRecord(record);
                });
        }
    }
    CloseFd(FHelperOutput);
    FSourceFd = -1;
    const int status = ReapHelper(FHelperPid, deadline);
    FHelperPid = -1;
    // The helper is gone: all it wrote to its standard error is in the pipe. Its error line comes
    // after the last of its output, so it is taken after that.
    if (FHelperErrors >= 0) {
        ReadHelperErrors();
        CloseFd(FHelperErrors);
    }
    return status;
}

int TSnifferThread::HelperEndError(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = sigabbrev_np(signal);
        FErrorText = FilledText(kHelperKilledText, {std::to_string(signal)}) +
                     (name ? std::string(" (SIG") + name + ")" : std::string());
    } else if (std::string text = LastErrorText(FErrorOutput); !text.empty()) {
        FErrorText = kHelperSaysPrefix + text;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        FErrorText = FilledText(kHelperStatusText, {std::to_string(WEXITSTATUS(status))});
    } else if (FReader.Damaged()) {
        FErrorText = kHelperOutputDamagedPrefix + FReader.ErrorText();
    } else {
        FErrorText = kHelperSilentEndText;
    }
    return kCaptureLibraryError;
}

void TSnifferThread::CloseCaptureSocket(int ErrorCode) {
    if (FHelperPid > 0) {
        // A damaged stream is not read any further, nor one that reached its end.
        const bool ended = FReader.Damaged() || FSourceEnded || FReaderAbandoned || ErrorCode != 0;
        const int status = StopHelper(!ended);
        THelperError helperError;
        if (ParseHelperError(FErrorOutput, helperError)) {
            ErrorCode = helperError.code;
            if (ErrorCode == kCaptureFilterError) {
                FFilterRefused.store(true, std::memory_order_release);
            }
            if (ErrorCode <= 0) {
                // Its own text says why; a refused expression's line says what it is about.
                FErrorText = helperError.text.empty() ? kHelperSilentFailureText
                             : ErrorCode == kCaptureFilterError
                                 ? helperError.text
                                 : kHelperSaysPrefix + helperError.text;
                ErrorCode = kCaptureLibraryError;
            }
        } else if (ErrorCode == 0 && !FReaderAbandoned) {
            if (FReader.Damaged() && !FSourceEnded) {
                FErrorText = kHelperOutputDamagedPrefix + FReader.ErrorText();
                ErrorCode = kCaptureLibraryError;
            } else if (FSourceEnded && !Terminated()) {
                ErrorCode = HelperEndError(status);
            }
        }
    }
    if (FOpened) {
        ReportKernelDrops();
    }
    if (ErrorCode == kCaptureLibraryError) {
        FReport = ErrorLine(FilterRefused() ? FilterRefusedText(FErrorText) : FErrorText);
        ShowReport();
    } else if (ErrorCode != 0) {
        FReport = ErrorLine(SystemErrorText(ErrorCode));
        ShowReport();
        if (ErrorCode == EPERM || ErrorCode == EACCES) {
            FReport = CaptureRightsRemedy(FHelperPath);
            ShowReport();
        }
    }
    FCaptureFd.store(-1);
    CloseFd(FHelperInput);
    CloseFd(FHelperOutput);
    CloseFd(FHelperErrors);
    FlushEntries();
}

void TSnifferThread::ProcessPacket(std::size_t Size) {
    // A stream's datagrams keep their records' places, as a file's do; a capture's are numbered
    // across all captures.
    const std::uint64_t number = FStreamSource ? FRecordNumber : FHost->NextPacketNumber();
    const std::span<const std::uint8_t> datagram(FBuffer.data(), Size);
    ++FUncountedReceived;
    // The report is built when it is shown; here only the filter needs the header.
    if (PassesPortFilter(DecodePacketFields(datagram), FHost->PortFilter())) {
        FPending.AddDatagram(number, FTimestampNs, datagram);
    } else {
        ++FUncountedFiltered;
    }
}

void TSnifferThread::ShowReport() {
    FPending.AddText(FReport);
}

void TSnifferThread::FlushEntries() {
    FLastFlush = TClock::now();
    if (FUncountedReceived != 0) {
        FHost->CountDatagrams(FUncountedReceived, FUncountedFiltered);
        FUncountedReceived = FUncountedFiltered = 0;
    }
    if (FPending.Empty()) {
        return;
    }
    // After Terminate nothing waits for the view any more, and nothing taken is dropped.
    FHost->AppendEntries(std::move(FPending), FTerminated);
    FPending = FHost->SpareBatch();
}

void TSnifferThread::ReportKernelDrops() {
    FLastDropCheck = TClock::now();
    if (FDroppedTotal <= FDropsReported) {
        return;
    }
    const std::uint64_t newDrops = FDroppedTotal - FDropsReported;
    const char* noun = newDrops == 1 ? "datagram" : "datagrams";
    FReport.clear();
    if (FDropsReported == 0) {
        formats::AppendFormatted(FReport, formats::kKernelDropsLine, newDrops, noun);
    } else {
        formats::AppendFormatted(FReport, formats::kKernelDropsWithTotalLine, newDrops, noun,
                                 FDroppedTotal);
    }
    FDropsReported = FDroppedTotal;
    ShowReport();
}

}  // namespace kelvaro
