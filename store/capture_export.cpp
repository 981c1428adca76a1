#include "import_export.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "capture_file.h"

namespace kelvaro {
namespace {

// pcapng (IETF draft-ietf-opsawg-pcapng): every field in the writer's byte order, which the
// section header's magic tells; this writer always writes little-endian.
constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kVersionMajor = 1;
constexpr std::uint16_t kVersionMinor = 0;
constexpr std::uint64_t kSectionLengthUnknown = UINT64_MAX;
constexpr std::uint32_t kInterfaceDescriptionBlock = 1;
constexpr std::uint32_t kEnhancedPacketBlock = 6;
constexpr std::uint16_t kLinkTypeRaw = 101;  // raw IPv4/IPv6, no link-layer header
// libpcap's largest snapshot length: readers reject records longer than this.
constexpr std::uint32_t kSnapLength = 262144;
constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionTimestampResolution = 9;  // if_tsresol
constexpr std::uint8_t kNanoseconds = 9;                 // 10^-9 s
constexpr std::size_t kBlockAlignment = 4;
constexpr std::size_t kWriteBufferBytes = 1 << 20;

void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void PutLe64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    PutLe32(out, static_cast<std::uint32_t>(value));
    PutLe32(out, static_cast<std::uint32_t>(value >> 32));
}

void Pad(std::vector<std::uint8_t>& out) {
    while (out.size() % kBlockAlignment != 0) {
        out.push_back(0);
    }
}

// A block's total length goes both before its body and after it, so readers can walk both ways.
void PutBlock(std::vector<std::uint8_t>& out, std::uint32_t type,
              const std::vector<std::uint8_t>& body) {
    const auto total = static_cast<std::uint32_t>(4 + 4 + body.size() + 4);
    PutLe32(out, type);
    PutLe32(out, total);
    out.insert(out.end(), body.begin(), body.end());
    PutLe32(out, total);
}

}  // namespace

TCaptureFormat CaptureFormatOfName(const std::string& path) {
    constexpr std::string_view kPcapngSuffix = ".pcapng";
    if (path.size() < kPcapngSuffix.size()) {
        return TCaptureFormat::kPcap;
    }
    const std::string_view tail = std::string_view(path).substr(path.size() - kPcapngSuffix.size());
    const bool pcapng =
        std::equal(tail.begin(), tail.end(), kPcapngSuffix.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return pcapng ? TCaptureFormat::kPcapng : TCaptureFormat::kPcap;
}

int TPcapngWriter::Fail(int error) {
    FError = error;
    FFile.Abandon();
    return error;
}

int TPcapngWriter::Open(const std::string& path) {
    FError = 0;
    FBuffer.clear();
    if (const int error = FFile.Open(path)) {
        return Fail(error);
    }
    FBuffer.reserve(kWriteBufferBytes + kSnapLength);
    std::vector<std::uint8_t> body;
    PutLe32(body, kByteOrderMagic);
    PutLe16(body, kVersionMajor);
    PutLe16(body, kVersionMinor);
    PutLe64(body, kSectionLengthUnknown);
    PutBlock(FBuffer, kSectionHeaderBlock, body);
    body.clear();
    PutLe16(body, kLinkTypeRaw);
    PutLe16(body, 0);  // reserved
    PutLe32(body, kSnapLength);
    PutLe16(body, kOptionTimestampResolution);
    PutLe16(body, 1);
    body.push_back(kNanoseconds);
    Pad(body);
    PutLe16(body, kOptionEnd);
    PutLe16(body, 0);
    PutBlock(FBuffer, kInterfaceDescriptionBlock, body);
    return 0;
}

int TPcapngWriter::Write(std::int64_t timestampNs, std::span<const std::uint8_t> datagram) {
    if (FError) {
        return FError;
    }
    if (FFile.Fd() < 0) {
        return EBADF;
    }
    if (timestampNs < 0 || datagram.size() > UINT32_MAX) {
        return Fail(EOVERFLOW);
    }
    const auto captured =
        static_cast<std::uint32_t>(std::min<std::size_t>(datagram.size(), kSnapLength));
    const std::size_t padded = (captured + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
    const auto total = static_cast<std::uint32_t>(4 + 4 + 20 + padded + 4);
    const auto timestamp = static_cast<std::uint64_t>(timestampNs);
    PutLe32(FBuffer, kEnhancedPacketBlock);
    PutLe32(FBuffer, total);
    PutLe32(FBuffer, 0);  // the one interface
    PutLe32(FBuffer, static_cast<std::uint32_t>(timestamp >> 32));
    PutLe32(FBuffer, static_cast<std::uint32_t>(timestamp));
    PutLe32(FBuffer, captured);
    PutLe32(FBuffer, static_cast<std::uint32_t>(datagram.size()));
    FBuffer.insert(FBuffer.end(), datagram.begin(), datagram.begin() + captured);
    FBuffer.resize(FBuffer.size() + (padded - captured), 0);
    PutLe32(FBuffer, total);
    return FBuffer.size() >= kWriteBufferBytes ? Flush() : 0;
}

int TPcapngWriter::Flush() {
    if (FBuffer.empty()) {
        return 0;
    }
    if (const int error = FFile.Write(std::span<const std::uint8_t>(FBuffer))) {
        return Fail(error);
    }
    FBuffer.clear();
    return 0;
}

int TPcapngWriter::Commit() {
    if (FError) {
        return FError;
    }
    if (FFile.Fd() < 0) {
        return EBADF;
    }
    if (const int error = Flush()) {
        return error;
    }
    if (const int error = FFile.Commit()) {
        return Fail(error);
    }
    return 0;
}

namespace {

template <typename TWriter>
int ExportWith(TWriter& writer, const TDatagramStore& store, std::size_t entryCount,
               const std::string& path, const std::atomic<bool>& cancel,
               const std::function<void(std::size_t done, std::size_t total)>& progress) {
    int error = writer.Open(path);
    if (error != 0) {
        return error;
    }
    const int readError = store.ForEach(
        0, entryCount,
        [&](std::size_t index, const TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
            if (entry.kind != TStoredKind::kText) {
                error = writer.Write(entry.timestampNs, bytes);
            }
            progress(index + 1, entryCount);
            return error == 0 && !cancel.load(std::memory_order_relaxed);
        });
    if (error == 0) {
        error = readError;
    }
    if (error == 0 && cancel.load()) {
        error = ECANCELED;
    }
    // A writer not committed leaves no file.
    return error != 0 ? error : writer.Commit();
}

}  // namespace

int ExportCapture(const TDatagramStore& store, std::size_t entryCount, const std::string& path,
                  TCaptureFormat format, const std::atomic<bool>& cancel,
                  const std::function<void(std::size_t done, std::size_t total)>& progress) {
    if (format == TCaptureFormat::kPcapng) {
        TPcapngWriter writer;
        return ExportWith(writer, store, entryCount, path, cancel, progress);
    }
    TCaptureFileWriter writer;
    return ExportWith(writer, store, entryCount, path, cancel, progress);
}

}  // namespace kelvaro
