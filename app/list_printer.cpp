/*
 * Turns each datagram the reader hands over into one text row and writes it before the next is
 * read, so no list builds up in memory. The callback given to ReadCaptureFile and the final flush
 * share one error variable, which decides the result once reading has ended.
 */
#include "list_printer.h"

#include <cerrno>
#include <cinttypes>

#include "capture_file.h"
#include "error_line.h"
#include "packet_report.h"
#include "packet_summary.h"
#include "read_printer.h"

namespace kelvaro {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// Seconds and nanoseconds, a time before 1970 with its sign in front.
std::string TimeText(std::int64_t timestampNs) {
    const bool negative = timestampNs < 0;
    // Negating as unsigned is defined even for the lowest int64, whose magnitude no int64 holds.
    // -1500000000 becomes 1500000000 and prints as -1.500000000.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(timestampNs)
                                             : static_cast<std::uint64_t>(timestampNs);
    char text[40];
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%09" PRIu64, negative ? "-" : "",
                  magnitude / kNanosecondsPerSecond, magnitude % kNanosecondsPerSecond);
    return text;
}

}  // namespace

TFailure PrintCaptureList(const std::string& path, std::int32_t port, std::FILE* out,
                          const std::string& filter) {
    if (path == kStandardInputName) {
        return {TFailureKind::kMessage, EINVAL, "--list читает файл захвата, а не поток", {}};
    }
    int writeError = 0;
    std::string row;
    TFailure failure = ReadCaptureFile(
        path,
        [&](const TFileDatagram& record) {
            // True skips the datagram without ending the read; later rows keep their record
            // numbers, so the printed numbers may have gaps.
            if (!PassesPortFilter(DecodePacketFields(record.datagram), port)) {
                return true;
            }
            const TPacketSummary summary = SummarizePacket(record.datagram);
            row = std::to_string(record.recordNumber) + '\t' + TimeText(record.timestampNs) + '\t' +
                  SummarySource(summary) + '\t' + SummaryDestination(summary) + '\t' +
                  SummaryProtocol(summary) + '\t' + std::to_string(record.datagram.size()) + '\t' +
                  SummaryInfo(summary) + '\n';
            if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) {
                writeError = errno != 0 ? errno : EIO;
                return false;
            }
            return true;
        },
        filter);
    // Buffered rows can fail only here. After an earlier write error the flush is skipped, which
    // keeps the first errno.
    if (writeError == 0 && std::fflush(out) != 0) {
        writeError = errno != 0 ? errno : EIO;
    }
    return writeError != 0 ? TFailure::System(writeError) : failure;
}

}  // namespace kelvaro
