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
#include "checked_open.h"
#include "error_line.h"
#include "packet_report.h"
#include "stream_road.h"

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

// Takes a stream's datagrams into the printer as they arrive; what is formatted is written out
// as soon as the stream pauses, and now and then during a flood. `fd` is the stream's, looked at
// to see whether more is waiting (-1: a file, printed at its end).
class TPrintIntake : public TRecordIntake {
public:
    TPrintIntake(TPrinter& printer, int fd) : FPrinter(printer), FFd(fd) {}
    bool Datagram(std::uint64_t recordNumber, std::int64_t timestampNs,
                  std::span<const std::uint8_t> datagram) override {
        return FPrinter.Add({recordNumber, timestampNs, datagram});
    }
    bool Comment(const std::string& line) override {
        // After the reports before it, as the window shows it: over ssh this is the only word of
        // why the capture at the other end stopped.
        if ((FWriteError = FPrinter.Flush()) != 0) {
            return false;
        }
        std::fprintf(stderr, "%s\n", line.c_str());
        return true;
    }
    bool ChunkTaken() override {
        if ((FWriteError = FPrinter.WriteError()) != 0) {
            return false;
        }
        if (FFd < 0) {
            return true;
        }
        if (const TClock::time_point now = TClock::now();
            !InputReady(FFd) || now - FLastFlush >= kStreamFlushInterval) {
            FWriteError = FPrinter.Flush();
            FLastFlush = now;
        }
        return FWriteError == 0;
    }
    int WriteError() const { return FWriteError; }

private:
    using TClock = std::chrono::steady_clock;
    TPrinter& FPrinter;
    int FFd;
    int FWriteError = 0;
    TClock::time_point FLastFlush = TClock::now();
};

// The reports read before a failure are printed before it is told; a failed write comes first.
TFailure PrintedOutcome(TFailure readFailure, TPrinter& printer, const TPrintIntake& intake) {
    int writeError = intake.WriteError();
    if (writeError == 0) {
        writeError = printer.Finish();
    }
    return writeError != 0 ? TFailure::System(writeError) : std::move(readFailure);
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

TFailure PrintCaptureStream(int fd, const std::string& name, std::int32_t port, std::FILE* out,
                            const std::string& filter) {
    fcntl(fd, F_SETPIPE_SZ, kStreamPipeBytes);  // only pipes have one; a failure costs nothing
    TPrinter printer(out, port);
    TPrintIntake intake(printer, fd);
    TDescriptorSource source(fd, kStreamChunkBytes);
    return PrintedOutcome(ReadCaptureStream(source, filter, intake, name), printer, intake);
}

TFailure PrintCaptureFile(const std::string& path, std::int32_t port, std::FILE* out,
                          const std::string& filter) {
    if (path == kStandardInputName) {
        // Typed into a terminal, `kelvaro --read -` would wait for keystrokes that can never make
        // a capture stream: it was meant to stand at the end of a pipe. Refused as a terminal
        // named on the command line is.
        if (isatty(STDIN_FILENO)) {
            return {TFailureKind::kMessage, ESPIPE, kTerminalInputText, {}};
        }
        return PrintCaptureStream(STDIN_FILENO, {}, port, out, filter);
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
            return TFailure::System(openError, path);
        }
        TFailure failure = PrintCaptureStream(fifo.fd, path, port, out, filter);
        close(fifo.fd);
        return failure;
    }
    TPrinter printer(out, port);
    TPrintIntake intake(printer, -1);
    return PrintedOutcome(ReadCaptureFile(path, intake, filter), printer, intake);
}

}  // namespace kelvaro
