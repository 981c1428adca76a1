#include "capture_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include "capture_stream.h"
#include "checked_open.h"
#include "link_layer.h"
#include "private_file.h"
#include "stream_datagrams.h"

namespace kelvaro {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// Big enough that reading a file costs few system calls.
constexpr std::size_t kReadBufferBytes = 256 << 10;

// pcap with nanosecond timestamps: live capture's timestamps are nanoseconds, and tcpdump,
// tshark and libpcap since 1.5 read this magic.
constexpr std::uint32_t kPcapMagicNano = 0xA1B23C4D;
constexpr std::uint16_t kPcapVersionMajor = 2;
constexpr std::uint16_t kPcapVersionMinor = 4;
// Each record is an IP datagram with no link header.
constexpr auto kFileLinkType = static_cast<std::uint32_t>(kLinkTypeRaw);
constexpr auto kSnapLength = static_cast<std::uint32_t>(kMaxSnapLength);
constexpr std::size_t kRecordHeaderSize = 16;
// The format's seconds field is 32 bits, which libpcap and tcpdump read as signed: later
// seconds come back negative.
constexpr std::int64_t kLastSecond = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kLastHeldNs = kLastSecond * kNsPerSecond + (kNsPerSecond - 1);
constexpr std::size_t kWriteBufferBytes = 1 << 16;

using TSink = std::function<bool(const TFileDatagram&)>;

// Reads a stream through the one stream reader, a chunk at a time from `readChunk`, which sets
// the chunk (empty at the end) and returns 0 or an errno value.
template <typename TReadChunk>
int ReadStream(TReadChunk&& readChunk, const TSink& sink, std::string& errorText,
               const std::string& filter) {
    errorText.clear();
    TStreamDatagrams datagrams(filter);
    if (!datagrams.CheckExpression()) {
        errorText = datagrams.ErrorText();
        return kFileFilterError;
    }
    TCaptureStreamReader reader;
    int result = 0;
    const auto onRecord = [&](const TStreamRecord& record) {
        std::span<const std::uint8_t> datagram;
        switch (datagrams.Take(record, datagram)) {
            case TStreamDatagrams::TResult::kShown:
                return sink({record.recordNumber, record.timestampNs, datagram});
            case TStreamDatagrams::TResult::kSkipped:
                return true;  // its number stays its place
            case TStreamDatagrams::TResult::kFilterRefused:
                errorText = datagrams.ErrorText();
                result = kFileFilterError;
                return false;
        }
        return true;
    };
    for (;;) {
        std::span<const std::uint8_t> chunk;
        if (const int error = readChunk(chunk)) {
            return error;
        }
        if (chunk.empty() || !reader.Feed(chunk, onRecord) || reader.Stopped()) {
            break;
        }
    }
    if (reader.Stopped()) {
        return result;
    }
    if (!reader.Finish()) {
        errorText = reader.ErrorText();
        return kFileFormatError;
    }
    return 0;
}

void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

}  // namespace

int ReadCaptureFile(const std::string& path, const TSink& sink, std::string& errorText,
                    const std::string& filter) {
    // Only a regular file: opening a FIFO waits for a writer, and reading a FIFO or a terminal
    // waits for bytes, with nothing that could wake the wait. The name is looked at first, so that
    // a FIFO is never opened at all, and what is opened must be the file looked at: the name may
    // have been made to stand for a device meanwhile (O_NONBLOCK keeps that open from waiting).
    const TCheckedOpen opened = OpenChecked(path, kAcceptRegularFile);
    if (opened.error != 0) {
        return opened.error;
    }
    const int fd = opened.fd;
    if (fcntl(fd, F_SETFL, 0) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    // Closed however the reading ends, a throwing sink included.
    const std::unique_ptr<const int, void (*)(const int*)> closer(
        &fd, [](const int* open) { close(*open); });
    std::vector<std::uint8_t> buffer(kReadBufferBytes);
    const auto readChunk = [fd, &buffer](std::span<const std::uint8_t>& chunk) {
        ssize_t count = 0;
        do {
            count = read(fd, buffer.data(), buffer.size());
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            return errno;
        }
        chunk = {buffer.data(), static_cast<std::size_t>(count)};
        return 0;
    };
    return ReadStream(readChunk, sink, errorText, filter);
}

int ReadCaptureImage(std::span<const std::uint8_t> image, const TSink& sink, std::string& errorText,
                     const std::string& filter) {
    // In chunks, as a file's bytes arrive, so that the image reads exactly as the file would.
    std::size_t offset = 0;
    const auto readChunk = [image, &offset](std::span<const std::uint8_t>& chunk) {
        const std::size_t size = std::min(kReadBufferBytes, image.size() - offset);
        chunk = image.subspan(offset, size);
        offset += size;
        return 0;
    };
    return ReadStream(readChunk, sink, errorText, filter);
}

TCaptureFileWriter::~TCaptureFileWriter() {
    Abandon();
}

int TCaptureFileWriter::Open(const std::string& path) {
    Abandon();
    FError = 0;
    FClampedTimes = 0;
    if (const int error = FFile.Open(path)) {
        return Fail(error);
    }
    FBuffer.clear();
    FBuffer.reserve(kWriteBufferBytes + kRecordHeaderSize);
    PutLe32(FBuffer, kPcapMagicNano);
    PutLe16(FBuffer, kPcapVersionMajor);
    PutLe16(FBuffer, kPcapVersionMinor);
    PutLe32(FBuffer, 0);  // time zone offset: timestamps are UTC
    PutLe32(FBuffer, 0);  // timestamp accuracy: unused by every reader
    PutLe32(FBuffer, kSnapLength);
    PutLe32(FBuffer, kFileLinkType);
    return 0;
}

int TCaptureFileWriter::Write(std::int64_t timestampNs, std::span<const std::uint8_t> datagram) {
    if (FError) {
        return FError;
    }
    if (FFile.Fd() < 0) {
        return EBADF;
    }
    if (datagram.size() > std::numeric_limits<std::uint32_t>::max()) {
        return Fail(EOVERFLOW);
    }
    // One record out of range (a stream's writer chooses its times) must not cost the others.
    const std::int64_t heldNs = std::clamp<std::int64_t>(timestampNs, 0, kLastHeldNs);
    if (heldNs != timestampNs) {
        ++FClampedTimes;
    }
    const std::int64_t seconds = heldNs / kNsPerSecond;
    const auto captured =
        static_cast<std::uint32_t>(std::min<std::size_t>(datagram.size(), kSnapLength));
    PutLe32(FBuffer, static_cast<std::uint32_t>(seconds));
    PutLe32(FBuffer, static_cast<std::uint32_t>(heldNs % kNsPerSecond));
    PutLe32(FBuffer, captured);
    PutLe32(FBuffer, static_cast<std::uint32_t>(datagram.size()));
    FBuffer.insert(FBuffer.end(), datagram.begin(), datagram.begin() + captured);
    if (FBuffer.size() >= kWriteBufferBytes) {
        return Flush();
    }
    return 0;
}

int TCaptureFileWriter::Commit() {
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

int TCaptureFileWriter::Flush() {
    if (const int error = FFile.Write(FBuffer)) {
        return Fail(error);
    }
    FBuffer.clear();
    return 0;
}

int TCaptureFileWriter::Fail(int error) {
    Abandon();
    FError = error;
    return error;
}

void TCaptureFileWriter::Abandon() {
    FFile.Abandon();
    FBuffer.clear();
}

}  // namespace kelvaro
