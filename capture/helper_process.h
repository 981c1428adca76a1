// The capture helper (kelvaro-capture, the only program that holds capture rights) as a process
// of this one: started with pipes for its input, output and errors, asked to end, reaped, and its
// failure taken from what it said.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "error_line.h"

namespace kelvaro {

class THelperProcess {
public:
    using TClock = std::chrono::steady_clock;
    // A stopped helper has this long to say its last and exit before it is killed.
    static constexpr auto kStopLimit = std::chrono::seconds(1);

    THelperProcess() = default;
    ~THelperProcess();
    THelperProcess(const THelperProcess&) = delete;
    THelperProcess& operator=(const THelperProcess&) = delete;

    // The helper this program runs: beside the program, in the build tree the program runs from,
    // or where it is installed; never one named by the environment. Empty when there is none.
    static std::string InstalledPath();

    // Runs the helper at `path` to capture on `address` through `filter` (blank: none), with no
    // environment and no descriptor of this process but the three pipes.
    TFailure Start(const std::string& path, const std::string& address, const std::string& filter);
    bool Running() const { return FPid > 0; }
    // Its pcapng stream, and its standard error (read without waiting); -1 once closed.
    int Output() const { return FOutput; }
    int Errors() const { return FErrors; }
    void CloseOutput();

    // Keeps the end of what it wrote to its standard error; false at its end, when it is closed.
    void ReadErrors();

    // Asks it to end (SIGTERM, then its input's end); without `drain` its output is closed too,
    // so that nothing more is read. The time by which it must have ended.
    TClock::time_point AskToEnd(bool drain);
    // Reaps it, killing it at `deadline`, then takes what it wrote to its standard error; its
    // wait status.
    int Reap(TClock::time_point deadline);

    // The failure its error line told, when it wrote one; a refused filter is a kFilter failure.
    bool ToldFailure(TFailure& failure) const;
    // Why its output ended while nobody asked it to stop: how it exited, else what it wrote to
    // its standard error, else `damage` (how its output was cut), else that it gave no reason.
    TFailure EndFailure(int status, const std::string& damage) const;
    // The output was damaged while it still ran.
    static TFailure DamagedOutput(const std::string& damage);

private:
    // What the helper writes to its standard error that is kept: the end of it, where its error
    // line is.
    static constexpr std::size_t kErrorBytes = 4096;
    // Taken from its standard error per read turn: what a pipe holds.
    static constexpr std::size_t kErrorReadLimit = 64 * 1024;

    pid_t FPid = -1;
    int FInput = -1;   // its standard input: closing it asks it to end
    int FOutput = -1;  // its standard output
    int FErrors = -1;  // its standard error
    // The end of what it wrote to its standard error, at most 2 * kErrorBytes.
    std::string FErrorOutput;
};

}  // namespace kelvaro
