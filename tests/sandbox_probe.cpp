// Installs the capture helper's system call filter, then makes the calls its first argument
// names: "loop" the kinds the helper's loop makes (and exits 0), "ring set-up" the one call the
// filter answers with an error (exits 0 when it did), anything else one call the filter must
// refuse by ending the process.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "helper_sandbox.h"

namespace {

constexpr int kExitNotEnded = 3;  // a forbidden call returned
constexpr int kExitSetupFailed = 4;
constexpr std::size_t kLargeAllocation = 4 << 20;  // past malloc's mmap threshold

int Loop() {
    char buffer[64];
    pollfd input{STDIN_FILENO, POLLIN, 0};
    poll(&input, 1, 0);
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::vector<char> large(kLargeAllocation, static_cast<char>(now));
    const int file = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (file < 0 || read(file, buffer, sizeof buffer) <= 0 || close(file) != 0) {
        return kExitSetupFailed;
    }
    // A pipe's reader is lent the output's pages, and asked how much of them it took.
    iovec lent{buffer, sizeof buffer};
    vmsplice(STDOUT_FILENO, &lent, 1, SPLICE_F_NONBLOCK);
    int queued = 0;
    ioctl(STDOUT_FILENO, FIONREAD, &queued);
    const char done[] = "loop\n";
    return write(STDOUT_FILENO, done, sizeof done - 1) == sizeof done - 1 &&
                   large.back() == large[0]
               ? 0
               : kExitSetupFailed;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        return kExitSetupFailed;
    }
    const std::string_view call = argv[1];
    // Made before the filter, as the helper's packet socket is.
    const int packetLike = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A helper that writes copies is not left the calls that lend pages.
    const bool lendPages = call != "lend without lending";
    if (packetLike < 0 || kelvaro::ConfineToCaptureLoop(lendPages) != 0) {
        return kExitSetupFailed;
    }
    if (call == "loop") {
        return Loop();
    }
    if (call == "socket") {
        socket(AF_INET, SOCK_DGRAM, 0);
    } else if (call == "execve") {
        char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
        execve(args[0], args, nullptr);
    } else if (call == "write to another descriptor") {
        [[maybe_unused]] const ssize_t written = write(packetLike, "x", 1);
    } else if (call == "lend without lending") {
        char byte = 0;
        iovec lent{&byte, 1};
        vmsplice(STDOUT_FILENO, &lent, 1, SPLICE_F_NONBLOCK);
    } else if (call == "lend to another descriptor") {
        char byte = 0;
        iovec lent{&byte, 1};
        vmsplice(packetLike, &lent, 1, SPLICE_F_NONBLOCK);
    } else if (call == "ask another descriptor") {
        int queued = 0;
        ioctl(packetLike, FIONREAD, &queued);
    } else if (call == "send") {
        send(packetLike, "x", 1, 0);
    } else if (call == "open for writing") {
        open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else if (call == "executable memory") {
        mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else if (call == "another socket option") {
        const int version = TPACKET_V3;
        setsockopt(packetLike, SOL_PACKET, PACKET_VERSION, &version, sizeof version);
    } else if (call == "fork") {
        fork();
    } else if (call == "ring set-up") {
        // Answered with an error, and the process goes on.
        tpacket_req3 ring{};
        const int result = setsockopt(packetLike, SOL_PACKET, PACKET_RX_RING, &ring, sizeof ring);
        return result == -1 && errno == EPERM ? 0 : kExitNotEnded;
    } else {
        return kExitSetupFailed;
    }
    return kExitNotEnded;
}
