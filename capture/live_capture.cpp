#include "live_capture.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "error_line.h"
#include "filter_compiler.h"
#include "interface_list.h"
#include "link_layer.h"

namespace kelvaro {
namespace {

// How long the kernel holds a partly filled block of the ring before handing it over: shorter
// timeouts hand over half-empty blocks and fill the ring under a flood (README, Performance).
constexpr int kBlockTimeoutMs = 5;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosecondsPerMicrosecond = 1'000;
constexpr int kMillisecondsPerSecond = 1'000;
constexpr int kMicrosecondsPerMillisecond = 1'000;

// IPv4 and IPv6. The kernel runs the filter on frames whose outer VLAN tag it has taken out and
// keeps beside them, so tagged IP passes as well; the program is compiled apart from the capture
// (filter_compiler.h), without libpcap's run-time reading of that tag.
constexpr char kIpFilter[] = "ip or ip6";

// libpcap reports a vanished or downed interface with these texts only.
struct TKnownFailure {
    const char* text;
    int error;
};
constexpr TKnownFailure kKnownFailures[] = {
    {"The interface disappeared", ENODEV},
    {"The interface went down", ENETDOWN},
};

// How long an interface found down is watched for its removal, and how often.
constexpr auto kRemovalSettleTime = std::chrono::milliseconds(100);
constexpr auto kRemovalSettleStep = std::chrono::milliseconds(5);

// The index of `device` and whether it is a loopback, or an errno value.
int QueryInterface(const std::string& device, int& index, bool& loopback) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    ifreq request{};
    device.copy(request.ifr_name, IFNAMSIZ - 1);
    int error = 0;
    if (ioctl(fd, SIOCGIFINDEX, &request) != 0) {
        error = errno;
    } else {
        index = request.ifr_ifindex;
        if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
            error = errno;
        } else {
            loopback = (request.ifr_flags & IFF_LOOPBACK) != 0;
        }
    }
    close(fd);
    return error;
}

// Keeps what the interface sends out of the socket. Without it, a socket for every protocol on
// loopback takes each datagram twice into the ring: half of it spent on copies libpcap drops,
// and every drop under a flood counted twice. Kernels before 4.20 lack the option; libpcap's own
// dropping still shows each datagram once there.
int IgnoreOutgoing(int fd) {
    const int on = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0 &&
        errno != ENOPROTOOPT) {
        return errno;
    }
    return 0;
}

// The errno value for libpcap's activation failure; 0 when only its message says why.
int ErrnoOfActivation(int status) {
    switch (status) {
        case PCAP_ERROR_PERM_DENIED:
        case PCAP_ERROR_PROMISC_PERM_DENIED:
            return EPERM;
        case PCAP_ERROR_NO_SUCH_DEVICE:
            return ENODEV;
        case PCAP_ERROR_IFACE_NOT_UP:
            return ENETDOWN;
        default:
            return 0;
    }
}

// libpcap's message, which may quote an interface name: that may hold any byte but '/' and blanks.
TFailure LibraryFailure(const char* text) {
    return TFailure::Message(OneLineText(text ? text : ""));
}

struct TFrameContext {
    pcap_t* handle = nullptr;
    int linkType = 0;
    bool nanoseconds = false;
    TLiveCapture::TSink sink = nullptr;
    void* context = nullptr;
    std::exception_ptr failure;
};

void OnFrame(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    auto& frames = *reinterpret_cast<TFrameContext*>(user);
    if (frames.failure) {
        return;
    }
    try {
        const auto datagram = IpPayloadOfFrame(frames.linkType, std::span(bytes, header->caplen));
        if (datagram) {
            const std::int64_t fraction = frames.nanoseconds
                                              ? header->ts.tv_usec
                                              : header->ts.tv_usec * kNanosecondsPerMicrosecond;
            frames.sink(frames.context, *datagram,
                        std::int64_t{header->ts.tv_sec} * kNanosecondsPerSecond + fraction);
        }
    } catch (...) {
        // Unwinding through libpcap would leave its place in the ring half updated: it stops
        // after this frame, and Dispatch rethrows.
        frames.failure = std::current_exception();
        pcap_breakloop(frames.handle);
    }
}

}  // namespace

TLiveCapture::TLiveCapture() = default;

TLiveCapture::~TLiveCapture() {
    Close();
}

