#include "display_filter.h"

#include <pcap/pcap.h>

#include <cerrno>

#include "error_line.h"
#include "format_numbers.h"
#include "link_layer.h"

namespace kelvaro {
namespace {

// The store keeps raw IP datagrams, IPv4 and IPv6 (pcap's LINKTYPE_RAW).
constexpr int kRawIp = DLT_RAW;
constexpr char kIpOnly[] = "ip or ip6";
// How many entries are tested between two looks at `cancel` and two progress reports.
constexpr std::size_t kProgressEvery = 1u << 16;

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVARO_SANITIZED_DISPLAY_FILTER 1
#else
#define KELVARO_SANITIZED_DISPLAY_FILTER 0
#endif

namespace {

// A sanitizer's allocator keeps its lock across fork: a process forked while another thread
// allocates (the window has several) waits on it for ever. Under a sanitizer the expression is
// therefore compiled here, as libpcap's own offline filter does; elsewhere it goes to the
// compiling process, whose limits end a runaway optimiser that nothing here could stop.
[[maybe_unused]] TFailure CompileHere(const std::string& expression,
                                      std::vector<bpf_insn>& program) {
    pcap_t* dead = pcap_open_dead(kRawIp, static_cast<int>(kMaxSnapLength));
    if (!dead) {
        return TFailure::System(ENOMEM);
    }
    bpf_program compiled{};
    const std::string whole = std::string("(") + kIpOnly + ") and (" + expression + ")";
    TFailure status;
    if (pcap_compile(dead, &compiled, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 &&
        pcap_compile(dead, &compiled, expression.c_str(), 0, PCAP_NETMASK_UNKNOWN) != 0) {
        status = TFailure::Filter(OneLineText(pcap_geterr(dead)));
    } else {
        pcap_freecode(&compiled);
        if (pcap_compile(dead, &compiled, whole.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 &&
            pcap_compile(dead, &compiled, whole.c_str(), 0, PCAP_NETMASK_UNKNOWN) != 0) {
            status = TFailure::Filter(OneLineText(pcap_geterr(dead)));
        } else {
            program.assign(compiled.bf_insns, compiled.bf_insns + compiled.bf_len);
            pcap_freecode(&compiled);
        }
    }
    pcap_close(dead);
    return status;
}

}  // namespace

TFailure TDisplayFilter::Compile(const std::string& expression, int stopFd) {
    std::vector<bpf_insn> program;
    if (!expression.empty() && KELVARO_SANITIZED_DISPLAY_FILTER) {
        if (TFailure failure = CompileHere(expression, program)) {
            return failure;
        }
    } else if (!expression.empty()) {
        TFilterCompiler compiler;
        if (TFailure failure = compiler.Start(kIpOnly, expression)) {
            return failure;
        }
        if (TFailure failure = compiler.Compile(kRawIp, stopFd, program)) {
            return failure;
        }
    }
    FProgram = std::move(program);
    FExpression = expression;
    return {};
}

bool TDisplayFilter::Passes(std::span<const std::uint8_t> datagram) const {
    if (FProgram.empty()) {
        return true;
    }
    const auto length = static_cast<u_int>(datagram.size());
    return bpf_filter(FProgram.data(), datagram.data(), length, length) != 0;
}

int FilterEntries(const TDatagramStore& store, const TDisplayFilter& filter, std::size_t first,
                  std::size_t last, const std::atomic<bool>& cancel,
                  const std::function<void(std::size_t)>& progress,
                  std::vector<std::size_t>& shown) {
    std::size_t tested = 0;
    bool cancelled = false;
    const int error = store.ForEach(
        first, last,
        [&](std::size_t index, const TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
            if (entry.kind == TStoredKind::kText || filter.Passes(bytes)) {
                shown.push_back(index);
            }
            if (++tested % kProgressEvery == 0) {
                if (cancel.load(std::memory_order_relaxed)) {
                    cancelled = true;
                    return false;
                }
                if (progress) {
                    progress(tested);
                }
            }
            return true;
        });
    if (error == 0 && cancelled) {
        return ECANCELED;
    }
    return error;
}

}  // namespace kelvaro
