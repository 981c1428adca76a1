// One capture, from opening the socket to closing it, on a thread of its own.
#pragma once

#include <QThread>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "live_capture.h"
#include "report_queue.h"

namespace kelvaro {

// What a capture needs of the window that shows it. Every call comes from a capture thread, so
// each must be safe from any thread. A capture shares the ownership of its host, so a capture
// that is slow to end can never reach a host that is gone.
class TSnifferHost {
public:
    virtual ~TSnifferHost() = default;
    // Counts one datagram and returns its number; numbers are unique across all captures.
    virtual std::uint64_t NextPacketNumber() = 0;
    // The current port filter; negative means none.
    virtual std::int32_t PortFilter() const = 0;
    // Hands datagrams and texts to the main thread in order. May wait while the view is behind,
    // but not once `cancel` is set; false when they can no longer be shown (the window is gone).
    virtual bool AppendEntries(TEntryBatch&& batch, const std::atomic<bool>& cancel) = 0;
    // An empty batch to fill next, one handed back when the host has one.
    virtual TEntryBatch SpareBatch() { return {}; }
};

class TSnifferThread : public QThread {
    Q_OBJECT

public:
    // Datagrams of this size or less carry nothing past a bare IPv4 header and are skipped.
    static constexpr std::size_t kMinReportedSize = 20;
    static constexpr std::size_t kBufferSize = 65536;

    explicit TSnifferThread(std::shared_ptr<TSnifferHost> host, QObject* parent = nullptr);
    ~TSnifferThread() override;

    void SetInterfaceAddress(std::string address) { FInterfaceAddress = std::move(address); }
    // Deletes the object once the thread has finished.
    void SetFreeOnTerminate(bool freeOnTerminate);

    // Asks the capture to end and wakes it at once; callable from any thread, before or after
    // start.
    void Terminate();
    bool Terminated() const { return FTerminated.load(std::memory_order_relaxed); }

    // The capture's descriptor while a capture runs, -1 otherwise.
    int CaptureFd() const { return FCaptureFd.load(); }

protected:
    void run() override {
        Execute();
        FRunEnded.store(true, std::memory_order_release);
    }

    virtual void Execute();
    virtual bool OpenCaptureSocket();
    virtual void CloseCaptureSocket(int ErrorCode);
    virtual void ProcessPacket(std::size_t Size);
    // Queues FReport, a text line, for the view.
    void ShowReport();

    std::array<std::uint8_t, kBufferSize> FBuffer{};
    std::string FReport;
    std::string FInterfaceAddress;

private:
    using TClock = std::chrono::steady_clock;
    // Reports wait this long at most before they are handed over, so a quiet capture still
    // shows every datagram at once to the eye, and a busy one hands over large batches.
    static constexpr auto kFlushInterval = std::chrono::milliseconds(5);
    static constexpr std::size_t kFlushBytes = 256 * 1024;
    // Kernel drops are announced at most this often.
    static constexpr auto kDropReportInterval = std::chrono::seconds(1);

    void ReceiveLoop(int& errorCode);
    static void TakeDatagram(void* self, std::span<const std::uint8_t> datagram,
                             std::int64_t timestampNs);
    void FlushReports();
    void ReportKernelDrops();

    // Qt's forced kill, whose name differs from Terminate only in one letter's case, is not for
    // a capture: it would skip closing the socket.
    using QThread::terminate;

    std::shared_ptr<TSnifferHost> FHost;
    // Datagrams taken from the kernel's ring per call, between checks for Stop and flushes.
    static constexpr int kDispatchBatch = 512;

    TLiveCapture FCapture;
    int FWakeFd = -1;
    std::atomic<bool> FTerminated{false};
    std::atomic<int> FCaptureFd{-1};
    // Orders the thread's last writes before the destructor. QThread::wait() does that too, but
    // inside a Qt built without thread-sanitizer hooks, where the checker cannot see it.
    std::atomic<bool> FRunEnded{false};
    TEntryBatch FPending;
    std::int64_t FTimestampNs = 0;  // of the datagram in FBuffer
    TClock::time_point FLastFlush;
    TClock::time_point FLastDropCheck;
    std::uint64_t FDropsReported = 0;
};

}  // namespace kelvaro