TFailure TLiveCapture::Open(const std::string& address, const std::string& filter, int stopFd) {
    Close();
    FStats = {};
    FLastReceived = FLastDropped = 0;
    const auto device = InterfaceToCapture(address);
    if (!device) {
        if (errno == EADDRNOTAVAIL || errno == 0) {
            return {TFailureKind::kSystem, EADDRNOTAVAIL, NoSuchInterfaceText(address), {}};
        }
        return TFailure::System(errno);
    }
    if (filter.size() > kMaxFilterBytes) {
        return TFailure::Filter(FilterTooLongText());
    }
    // Started before the interface is opened, so that the process reading the expression never
    // holds the packet socket, its ring or a capability.
    TFilterCompiler compiler;
    TFailure failure = compiler.Start(kIpFilter, filter);
    if (!failure) {
        failure = Activate(*device);
    }
    std::vector<bpf_insn> program;
    if (!failure) {
        failure = compiler.Compile(FLinkType, stopFd, program);
    }
    if (!failure) {
        failure = AttachFilter(program);
    }
    if (failure) {
        Close();
    }
    return failure;
}

TFailure TLiveCapture::Activate(const std::string& device) {
    bool loopback = false;
    if (const int error = QueryInterface(device, FIfIndex, loopback)) {
        return TFailure::System(error);
    }
    char message[PCAP_ERRBUF_SIZE] = {};
    FHandle = pcap_create(device.c_str(), message);
    if (!FHandle) {
        return LibraryFailure(message);
    }
    FDevice = device;
    pcap_set_promisc(FHandle, 1);
    pcap_set_snaplen(FHandle, static_cast<int>(kMaxSnapLength));
    pcap_set_buffer_size(FHandle, kRingBytes);
    pcap_set_timeout(FHandle, kBlockTimeoutMs);
    // Microseconds where the system cannot give more; OnFrame scales either.
    pcap_set_tstamp_precision(FHandle, PCAP_TSTAMP_PRECISION_NANO);
    const int status = pcap_activate(FHandle);
    if (status < 0) {
        const int error = ErrnoOfActivation(status);
        return error != 0 ? TFailure::System(error) : LibraryFailure(pcap_geterr(FHandle));
    }
    if (pcap_setnonblock(FHandle, 1, message) != 0) {
        return LibraryFailure(message);
    }
    FFd = pcap_get_selectable_fd(FHandle);
    FLinkType = pcap_datalink(FHandle);
    if (loopback) {
        // Loopback passes every datagram twice, as sent and as received, and a socket bound to
        // one protocol (which sees only the received copy) would miss the other IP version. Only
        // the received copy is wanted: the kernel keeps the sent ones out of the ring and its
        // counts (IgnoreOutgoing), and libpcap drops any left per frame, in every block of the
        // ring (a filter on the direction would not do: libpcap runs the first blocks through its
        // own filter, which cannot read the direction).
        if (pcap_setdirection(FHandle, PCAP_D_IN) != 0) {
            return LibraryFailure(pcap_geterr(FHandle));
        }
        if (const int error = IgnoreOutgoing(FFd)) {
            return TFailure::System(error);
        }
    }
    FNanoseconds = pcap_get_tstamp_precision(FHandle) == PCAP_TSTAMP_PRECISION_NANO;
    // libpcap leaves its socket open across exec.
    const int fdFlags = fcntl(FFd, F_GETFD);
    if (fdFlags < 0 || fcntl(FFd, F_SETFD, fdFlags | FD_CLOEXEC) != 0) {
        return TFailure::System(errno);
    }
    return {};
}

