// One capture, from opening the socket to closing it, on a thread of its own.
#pragma once

#include <QThread>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "raw_socket.h"
#include "report_queue.h"

namespace kelvaro {

// What a capture needs of the window that shows it. NextPacketNumber and PortFilter are called
// on capture threads, so they must be safe to call from any thread.
class TSnifferHost {
public:
    virtual ~TSnifferHost() = default;
    // Counts one datagram and returns its number; numbers are unique across all captures.
    virtual std::uint64_t NextPacketNumber() = 0;
    // The current port filter; negative means none.
    virtual std::int32_t PortFilter() const = 0;
    // Hands texts to the main thread in order. May wait while the view is behind, but not once
    // `cancel` is set; false when the texts can no longer be shown (the window is gone).
    virtual bool AppendReports(TReportBatch&& batch, const std::atomic<bool>& cancel) = 0;
};

class TSnifferThread : public QThread {
    Q_OBJECT

public:
    // Datagrams of this size or less carry nothing past a bare IPv4 header and are skipped.
    static constexpr std::size_t kMinReportedSize = 20;
    static constexpr std::size_t kBufferSize = 65536;

    explicit TSnifferThread(TSnifferHost& host, QObject* parent = nullptr);
    ~TSnifferThread() override;

    void SetInterfaceAddress(std::string address) { FInterfaceAddress = std::move(address); }
    // Deletes the object once the thread has finished.
    void SetFreeOnTerminate(bool freeOnTerminate);

    // Asks the capture to end and wakes it at once; callable from any thread, before or after
    // start.
    void Terminate();
    bool Terminated() const { return FTerminated.load(std::memory_order_relaxed); }

    // The socket's descriptor while a capture runs, -1 otherwise.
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
    // Queues FReport for the view.
    void ShowReport();

    std::array<std::uint8_t, kBufferSize> FBuffer{};
    std::string FReport;
    std::string FInterfaceAddress;

private:
    using TClock = std::chrono::steady_clock;
    // Reports wait this long at most before they are handed over, so a quiet capture still
    // shows every datagram at once to the eye, and a busy one hands over large batches.
    static constexpr auto kFlushInterval = std::chrono::milliseconds(5);
    static constexpr std::size_t kFlushBytes = 64 * 1024;
    // Kernel drops are announced at most this often.
    static constexpr auto kDropReportInterval = std::chrono::seconds(1);

    void ReceiveLoop(int& errorCode);
    void FlushReports();
    void ReportKernelDrops();

    TSnifferHost& FHost;
    TRawCaptureSocket FSocket;
    int FWakeFd = -1;
    std::atomic<bool> FTerminated{false};
    std::atomic<int> FCaptureFd{-1};
    // Orders the thread's last writes before the destructor. QThread::wait() does that too, but
    // inside a Qt built without thread-sanitizer hooks, where the checker cannot see it.
    std::atomic<bool> FRunEnded{false};
    TReportBatch FPending;
    TClock::time_point FLastFlush;
    TClock::time_point FLastDropCheck;
    std::uint64_t FDropsReported = 0;
};

}  // namespace kelvaro
