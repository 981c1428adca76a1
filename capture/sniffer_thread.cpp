#include "sniffer_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "packet_report.h"
#include "system_error.h"

namespace kelvaro {

TSnifferThread::TSnifferThread(std::shared_ptr<TSnifferHost> host, QObject* parent)
    : QThread(parent), FHost(std::move(host)), FWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    FReport.reserve(8 * 1024);
}

TSnifferThread::~TSnifferThread() {
    [[maybe_unused]] const bool runEnded = FRunEnded.load(std::memory_order_acquire);
    if (FWakeFd >= 0) {
        close(FWakeFd);
    }
}

void TSnifferThread::SetFreeOnTerminate(bool freeOnTerminate) {
    if (freeOnTerminate) {
        connect(this, &QThread::finished, this, &QObject::deleteLater, Qt::UniqueConnection);
    } else {
        disconnect(this, &QThread::finished, this, &QObject::deleteLater);
    }
}

void TSnifferThread::Terminate() {
    FTerminated.store(true);
    if (FWakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(FWakeFd, &one, sizeof one);
    }
}

void TSnifferThread::Execute() {
    if (Terminated()) {
        return;
    }
    if (!OpenCaptureSocket()) {
        return;
    }
    int errorCode = 0;
    try {
        ReceiveLoop(errorCode);
    } catch (...) {
        // A datagram that could not be processed ends the capture; the socket is still closed.
    }
    CloseCaptureSocket(errorCode);
}

void TSnifferThread::TakeDatagram(void* self, std::span<const std::uint8_t> datagram,
                                  std::int64_t timestampNs) {
    auto* thread = static_cast<TSnifferThread*>(self);
    // The bytes live in the kernel's ring only during this call.
    const std::size_t size = std::min(datagram.size(), thread->FBuffer.size());
    if (size <= kMinReportedSize) {
        return;
    }
    std::memcpy(thread->FBuffer.data(), datagram.data(), size);
    thread->FTimestampNs = timestampNs;
    thread->ProcessPacket(size);
}

void TSnifferThread::ReceiveLoop(int& errorCode) {
    if (FWakeFd < 0) {
        errorCode = EMFILE;
        return;
    }
    FLastFlush = FLastDropCheck = TClock::now();
    while (!Terminated()) {
        const int taken = FCapture.Dispatch(kDispatchBatch, &TakeDatagram, this, errorCode);
        if (taken < 0) {
            return;
        }
        if (taken > 0) {
            const auto now = TClock::now();
            if (FPending.Bytes() >= kFlushBytes || now - FLastFlush >= kFlushInterval) {
                FlushReports();
            }
            if (now - FLastDropCheck >= kDropReportInterval) {
                ReportKernelDrops();
            }
            continue;
        }
        // Nothing pending: hand over what is held once it has waited long enough, then sleep
        // until a datagram, Terminate or that deadline.
        int timeoutMs = -1;
        if (!FPending.Empty()) {
            const auto waited = TClock::now() - FLastFlush;
            if (waited >= kFlushInterval) {
                FlushReports();
            } else {
                timeoutMs = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(kFlushInterval - waited).count());
            }
        }
        if (TClock::now() - FLastDropCheck >= kDropReportInterval) {
            ReportKernelDrops();
        }
        int waitError = 0;
        if (FCapture.Wait(FWakeFd, timeoutMs, waitError) == TLiveCapture::TWaitResult::kFailed) {
            errorCode = waitError;
            return;
        }
    }
}

bool TSnifferThread::OpenCaptureSocket() {
    if (const int error = FCapture.Open(FInterfaceAddress); error != 0) {
        CloseCaptureSocket(error);
        return false;
    }
    FCaptureFd.store(FCapture.Fd());
    return true;
}

void TSnifferThread::CloseCaptureSocket(int ErrorCode) {
    if (FCapture.IsOpen()) {
        ReportKernelDrops();
    }
    if (ErrorCode == kCaptureLibraryError) {
        FReport = ErrorReportText(FCapture.ErrorText());
        ShowReport();
    } else if (ErrorCode != 0) {
        FReport = ErrorReport(ErrorCode);
        ShowReport();
        if (ErrorCode == EPERM || ErrorCode == EACCES) {
            FReport = CaptureRightsRemedy();
            ShowReport();
        }
    }
    FCaptureFd.store(-1);
    FCapture.Close();
    FlushReports();
}

void TSnifferThread::ProcessPacket(std::size_t Size) {
    const std::uint64_t number = FHost->NextPacketNumber();
    const std::span<const std::uint8_t> datagram(FBuffer.data(), Size);
    // The report is built when it is shown; here only the filter needs the header.
    if (PassesPortFilter(DecodePacketFields(datagram), FHost->PortFilter())) {
        FPending.AddDatagram(number, FTimestampNs, datagram);
    }
}

void TSnifferThread::ShowReport() {
    FPending.AddText(FReport);
}

void TSnifferThread::FlushReports() {
    FLastFlush = TClock::now();
    if (FPending.Empty()) {
        return;
    }
    // After Terminate nothing waits for the view any more, and nothing taken is dropped.
    FHost->AppendEntries(std::move(FPending), FTerminated);
    FPending = FHost->SpareBatch();
}

void TSnifferThread::ReportKernelDrops() {
    FLastDropCheck = TClock::now();
    const std::uint64_t dropped = FCapture.Stats().dropped;
    if (dropped == FDropsReported) {
        return;
    }
    const std::uint64_t newDrops = dropped - FDropsReported;
    FReport = "Dropped by the kernel: " + std::to_string(newDrops) +
              (newDrops == 1 ? " datagram" : " datagrams");
    FDropsReported = dropped;
    ShowReport();
}

}  // namespace kelvaro
