#include "sniffer_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "live_capture.h"
#include "system_error.h"

namespace kelvaro {
namespace {

// Dotted IPv4, or IPv6 text with an optional "%device" zone (a link-local address names its
// link so).
bool IsAddressText(const std::string& text) {
    in_addr ipv4Address{};
    if (inet_pton(AF_INET, text.c_str(), &ipv4Address) == 1) {
        return true;
    }
    const std::size_t zone = text.find('%');
    if (zone != std::string::npos && zone + 1 == text.size()) {
        return false;
    }
    in6_addr ipv6Address{};
    return inet_pton(AF_INET6, text.substr(0, zone).c_str(), &ipv6Address) == 1;
}

// A filter expression of these alone is no filter.
constexpr char kBlanks[] = " \t\n\r\f\v";

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

// The batching intake, through the thread's own step for each datagram and its record numbers.
class TSnifferThread::TThreadIntake : public TBatchIntake {
public:
    TThreadIntake(TSnifferThread& thread, TNumbering numbering)
        : TBatchIntake(thread.FHost, numbering, thread.FTerminated), FThread(thread) {}
    void Opened() override {
        TBatchIntake::Opened();
        FThread.FCaptureFd.store(FThread.FSourceFd);
    }
    void Record(std::uint64_t recordNumber) override {
        TBatchIntake::Record(recordNumber);
        FThread.FLastRecordNumber.store(recordNumber, std::memory_order_release);
    }
    bool Datagram(std::uint64_t recordNumber, std::int64_t timestampNs,
                  std::span<const std::uint8_t> datagram) override {
        FThread.ProcessPacket(recordNumber, timestampNs, datagram);
        return true;
    }
    bool TakeDatagram(std::uint64_t recordNumber, std::int64_t timestampNs,
                      std::span<const std::uint8_t> datagram) {
        return TBatchIntake::Datagram(recordNumber, timestampNs, datagram);
    }

private:
    TSnifferThread& FThread;
};

TSnifferThread::TSnifferThread(std::shared_ptr<TSnifferHost> host, QObject* parent)
    : QThread(parent), FHost(std::move(host)), FWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TSnifferThread::~TSnifferThread() {
    [[maybe_unused]] const bool runEnded = FRunEnded.load(std::memory_order_acquire);
    if (FWakeFd >= 0) {
        close(FWakeFd);
    }
    CloseFd(FStreamFd);  // a stream source whose thread never ran
}

void TSnifferThread::SetStreamSource(int fd, std::string name) {
    CloseFd(FStreamFd);
    FStreamFd = fd;
    FStreamSource = fd >= 0;
    FStreamName = std::move(name);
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
        // Stopped before it began: a stream source is let go as the thread ends, as it is after
        // a reading, not only once the object is deleted.
        CloseFd(FStreamFd);
        return;
    }
    if (FStreamSource) {
        RunStreamSource();
    } else {
        RunHelper();
    }
}

void TSnifferThread::RunHelper() {
    FIntake = std::make_unique<TThreadIntake>(*this, TBatchIntake::TNumbering::kHost);
    // The helper filters in the kernel: here only what is no IP datagram is left out.
    FRoad = std::make_unique<TStreamRoad>(*FIntake);
    TFailure failure = StartHelper();
    if (!failure) {
        try {
            failure = ReceiveLoop();
        } catch (...) {
            // A datagram that could not be processed ends the capture; the helper is still ended.
            // The reader stopped inside a chunk, so nothing more is read from it.
            FReaderAbandoned = true;
        }
    }
    Finish(HelperFailure(std::move(failure)));
}

TFailure TSnifferThread::StartHelper() {
    // The helper checks its argument too; a text that is no address is refused here already.
    if (!IsAddressText(FInterfaceAddress)) {
        return TFailure::System(EADDRNOTAVAIL);
    }
    // So is an expression too long for it, said in the window's words rather than the helper's.
    if (FFilterExpression.find_first_not_of(kBlanks) != std::string::npos &&
        FFilterExpression.size() > kMaxFilterBytes) {
        return TFailure::Filter(FilterTooLongReason(kMaxFilterBytes));
    }
    if (FWakeFd < 0) {
        return TFailure::System(EMFILE);
    }
    FHelperPath = FindHelper();
    TFailure failure = FHelper.Start(FHelperPath, FInterfaceAddress, FFilterExpression);
    FSourceFd = FHelper.Output();
    return failure;
}

void TSnifferThread::RunStreamSource() {
    FIntake = std::make_unique<TThreadIntake>(*this, TBatchIntake::TNumbering::kRecordPlace);
    FIntake->ReplaceViewAtFirstRecord();
    FRoad = std::make_unique<TStreamRoad>(*FIntake, FFilterExpression, FStreamName);
    TFailure failure = FWakeFd < 0 ? TFailure::System(EMFILE) : PrepareStreamSource();
    if (!failure && !FRoad->CheckFilter()) {
        failure = FRoad->Failure();
    }
    if (!failure) {
        try {
            failure = ReceiveLoop();
        } catch (...) {
            // A datagram that could not be processed ends the reading, as it ends a capture.
            FReaderAbandoned = true;
        }
    }
    if (!failure && !FReaderAbandoned) {
        failure = FRoad->Failure();
        if (!failure && FRoad->Ended()) {
            FIntake->EndedWhole();
        }
    }
    if (FSourceFd != FStreamFd) {
        CloseFd(FSourceFd);
    }
    FSourceFd = -1;
    CloseFd(FStreamFd);
    Finish(failure);
}

TFailure TSnifferThread::PrepareStreamSource() {
    struct stat status {};
    if (fstat(FStreamFd, &status) != 0) {
        return TFailure::System(errno, FStreamName);
    }
    FSourceFd = FStreamFd;
    // A socket cannot be opened again; it is read with MSG_DONTWAIT. A file never makes a read
    // wait, and opened again would start over at its beginning.
    FSourceIsSocket = S_ISSOCK(status.st_mode);
    if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        // The caller's description may be shared (a shell's pipe): O_NONBLOCK on it would reach
        // every other reader. A description of this thread's own is read instead; the caller's is
        // still the one waited on, since a FIFO's end (no writer left) is told to each
        // description by its own history of writers.
        const std::string path = "/proc/self/fd/" + std::to_string(FStreamFd);
        const int own = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // Without one, the caller's is read only once poll says there is something, which as
        // its only reader never waits.
        if (own >= 0) {
            FSourceFd = own;
        }
    }
    return {};
}

