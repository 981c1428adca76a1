#include "filter_compiler.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <span>

#include "error_line.h"
#include "format_numbers.h"
#include "link_layer.h"
#include "process_rights.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVARO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KELVARO_SANITIZED 1
#endif
#endif
#ifndef KELVARO_SANITIZED
#define KELVARO_SANITIZED 0
#endif

namespace kelvaro {
namespace {

using TClock = std::chrono::steady_clock;

// What the compiling process sends back: a header, then `length` instructions or bytes of text.
enum class TAnswer : std::uint32_t { kProgram, kRefused, kOwnFailed };
struct TAnswerHeader {
    TAnswer answer;
    std::uint32_t length;
};
// A longer message from libpcap is cut: it fits one line of the view.
constexpr std::uint32_t kMaxAnswerText = 1024;
// The channel's end in the compiling process, once every other descriptor is gone.
constexpr int kChannelFd = STDERR_FILENO + 1;
constexpr int kExitSetupFailed = 3;

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

[[noreturn]] void Answer(TAnswer answer, const void* data, std::uint32_t length) {
    const TAnswerHeader header{answer, length};
    WriteAll(kChannelFd, &header, sizeof header);
    WriteAll(kChannelFd, data, answer == TAnswer::kProgram ? length * sizeof(bpf_insn) : length);
    _exit(0);
}

[[noreturn]] void AnswerText(TAnswer answer, const char* text) {
    Answer(answer, text, static_cast<std::uint32_t>(strnlen(text, kMaxAnswerText)));
}

// Gives up what the process was born with: the capture helper's capabilities, its descriptors
// (its output, the stop signals' descriptor) and its signal mask; sets the limits.
bool Confine(int channel) {
    // A compiling process outlives no helper that waits for it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
        return false;
    }
    sigset_t none;
    sigemptyset(&none);
    std::signal(SIGXCPU, SIG_DFL);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0 || dup2(channel, kChannelFd) < 0) {
        return false;
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (null < 0 || dup2(null, fd) < 0) {
            return false;
        }
    }
    if (close_range(kChannelFd + 1, ~0U, 0) != 0 || DropEveryRight() != 0) {
        return false;
    }
    // The soft CPU limit sends SIGXCPU, which ends the process; the hard one kills it.
    const rlimit cpu{kFilterCompileCpuSeconds, kFilterCompileCpuSeconds + 1};
    const rlimit noCore{0, 0};
    if (setrlimit(RLIMIT_CPU, &cpu) != 0 || setrlimit(RLIMIT_CORE, &noCore) != 0) {
        return false;
    }
#if KELVARO_SANITIZED
    // A sanitizer's runtime reserves terabytes of address space up front; the helper itself is
    // never built with one, and its tests keep the CPU limit.
    return true;
#else
    const rlimit memory{kFilterCompileMemoryBytes, kFilterCompileMemoryBytes};
    return setrlimit(RLIMIT_AS, &memory) == 0;
#endif
}

// On Ethernet the kernel runs the filter on frames whose outer VLAN tag it has taken out and keeps
// beside them; an inner tag (802.1Q under 802.1ad) stays in the frame. libpcap reads a tag's
// presence at run time only for a live handle, which this process never has, so the program is
// two: `untagged`, and where it refuses a frame, `tagged` (the same words after one tag). Every
// "refuse" of the first jumps to the second; classic jumps go forward only, so it follows.
std::vector<bpf_insn> EitherProgram(const std::vector<bpf_insn>& untagged,
                                    std::span<const bpf_insn> tagged) {
    std::vector<bpf_insn> either = untagged;
    for (std::size_t i = 0; i < either.size(); ++i) {
        bpf_insn& instruction = either[i];
        if (instruction.code == (BPF_RET | BPF_K) && instruction.k == 0) {
            instruction = {static_cast<u_short>(BPF_JMP | BPF_JA), 0, 0,
                           static_cast<bpf_u_int32>(either.size() - i - 1)};
        }
    }
    either.insert(either.end(), tagged.begin(), tagged.end());
    return either;
}

