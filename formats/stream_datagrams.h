// From a capture stream's packet records to the IP datagrams a view shows, the same for a file,
// standard input, a FIFO and the capture helper's stream: a filter expression (libpcap's syntax)
// compiled for each link type the stream carries and run over the whole frame, as a capture's
// filter runs in the kernel; then the IP datagram inside the frame; records that carry none, or
// no more than a bare IPv4 header, are skipped as a live capture skips them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "capture_stream.h"
#include "error_line.h"
#include "format_numbers.h"

namespace kelvaro {

// Why an expression over kMaxFilterBytes is refused, in the window's words.
inline std::string FilterTooLongReason() {
    return FilterTooLongReason(kMaxFilterBytes);
}

class TStreamDatagrams {
public:
    // Records of this size or less carry nothing past a bare IPv4 header and are not shown.
    static constexpr std::size_t kMinShownSize = 20;

    enum class TResult {
        kShown,          // `datagram` is set
        kSkipped,        // not IP, filtered out, too short, or not a packet record
        kFilterRefused,  // the expression cannot be compiled for this record's link type
    };

    // An empty or blank expression filters nothing.
    explicit TStreamDatagrams(std::string filterExpression = {});
    ~TStreamDatagrams();
    TStreamDatagrams(const TStreamDatagrams&) = delete;
    TStreamDatagrams& operator=(const TStreamDatagrams&) = delete;

    // Checks the expression once, for raw IP, before any record: false with ErrorText() when it
    // is too long or libpcap refuses it outright.
    bool CheckExpression();
    // `datagram` points into `record.frame` and is valid as long as it is.
    TResult Take(const TStreamRecord& record, std::span<const std::uint8_t>& datagram);
    // libpcap's message (one line), or FilterTooLongReason, after kFilterRefused.
    const std::string& ErrorText() const { return FErrorText; }

private:
    struct TCompiled;
    std::string FExpression;
    // The expression compiled for the link types seen so far; few streams carry more than one.
    std::unique_ptr<TCompiled> FCompiled;
    std::string FErrorText;
};

}  // namespace kelvaro
