// Reading back the pcapng the store writes: its datagrams with their numbers and the view's own
// lines, each known by where its bytes lie, so that an index can point into the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace kelvaro::pcapng {

struct TSegmentBlock {
    enum class TKind : std::uint8_t { kPacket, kComment };
    TKind kind = TKind::kPacket;
    // Where the datagram's captured bytes, or the comment's text, start in the walked bytes.
    std::size_t valueOffset = 0;
    std::size_t valueSize = 0;
    std::int64_t timestampNs = 0;
    // A packet's epb_packetid, 0 when it has none.
    std::uint64_t packetId = 0;
    // A comment that tells the kernel's drops: the capture's drops so far (isb_ifdrop).
    bool dropsTold = false;
    std::uint64_t dropped = 0;
};

// Visits, in order, every enhanced packet block and every statistics block in `bytes` (a
// little-endian section of raw IP in nanoseconds, as AppendSectionHeader, AppendRawIpInterface,
// AppendEnhancedPacket, AppendCommentStatistics and AppendDropsStatistics write it); other blocks
// are skipped. Stops at the first block that is not whole (a write cut short by a crash or a
// power loss) or not well formed, and returns how many bytes of whole blocks came before it.
std::size_t WalkSegment(std::span<const std::uint8_t> bytes,
                        const std::function<void(const TSegmentBlock&)>& visit);

// How many bytes at the start of a segment its section's header takes: the section header, the
// interface description and any padding after them, up to the first block of another kind or
// the first that `bytes` does not hold whole. A Save copies every segment after the first from
// there on, so that the file is one section of one interface, as libpcap wants to read it.
std::size_t SegmentHeaderSize(std::span<const std::uint8_t> bytes);

}  // namespace kelvaro::pcapng
