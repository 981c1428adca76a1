#include "display_filter.h"

#include <pcap/pcap.h>

#include <cerrno>

namespace kelvaro {
namespace {

// The store keeps raw IP datagrams, IPv4 and IPv6 (pcap's LINKTYPE_RAW).
constexpr int kRawIp = DLT_RAW;
constexpr char kIpOnly[] = "ip or ip6";
// How many entries are tested between two looks at `cancel` and two progress reports.
constexpr std::size_t kProgressEvery = 1u << 16;

}  // namespace

int TDisplayFilter::Compile(const std::string& expression, int stopFd, std::string& errorText) {
    std::vector<bpf_insn> program;
    if (!expression.empty()) {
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
