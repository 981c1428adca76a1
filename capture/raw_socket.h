// The platform's raw-capture facility: a Linux packet socket that yields whole IPv4 datagrams
// sent and received through the interface that owns one local address.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kelvaro {

struct TCaptureStats {
    std::uint64_t received = 0;  // datagrams the kernel queued for the socket
    std::uint64_t dropped = 0;   // datagrams the kernel dropped because the socket was full
};

// Every call that can fail returns 0 or an errno value.
class TRawCaptureSocket {
public:
    // A receive buffer that absorbs a burst while the reader is busy.
    static constexpr int kReceiveBufferBytes = 16 << 20;

    enum class TWaitResult { kReadable, kWoken, kTimedOut, kFailed };

    TRawCaptureSocket() = default;
    ~TRawCaptureSocket();
    TRawCaptureSocket(const TRawCaptureSocket&) = delete;
    TRawCaptureSocket& operator=(const TRawCaptureSocket&) = delete;

    int Create();
    // Binds to the interface that owns `address` (dotted IPv4), keeping only IPv4.
    int Bind(const std::string& address);
    int EnablePromiscuous();
    void Close();
    bool IsOpen() const { return FFd >= 0; }
    int Fd() const { return FFd; }

    // Waits until a datagram is ready, `wakeFd` becomes readable or `timeoutMs` passes
    // (negative: no limit). On kFailed, `error` holds the code.
    TWaitResult Wait(int wakeFd, int timeoutMs, int& error) const;

    // Takes one datagram without blocking. Returns its length, 0 when none is pending (or after
    // a transient error), or -1 with `error` set when the socket failed for good.
    ssize_t Receive(std::span<std::uint8_t> buffer, int& error);

    // Running totals since Create: the kernel resets its counters on every read.
    TCaptureStats Stats();

private:
    int FFd = -1;
    int FIfIndex = 0;
    TCaptureStats FStats;
};

// The size of the IPv4 datagram at the start of `frame`: link layers pad short frames (Ethernet
// to 60 bytes), so a short frame's own total-length field tells where the datagram ends.
std::size_t TrimLinkPadding(std::span<const std::uint8_t> frame);

}  // namespace kelvaro
