#include "capture_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "capture_stream.h"
#include "checked_open.h"
#include "link_layer.h"
#include "private_file.h"
#include "stream_datagrams.h"

namespace kelvaro {
namespace {

// Big enough that reading a file costs few system calls.
constexpr std::size_t kReadBufferBytes = 256 << 10;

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

}  // namespace kelvaro
