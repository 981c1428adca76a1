#include "display_filter.h"

#include <pcap/pcap.h>

#include <cerrno>

#include "error_line.h"
#include "link_layer.h"
#include "live_capture.h"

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
[[maybe_unused]] int CompileHere(const std::string& expression, std::vector<bpf_insn>& program,
                                 std::string& errorText) {
    pcap_t* dead = pcap_open_dead(kRawIp, static_cast<int>(kMaxSnapLength));
    if (!dead) {
        return ENOMEM;
    }
    bpf_program compiled{};
    const std::string whole = std::string("(") + kIpOnly + ") and (" + expression + ")";
    int status = 0;
    if (pcap_compile(dead, &compiled, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 &&
        pcap_compile(dead, &compiled, expression.c_str(), 0, PCAP_NETMASK_UNKNOWN) != 0) {
        errorText = OneLineText(pcap_geterr(dead));
        status = kCaptureFilterError;
    } else {
        pcap_freecode(&compiled);
        if (pcap_compile(dead, &compiled, whole.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 &&
            pcap_compile(dead, &compiled, whole.c_str(), 0, PCAP_NETMASK_UNKNOWN) != 0) {
            errorText = OneLineText(pcap_geterr(dead));
            status = kCaptureFilterError;
        } else {
            program.assign(compiled.bf_insns, compiled.bf_insns + compiled.bf_len);
            pcap_freecode(&compiled);
        }
    }
    pcap_close(dead);
    return status;
}

}  // namespace

int TDisplayFilter::Compile(const std::string& expression, int stopFd, std::string& errorText) {
    std::vector<bpf_insn> program;
    if (!expression.empty() && KELVARO_SANITIZED_DISPLAY_FILTER) {
        if (const int error = CompileHere(expression, program, errorText); error != 0) {
            return error;
        }
    } else if (!expression.empty()) {
        TFilterCompiler compiler;
        if (const int error = compiler.Start(kIpOnly, expression); error != 0) {
            return error;
        }
        if (const int error = compiler.Compile(kRawIp, stopFd, program, errorText); error != 0) {
            return error;
        }
    }
    FProgram = std::move(program);
    FExpression = expression;
    return 0;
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
