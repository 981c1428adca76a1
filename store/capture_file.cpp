#include "capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "checked_open.h"
#include "link_layer.h"
#include "private_file.h"
#include "stream_road.h"

namespace kelvaro {
namespace {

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

}  // namespace kelvaro
