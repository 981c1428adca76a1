// A live capture through libpcap: the IPv4 and IPv6 datagrams sent and received through the
// interface that owns one local address, each with its kernel time stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error_line.h"
#include "format_numbers.h"

struct pcap;
struct bpf_insn;

namespace kelvaro {

// Running totals since Open.
struct TCaptureStats {
    std::uint64_t received = 0;  // datagrams the kernel handed to the capture
    std::uint64_t dropped = 0;   // datagrams the kernel dropped, its ring full (pcap_stats ps_drop)
};

// The text for an expression over kMaxFilterBytes.
inline std::string FilterTooLongText() {
    return "the filter expression is longer than " + std::to_string(kMaxFilterBytes) + " bytes";
}

class TLiveCapture {
public:
    enum class TWaitResult { kReadable, kWoken, kTimedOut, kFailed };
    // Receives one IP datagram (link header removed, link padding trimmed) and its kernel time
    // stamp in nanoseconds since the epoch. The bytes lie in the kernel's ring and are valid only
    // during the call. May throw: the exception leaves Dispatch, and the datagrams after it stay
    // queued for the next call.
    using TSink = void (*)(void* context, std::span<const std::uint8_t> datagram,
                           std::int64_t timestampNs);
    // The kernel's ring: a burst this large waits there while the reader is busy.
    static constexpr int kRingBytes = 32 << 20;

    TLiveCapture();
    ~TLiveCapture();
    TLiveCapture(const TLiveCapture&) = delete;
    TLiveCapture& operator=(const TLiveCapture&) = delete;

    // Opens the interface that owns `address` (an IPv4 or IPv6 address of a local interface, see
    // InterfaceOfAddress), or that `address` names: promiscuous, IPv4 and IPv6, both directions,
    // and on loopback each datagram once (as received). Returns no failure, a system failure
    // (EADDRNOTAVAIL when it is no local address nor an interface's name, its text saying what is
    // taken; EPERM without capture rights, ENODEV when the interface vanished, ENETDOWN when it is
    // down, ...) or libpcap's message. A non-empty `filter` (a libpcap filter expression) narrows
    // the capture further in the kernel; one libpcap refuses, or whose program is too costly or
    // the kernel does not take, gives a filter failure saying why. The filter is compiled by a
    // process of its own (filter_compiler.h); while it runs, `stopFd` (when not -1) becoming
    // readable ends the opening at once with EINTR.
    TFailure Open(const std::string& address, const std::string& filter = {}, int stopFd = -1);
    void Close();
    bool IsOpen() const { return FHandle != nullptr; }
    // The descriptor to wait on; -1 when closed.
    int Fd() const { return FFd; }

    // Waits until datagrams are ready, `wakeFd` is readable, or `timeoutMs` passes (negative: no
    // limit). On kFailed, `error` holds the errno value.
    TWaitResult Wait(int wakeFd, int timeoutMs, int& error) const;
    // `timeoutMs` (negative: no limit) shortened to what libpcap needs: once the interface went
    // down it must be looked at again soon, since no further event comes if it is then deleted.
    // For callers that poll the descriptor together with their own.
    int BoundTimeout(int timeoutMs) const;

    // Hands every datagram ready now, at most `maxCount`, to `sink` without blocking. Returns the
    // number of frames taken (0 when none; frames that carry no IP count but are not handed on),
    // or -1 with `failure` set when the capture failed for good: ENODEV when the interface was
    // deleted, ENETDOWN when it was set down, libpcap's message otherwise.
    int Dispatch(int maxCount, TSink sink, void* context, TFailure& failure);

    // Running totals since Open; the last totals after Close.
    TCaptureStats Stats();

private:
    TFailure Activate(const std::string& device);
    // Attaches the compiled program, and makes sure the kernel runs it.
    TFailure AttachFilter(std::vector<bpf_insn>& instructions);
    // ENODEV or ENETDOWN when the interface is gone or down, otherwise 0.
    int InterfaceFailure() const;

    pcap* FHandle = nullptr;
    int FFd = -1;
    int FLinkType = 0;
    int FIfIndex = 0;
    std::string FDevice;
    bool FNanoseconds = false;
    TCaptureStats FStats;
    // libpcap's counters as last read: 32 bits wide, so only their differences are added up.
    unsigned FLastReceived = 0;
    unsigned FLastDropped = 0;
};

}  // namespace kelvaro
