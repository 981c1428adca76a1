#include "capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include "checked_open.h"
#include "link_layer.h"
#include "private_file.h"
#include "stream_road.h"

namespace kelvaro {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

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

// Tells the reading's progress after each chunk, on the reading thread.
class TProgressSource : public TChunkSource {
public:
    TProgressSource(TDescriptorSource& source, std::uint64_t size, const TReadProgress& progress)
        : FSource(source), FSize(size), FProgress(progress) {}
    TRead Read(std::span<const std::uint8_t>& chunk, int& error) override {
        const TRead read = FSource.Read(chunk, error);
        if (FProgress) {
            FProgress(FSource.BytesRead(), FSize);
        }
        return read;
    }

private:
    TDescriptorSource& FSource;
    std::uint64_t FSize;
    const TReadProgress& FProgress;
};

// Hands a reading's datagrams to a file reader's sink.
class TSinkIntake : public TRecordIntake {
public:
    explicit TSinkIntake(const TSink& sink) : FSink(sink) {}
    bool Datagram(std::uint64_t recordNumber, std::int64_t timestampNs,
                  std::span<const std::uint8_t> datagram) override {
        return FSink({recordNumber, timestampNs, datagram});
    }

private:
    const TSink& FSink;
};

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

TFailure ReadCaptureFile(const std::string& path, TRecordIntake& intake, const std::string& filter,
                         const TReadProgress& progress) {
    // Only a regular file: opening a FIFO waits for a writer, and reading a FIFO or a terminal
    // waits for bytes, with nothing that could wake the wait. The name is looked at first, so that
    // a FIFO is never opened at all, and what is opened must be the file looked at: the name may
    // have been made to stand for a device meanwhile (O_NONBLOCK keeps that open from waiting).
    const TCheckedOpen opened = OpenChecked(path, kAcceptRegularFile);
    if (opened.error != 0) {
        return TFailure::System(opened.error, path);
    }
    const int fd = opened.fd;
    // Closed however the reading ends, a throwing intake included.
    const std::unique_ptr<const int, void (*)(const int*)> closer(
        &fd, [](const int* open) { close(*open); });
    if (fcntl(fd, F_SETFL, 0) != 0) {
        return TFailure::System(errno, path);
    }
    struct stat status {};
    const std::uint64_t size =
        fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    TDescriptorSource file(fd);
    TProgressSource source(file, size, progress);
    return ReadCaptureStream(source, filter, intake, path);
}

TFailure ReadCaptureFile(const std::string& path, const TSink& sink, const std::string& filter) {
    TSinkIntake intake(sink);
    return ReadCaptureFile(path, intake, filter);
}

TFailure ReadCaptureImage(std::span<const std::uint8_t> image, const TSink& sink,
                          const std::string& filter) {
    TImageSource source(image);
    TSinkIntake intake(sink);
    return ReadCaptureStream(source, filter, intake);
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
