#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "helper_error.h"

namespace kelvaro {
namespace {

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
// This end reads what the helper writes with read(), so the pipe may be lent its pages.
constexpr char kLendPagesOption[] = "--lend-pages";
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

// Spawns the helper with the pipes' ends as its standard input, output and error; 0 or an errno
// value.
int Spawn(const std::string& path, const std::string& address, const std::string& filter,
          const TPipe& input, const TPipe& output, const TPipe& errors, pid_t& pid) {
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

    std::string program = path;
    std::string addressArgument = address;
    std::string lendOption = kLendPagesOption;
    std::string filterOption = kFilterOption;
    std::string filterArgument = filter;
    // The expression goes as one argument of its own, never through a shell.
    const bool filtered = filter.find_first_not_of(kBlanks) != std::string::npos;
    char* const plainArgv[] = {program.data(), lendOption.data(), addressArgument.data(), nullptr};
    char* const filteredArgv[] = {program.data(),         lendOption.data(),
                                  filterOption.data(),    filterArgument.data(),
                                  addressArgument.data(), nullptr};
    char* const* argv = filtered ? filteredArgv : plainArgv;
    char* const noEnvironment[] = {nullptr};
    const int error =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, noEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error;
}

}  // namespace

THelperProcess::~THelperProcess() {
    if (FPid > 0) {
        Reap(AskToEnd(false));
    }
    for (int* fd : {&FInput, &FOutput, &FErrors}) {
        CloseFd(*fd);
    }
}

std::string THelperProcess::InstalledPath() {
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

TFailure THelperProcess::Start(const std::string& path, const std::string& address,
                               const std::string& filter) {
    if (path.empty()) {
        return TFailure::Message(
            FilledText(kHelperMissingText, {kHelperName, KELVARO_HELPER_INSTALLED}));
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return TFailure::System(errno);
    }
    TPipe input{fds[0], fds[1]};
    if (pipe2(fds, O_CLOEXEC) != 0) {
        const int error = errno;
        CloseFd(input.read);
        CloseFd(input.write);
        return TFailure::System(error);
    }
    TPipe output{fds[0], fds[1]};
    fcntl(output.read, F_SETPIPE_SZ, kPipeBytes);
    if (pipe2(fds, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int* fd : {&input.read, &input.write, &output.read, &output.write}) {
            CloseFd(*fd);
        }
        return TFailure::System(error);
    }
    // Read as it comes and never waited on: this end alone is non-blocking (the description is
    // this process's own). The helper's end stays as a program expects its standard error to be.
    TPipe errors{fds[0], fds[1]};
    fcntl(errors.read, F_SETFL, O_NONBLOCK);

    pid_t pid = -1;
    const int error = Spawn(path, address, filter, input, output, errors, pid);
    CloseFd(input.read);
    CloseFd(output.write);
    CloseFd(errors.write);
    if (error != 0) {
        CloseFd(input.write);
        CloseFd(output.read);
        CloseFd(errors.read);
        return TFailure::System(error);
    }
    FPid = pid;
    FInput = input.write;
    FOutput = output.read;
    FErrors = errors.read;
    return {};
}

void THelperProcess::CloseOutput() {
    CloseFd(FOutput);
}

void THelperProcess::ReadErrors() {
    char buffer[4096];
    // At most what the pipe holds per call: whatever keeps writing there (a child the helper left
    // behind, say) never keeps the caller from its other work, or from ending.
    for (std::size_t taken = 0; FErrors >= 0 && taken < kErrorReadLimit;) {
        const ssize_t got = read(FErrors, buffer, sizeof buffer);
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
        if (!(got < 0 && errno == EAGAIN)) {
            CloseFd(FErrors);
        }
        return;
    }
}

THelperProcess::TClock::time_point THelperProcess::AskToEnd(bool drain) {
    const auto deadline = TClock::now() + kStopLimit;
    // The signal before the input's end: the helper, which looks at a signal first, takes this
    // for the window's own Stop and not for an input that ended by itself, which it would tell.
    kill(FPid, SIGTERM);
    CloseFd(FInput);
    if (!drain) {
        // Nothing more is read: a helper still writing meets a closed pipe and ends.
        CloseFd(FOutput);
    }
    return deadline;
}

int THelperProcess::Reap(TClock::time_point deadline) {
    CloseFd(FOutput);
    const int status = ReapHelper(FPid, deadline);
    FPid = -1;
    // The helper is gone: all it wrote to its standard error is in the pipe. Its error line comes
    // after the last of its output, so it is taken after that.
    ReadErrors();
    CloseFd(FErrors);
    return status;
}

bool THelperProcess::ToldFailure(TFailure& failure) const {
    TFailure told;
    if (!ParseHelperError(FErrorOutput, told)) {
        return false;
    }
    if (told.Is(TFailureKind::kSystem)) {
        // The errno value is told in this side's own words.
        failure = TFailure::System(told.code);
    } else if (told.text.empty()) {
        failure = TFailure::Message(kHelperSilentFailureText);
        failure.kind = told.kind;
    } else if (told.Is(TFailureKind::kFilter)) {
        // Its own text says why; a refused expression's line says what it is about.
        failure = TFailure::Filter(told.text);
    } else {
        failure = TFailure::Message(kHelperSaysPrefix + told.text);
    }
    return true;
}

TFailure THelperProcess::EndFailure(int status, const std::string& damage) const {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = sigabbrev_np(signal);
        return TFailure::Message(FilledText(kHelperKilledText, {std::to_string(signal)}) +
                                 (name ? std::string(" (SIG") + name + ")" : std::string()));
    }
    if (std::string text = LastErrorText(FErrorOutput); !text.empty()) {
        return TFailure::Message(kHelperSaysPrefix + text);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        return TFailure::Message(
            FilledText(kHelperStatusText, {std::to_string(WEXITSTATUS(status))}));
    }
    if (!damage.empty()) {
        return DamagedOutput(damage);
    }
    return TFailure::Message(kHelperSilentEndText);
}

TFailure THelperProcess::DamagedOutput(const std::string& damage) {
    return TFailure::Message(kHelperOutputDamagedPrefix + damage);
}

}  // namespace kelvaro
