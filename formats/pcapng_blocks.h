// The pcapng blocks Kelvaro writes (IETF draft-ietf-opsawg-pcapng), appended to a buffer that the
// caller writes out: a capture file on disk and the capture helper's live stream are the same
// format. Always little-endian, which the section header's byte-order magic tells every reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "format_numbers.h"

namespace kelvaro::pcapng {

// The comment of the capture helper's last statistics block when its standard input ended: over
// ssh the reader sees the stream but not the helper's standard error, where it says the same.
inline constexpr char kInputEndedComment[] = "its input ended, capture stopped";

// The largest block one datagram makes: framing, packet fields and the bytes padded to 4.
inline constexpr std::size_t kMaxEnhancedPacketBlock = format::pcapng::kBlockFraming +
                                                       format::pcapng::kEnhancedPacketFields +
                                                       format::Padded(kMaxSnapLength);
// The same with its packet id (epb_packetid, then the end of options): the largest that
// EnhancedPacketWithIdSize gives.
inline constexpr std::size_t kMaxEnhancedPacketWithIdBlock =
    kMaxEnhancedPacketBlock + 2 * format::pcapng::kOptionHeaderSize + sizeof(std::uint64_t);

// A section header of unknown length: a stream's section ends with the stream.
void AppendSectionHeader(std::vector<std::uint8_t>& out);

// Interface 0 of the section: raw IP (IPv4 and IPv6, no link header), timestamps in nanoseconds.
void AppendRawIpInterface(std::vector<std::uint8_t>& out);

// One datagram of interface 0; bytes past format::kMaxSnapLength are cut, the original length kept.
// `timestampNs` (since the epoch) must not be negative.
void AppendEnhancedPacket(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                          std::span<const std::uint8_t> datagram);

// The same with the number the datagram was shown under (epb_packetid): the store's own segments
// give every datagram back under its number, whatever was filtered out before it.
void AppendEnhancedPacket(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                          std::span<const std::uint8_t> datagram, std::uint64_t packetId);

// A block made with a packet id holds the datagram's bytes this far from its start, uncut when
// they are at most format::kMaxSnapLength, and is EnhancedPacketWithIdSize of them long.
inline constexpr std::size_t kEnhancedPacketDataOffset =
    format::pcapng::kBlockHeaderSize + format::pcapng::kEnhancedPacketFields;
std::size_t EnhancedPacketWithIdSize(std::size_t datagramSize);

// Makes in `block`, which is EnhancedPacketWithIdSize(datagram.size()) bytes long (else it is
// left as it is), the very block AppendEnhancedPacket appends with `packetId`: for a writer
// whose buffer is no vector.
void MakeEnhancedPacket(std::span<std::uint8_t> block, std::int64_t timestampNs,
                        std::span<const std::uint8_t> datagram, std::uint64_t packetId);

// Whether `block` is byte for byte the block AppendEnhancedPacket makes with a packet id for a
// datagram of `datagramSize` bytes (at most format::kMaxSnapLength) taken at `timestampNs`,
// whatever its id: such a block read from a stream can be kept as it is.
bool IsEnhancedPacketWithId(std::span<const std::uint8_t> block, std::int64_t timestampNs,
                            std::size_t datagramSize);

// Gives such a block (exactly its bytes) another packet id: a batch numbers its datagrams once
// it is handed over.
void SetEnhancedPacketId(std::span<std::uint8_t> block, std::uint64_t packetId);

// A statistics block of interface 0 with no totals, only `comment` (none when it is empty): the
// store keeps the view's own lines this way, in order among its datagrams. Readers show it as the
// writer's comment, or skip it. `comment` is cut to format::pcapng::kMaxOptionValue bytes.
void AppendCommentStatistics(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                             std::string_view comment);

// Interface 0's running totals at `timestampNs`: datagrams the kernel handed over (isb_ifrecv)
// and dropped (isb_ifdrop) since the capture opened; with a UTF-8 `comment` (opt_comment) when
// one is given, which tells a reader of the stream alone what standard error would have.
void AppendInterfaceStatistics(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                               std::uint64_t received, std::uint64_t dropped,
                               std::string_view comment = {});

// A line of the view that tells what the kernel dropped, kept as interface 0's statistics: the
// line as its comment (first, where a comment-only block has it too, so both are read back
// alike), then `dropped`, the capture's drops so far (isb_ifdrop), for readers that count them.
// A reader that finds such a line (formats::IsKernelDropsLine) shows it instead of its own.
void AppendDropsStatistics(std::vector<std::uint8_t>& out, std::int64_t timestampNs,
                           std::uint64_t dropped, std::string_view line);

// Appends to `out` the block, if any is needed, that brings a file of `fileSize` bytes (a whole
// number of blocks) to a multiple of `boundary` (a power of two, at least
// format::pcapng::kBlockFraming). Readers skip it: closed segments end on a file-system block,
// so that copying them one after another can share their blocks instead of writing them again.
void AppendPaddingTo(std::vector<std::uint8_t>& out, std::uint64_t fileSize, std::size_t boundary);

}  // namespace kelvaro::pcapng
