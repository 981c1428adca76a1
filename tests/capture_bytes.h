// Capture bytes built by hand, for tests that feed readers pcap and pcapng they could not get from
// our own writers: either byte order, every block the readers know, any option, and room to spoil a
// length on purpose. Each builder returns the bytes; Cat joins them into a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro::test {

using TCaptureBytes = std::vector<std::uint8_t>;

inline constexpr bool kLittleEndian = false;
inline constexpr bool kBigEndian = true;

inline constexpr std::uint16_t kLinkEthernet = 1;
inline constexpr std::uint16_t kLinkRaw = 101;

// pcap: a file header, then a header and the bytes of each record.
inline constexpr std::uint32_t kPcapMagicMicro = 0xA1B2C3D4;
inline constexpr std::uint32_t kPcapMagicNano = 0xA1B23C4D;
inline constexpr std::size_t kPcapFileHeaderBytes = 24;
inline constexpr std::size_t kPcapRecordHeaderBytes = 16;
inline constexpr std::uint32_t kPcapSnapLength = 65535;

// pcapng block types.
inline constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
inline constexpr std::uint32_t kInterfaceBlock = 1;
inline constexpr std::uint32_t kObsoletePacketBlock = 2;
inline constexpr std::uint32_t kSimplePacketBlock = 3;
inline constexpr std::uint32_t kNameResolutionBlock = 4;
inline constexpr std::uint32_t kStatisticsBlock = 5;
inline constexpr std::uint32_t kEnhancedPacketBlock = 6;
inline constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;

// pcapng option codes.
inline constexpr std::uint16_t kOptComment = 1;
inline constexpr std::uint16_t kIfName = 2;
inline constexpr std::uint16_t kIfTsresol = 9;
inline constexpr std::uint16_t kIfTsoffset = 14;
inline constexpr std::uint16_t kIsbIfrecv = 4;
inline constexpr std::uint16_t kIsbIfdrop = 5;

// Writes fields in the capture's byte order.
class TByteWriter {
public:
    explicit TByteWriter(bool bigEndian = kLittleEndian) : FBig(bigEndian) {}

