#include "stream_datagrams.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "error_line.h"
#include "link_layer.h"

namespace kelvaro {
namespace {

// Streams carry LINKTYPE_* values, libpcap compiles for DLT_* values. They are the same numbers
// but for a few whose DLT differs between systems; of those, only raw IP is common, and the
// rest are old BSD links. libpcap exports no mapping of its own.
constexpr int kLinkTypeAtmRfc1483 = 100;
constexpr int kLinkTypeSlipBsdos = 102;
constexpr int kLinkTypePppBsdos = 103;

// libpcap could not even set up a compilation.
constexpr char kNotCompiledText[] = "не удалось скомпилировать выражение";

// Streams seldom carry more than one or two link types; a stream that names ever new ones must
// not make the compiled programs grow without end.
constexpr std::size_t kMaxCompiledLinkTypes = 8;

int DltOfLinkType(int linkType) {
    switch (linkType) {
        case kLinkTypeRaw:
            return DLT_RAW;
        case kLinkTypeAtmRfc1483:
            return DLT_ATM_RFC1483;
        case kLinkTypeSlipBsdos:
            return DLT_SLIP_BSDOS;
        case kLinkTypePppBsdos:
            return DLT_PPP_BSDOS;
        default:
            return linkType;
    }
}

bool IsBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

// The expression compiled for one link type, or libpcap's refusal of it.
struct TStreamDatagrams::TCompiled {
    struct TProgram {
        int linkType = 0;
        bool compiled = false;
        bpf_program program{};
        std::string errorText;
    };

    ~TCompiled() {
        for (TProgram& each : programs) {
            if (each.compiled) {
                pcap_freecode(&each.program);
            }
        }
    }

    // The expression compiled for `linkType`: the one used last (streams seldom change link
    // type), one compiled before, or compiled now.
    const TProgram& ProgramFor(int linkType, const std::string& expression) {
        if (last < programs.size() && programs[last].linkType == linkType) {
            return programs[last];
        }
        const auto found =
            std::find_if(programs.begin(), programs.end(),
                         [&](const TProgram& each) { return each.linkType == linkType; });
        if (found != programs.end()) {
            last = static_cast<std::size_t>(found - programs.begin());
            return programs[last];
        }
        if (programs.size() >= kMaxCompiledLinkTypes) {
            // A stream of ever new link types keeps only the latest few.
            if (programs.front().compiled) {
                pcap_freecode(&programs.front().program);
            }
            programs.erase(programs.begin());
        }
        programs.push_back(Compile(linkType, expression));
        last = programs.size() - 1;
        return programs[last];
    }

    static TProgram Compile(int linkType, const std::string& expression) {
        TProgram compiled;
        compiled.linkType = linkType;
        const std::unique_ptr<pcap_t, decltype(&pcap_close)> dead(
            pcap_open_dead(DltOfLinkType(linkType), static_cast<int>(kMaxSnapLength)), &pcap_close);
        if (!dead) {
            compiled.errorText = kNotCompiledText;
        } else if (pcap_compile(dead.get(), &compiled.program, expression.c_str(), 1,
                                PCAP_NETMASK_UNKNOWN) != 0) {
            compiled.errorText = OneLineText(pcap_geterr(dead.get()));
        } else {
            compiled.compiled = true;
        }
        return compiled;
    }

    std::vector<TProgram> programs;
    // The one used last.
    std::size_t last = 0;
};

TStreamDatagrams::TStreamDatagrams(std::string filterExpression)
    : FExpression(IsBlank(filterExpression) ? std::string() : std::move(filterExpression)),
      FCompiled(std::make_unique<TCompiled>()) {}

TStreamDatagrams::~TStreamDatagrams() = default;

bool TStreamDatagrams::CheckExpression() {
    if (FExpression.empty()) {
        return true;
    }
    TStreamRecord raw;
    raw.type = TStreamRecordType::kInterface;
    raw.linkType = kLinkTypeRaw;
    std::span<const std::uint8_t> none;
    return Take(raw, none) != TResult::kFilterRefused;
}

TStreamDatagrams::TResult TStreamDatagrams::Take(const TStreamRecord& record,
                                                 std::span<const std::uint8_t>& datagram) {
    const TCompiled::TProgram* program = nullptr;
    if (!FExpression.empty() && record.type != TStreamRecordType::kStatistics) {
        if (FExpression.size() > kMaxFilterBytes) {
            FErrorText = FilterTooLongReason();
            return TResult::kFilterRefused;
        }
        program = &FCompiled->ProgramFor(record.linkType, FExpression);
        if (!program->compiled) {
            FErrorText = program->errorText.empty() ? kNotCompiledText : program->errorText;
            return TResult::kFilterRefused;
        }
    }
    if (record.type != TStreamRecordType::kPacket) {
        return TResult::kSkipped;
    }
    if (program) {
        pcap_pkthdr header{};
        header.caplen = static_cast<bpf_u_int32>(record.frame.size());
        header.len = record.originalLength;
        if (pcap_offline_filter(&program->program, &header, record.frame.data()) == 0) {
            return TResult::kSkipped;
        }
    }
    const auto payload = IpPayloadOfFrame(DltOfLinkType(record.linkType), record.frame);
    if (!payload || payload->size() <= kMinShownSize) {
        return TResult::kSkipped;
    }
    // Its start and size one by one: copied whole, the two words just written are read back as
    // one, which the processor cannot take from its pending writes and waits for on every record.
    datagram = std::span<const std::uint8_t>(payload->data(), payload->size());
    return TResult::kShown;
}

}  // namespace kelvaro
