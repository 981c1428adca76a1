/*
 * Each piece is built in a fixed-size little-endian array and appended to the caller's buffer; no
 * state is kept, so the caller must put one file header before the first record.
 */
#include "pcap_blocks.h"

#include <algorithm>

#include "little_endian_fields.h"

namespace kelvaro::pcap {
namespace {

using format::kNsPerSecond;
using format::TLittleEndianFields;

// thiszone: timestamps are UTC; sigfigs: their accuracy, unused by every reader.
constexpr std::uint32_t kThisZoneUtc = 0;
constexpr std::uint32_t kSigfigsUnused = 0;

}  // namespace

void AppendFileHeader(std::vector<std::uint8_t>& out) {
    TLittleEndianFields<format::pcap::kFileHeaderSize> header;
    // These seven fields fill the 24 bytes exactly; Store would silently drop one more.
    header.U32(format::pcap::kMagicNanoseconds)
        .U16(format::pcap::kVersionMajor)
        .U16(format::pcap::kVersionMinor)
        .U32(kThisZoneUtc)
        .U32(kSigfigsUnused)
        .U32(static_cast<std::uint32_t>(format::kMaxSnapLength))
        .U32(static_cast<std::uint32_t>(format::kLinkTypeRaw));
    header.AppendTo(out);
}

bool AppendRecord(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                  std::span<const std::uint8_t> datagram) {
    // Clamped before the split into seconds and nanoseconds: -1 would leave a negative remainder,
    // which the cast turns into a huge ts_nsec. 1,500,000,000 splits into 1 and 500,000,000.
    const std::int64_t heldNs = std::clamp<std::int64_t>(timestampNs, 0, kLastHeldNs);
    const std::size_t captured = std::min(datagram.size(), format::kMaxSnapLength);
    TLittleEndianFields<format::pcap::kRecordHeaderSize> header;
    header
        .U32(static_cast<std::uint32_t>(heldNs / kNsPerSecond))  // ts_sec
        .U32(static_cast<std::uint32_t>(heldNs % kNsPerSecond))  // ts_nsec
        .U32(static_cast<std::uint32_t>(captured))               // incl_len
        .U32(static_cast<std::uint32_t>(                         // orig_len
            std::min<std::size_t>(datagram.size(), UINT32_MAX)));
    header.AppendTo(out);
    // Exactly incl_len bytes, unpadded: readers find the next record by that length.
    out.insert(out.end(), datagram.begin(),
               datagram.begin() + static_cast<std::ptrdiff_t>(captured));
    return heldNs != timestampNs;
}

}  // namespace kelvaro::pcap