    TByteWriter& U8(std::uint8_t value) {
        FBytes.push_back(value);
        return *this;
    }
    TByteWriter& U16(std::uint16_t value) { return Put(value, 2); }
    TByteWriter& U32(std::uint32_t value) { return Put(value, 4); }
    TByteWriter& U64(std::uint64_t value) { return Put(value, 8); }
    TByteWriter& Raw(const TCaptureBytes& bytes) {
        FBytes.insert(FBytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Zeros up to the next multiple of 4 bytes, as pcapng pads.
    TByteWriter& Pad() {
        while (FBytes.size() % 4 != 0) {
            FBytes.push_back(0);
        }
        return *this;
    }
    const TCaptureBytes& Bytes() const { return FBytes; }

private:
    TByteWriter& Put(std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = FBig ? 8 * (size - 1 - i) : 8 * i;
            FBytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
        return *this;
    }

    bool FBig;
    TCaptureBytes FBytes;
};

inline TCaptureBytes Cat(std::initializer_list<TCaptureBytes> parts) {
    TCaptureBytes all;
    for (const TCaptureBytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// For tests that hand bytes on as text (a pipe, a QByteArray).
inline std::string AsString(const TCaptureBytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A little-endian field read back from bytes a writer made.
inline std::uint32_t ReadLe32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

inline TCaptureBytes PcapHeader(std::uint32_t magic, bool big, std::uint32_t linkType,
                                std::uint16_t major = 2, std::uint16_t minor = 4,
                                std::uint32_t snapLength = kPcapSnapLength) {
    return TByteWriter(big)
        .U32(magic)
        .U16(major)
        .U16(minor)
        .U32(0)  // time zone
        .U32(0)  // accuracy
        .U32(snapLength)
        .U32(linkType)
        .Bytes();
}

// A record header alone: what it says need not match what follows.
inline TCaptureBytes PcapRecordHeader(bool big, std::uint32_t seconds, std::uint32_t fraction,
                                      std::uint32_t captured, std::uint32_t original) {
    return TByteWriter(big).U32(seconds).U32(fraction).U32(captured).U32(original).Bytes();
}

// `fraction` is in microseconds or nanoseconds, as the magic says; `data` is as stored, already cut
// when `original` is larger.
inline TCaptureBytes PcapRecord(bool big, std::uint32_t seconds, std::uint32_t fraction,
                                const TCaptureBytes& data,
                                std::optional<std::uint32_t> original = {}) {
    const auto captured = static_cast<std::uint32_t>(data.size());
    return Cat(
        {PcapRecordHeader(big, seconds, fraction, captured, original.value_or(captured)), data});
}

// A pcapng block: type, total length, the body padded to 4 bytes, the total length again.
// `lengthDelta` spoils the leading length, `trailerDelta` the trailing one.
inline TCaptureBytes Block(bool big, std::uint32_t type, const TCaptureBytes& body,
                           std::int64_t lengthDelta = 0, std::int64_t trailerDelta = 0) {
    const std::size_t padded = (body.size() + 3) / 4 * 4;
    const auto total = static_cast<std::uint32_t>(12 + padded);
    return TByteWriter(big)
        .U32(type)
        .U32(static_cast<std::uint32_t>(total + lengthDelta))
        .Raw(body)
        .Pad()
        .U32(static_cast<std::uint32_t>(total + trailerDelta))
        .Bytes();
}

inline TCaptureBytes Option(bool big, std::uint16_t code, const TCaptureBytes& value) {
    return TByteWriter(big)
        .U16(code)
        .U16(static_cast<std::uint16_t>(value.size()))
        .Raw(value)
        .Pad()
        .Bytes();
}

inline TCaptureBytes U64Option(bool big, std::uint16_t code, std::uint64_t value) {
    return Option(big, code, TByteWriter(big).U64(value).Bytes());
}

inline TCaptureBytes TextOption(bool big, std::uint16_t code, std::string_view text) {
    return Option(big, code, TCaptureBytes(text.begin(), text.end()));
}

inline TCaptureBytes EndOfOptions() {
    return TCaptureBytes(4, 0);
}

// A section header of unknown length.
inline TCaptureBytes Shb(bool big, std::uint16_t major = 1) {
    return Block(
        big, kSectionHeaderBlock,
        TByteWriter(big).U32(kByteOrderMagic).U16(major).U16(0).U64(~std::uint64_t{0}).Bytes());
}

// An interface description; without an if_tsresol option its time stamps are in microseconds.
inline TCaptureBytes Idb(bool big, std::uint16_t linkType, const TCaptureBytes& options = {},
                         std::uint32_t snapLength = 0) {
    return Block(big, kInterfaceBlock,
                 TByteWriter(big).U16(linkType).U16(0).U32(snapLength).Raw(options).Bytes());
}

// An enhanced packet; `units` counts the interface's time stamp units, `captured` may lie.
inline TCaptureBytes Epb(bool big, std::uint32_t interface, std::uint64_t units,
                         const TCaptureBytes& data, std::optional<std::uint32_t> captured = {}) {
    return Block(big, kEnhancedPacketBlock,
                 TByteWriter(big)
                     .U32(interface)
                     .U32(static_cast<std::uint32_t>(units >> 32))
                     .U32(static_cast<std::uint32_t>(units))
                     .U32(captured.value_or(static_cast<std::uint32_t>(data.size())))
                     .U32(static_cast<std::uint32_t>(data.size()))
                     .Raw(data)
                     .Bytes());
}

inline TCaptureBytes Spb(bool big, std::uint32_t original, const TCaptureBytes& data) {
    return Block(big, kSimplePacketBlock, TByteWriter(big).U32(original).Raw(data).Bytes());
}

inline TCaptureBytes ObsoletePb(bool big, std::uint16_t interface, std::uint64_t units,
                                const TCaptureBytes& data) {
    return Block(big, kObsoletePacketBlock,
                 TByteWriter(big)
                     .U16(interface)
                     .U16(0)  // drops count
                     .U32(static_cast<std::uint32_t>(units >> 32))
                     .U32(static_cast<std::uint32_t>(units))
                     .U32(static_cast<std::uint32_t>(data.size()))
                     .U32(static_cast<std::uint32_t>(data.size()))
                     .Raw(data)
                     .Bytes());
}

// Interface statistics: the fixed fields, then `options` and the end of options.
inline TCaptureBytes IsbWithOptions(bool big, std::uint32_t interface, std::uint64_t units,
                                    const TCaptureBytes& options) {
    return Block(big, kStatisticsBlock,
                 TByteWriter(big)
                     .U32(interface)
                     .U32(static_cast<std::uint32_t>(units >> 32))
                     .U32(static_cast<std::uint32_t>(units))
                     .Raw(options)
                     .Raw(EndOfOptions())
                     .Bytes());
}

// Interface statistics with 1000 received and, when given, an isb_ifdrop.
inline TCaptureBytes Isb(bool big, std::uint32_t interface, std::uint64_t units,
                         std::optional<std::uint64_t> dropped) {
    TCaptureBytes options = U64Option(big, kIsbIfrecv, 1000);
    if (dropped) {
        options = Cat({options, U64Option(big, kIsbIfdrop, *dropped)});
    }
    return IsbWithOptions(big, interface, units, options);
}

}  // namespace kelvaro::test
