#include <sys/stat.h>

#include "capture_file.h"
#include "import_export.h"
#include "stream_datagrams.h"
#include "system_error.h"

namespace kelvaro {
namespace {

// Datagrams read from a file go to the view in batches of about this size, as a capture's do.
constexpr std::size_t kFileBatchBytes = 256 * 1024;
// A file's records are counted at least this often, whether shown or not.
constexpr std::uint64_t kFileCountRecords = 4096;

}  // namespace

int ImportCapture(const std::string& path, const std::string& filter, TCaptureChannel& channel,
                  const std::atomic<bool>& cancel,
                  const std::function<void(std::size_t done, std::size_t total)>& progress,
                  std::uint64_t& lastRecord) {
    struct stat info {};
    const std::size_t fileSize =
        stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
    TEntryBatch batch;
    bool open = true;
    std::uint64_t read = 0;
    std::uint64_t filtered = 0;
    const auto handOver = [&] {
        channel.CountDatagrams(read, filtered);
        read = filtered = 0;
        if (!batch.Empty()) {
            open = channel.AppendEntries(std::move(batch), cancel) && open;
            batch = TEntryBatch();
        }
    };
    std::string errorText;
    std::size_t bytesRead = 0;
    const int error = ReadCaptureFile(
        path,
        [&](const TFileDatagram& record) {
            lastRecord = record.recordNumber;
            bytesRead += record.datagram.size();
            progress(bytesRead, fileSize);
            ++read;
            if (PassesPortFilter(DecodePacketFields(record.datagram), channel.PortFilter())) {
                batch.AddDatagram(record.recordNumber, record.timestampNs, record.datagram);
            } else {
                ++filtered;
            }
            if (batch.Bytes() >= kFileBatchBytes || read >= kFileCountRecords) {
                handOver();
            }
            return open && !cancel.load(std::memory_order_relaxed);
        },
        errorText, filter);
    // The line names the file: the reason alone does not say which one. A refused expression is
    // the expression's fault, whichever file, and its line says so.
    if (error == kFileFilterError) {
        batch.AddText(ErrorLine(FilterRefusedText(errorText)));
    } else if (error == kFileFormatError) {
        batch.AddText(ErrorLine(path + ": " + errorText));
    } else if (error != 0) {
        batch.AddText(ErrorLine(path + ": " + SystemErrorText(error)));
    }
    handOver();
    return error;
}

}  // namespace kelvaro
