#include "raw_socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kelvaro {
namespace {

constexpr std::size_t kMinIpv4HeaderSize = 20;
constexpr std::size_t kTotalLengthOffset = 2;
// Ethernet's minimum payload: shorter datagrams arrive padded up to it.
constexpr std::size_t kMinEthernetPayload = 46;
constexpr std::uint32_t kAcceptWholePacket = 0xFFFFFFFFu;

struct TInterfaceOfAddress {
    unsigned index = 0;
    bool loopback = false;
};

// The interface that owns `address`, or an errno value.
int FindInterface(const std::string& address, TInterfaceOfAddress& found) {
    in_addr wanted{};
    if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) {
        return EADDRNOTAVAIL;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return errno;
    }
    int result = EADDRNOTAVAIL;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (in->sin_addr.s_addr != wanted.s_addr) {
            continue;
        }
        // A secondary address may carry a label such as "eth0:1"; the device is "eth0".
        std::string device = it->ifa_name;
        device = device.substr(0, device.find(':'));
        found.index = if_nametoindex(device.c_str());
        found.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        result = found.index != 0 ? 0 : errno;
        break;
    }
    freeifaddrs(list);
    return result;
}

// Keeps IPv4 only, in the kernel, so nothing else wakes the reader. On loopback every datagram
// passes twice, as sent and as received: the sent copy is dropped.
int AttachIpv4Filter(int fd, bool loopback) {
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, static_cast<__u8>(loopback ? 3 : 1)),
    };
    if (loopback) {
        code.push_back(
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_PKTTYPE)));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 1, 0));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, kAcceptWholePacket));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        return errno;
    }
    return 0;
}

bool IsTransient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ENOBUFS;
}

}  // namespace

std::size_t TrimLinkPadding(std::span<const std::uint8_t> frame) {
    if (frame.size() > kMinEthernetPayload || frame.size() < kTotalLengthOffset + 2) {
        return frame.size();
    }
    const std::size_t totalLength =
        (std::size_t{frame[kTotalLengthOffset]} << 8) | frame[kTotalLengthOffset + 1];
    if (totalLength >= kMinIpv4HeaderSize && totalLength < frame.size()) {
        return totalLength;
    }
    return frame.size();
}

TRawCaptureSocket::~TRawCaptureSocket() {
    Close();
}

int TRawCaptureSocket::Create() {
    Close();
    // Protocol 0: nothing is queued until Bind names the interface and the protocol.
    FFd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return FFd >= 0 ? 0 : errno;
}

int TRawCaptureSocket::Bind(const std::string& address) {
    TInterfaceOfAddress interface;
    if (const int error = FindInterface(address, interface)) {
        return error;
    }
    if (const int error = AttachIpv4Filter(FFd, interface.loopback)) {
        return error;
    }
    // Beyond the system's limit only with CAP_NET_ADMIN; the plain request is the fallback.
    const int bufferBytes = kReceiveBufferBytes;
    if (setsockopt(FFd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0) {
        setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
    // ETH_P_ALL, not ETH_P_IP: a socket bound to ETH_P_IP never sees outgoing datagrams.
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ALL);
    link.sll_ifindex = static_cast<int>(interface.index);
    if (bind(FFd, reinterpret_cast<const sockaddr*>(&link), sizeof link) != 0) {
        return errno;
    }
    FIfIndex = link.sll_ifindex;
    return 0;
}

int TRawCaptureSocket::EnablePromiscuous() {
    // A membership, not an interface flag: the kernel drops it when the socket closes.
    packet_mreq request{};
    request.mr_ifindex = FIfIndex;
    request.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(FFd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        return errno;
    }
    return 0;
}

void TRawCaptureSocket::Close() {
    if (FFd >= 0) {
        close(FFd);
        FFd = -1;
    }
    FIfIndex = 0;
}

TRawCaptureSocket::TWaitResult TRawCaptureSocket::Wait(int wakeFd, int timeoutMs,
                                                       int& error) const {
    pollfd fds[2] = {{FFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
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
    // An error or hang-up on the socket is read by the next Receive.
    if (fds[0].revents != 0) {
        return TWaitResult::kReadable;
    }
    return TWaitResult::kTimedOut;
}

ssize_t TRawCaptureSocket::Receive(std::span<std::uint8_t> buffer, int& error) {
    const ssize_t received = recv(FFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received < 0) {
        if (IsTransient(errno)) {
            return 0;
        }
        error = errno;
        return -1;
    }
    return static_cast<ssize_t>(TrimLinkPadding(buffer.first(static_cast<std::size_t>(received))));
}

TCaptureStats TRawCaptureSocket::Stats() {
    tpacket_stats counters{};
    socklen_t size = sizeof counters;
    if (FFd >= 0 && getsockopt(FFd, SOL_PACKET, PACKET_STATISTICS, &counters, &size) == 0) {
        FStats.received += counters.tp_packets;
        FStats.dropped += counters.tp_drops;
    }
    return FStats;
}

}  // namespace kelvaro
