// Any bytes as a capture file: reading must end in success or a format error with a one-line
// message, every datagram handed on must be readable to its last byte, record numbers must rise,
// no datagram short enough to be padded may keep its padding, and stopping after the first
// datagram must give that same datagram and no error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "capture_file.h"
#include "format_numbers.h"

namespace {

// The stream reader refuses records longer than this.
constexpr std::size_t kMaxRecord = kelvaro::kMaxSnapLength;
// Ethernet's minimum payload: only datagrams this short can carry link padding.
constexpr std::size_t kMaxPaddedPayload = 46;
constexpr unsigned kIpv6Version = 6;
constexpr std::size_t kIpv6FixedHeaderSize = 40;
constexpr std::size_t kMinIpv4HeaderSize = 20;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

struct TSeen {
    std::uint64_t recordNumber;
    std::int64_t timestampNs;
    std::vector<std::uint8_t> bytes;
};

void Check(const kelvaro::TFileDatagram& d, std::uint64_t previousRecord) {
    if (d.recordNumber <= previousRecord) {
        Fail("record numbers must rise");
    }
    if (d.datagram.size() > kMaxRecord) {
        Fail("a datagram longer than any record");
    }
    const std::size_t size = d.datagram.size();
    if (size >= 6 && size <= kMaxPaddedPayload && (d.datagram[0] >> 4) == kIpv6Version) {
        // IPv6 says how long its payload is, after the fixed header.
        const std::size_t payloadLength = std::size_t{d.datagram[4]} << 8 | d.datagram[5];
        if (kIpv6FixedHeaderSize + payloadLength < size) {
            Fail("link padding left after an IPv6 datagram");
        }
    } else if (size >= 4 && size <= kMaxPaddedPayload) {
        const std::size_t totalLength = std::size_t{d.datagram[2]} << 8 | d.datagram[3];
        if (totalLength >= kMinIpv4HeaderSize && totalLength < size) {
            Fail("link padding left after the datagram");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    std::vector<TSeen> seen;
    const kelvaro::TFailure failure =
        kelvaro::ReadCaptureImage(image, [&seen](const kelvaro::TFileDatagram& d) {
            Check(d, seen.empty() ? 0 : seen.back().recordNumber);
            // Copying reads every byte: a span outside the reader's bytes shows here.
            seen.push_back({d.recordNumber, d.timestampNs, {d.datagram.begin(), d.datagram.end()}});
            return true;
        });
    if (failure && !failure.Is(kelvaro::TFailureKind::kDamaged)) {
        Fail("neither success nor damage: " + kelvaro::FailureLine(failure));
    }
    if (failure.Is(kelvaro::TFailureKind::kDamaged) == failure.text.empty()) {
        Fail("damage must come with its text, and only then");
    }
    for (const char c : failure.text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            Fail("a control character in the error text");
        }
    }
    if (seen.empty()) {
        return 0;
    }

    std::vector<TSeen> first;
    const kelvaro::TFailure stopFailure = kelvaro::ReadCaptureImage(image, [&first](
                                                                               const kelvaro::
                                                                                   TFileDatagram&
                                                                                       d) {
        first.push_back({d.recordNumber, d.timestampNs, {d.datagram.begin(), d.datagram.end()}});
        return false;
    });
    if (stopFailure || first.size() != 1 || first[0].recordNumber != seen[0].recordNumber ||
        first[0].timestampNs != seen[0].timestampNs || first[0].bytes != seen[0].bytes) {
        Fail("stopping after the first datagram gave something else");
    }
    return 0;
}
