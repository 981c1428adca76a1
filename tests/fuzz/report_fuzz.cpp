// Any bytes as a datagram, with any filter value: the report must be well formed and tell the
// truth about the header (IPv4, or IPv6 when the version nibble is 6), and the filter must decide
// as the header says; the packet list's row of it must be printable text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "packet_report.h"
#include "packet_summary.h"
#include "report_check.h"

namespace {

constexpr std::size_t kMaxDatagram = 65535;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first two bytes choose the filter: mostly ports and -1, sometimes anything.
    if (size < 3) {
        return 0;
    }
    const std::uint16_t selector = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    std::int32_t filter = selector == 0xFFFF ? -1 : selector;
    if ((selector & 0xF000) == 0xF000) {
        filter = static_cast<std::int32_t>(selector) - 0x10000;  // negative values
    }
    const std::span<const std::uint8_t> datagram(data + 2, std::min(size - 2, kMaxDatagram));

    // The packet list's row of the same bytes: built whatever they are, one line of printable
    // text in each column.
    const kelvaro::TPacketSummary summary = kelvaro::SummarizePacket(datagram);
    for (const std::string& column :
         {kelvaro::SummarySource(summary), kelvaro::SummaryDestination(summary),
          kelvaro::SummaryProtocol(summary), kelvaro::SummaryInfo(summary)}) {
        if (std::any_of(column.begin(), column.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
            Fail("a control character in a packet list column: " + column);
        }
    }

    const auto report = kelvaro::BuildPacketReport(datagram, 1, filter);
    if (report.has_value() != kelvaro::test::ExpectedToPass(datagram, filter)) {
        Fail("the filter decided otherwise than the header says");
    }
    if (!report) {
        return 0;
    }
    if (const std::string shape = kelvaro::test::CheckReportShape(*report, datagram);
        !shape.empty()) {
        Fail(shape);
    }
    if (const std::string fields = kelvaro::test::CheckReportFields(*report, datagram);
        !fields.empty()) {
        Fail(fields);
    }
    // The view's form: the same report with '\n' line ends, in the lines and bytes counted for it.
    std::string withoutCr = *report;
    std::erase(withoutCr, '\r');
    const auto lf = kelvaro::BuildPacketReport(datagram, 1, filter, kelvaro::TLineEnd::kLf);
    if (!lf || *lf != withoutCr) {
        Fail("the '\\n' report is not the CR LF report without its CRs");
    }
    const bool icmp = kelvaro::test::ExpectedIcmpLine(datagram);
    if (kelvaro::ReportHasIcmpLine(datagram) != icmp) {
        Fail("the store would count the ICMP line otherwise than the header says");
    }
    if (kelvaro::ReportLineCount(datagram.size(), icmp) !=
            static_cast<std::uint64_t>(std::count(lf->begin(), lf->end(), '\n')) + 1 ||
        lf->size() > kelvaro::ReportBytesAtMost(datagram.size(), icmp)) {
        Fail("the report's geometry does not fit its text");
    }
    return 0;
}
