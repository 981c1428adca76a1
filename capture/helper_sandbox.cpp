#include "helper_sandbox.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "helper_error.h"

namespace kelvaro {
namespace {

using TFilter = std::unique_ptr<void, decltype(&seccomp_release)>;

// Calls allowed whatever their arguments: waiting, reading (standard input, the signal
// descriptor, the counters libpcap reads from sysfs), time, memory for the C++ library and
// libpcap's ring teardown, closing, and the ways a process ends, aborts included.
constexpr int kAnyArguments[] = {
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(read),
    SCMP_SYS(readv),
    SCMP_SYS(pread64),
    SCMP_SYS(lseek),
    SCMP_SYS(fstat),
    SCMP_SYS(newfstatat),
    SCMP_SYS(close),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(brk),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    SCMP_SYS(futex),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(tgkill),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
};

// Open flags that would change a file; only reading is left.
constexpr scmp_datum_t kWritingOpenFlags = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE;
constexpr int kExitRefusedCall = 1;  // as for any failure the error line tells

// Appends the decimal digits of `value` at `out`; the end.
char* AppendNumber(char* out, long value) {
    char digits[24];
    int count = 0;
    unsigned long magnitude =
        value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        *out++ = '-';
    }
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

// Runs in place of the refused call: only what the filter allows, and nothing that allocates or
// locks, since the call may have come from anywhere (inside malloc, say).
void TellRefusedCall(int, siginfo_t* info, void*) {
    char line[128];
    char* end = line;
    const auto append = [&end](const char* text) {
        const std::size_t length = std::strlen(text);
        std::memcpy(end, text, length);
        end += length;
    };
    append(kHelperRefusedCallPrefix);
    end = AppendNumber(end, info->si_syscall);
    append(kHelperRefusedCallEnd);
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, end - line);
    _exit(kExitRefusedCall);
}

}  // namespace

int ConfineToCaptureLoop(bool lendPages) {
    struct sigaction trap {};
    trap.sa_sigaction = TellRefusedCall;
    trap.sa_flags = SA_SIGINFO;
    sigemptyset(&trap.sa_mask);
    if (sigaction(SIGSYS, &trap, nullptr) != 0) {
        return errno;
    }
    const TFilter filter(seccomp_init(SCMP_ACT_TRAP), &seccomp_release);
    if (!filter) {
        return ENOMEM;
    }
    scmp_filter_ctx context = filter.get();
    int status = seccomp_attr_set(context, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    for (const int call : kAnyArguments) {
        status = status != 0 ? status : seccomp_rule_add(context, SCMP_ACT_ALLOW, call, 0);
    }
    const auto allow = [&](int call, const scmp_arg_cmp& argument) {
        status =
            status != 0 ? status : seccomp_rule_add(context, SCMP_ACT_ALLOW, call, 1, argument);
    };
    // Output goes to the reader, and a failing abort says why on standard error: never to the
    // packet socket, where a write would send a frame.
    allow(SCMP_SYS(write), SCMP_A0(SCMP_CMP_EQ, STDOUT_FILENO));
    allow(SCMP_SYS(sendto), SCMP_A0(SCMP_CMP_EQ, STDOUT_FILENO));  // a reader on a socket
    allow(SCMP_SYS(write), SCMP_A0(SCMP_CMP_EQ, STDERR_FILENO));
    allow(SCMP_SYS(writev), SCMP_A0(SCMP_CMP_EQ, STDERR_FILENO));
    // Memory, but never executable memory.
    allow(SCMP_SYS(mmap), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    allow(SCMP_SYS(mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    // libpcap's interface counters in sysfs, read only.
    allow(SCMP_SYS(openat), SCMP_A2(SCMP_CMP_MASKED_EQ, kWritingOpenFlags, O_RDONLY));
    // Whether the interface is still there and up.
    allow(SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_EQ, SIOCGIFINDEX));
    allow(SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_EQ, SIOCGIFFLAGS));
    // The ring's counters; no other socket option.
    allow(SCMP_SYS(getsockopt), SCMP_A1(SCMP_CMP_EQ, SOL_PACKET));
    // Why the ring's socket reports an error (the interface went down or away), and whether
    // it is still bound to an interface.
    allow(SCMP_SYS(getsockname), SCMP_A0(SCMP_CMP_GE, 0));
    // A pipe on the output lent its pages, and asked how much of them its reader took.
    if (lendPages) {
        allow(SCMP_SYS(vmsplice), SCMP_A0(SCMP_CMP_EQ, STDOUT_FILENO));
    }
    if (status == 0 && lendPages) {
        status =
            seccomp_rule_add(context, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 2,
                             SCMP_A0(SCMP_CMP_EQ, STDOUT_FILENO), SCMP_A1(SCMP_CMP_EQ, FIONREAD));
    }
    if (status == 0) {
        status = seccomp_rule_add(context, SCMP_ACT_ALLOW, SCMP_SYS(getsockopt), 2,
                                  SCMP_A1(SCMP_CMP_EQ, SOL_SOCKET), SCMP_A2(SCMP_CMP_EQ, SO_ERROR));
    }
    // libpcap's teardown asks to free the ring, which the kernel refuses while it is mapped: an
    // error answers it without leaving the ring's set-up code within reach.
    if (status == 0) {
        status = seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setsockopt), 2,
                                  SCMP_A1(SCMP_CMP_EQ, SOL_PACKET),
                                  SCMP_A2(SCMP_CMP_EQ, PACKET_RX_RING));
    }
    if (status == 0) {
        status = seccomp_load(context);
    }
    // libseccomp returns negated errno values.
    return -status;
}

}  // namespace kelvaro
