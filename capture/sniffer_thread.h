// One capture on a thread of its own: from starting the capture helper to reaping it, or a
// capture stream read live from a descriptor (standard input, a FIFO).
#pragma once

#include <sys/types.h>

#include <QThread>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_host.h"
#include "capture_stream.h"
#include "entry_queue.h"

namespace kelvaro {

class TStreamDatagrams;

// Runs the capture helper (kelvaro-capture, the only program that holds capture rights) for one
// capture and hands what it reports to the host: each datagram numbered and filtered, the kernel's
// drops, and the error that ended the capture. The helper's pcapng stream is read by the reader
// every capture stream goes through; its error line comes on a second pipe.
//
// Given a stream source instead (SetStreamSource), it reads a pcap or pcapng stream from that
// descriptor as it arrives, in the same way: each datagram numbered by its record's place in the
// stream, as a file's are; the end of the stream ends it as a capture that ended by itself.
class TSnifferThread : public QThread {
    Q_OBJECT

public:
    static constexpr std::size_t kBufferSize = 65536;

    explicit TSnifferThread(std::shared_ptr<TSnifferHost> host, QObject* parent = nullptr);
    ~TSnifferThread() override;

    void SetInterfaceAddress(std::string address) { FInterfaceAddress = std::move(address); }
    // A libpcap filter expression: the helper compiles it and the kernel applies it; a stream
    // source's records are run through it here. Empty or blank: none. Set before start.
    void SetFilterExpression(std::string expression) { FFilterExpression = std::move(expression); }
    // The capture ended because the filter expression was refused; read once finished.
    bool FilterRefused() const { return FFilterRefused.load(std::memory_order_acquire); }
    // Reads a pcap or pcapng stream from `fd` (standard input, an opened FIFO, a file) instead of
    // running the helper. Takes ownership of `fd`, also when the thread never starts. Set before
    // start.
    void SetStreamSource(int fd);
    bool IsStreamSource() const { return FStreamSource; }
    // A stream source's last packet record read so far (its 1-based place, shown or not), 0 before
    // the first: a capture started after it numbers on from here, as after Open. Any thread.
    std::uint64_t LastRecordNumber() const {
        return FLastRecordNumber.load(std::memory_order_acquire);
    }
    // Deletes the object once the thread has finished.
    void SetFreeOnTerminate(bool freeOnTerminate);

    // Asks the capture to end and wakes it at once; callable from any thread, before or after
    // start.
    void Terminate();
    bool Terminated() const { return FTerminated.load(std::memory_order_relaxed); }

    // The descriptor the capture's datagrams arrive on (the helper's output, or the stream
    // source) once the interface is open or the stream's header is read, -1 before that and after
    // the capture.
    int CaptureFd() const { return FCaptureFd.load(); }

    // The capture helper this program runs: beside the program, in the build tree the program runs
    // from, or where it is installed; never one named by the environment. Empty when there is none.
    static std::string HelperPath();

protected:
    void run() override {
        Execute();
        FRunEnded.store(true, std::memory_order_release);
    }

    virtual void Execute();
    // Starts the helper; false (the error shown) when it could not be started.
    virtual bool OpenCaptureSocket();
    // Ends the helper and reaps it, then shows the drops and the error that ended the capture.
    virtual void CloseCaptureSocket(int ErrorCode);
    // Numbers, filters and queues the datagram in FBuffer.
    virtual void ProcessPacket(std::size_t Size);
    // The program to run as the helper: HelperPath().
    virtual std::string FindHelper() const { return HelperPath(); }
    // Queues FReport, a text line, for the view.
    void ShowReport();

    std::array<std::uint8_t, kBufferSize> FBuffer{};
    std::string FReport;
    std::string FInterfaceAddress;
    std::string FFilterExpression;

private:
    using TClock = std::chrono::steady_clock;
    // Reports wait this long at most before they are handed over, so a quiet capture still
    // shows every datagram at once to the eye, and a busy one hands over large batches.
    static constexpr auto kFlushInterval = std::chrono::milliseconds(5);
    static constexpr std::size_t kFlushBytes = 256 * 1024;
    // Kernel drops are announced at most this often.
    static constexpr auto kDropReportInterval = std::chrono::seconds(1);
    // Taken from the helper's pipe per read.
    static constexpr std::size_t kReadBytes = 256 * 1024;
    // A stopped helper has this long to say its last and exit before it is killed.
    static constexpr auto kHelperStopLimit = std::chrono::seconds(1);

