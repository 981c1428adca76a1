// A filter expression is the user's text, and libpcap's parser and optimiser are large and, for
// some expressions, take time and memory that grow much faster than the text. They run in a
// process of their own that holds no capability and no descriptor of the capture (it is made
// before the interface is opened), within CPU and memory limits, and that hands back only the
// instructions, which the capture checks before it attaches them.
#pragma once

#include <pcap/pcap.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "error_line.h"

namespace kelvaro {

// The kernel runs classic filter programs of at most this many instructions (BPF_MAXINSNS).
inline constexpr unsigned kMaxKernelFilterInstructions = 4096;
// The compiling process's limits: ample for anything people type (a 4 KiB expression of 196
// addresses compiles in 0.04 s), and an end for the few whose optimising runs away.
inline constexpr int kFilterCompileCpuSeconds = 5;
inline constexpr std::size_t kFilterCompileMemoryBytes = std::size_t{512} << 20;
// Host names in an expression are looked up by the compiling process; the whole wait ends here.
inline constexpr int kFilterCompileWaitSeconds = 30;

// What the compiling process's death, or limits passed, are told as.
inline constexpr char kFilterTooComplexText[] = "the filter is too complex";

class TFilterCompiler {
public:
    TFilterCompiler() = default;
    // Ends the compiling process, if it still runs, and reaps it.
    ~TFilterCompiler();
    TFilterCompiler(const TFilterCompiler&) = delete;
    TFilterCompiler& operator=(const TFilterCompiler&) = delete;

    // Starts the process that will compile `own` (the capture's own expression) narrowed by
    // `user` (the user's, may be empty). It gives up every right and every descriptor but its
    // channel before anything else, then waits for the link type. No failure, or a system one.
    TFailure Start(const std::string& own, const std::string& user);

    // Hands it the capture's link type and waits for the program. Returns no failure with
    // `program` set; a filter failure (libpcap's message about the user's words, or why the
    // program was refused); a message when the own expression alone failed; EINTR as soon as
    // `stopFd` (when not -1) becomes readable; or another system failure.
    TFailure Compile(int linkType, int stopFd, std::vector<bpf_insn>& program);

    // The compiling process while it runs, -1 otherwise.
    pid_t Pid() const { return FPid; }

private:
    // Kills the process when it still runs, and reaps it; its wait status.
    int End();

    pid_t FPid = -1;
    int FChannel = -1;
};

}  // namespace kelvaro
