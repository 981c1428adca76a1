// The display filter: a libpcap expression, the language of the capture filter, tested against
// every datagram already kept, so that a capture or file of millions can be narrowed after the
// fact. The expression is compiled for raw IP by a process of its own within limits
// (filter_compiler.h), so that no expression can hold up the program, and the instructions are
// run here by libpcap's own interpreter, as tcpdump runs them on a file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "datagram_store.h"
#include "error_line.h"
#include "filter_compiler.h"

namespace kelvaro {

class TDisplayFilter {
public:
    // Compiles `expression` (empty: every datagram passes). No failure; a filter failure saying
    // why for an expression libpcap refuses or that passes the compiling limits; EINTR as soon as
    // `stopFd` (when not -1) becomes readable; or another failure. What it held before stays
    // until it succeeds.
    TFailure Compile(const std::string& expression, int stopFd);

    // Whether the datagram passes; a text line always does.
    bool Passes(std::span<const std::uint8_t> datagram) const;
    bool Empty() const { return FProgram.empty(); }
    const std::string& Expression() const { return FExpression; }

private:
    std::string FExpression;
    std::vector<bpf_insn> FProgram;
};

// The entries of [first, last) that `filter` shows, in order, appended to `shown`; text entries
// are shown whatever the filter. `progress(done)` is called now and then with the entries tested
// so far; a set `cancel` stops the walk (ECANCELED). 0 or the errno of a failed read.
int FilterEntries(const TDatagramStore& store, const TDisplayFilter& filter, std::size_t first,
                  std::size_t last, const std::atomic<bool>& cancel,
                  const std::function<void(std::size_t)>& progress,
                  std::vector<std::size_t>& shown);

}  // namespace kelvaro
