#include "read_printer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture_file.h"
#include "capture_stream.h"
#include "checked_open.h"
#include "error_line.h"
#include "packet_report.h"
#include "stream_datagrams.h"
#include "system_error.h"

namespace kelvaro {
namespace {

// Building the reports is nearly all of the work, and each datagram's report stands alone: the
// file is read on the calling thread in batches, which formatting threads turn into text, and
// the texts are written in the file's order. A batch is bounded in datagrams (small ones make
// many lines each) and in bytes; the batches in flight bound the memory.
constexpr std::size_t kBatchRecords = 4096;
constexpr std::size_t kBatchBytes = 256u << 10;
constexpr std::size_t kMaxFormatters = 4;
constexpr std::size_t kBatchesPerFormatter = 2;
// Worded as the window words it for `kelvaro -`.
constexpr char kTerminalInputText[] =
    "стандартный ввод — терминал, а не поток захвата: подайте поток через канал "
    "(… | kelvaro --read -)";
// Datagrams read from the file, and then their text.
struct TBatch {
    struct TRecord {
        std::uint64_t number;
        std::size_t offset;
        std::size_t size;
    };
    std::vector<std::uint8_t> bytes;
    std::vector<TRecord> records;
    std::string text;
    bool taken = false;  // by a formatting thread
    bool ready = false;  // its text is complete

    void Clear() {
        bytes.clear();
        records.clear();
        text.clear();
        taken = ready = false;
    }
    bool Full() const { return records.size() >= kBatchRecords || bytes.size() >= kBatchBytes; }

    // Each report parts from what precedes it, the view's first (empty) line included, with a
    // line break; its own lines end as the view's do.
    void Format() {
        text.clear();
        for (const TRecord& record : records) {
            text.push_back('\n');
            AppendPacketReport(text, std::span(bytes).subspan(record.offset, record.size),
                               record.number, kNoPortFilter, TLineEnd::kLf);
        }
    }
};

class TPrinter {
public:
    TPrinter(std::FILE* out, std::int32_t port) : FOut(out), FPort(port) {
        const std::size_t formatters =
            std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxFormatters);
        FMaxInFlight = formatters * kBatchesPerFormatter;
        for (std::size_t i = 0; i < formatters; ++i) {
            FFormatters.emplace_back([this] { FormatBatches(); });
        }
        FFilling = NewBatch();
    }

    ~TPrinter() {
        {
            std::lock_guard lock(FMutex);
            FStopping = true;
        }
        FWork.notify_all();
        for (std::thread& formatter : FFormatters) {
            formatter.join();
        }
    }

    // The sink of the file's records; false once writing has failed.
    bool Add(const TFileDatagram& record) {
        if (FPort >= 0 && !PassesPortFilter(DecodePacketFields(record.datagram), FPort)) {
            return true;
        }
        TBatch& batch = *FFilling;
        batch.records.push_back({record.recordNumber, batch.bytes.size(), record.datagram.size()});
        batch.bytes.insert(batch.bytes.end(), record.datagram.begin(), record.datagram.end());
        if (batch.Full()) {
            Submit();
        }
        return FError == 0;
    }

    // Writes everything added and flushes it out; 0 or the errno of the failed write.
    int Finish() {
        if (!FFilling->records.empty()) {
            Submit();
        }
        WriteReady(0);
        if (FError == 0) {
            errno = 0;
            if (std::fflush(FOut) != 0) {
                FError = errno != 0 ? errno : EIO;
            }
        }
        return FError;
    }

    // Writes out everything added so far, formatted; 0 or the errno of the failed write.
    int Flush() { return Finish(); }
    int WriteError() const { return FError; }

private:
    std::unique_ptr<TBatch> NewBatch() {
        std::lock_guard lock(FMutex);
        if (FFree.empty()) {
            return std::make_unique<TBatch>();
        }
        std::unique_ptr<TBatch> batch = std::move(FFree.back());
        FFree.pop_back();
        return batch;
    }

    void Submit() {
        {
            std::lock_guard lock(FMutex);
            FInFlight.push_back(std::move(FFilling));
        }
        FWork.notify_one();
        WriteReady(FMaxInFlight - 1);
        FFilling = NewBatch();
    }

