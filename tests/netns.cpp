/*
 * Builds a two-ended IPv4 test network by running `ip` and `sysctl` through the shell, then makes
 * packets by hand and sends them across it. The constructor stops at the first command that fails
 * and, once all have worked, opens a descriptor for each namespace; `EnterA` and the socket makers
 * pass these to `setns`, so they need `Ok()` to be true. A socket stays in the namespace it was
 * created in, which lets a test use both ends from one thread. `MakeIpv4` output goes to `SendRaw`
 * with a `RawSenderIn` socket, while `SendFrame` needs one from `LinkSenderIn`.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace kelvaro::test {

bool Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

TNetnsPair::TNetnsPair() {
    // The process id keeps test processes running at once from clashing over names. The veth
    // prefixes are short because Linux allows an interface name only 15 characters.
    const std::string id = std::to_string(getpid());
    FNsA = "kvtest-a-" + id;
    FNsB = "kvtest-b-" + id;
    FVethA = "kva" + id;
    FVethB = "kvb" + id;
    FOriginal = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    // IPv6 stays off on the pair (made while the namespaces' default says so) unless a test asks
    // for it: its neighbour discovery and multicast reports would be strays in every capture.
    FOk = Shell("ip netns add " + FNsA) && Shell("ip netns add " + FNsB) &&
          RunIn(false, "sysctl -qw net.ipv6.conf.default.disable_ipv6=1") &&
          RunIn(true, "sysctl -qw net.ipv6.conf.default.disable_ipv6=1") &&
          Shell("ip link add " + FVethA + " netns " + FNsA + " type veth peer name " + FVethB +
                " netns " + FNsB) &&
          // Links a test makes later get IPv6 as usual.
          RunIn(false, "sysctl -qw net.ipv6.conf.default.disable_ipv6=0") &&
          RunIn(true, "sysctl -qw net.ipv6.conf.default.disable_ipv6=0") &&
          RunIn(false, "ip addr add " + std::string(kAddressA) + "/24 dev " + FVethA) &&
          RunIn(true, "ip addr add " + std::string(kAddressB) + "/24 dev " + FVethB) &&
          RunIn(false, "ip link set lo up") && RunIn(true, "ip link set lo up") &&
          RunIn(false, "ip link set " + FVethA + " up") &&
          RunIn(true, "ip link set " + FVethB + " up");
    if (FOk) {
        FFdA = open(("/run/netns/" + FNsA).c_str(), O_RDONLY | O_CLOEXEC);
        FFdB = open(("/run/netns/" + FNsB).c_str(), O_RDONLY | O_CLOEXEC);
        FOk = FFdA >= 0 && FFdB >= 0 && FOriginal >= 0;
    }
}

TNetnsPair::~TNetnsPair() {
    if (FOriginal >= 0) {
        // `setns` moves only the calling thread, so this brings back the thread that destroys the
        // pair.
        setns(FOriginal, CLONE_NEWNET);
        close(FOriginal);
    }
    for (const int fd : {FFdA, FFdB}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    // The namespaces are deleted by name even after a half-finished constructor, so whatever was
    // added before the failure goes too.
    Shell("ip netns del " + FNsA);
    Shell("ip netns del " + FNsB);
}

bool TNetnsPair::EnableIpv6() const {
    const auto enable = [&](bool peer, const std::string& device, const char* address) {
        // No duplicate address detection: the addresses are usable at once.
        return RunIn(peer, "sysctl -qw net.ipv6.conf." + device + ".disable_ipv6=0") &&
               RunIn(peer,
                     "ip -6 addr add " + std::string(address) + "/64 dev " + device + " nodad");
    };
    return enable(false, FVethA, kIpv6AddressA) && enable(true, FVethB, kIpv6AddressB);
}

void TNetnsPair::EnterA() const {
    setns(FFdA, CLONE_NEWNET);
}

bool TNetnsPair::RunIn(bool peer, const std::string& command) const {
    // Only the first simple command runs inside the namespace: in "x && y" the outer shell would
    // run y outside it.
    return Shell("ip netns exec " + (peer ? FNsB : FNsA) + " " + command);
}

int TNetnsPair::RawSenderIn(bool peer) const {
    // `thread-self`, not `self`: threads of one process can be in different namespaces, and the
    // caller must return to its own.
    const int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    setns(peer ? FFdB : FFdA, CLONE_NEWNET);
    // `IPPROTO_RAW` means the caller supplies the IP header. The caller owns the descriptor, or
    // gets -1.
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    setns(here, CLONE_NEWNET);
    close(here);
    return fd;
}

int TNetnsPair::LinkSenderIn(bool peer) const {
    const int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    setns(peer ? FFdB : FFdA, CLONE_NEWNET);
    // Protocol 0: it sends only, nothing is queued for it.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    // The name is looked up in the current namespace, so this must come before the return to
    // `here`. 0 means no such interface.
    link.sll_ifindex = static_cast<int>(if_nametoindex((peer ? FVethB : FVethA).c_str()));
    if (fd >= 0 && (link.sll_ifindex == 0 ||
                    bind(fd, reinterpret_cast<const sockaddr*>(&link), sizeof link) != 0)) {
        close(fd);
        fd = -1;
    }
    setns(here, CLONE_NEWNET);
    close(here);
    return fd;
}

std::vector<std::uint8_t> MakeIpv4(const char* source, const char* destination,
                                   std::uint8_t protocol, std::span<const std::uint8_t> payload,
                                   std::uint16_t id, std::uint16_t flagsAndOffset) {
    // The length field has 16 bits, so the payload may be at most 65515 bytes.
    const std::size_t total = 20 + payload.size();
    std::vector<std::uint8_t> d(total);
    d[0] = 0x45;
    d[2] = static_cast<std::uint8_t>(total >> 8);
    d[3] = static_cast<std::uint8_t>(total);
    d[4] = static_cast<std::uint8_t>(id >> 8);
    d[5] = static_cast<std::uint8_t>(id);
    // For example, `kMoreFragments | 185` is 0x20B9, stored as 0x20 and 0xB9: more fragments
    // follow, and this one starts at byte 1480.
    d[6] = static_cast<std::uint8_t>(flagsAndOffset >> 8);
    d[7] = static_cast<std::uint8_t>(flagsAndOffset);
    d[8] = 64;
    d[9] = protocol;
    inet_pton(AF_INET, source, &d[12]);
    inet_pton(AF_INET, destination, &d[16]);
    std::uint32_t sum = 0;
    // The checksum bytes are still zero here, as the sum requires.
    for (std::size_t i = 0; i < 20; i += 2) {
        sum += static_cast<std::uint32_t>((d[i] << 8) | d[i + 1]);
    }
    // Carries are folded back in until none is left: 0x2F1E3 becomes 0xF1E5, whose complement
    // 0x0E1A is stored.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    const auto checksum = static_cast<std::uint16_t>(~sum);
    d[10] = static_cast<std::uint8_t>(checksum >> 8);
    d[11] = static_cast<std::uint8_t>(checksum);
    std::copy(payload.begin(), payload.end(), d.begin() + 20);
    return d;
}

bool SendRaw(int fd, std::span<const std::uint8_t> datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Bytes 16 to 19 are the destination, already in network order; the datagram must hold at
    // least 20 bytes.
    std::copy(datagram.begin() + 16, datagram.begin() + 20,
              reinterpret_cast<std::uint8_t*>(&to.sin_addr));
    return sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
}

bool SendFrame(int fd, std::span<const std::uint8_t> frame) {
    // No address is given because `LinkSenderIn` has bound the socket to its interface.
    return send(fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

}  // namespace kelvaro::test
