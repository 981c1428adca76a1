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
#include "capture_intake.h"
#include "error_line.h"
#include "helper_process.h"
#include "stream_road.h"

namespace kelvaro {

// Runs the capture helper for one capture and hands what it reports to the host: each datagram
// numbered and filtered, the kernel's drops, and the error that ended the capture. The helper's
// pcapng stream takes the road every capture stream takes; its error line comes on a second pipe.
//
// Given a stream source instead (SetStreamSource), it reads a pcap or pcapng stream from that
// descriptor as it arrives, in the same way: each datagram numbered by its record's place in the
// stream, as a file's are; its first packet record (or its end without a failure, when it had
// none) replaces what the view showed (the batch that holds it starts the content,
// TEntryBatch::StartsContent), as an opened file's does; the end of the stream ends it as a
// capture that ended by itself.
class TSnifferThread : public QThread {
    Q_OBJECT

public:
    explicit TSnifferThread(std::shared_ptr<TSnifferHost> host, QObject* parent = nullptr);
    ~TSnifferThread() override;

    void SetInterfaceAddress(std::string address) { FInterfaceAddress = std::move(address); }
    // A libpcap filter expression: the helper compiles it and the kernel applies it; a stream
    // source's records are run through it here. Empty or blank: none. Set before start.
    void SetFilterExpression(std::string expression) { FFilterExpression = std::move(expression); }
    // The capture ended because the filter expression was refused; read once finished.
    bool FilterRefused() const { return FFilterRefused.load(std::memory_order_acquire); }
    // Reads a pcap or pcapng stream from `fd` (standard input, an opened FIFO, a file) instead of
    // running the helper; `name` names it in an error line (empty: none, as for standard input).
    // Takes ownership of `fd`, also when the thread never starts, and closes it when the reading
    // ends (its end, a failure or Terminate), together with its own description of the stream, so
    // that a writer at the other end meets a closed pipe. Set before start.
    void SetStreamSource(int fd, std::string name = {});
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
    static std::string HelperPath() { return THelperProcess::InstalledPath(); }

protected:
    void run() override {
        Execute();
        FRunEnded.store(true, std::memory_order_release);
    }

    virtual void Execute();
    // Takes one datagram of the stream into the batch for the view (numbered, port-filtered).
    virtual void ProcessPacket(std::uint64_t recordNumber, std::int64_t timestampNs,
                               std::span<const std::uint8_t> datagram);
    // The program to run as the helper: HelperPath().
    virtual std::string FindHelper() const { return HelperPath(); }

private:
    class TThreadIntake;
    // Taken from the source per read.
    static constexpr std::size_t kReadBytes = 256 * 1024;

    // The helper's run: start it, read its stream, stop it and tell why the capture ended.
    void RunHelper();
    // The stream source's run: read to its end, its damage, a refused filter or Terminate.
    void RunStreamSource();
    // Checks the address and the expression, then starts the helper.
    TFailure StartHelper();
    // Reads the source (and the helper's standard error) until the stream ends, fails or
    // Terminate.
    TFailure ReceiveLoop();
    // Reads once from the source: false when the reading is over (the stream ended, is damaged
    // or stopped, or reading failed: `failure`).
    bool ReadSource(TFailure& failure);
    // Stops the helper, reading its last records when `drain`; returns its wait status.
    int StopHelper(bool drain);
    // Why the helper's capture ended, given how the reading ended.
    TFailure HelperFailure(TFailure failure);
    // The stream source as a description of this thread's own that never blocks, where possible.
    TFailure PrepareStreamSource();
    // Tells the drops and the failure, and hands over everything held.
    void Finish(const TFailure& failure);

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
    std::atomic<std::uint64_t> FLastRecordNumber{0};

    std::string FInterfaceAddress;
    std::string FFilterExpression;
    std::string FHelperPath;
    THelperProcess FHelper;
    // A stream source is read instead of running the helper; set before start, never changed by
    // the thread, so any thread may ask.
    bool FStreamSource = false;
    std::string FStreamName;
    int FStreamFd = -1;  // the stream source, until the thread closes it
    // What is read: the helper's output or the stream source.
    int FSourceFd = -1;
    // The source is a socket that could not be made non-blocking on its own: read with
    // MSG_DONTWAIT.
    bool FSourceIsSocket = false;
    std::unique_ptr<TThreadIntake> FIntake;
    std::unique_ptr<TStreamRoad> FRoad;
    // Processing a record threw: the rest of the stream is not read.
    bool FReaderAbandoned = false;
    // What the helper says after Stop, where its datagrams are no longer kept.
    std::vector<std::uint8_t> FReadBuffer;
};

}  // namespace kelvaro