    // Writes finished batches in order until no more than `keep` are in flight.
    void WriteReady(std::size_t keep) {
        std::unique_lock lock(FMutex);
        while (FInFlight.size() > keep) {
            FDone.wait(lock, [&] { return FInFlight.front()->ready; });
            std::unique_ptr<TBatch> batch = std::move(FInFlight.front());
            FInFlight.pop_front();
            lock.unlock();
            if (FError == 0) {
                errno = 0;
                if (std::fwrite(batch->text.data(), 1, batch->text.size(), FOut) !=
                    batch->text.size()) {
                    FError = errno != 0 ? errno : EIO;
                }
            }
            batch->Clear();
            lock.lock();
            FFree.push_back(std::move(batch));
        }
    }

    void FormatBatches() {
        std::unique_lock lock(FMutex);
        for (;;) {
            TBatch* batch = nullptr;
            FWork.wait(lock, [&] {
                for (const auto& waiting : FInFlight) {
                    if (!waiting->taken) {
                        batch = waiting.get();
                        return true;
                    }
                }
                return FStopping;
            });
            if (!batch) {
                return;
            }
            batch->taken = true;
            lock.unlock();
            batch->Format();
            lock.lock();
            batch->ready = true;
            FDone.notify_one();
        }
    }

    std::FILE* const FOut;
    const std::int32_t FPort;
    std::size_t FMaxInFlight = 1;
    int FError = 0;  // the main thread's alone
    std::unique_ptr<TBatch> FFilling;

    std::mutex FMutex;
    std::condition_variable FWork;                  // a batch to format, or stop
    std::condition_variable FDone;                  // a batch formatted
    std::deque<std::unique_ptr<TBatch>> FInFlight;  // in the file's order
    std::vector<std::unique_ptr<TBatch>> FFree;
    bool FStopping = false;
    std::vector<std::thread> FFormatters;
};

// A stream is read in chunks as large as a pipe gives at once, from a pipe made this large where
// the system lets it: fewer, larger reads when the writer is fast.
constexpr std::size_t kStreamChunkBytes = 1u << 20;
constexpr int kStreamPipeBytes = 1 << 20;
// While records keep arriving, what is formatted reaches the output at least this often.
constexpr auto kStreamFlushInterval = std::chrono::milliseconds(100);

// Whether `fd` has bytes (or its end) to read at once.
bool InputReady(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

// Reads the stream on `fd` through the stream reader into `printer`, as it arrives. Returns 0, an
// errno value (reading or writing), kFileFormatError or kFileFilterError with `errorText` set.
int ReadStreamInto(int fd, TPrinter& printer, std::string& errorText, const std::string& filter,
                   int& writeError) {
    TStreamDatagrams datagrams(filter);
    if (!datagrams.CheckExpression()) {
        errorText = datagrams.ErrorText();
        return kFileFilterError;
    }
    fcntl(fd, F_SETPIPE_SZ, kStreamPipeBytes);  // only pipes have one; a failure costs nothing
    TCaptureStreamReader reader;
    std::vector<std::uint8_t> chunk(kStreamChunkBytes);
    bool filterRefused = false;
    const auto onRecord = [&](const TStreamRecord& record) {
        if (record.type == TStreamRecordType::kStatistics && !record.comment.empty()) {
            // After the reports before it, as the window shows it: over ssh this is the only
            // word of why the capture at the other end stopped.
            if ((writeError = printer.Flush()) != 0) {
                return false;
            }
            std::fprintf(stderr, "%s\n", StreamCommentLine(record.comment).c_str());
        }
        std::span<const std::uint8_t> datagram;
        switch (datagrams.Take(record, datagram)) {
            case TStreamDatagrams::TResult::kShown:
                return printer.Add({record.recordNumber, record.timestampNs, datagram});
            case TStreamDatagrams::TResult::kSkipped:
                return true;
            case TStreamDatagrams::TResult::kFilterRefused:
                filterRefused = true;
                return false;
        }
        return true;
    };
    using TClock = std::chrono::steady_clock;
    TClock::time_point lastFlush = TClock::now();
    for (;;) {
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                // Standard input may have been left non-blocking by whoever shares it.
                pollfd wait{fd, POLLIN, 0};
                poll(&wait, 1, -1);
                continue;
            }
            return errno;
        }
        if (n == 0) {
            break;
        }
        const bool whole =
            reader.Feed(std::span(chunk.data(), static_cast<std::size_t>(n)), onRecord);
        if (filterRefused) {
            errorText = datagrams.ErrorText();
            return kFileFilterError;
        }
        if (!whole) {
            errorText = reader.ErrorText();
            return kFileFormatError;
        }
        if ((writeError = printer.WriteError()) != 0 || reader.Stopped()) {
            return 0;
        }
        // Shown as soon as the writer pauses, and now and then during a flood.
        if (const TClock::time_point now = TClock::now();
            !InputReady(fd) || now - lastFlush >= kStreamFlushInterval) {
            if ((writeError = printer.Flush()) != 0) {
                return 0;
            }
            lastFlush = now;
        }
    }
    if (!reader.Finish()) {
        errorText = reader.ErrorText();
        return kFileFormatError;
    }
    return 0;
}