bool TSnifferThread::ReadSource(TFailure& failure) {
    // Read into the batch itself: the helper's datagrams are kept there as they came.
    const std::span<std::uint8_t> room = FIntake->ReadRoom(kReadBytes);
    const ssize_t got = FSourceIsSocket ? recv(FSourceFd, room.data(), room.size(), MSG_DONTWAIT)
                                        : read(FSourceFd, room.data(), room.size());
    FIntake->ReadTaken(room.size(), got > 0 ? static_cast<std::size_t>(got) : 0);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return true;
        }
        failure = TFailure::System(errno, FStreamName);
        return false;
    }
    if (got == 0) {
        FRoad->Finish();
        return false;
    }
    // The road keeps its own failure (damage, a refused filter): the helper's run words it as the
    // helper's, a stream source's tells it as it is.
    return FRoad->Feed({room.data(), static_cast<std::size_t>(got)});
}

TFailure TSnifferThread::ReceiveLoop() {
    TFailure failure;
    while (!Terminated()) {
        // Hand over what is held once it has waited long enough, then sleep until the source
        // has bytes, Terminate or that deadline.
        const int timeoutMs = FIntake->HandOverDue();
        enum { kSource, kWake, kErrors, kCount };
        pollfd fds[kCount] = {{FStreamFd >= 0 ? FStreamFd : FSourceFd, POLLIN, 0},
                              {FWakeFd, POLLIN, 0},
                              {FHelper.Errors(), POLLIN, 0}};
        if (poll(fds, kCount, timeoutMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return TFailure::System(errno);
        }
        if (fds[kWake].revents != 0) {
            break;
        }
        // Read as it comes, so that a helper that says much never waits on a full pipe; the end
        // of it waits until the helper is reaped.
        if (fds[kErrors].revents != 0) {
            FHelper.ReadErrors();
        }
        if (fds[kSource].revents != 0 && !ReadSource(failure)) {
            break;
        }
    }
    return failure;
}

int TSnifferThread::StopHelper(bool drain) {
    const auto deadline = FHelper.AskToEnd(drain);
    // Its last records: the kernel's final drop count, or the error that ended it meanwhile.
    // Datagrams that come after Stop are not shown.
    FRoad->IgnorePackets();
    FReadBuffer.resize(kReadBytes);
    while (FHelper.Output() >= 0 && !FRoad->Damaged()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - THelperProcess::TClock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd output{FHelper.Output(), POLLIN, 0};
        const int ready = poll(&output, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        const ssize_t got = read(FHelper.Output(), FReadBuffer.data(), FReadBuffer.size());
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            break;
        }
        if (got > 0) {
            FRoad->Feed({FReadBuffer.data(), static_cast<std::size_t>(got)});
        }
    }
    FSourceFd = -1;
    return FHelper.Reap(deadline);
}

TFailure TSnifferThread::HelperFailure(TFailure failure) {
    if (!FHelper.Running()) {
        return failure;
    }
    // A damaged stream is not read any further, nor one that reached its end.
    const bool ended = FRoad->Damaged() || FRoad->Ended() || FReaderAbandoned || failure;
    const int status = StopHelper(!ended);
    if (TFailure told; FHelper.ToldFailure(told)) {
        return told;
    }
    if (failure || FReaderAbandoned) {
        return failure;
    }
    if (FRoad->Damaged() && !FRoad->Ended()) {
        return THelperProcess::DamagedOutput(FRoad->DamageText());
    }
    if (FRoad->Ended() && !Terminated()) {
        return FHelper.EndFailure(status, FRoad->Damaged() ? FRoad->DamageText() : std::string());
    }
    return {};
}

void TSnifferThread::Finish(const TFailure& failure) {
    if (FIntake->IsOpened()) {
        FIntake->ReportKernelDrops();
    }
    if (failure) {
        FFilterRefused.store(failure.Is(TFailureKind::kFilter), std::memory_order_release);
        FIntake->AddFailure(failure);
        if (failure.Is(TFailureKind::kSystem) &&
            (failure.code == EPERM || failure.code == EACCES) && !FStreamSource) {
            FIntake->AddLine(CaptureRightsRemedy(FHelperPath));
        }
    }
    FCaptureFd.store(-1);
    FIntake->HandOver();
}

void TSnifferThread::ProcessPacket(std::uint64_t recordNumber, std::int64_t timestampNs,
                                   std::span<const std::uint8_t> datagram) {
    FIntake->TakeDatagram(recordNumber, timestampNs, datagram);
}

}  // namespace kelvaro