TFailure TLiveCapture::AttachFilter(std::vector<bpf_insn>& instructions) {
    bpf_program program{static_cast<u_int>(instructions.size()), instructions.data()};
    // libpcap tells a kernel's refusal as a warning on standard error, where the helper's one
    // error line goes; the refusal is told by that line instead (below).
    const int errors = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool quiet = errors >= 0 && null >= 0 && dup2(null, STDERR_FILENO) >= 0;
    const int status = pcap_setfilter(FHandle, &program);
    if (quiet) {
        dup2(errors, STDERR_FILENO);
    }
    for (const int fd : {errors, null}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (status != 0) {
        return LibraryFailure(pcap_geterr(FHandle));
    }
    // libpcap filters in this process, with a warning on standard error, when the kernel refuses
    // a program (its memory for socket options, say): every frame would then reach the helper,
    // which the filter was there to spare it. The kernel tells how long the program it runs is.
    socklen_t attached = 0;
    if (getsockopt(FFd, SOL_SOCKET, SO_GET_FILTER, nullptr, &attached) != 0 || attached == 0) {
        return TFailure::Filter(std::string(kFilterTooComplexText) +
                                ": the kernel did not take its program of " +
                                std::to_string(instructions.size()) + " instructions");
    }
    return {};
}

void TLiveCapture::Close() {
    if (FHandle) {
        Stats();
        // Promiscuous mode is a membership of the socket: the kernel ends it with the socket.
        pcap_close(FHandle);
        FHandle = nullptr;
    }
    FFd = -1;
    FLinkType = 0;
    FIfIndex = 0;
    FDevice.clear();
    FNanoseconds = false;
}

TLiveCapture::TWaitResult TLiveCapture::Wait(int wakeFd, int timeoutMs, int& error) const {
    if (!FHandle) {
        error = EBADF;
        return TWaitResult::kFailed;
    }
    pollfd fds[2] = {{FFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = poll(fds, 2, BoundTimeout(timeoutMs));
    if (ready < 0) {
        if (errno == EINTR) {
            return TWaitResult::kTimedOut;
        }
        error = errno;
        return TWaitResult::kFailed;
    }
    if (fds[1].revents != 0) {
        return TWaitResult::kWoken;
    }
    // An error or hang-up on the socket is read by the next Dispatch.
    if (fds[0].revents != 0) {
        return TWaitResult::kReadable;
    }
    return TWaitResult::kTimedOut;
}

int TLiveCapture::BoundTimeout(int timeoutMs) const {
    if (const timeval* soon = FHandle ? pcap_get_required_select_timeout(FHandle) : nullptr) {
        const int soonMs =
            std::max<int>(1, static_cast<int>(soon->tv_sec * kMillisecondsPerSecond +
                                              soon->tv_usec / kMicrosecondsPerMillisecond));
        if (timeoutMs < 0 || timeoutMs > soonMs) {
            return soonMs;
        }
    }
    return timeoutMs;
}

int TLiveCapture::Dispatch(int maxCount, TSink sink, void* context, TFailure& failure) {
    if (!FHandle) {
        failure = TFailure::System(EBADF);
        return -1;
    }
    if (maxCount < 1) {
        return 0;
    }
    TFrameContext frames{FHandle, FLinkType, FNanoseconds, sink, context, nullptr};
    const int taken = pcap_dispatch(FHandle, maxCount, OnFrame, reinterpret_cast<u_char*>(&frames));
    if (frames.failure) {
        std::rethrow_exception(frames.failure);
    }
    if (taken > 0 || taken == PCAP_ERROR_BREAK) {
        return std::max(taken, 0);
    }
    // libpcap does not fail when the interface goes down: it only asks to be called again soon,
    // while nothing more can arrive.
    if (taken == 0 && !pcap_get_required_select_timeout(FHandle)) {
        return 0;
    }
    if (int error = InterfaceFailure()) {
        // A device being removed goes down first and is gone a moment later: which of the two
        // happened is told once that moment has passed.
        const auto settled = std::chrono::steady_clock::now() + kRemovalSettleTime;
        while (error == ENETDOWN && std::chrono::steady_clock::now() < settled) {
            std::this_thread::sleep_for(kRemovalSettleStep);
            error = InterfaceFailure() == ENODEV ? ENODEV : error;
        }
        failure = TFailure::System(error);
        return -1;
    }
    if (taken == 0) {
        return 0;
    }
    const char* text = pcap_geterr(FHandle);
    for (const auto& known : kKnownFailures) {
        if (std::strcmp(text, known.text) == 0) {
            failure = TFailure::System(known.error);
            return -1;
        }
    }
    failure = LibraryFailure(text);
    return -1;
}

int TLiveCapture::InterfaceFailure() const {
    const auto gone = [](int code) { return code == ENODEV || code == ENXIO; };
    ifreq request{};
    FDevice.copy(request.ifr_name, IFNAMSIZ - 1);
    if (ioctl(FFd, SIOCGIFINDEX, &request) != 0) {
        return gone(errno) ? ENODEV : 0;
    }
    // The name may have passed to a new device.
    if (request.ifr_ifindex != FIfIndex) {
        return ENODEV;
    }
    if (ioctl(FFd, SIOCGIFFLAGS, &request) != 0) {
        return gone(errno) ? ENODEV : 0;
    }
    return (request.ifr_flags & IFF_UP) != 0 ? 0 : ENETDOWN;
}

TCaptureStats TLiveCapture::Stats() {
    pcap_stat counters{};
    if (FHandle && pcap_stats(FHandle, &counters) == 0) {
        // Unsigned differences stay right across a wrap of libpcap's 32-bit counters.
        const unsigned received = counters.ps_recv - FLastReceived;
        const unsigned dropped = counters.ps_drop - FLastDropped;
        FLastReceived = counters.ps_recv;
        FLastDropped = counters.ps_drop;
        FStats.dropped += dropped;
        // The kernel counts a dropped datagram as received as well.
        FStats.received += received - std::min(received, dropped);
    }
    return FStats;
}

}  // namespace kelvaro