    // What the helper writes to its standard error that is kept: the end of it, where its error
    // line is.
    static constexpr std::size_t kErrorBytes = 4096;
    // Taken from the helper's standard error per read turn: what a pipe holds.
    static constexpr std::size_t kErrorReadLimit = 64 * 1024;

    // Spawns the helper; 0, an errno value, or kCaptureLibraryError with FErrorText.
    int StartHelper();
    // Reads FSourceFd (and the helper's standard error) until the stream ends, fails or
    // Terminate; `errorCode` says why it failed.
    void ReceiveLoop(int& errorCode);
    // Reads once from FSourceFd; false when the stream ends (FSourceEnded), is damaged or stopped,
    // or reading failed (`errorCode`).
    bool ReadSource(int& errorCode);
    // Hands one record on; false stops the reading (the filter expression was refused).
    bool TakeRecord(const TStreamRecord& record);
    void TakeDrops(std::uint64_t droppedTotal);
    // Keeps the end of what the helper wrote to its standard error; false at its end.
    bool ReadHelperErrors();
    // Closes the helper's input, asks it to end, reads its last records (when `drain`) and
    // reaps it, killing it once kHelperStopLimit has passed; then takes what it wrote to its
    // standard error. Returns its wait status.
    int StopHelper(bool drain);
    // Why the helper's output ended while nobody asked it to stop: how it exited, else what it
    // wrote to its standard error, else how its output was cut.
    int HelperEndError(int status);
    // The stream source's run: read to its end, its damage, a refused filter or Terminate.
    void ReadStreamSource();
    // The stream source as a description of this thread's own that never blocks, where possible.
    int PrepareStreamSource();
    // Reports or counts wait to be handed over.
    bool Holding() const { return !FPending.Empty() || FUncountedReceived != 0; }
    void FlushEntries();
    void ReportKernelDrops();

    // Qt's forced kill, whose name differs from Terminate only in one letter's case, is not for
    // a capture: it would skip ending the helper.
    using QThread::terminate;

    std::shared_ptr<TSnifferHost> FHost;

    int FWakeFd = -1;
    std::atomic<bool> FTerminated{false};
    std::atomic<int> FCaptureFd{-1};
    // Orders the thread's last writes before the destructor. QThread::wait() does that too, but
    // inside a Qt built without thread-sanitizer hooks, where the checker cannot see it.
    std::atomic<bool> FRunEnded{false};
    std::atomic<bool> FFilterRefused{false};

    std::string FHelperPath;
    pid_t FHelperPid = -1;
    int FHelperInput = -1;   // the helper's standard input: closing it asks the helper to end
    int FHelperOutput = -1;  // the helper's standard output
    int FHelperErrors = -1;  // the helper's standard error
    // The end of what the helper wrote to its standard error, at most 2 * kErrorBytes.
    std::string FErrorOutput;
    // A stream source is read instead of running the helper; set before start, never changed by
    // the thread, so any thread may ask.
    bool FStreamSource = false;
    int FStreamFd = -1;  // the stream source, until the thread closes it
    // What is read: the helper's output or the stream source.
    int FSourceFd = -1;
    // The source is a socket that could not be made non-blocking on its own: read with
    // MSG_DONTWAIT.
    bool FSourceIsSocket = false;
    TCaptureStreamReader FReader;
    std::unique_ptr<TStreamDatagrams> FDatagrams;
    // The stream carries an interface: the helper opened it, or the source's header was read.
    bool FOpened = false;
    // The source reached its end without being asked to stop.
    bool FSourceEnded = false;
    // Processing a record threw: the rest of the stream is not read.
    bool FReaderAbandoned = false;
    std::vector<std::uint8_t> FReadBuffer;
    // The text of a kCaptureLibraryError.
    std::string FErrorText;
    // The stream source's datagram in FBuffer: its record's place.
    std::uint64_t FRecordNumber = 0;
    std::atomic<std::uint64_t> FLastRecordNumber{0};

    TEntryBatch FPending;
    // Datagrams taken in, and of them filtered out, since the host was last told.
    std::uint64_t FUncountedReceived = 0;
    std::uint64_t FUncountedFiltered = 0;
    std::int64_t FTimestampNs = 0;  // of the datagram in FBuffer
    TClock::time_point FLastFlush;
    TClock::time_point FLastDropCheck;
    std::uint64_t FDroppedTotal = 0;  // since the capture began
    std::uint64_t FDropsReported = 0;
    // A stream's drop counts start again with each section: the totals of sections gone by, and
    // the last count of the current one.
    std::uint64_t FDropsBefore = 0;
    std::uint64_t FSectionDrops = 0;
};

}  // namespace kelvaro