// Compiles the user's words joined with the capture's own. The user's alone compiled already, so
// a refusal here is the optimiser finding that the two together take nothing ("arp" with IP):
// unoptimised, that is a program that takes nothing, which is right. The user's words alone are
// given the same second chance ("arp" on raw IP), as their syntax was sound.
bool CompileWhole(pcap_t* dead, const std::string& expression, bpf_program& program) {
    return pcap_compile(dead, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0 ||
           pcap_compile(dead, &program, expression.c_str(), 0, PCAP_NETMASK_UNKNOWN) == 0;
}

[[noreturn]] void RunCompiler(int channel, const std::string& own, const std::string& user) {
    if (!Confine(channel)) {
        _exit(kExitSetupFailed);
    }
    std::int32_t linkType = 0;
    std::size_t got = 0;
    while (got < sizeof linkType) {
        const ssize_t count =
            read(kChannelFd, reinterpret_cast<char*>(&linkType) + got, sizeof linkType - got);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            _exit(0);  // the capture failed before it had a link type
        }
        got += static_cast<std::size_t>(count);
    }
    pcap_t* dead = pcap_open_dead(linkType, static_cast<int>(kMaxSnapLength));
    if (!dead) {
        AnswerText(TAnswer::kOwnFailed, "libpcap has no handle for the link type");
    }
    bpf_program program{};
    // The user's words alone first: libpcap's message then speaks of them only, and words that
    // close a parenthesis they did not open cannot reach past their own part of the whole. The
    // optimiser refuses words that take nothing on this link; unoptimised, they compile.
    if (!user.empty()) {
        if (pcap_compile(dead, &program, user.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 &&
            pcap_compile(dead, &program, user.c_str(), 0, PCAP_NETMASK_UNKNOWN) != 0) {
            AnswerText(TAnswer::kRefused, pcap_geterr(dead));
        }
        pcap_freecode(&program);
    }
    const std::string expression = user.empty() ? own : "(" + own + ") and (" + user + ")";
    if (!CompileWhole(dead, expression, program)) {
        AnswerText(user.empty() ? TAnswer::kOwnFailed : TAnswer::kRefused, pcap_geterr(dead));
    }
    std::vector<bpf_insn> instructions(program.bf_insns, program.bf_insns + program.bf_len);
    bpf_program tagged{};
    const std::string underATag = "vlan and (" + expression + ")";
    if (linkType == DLT_EN10MB && CompileWhole(dead, underATag, tagged)) {
        instructions = EitherProgram(instructions, {tagged.bf_insns, tagged.bf_len});
    }
    Answer(TAnswer::kProgram, instructions.data(), static_cast<std::uint32_t>(instructions.size()));
}

// Reads exactly `size` bytes before `deadline`, or until `stopFd` is readable: 0, EINTR for the
// stop, ETIMEDOUT, EPIPE when the process ended first, or an errno value.
int ReadWhole(int fd, void* data, std::size_t size, int stopFd, TClock::time_point deadline) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
        if (left <= 0) {
            return ETIMEDOUT;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return errno;
        }
        if (fds[1].revents != 0) {
            return EINTR;
        }
        if (ready <= 0 || fds[0].revents == 0) {
            continue;
        }
        const ssize_t count = read(fd, bytes, size);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (count < 0) {
            return errno;
        }
        if (count == 0) {
            return EPIPE;
        }
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
    return 0;
}

// Whether the kernel's rules for a classic program hold, so that nothing the compiling process
// sends reaches the kernel unchecked: a length it takes, every jump inside the program, a return
// at the end (libpcap's own check, as the kernel's).
bool ProgramIsSound(const std::vector<bpf_insn>& program) {
    return !program.empty() && program.size() <= kMaxKernelFilterInstructions &&
           bpf_validate(program.data(), static_cast<int>(program.size())) != 0;
}

std::string TooLargeText(std::uint32_t instructions) {
    return std::string(kFilterTooComplexText) + ": it compiles to " + std::to_string(instructions) +
           " instructions, and the kernel runs at most " +
           std::to_string(kMaxKernelFilterInstructions);
}

}  // namespace

TFilterCompiler::~TFilterCompiler() {
    End();
}

TFailure TFilterCompiler::Start(const std::string& own, const std::string& user) {
    End();
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        return TFailure::System(errno);
    }
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(channel[0]);
        close(channel[1]);
        return TFailure::System(error);
    }
    if (pid == 0) {
        RunCompiler(channel[1], own, user);
    }
    close(channel[1]);
    FPid = pid;
    FChannel = channel[0];
    return {};
}

TFailure TFilterCompiler::Compile(int linkType, int stopFd, std::vector<bpf_insn>& program) {
    program.clear();
    if (FPid < 0) {
        return TFailure::System(ECHILD);
    }
    const auto deadline = TClock::now() + std::chrono::seconds(kFilterCompileWaitSeconds);
    const std::int32_t type = linkType;
    TAnswerHeader header{};
    // MSG_NOSIGNAL: a process that died already is told by the answer that does not come.
    int error = send(FChannel, &type, sizeof type, MSG_NOSIGNAL) == sizeof type ? 0 : EPIPE;
    if (error == 0) {
        error = ReadWhole(FChannel, &header, sizeof header, stopFd, deadline);
    }
    if (error == 0 && header.answer == TAnswer::kProgram) {
        if (header.length > kMaxKernelFilterInstructions) {
            End();
            return TFailure::Filter(TooLargeText(header.length));
        }
        program.resize(header.length);
        error = ReadWhole(FChannel, program.data(), program.size() * sizeof(bpf_insn), stopFd,
                          deadline);
        if (error == 0) {
            End();
            if (ProgramIsSound(program)) {
                return {};
            }
            program.clear();
            return TFailure::Message("the compiled filter is not one the kernel can run");
        }
    } else if (error == 0 &&
               (header.answer == TAnswer::kRefused || header.answer == TAnswer::kOwnFailed)) {
        std::string text(std::min(header.length, kMaxAnswerText), '\0');
        error = ReadWhole(FChannel, text.data(), text.size(), stopFd, deadline);
        if (error == 0) {
            End();
            return header.answer == TAnswer::kRefused ? TFailure::Filter(OneLineText(text))
                                                      : TFailure::Message(OneLineText(text));
        }
    } else if (error == 0) {
        error = EPROTO;
    }
    program.clear();
    const int status = End();
    if (error == EINTR) {
        return TFailure::System(EINTR);
    }
    // Ended by its limits (SIGXCPU, SIGKILL, or an allocation that failed and aborted), or out of
    // time while it compiled: the expression asked for more than a filter may cost.
    if (error == EPIPE || error == ETIMEDOUT) {
        const bool setupFailed = WIFEXITED(status) && WEXITSTATUS(status) == kExitSetupFailed;
        if (!setupFailed) {
            return TFailure::Filter(kFilterTooComplexText);
        }
        return TFailure::Message("the filter's compiling process could not give up its rights");
    }
    return TFailure::System(error);
}

int TFilterCompiler::End() {
    int status = 0;
    if (FChannel >= 0) {
        close(FChannel);
        FChannel = -1;
    }
    if (FPid > 0) {
        kill(FPid, SIGKILL);
        while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        FPid = -1;
    }
    return status;
}

}  // namespace kelvaro