// Waits on the FIFO `fd`, opened without waiting, for its first writer, which a blocking open
// would have waited for: until then a read would find no writer and end at once. Then makes its
// reads wait for records. 0 or an errno value.
int AwaitWriter(int fd) {
    pollfd writer{fd, POLLIN, 0};
    // A FIFO opened for reading tells no hang-up before a writer has come and gone.
    while (poll(&writer, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

// The reason alone ("No such file or directory") does not say which input it was about: the
// name goes with it.
int ReadOutcome(int readError, int writeError, const std::string& formatText,
                const std::string& name, std::string& error) {
    if (writeError != 0) {
        error = ErrorLine(SystemErrorText(writeError));
        return writeError;
    }
    if (readError == kFileFilterError) {
        error = ErrorLine(FilterRefusedText(formatText));
    } else if (readError != 0) {
        const std::string reason =
            readError == kFileFormatError ? formatText : SystemErrorText(readError);
        error = ErrorLine(name.empty() ? reason : name + ": " + reason);
    }
    return readError;
}

int PrintCaptureStream(int fd, const std::string& name, std::int32_t port, std::FILE* out,
                       std::string& error, const std::string& filter) {
    std::string formatText;
    int readError = 0;
    int writeError = 0;
    {
        TPrinter printer(out, port);
        readError = ReadStreamInto(fd, printer, formatText, filter, writeError);
        // The reports read before a damaged record are printed before the error is told.
        if (writeError == 0) {
            writeError = printer.Finish();
        }
    }
    return ReadOutcome(readError, writeError, formatText, name, error);
}

int PrintCaptureFile(const std::string& path, std::int32_t port, std::FILE* out, std::string& error,
                     const std::string& filter) {
    if (path == kStandardInputPath) {
        // Typed into a terminal, `kelvaro --read -` would wait for keystrokes that can never make
        // a capture stream: it was meant to stand at the end of a pipe. Refused as a terminal
        // named on the command line is.
        if (isatty(STDIN_FILENO)) {
            error = ErrorLine(kTerminalInputText);
            return ESPIPE;
        }
        return PrintCaptureStream(STDIN_FILENO, {}, port, out, error, filter);
    }
    // A FIFO is read as a stream; the one opened must be the FIFO looked at, never a device that
    // the name was made to stand for meanwhile. Anything else is read as a capture file.
    if (const TCheckedOpen fifo = OpenChecked(path, kAcceptFifo);
        fifo.kind == TCheckedKind::kFifo) {
        int openError = fifo.error;
        // Waits for a writer, as reading a FIFO does; the program has nothing else to do.
        if (openError == 0 && (openError = AwaitWriter(fifo.fd)) != 0) {
            close(fifo.fd);
        }
        if (openError != 0) {
            error = ErrorLine(path + ": " + SystemErrorText(openError));
            return openError;
        }
        const int status = PrintCaptureStream(fifo.fd, path, port, out, error, filter);
        close(fifo.fd);
        return status;
    }
    std::string formatText;
    int readError = 0;
    int writeError = 0;
    {
        TPrinter printer(out, port);
        readError = ReadCaptureFile(
            path, [&](const TFileDatagram& record) { return printer.Add(record); }, formatText,
            filter);
        // The reports read before a damaged record are printed before the error is told.
        writeError = printer.Finish();
    }
    return ReadOutcome(readError, writeError, formatText, path, error);
}

}  // namespace kelvaro
