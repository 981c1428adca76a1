// Every number of the capture formats the program reads and writes (pcap, and pcapng after
// draft-ietf-opsawg-pcapng), named as the formats name them, and the size bounds every reader
// and writer shares. Readers and writers take them from here alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro::format {

// libpcap's largest snapshot length (MAXIMUM_SNAPLEN): the largest IP datagram with any link
// header and tags in front of it. No reader takes a longer packet, no writer writes one.
inline constexpr std::size_t kMaxSnapLength = 262144;

// The longest filter expression taken, in bytes: ample for any expression people type, and a
// bound on what is compiled while a process still holds its rights.
inline constexpr std::size_t kMaxFilterBytes = 4096;

// LINKTYPE_RAW: an IPv4 or IPv6 datagram with no link-layer header. libpcap calls it DLT_RAW
// when it reads it, but a caller may hand a file's value on unchanged.
inline constexpr int kLinkTypeRaw = 101;

inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;
inline constexpr std::int64_t kNsPerMicrosecond = 1000;

// Both formats align blocks and option values to 4 bytes.
inline constexpr std::size_t kAlignment = 4;
constexpr std::size_t Padded(std::size_t size) {
    return (size + kAlignment - 1) / kAlignment * kAlignment;
}

namespace pcap {

// The file header's magic_number, as read in the writer's byte order.
inline constexpr std::uint32_t kMagicMicroseconds = 0xA1B2C3D4;
inline constexpr std::uint32_t kMagicNanoseconds = 0xA1B23C4D;
inline constexpr std::uint16_t kVersionMajor = 2;
inline constexpr std::uint16_t kVersionMinor = 4;
// magic_number, version_major, version_minor, thiszone, sigfigs, snaplen, network.
inline constexpr std::size_t kFileHeaderSize = 24;
// ts_sec, ts_usec (or ts_nsec), incl_len, orig_len.
inline constexpr std::size_t kRecordHeaderSize = 16;
// The network field keeps FCS details in its upper bits.
inline constexpr std::uint32_t kLinkTypeMask = 0xFFFF;
// libpcap and tcpdump read ts_sec as signed 32 bits: a later second comes back negative, so the
// last second a record can hold is 2038-01-19 03:14:07 UTC.
inline constexpr std::int64_t kLastTimestampSecond = INT32_MAX;

}  // namespace pcap

namespace pcapng {

// Block types. The section header's reads the same in both byte orders; its byte-order magic
// tells which one the section uses.
inline constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
inline constexpr std::uint32_t kInterfaceDescriptionBlock = 1;
inline constexpr std::uint32_t kObsoletePacketBlock = 2;
inline constexpr std::uint32_t kSimplePacketBlock = 3;
inline constexpr std::uint32_t kInterfaceStatisticsBlock = 5;
inline constexpr std::uint32_t kEnhancedPacketBlock = 6;
// Types with the top bit set are an application's own, and other readers skip them. This one
// holds nothing: it fills a file up to a boundary.
inline constexpr std::uint32_t kPaddingBlock = 0x8000'0001;

inline constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
inline constexpr std::uint16_t kVersionMajor = 1;
inline constexpr std::uint16_t kVersionMinor = 0;
// A section_length of -1: the section ends where the file or the stream does.
inline constexpr std::uint64_t kSectionLengthUnknown = UINT64_MAX;

// block_type and block_total_length before the body, block_total_length again after it.
inline constexpr std::size_t kBlockHeaderSize = 8;
inline constexpr std::size_t kBlockFraming = 12;
// A section header's block_type, block_total_length and byte_order_magic: enough to know how
// to read the rest.
inline constexpr std::size_t kSectionHeaderPeek = 12;

// Fixed fields after block_type and block_total_length, up to the options or the packet.
inline constexpr std::size_t kSectionHeaderFields = 16;   // magic, versions, section_length
inline constexpr std::size_t kInterfaceFields = 8;        // LinkType, reserved, SnapLen
inline constexpr std::size_t kEnhancedPacketFields = 20;  // interface, timestamp, lengths
inline constexpr std::size_t kObsoletePacketFields = 20;  // interface, drops, timestamp, lengths
inline constexpr std::size_t kSimplePacketFields = 4;     // original packet length
inline constexpr std::size_t kStatisticsFields = 12;      // interface, timestamp

// Options: option_code and option_length, then the value padded to 4 bytes.
inline constexpr std::size_t kOptionHeaderSize = 4;
// A value holds at most this many bytes: option_length is 16 bits, and padded to 4.
inline constexpr std::size_t kMaxOptionValue = 0xFFFC;
inline constexpr std::uint16_t kOptEndOfOpt = 0;
inline constexpr std::uint16_t kOptComment = 1;   // opt_comment, UTF-8
inline constexpr std::uint16_t kIfTsresol = 9;    // if_tsresol
inline constexpr std::uint16_t kIfTsoffset = 14;  // if_tsoffset
inline constexpr std::uint16_t kIsbIfrecv = 4;    // isb_ifrecv
inline constexpr std::uint16_t kIsbIfdrop = 5;    // isb_ifdrop
inline constexpr std::uint16_t kEpbPacketId = 5;  // epb_packetid, 64 bits
// if_tsresol's high bit: the exponent is of 2, not of 10.
inline constexpr std::uint8_t kTsresolBinary = 0x80;
inline constexpr std::uint8_t kTsresolNanoseconds = 9;  // 10^-9 s
// Without if_tsresol, timestamps count microseconds.
inline constexpr std::uint8_t kTsresolDefault = 6;

}  // namespace pcapng

}  // namespace kelvaro::format

namespace kelvaro {
// The bounds every layer checks against, by their short names.
using format::kLinkTypeRaw;
using format::kMaxFilterBytes;
using format::kMaxSnapLength;
}  // namespace kelvaro
