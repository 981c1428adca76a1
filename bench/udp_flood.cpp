// A bounded, rate-controlled UDP sender for the benchmarks and the end-to-end tests.
//
//   kelvaro_flood --to 198.18.0.1 [--port 9] [--size 100] [--rate 100000] [--count N]
//                 [--seconds 10] [--from 198.18.0.2]
//
// --size is the IPv4 total length of each datagram (28..1500). --rate 0 sends as fast as the
// socket takes them. It stops at --count datagrams or after --seconds, whichever comes first,
// and prints what it sent. It only sends to the benchmark network 198.18.0.0/15 or to
// loopback, never anywhere else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kHeadersSize = 20 + 8;  // IPv4 + UDP
constexpr std::size_t kMaxSize = 1500;
constexpr unsigned kBatch = 64;  // datagrams per sendmmsg
constexpr std::uint64_t kMaxSeconds = 600;

struct TOptions {
    std::string to;
    std::string from;
    std::uint16_t port = 9;
    std::size_t size = 100;
    std::uint64_t rate = 100000;
    std::uint64_t count = UINT64_MAX;
    double seconds = 10;
};

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr, "kelvaro_flood: %s\n", why);
    std::exit(2);
}

bool AllowedDestination(in_addr address) {
    const std::uint32_t host = ntohl(address.s_addr);
    const bool benchmarkNetwork = (host & 0xFFFE0000u) == 0xC6120000u;  // 198.18.0.0/15
    const bool loopback = (host >> 24) == 127;
    return benchmarkNetwork || loopback;
}

TOptions ParseOptions(int argc, char** argv) {
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            Usage(("missing value after " + name).c_str());
        }
        const char* value = argv[++i];
        if (name == "--to") {
            options.to = value;
        } else if (name == "--from") {
            options.from = value;
        } else if (name == "--port") {
            options.port = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
        } else if (name == "--size") {
            options.size = std::strtoul(value, nullptr, 10);
        } else if (name == "--rate") {
            options.rate = std::strtoull(value, nullptr, 10);
        } else if (name == "--count") {
            options.count = std::strtoull(value, nullptr, 10);
        } else if (name == "--seconds") {
            options.seconds = std::strtod(value, nullptr);
        } else {
            Usage(("unknown option " + name).c_str());
        }
    }
    if (options.to.empty()) {
        Usage("--to is required");
    }
    if (options.size < kHeadersSize || options.size > kMaxSize) {
        Usage("--size must be 28..1500");
    }
    if (!(options.seconds > 0) || options.seconds > kMaxSeconds) {
        Usage("--seconds must be 0..600");
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const TOptions options = ParseOptions(argc, argv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    if (inet_pton(AF_INET, options.to.c_str(), &to.sin_addr) != 1) {
        Usage("--to is no IPv4 address");
    }
    if (!AllowedDestination(to.sin_addr)) {
        Usage("--to must be in 198.18.0.0/15 or 127.0.0.0/8");
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    if (!options.from.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, options.from.c_str(), &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            std::perror("bind --from");
            return 1;
        }
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::perror("connect");
        return 1;
    }

    // Each payload starts with its sequence number, so a receiver can tell which ones it saw.
    const std::size_t payloadSize = options.size - kHeadersSize;
    std::vector<std::vector<unsigned char>> payloads(kBatch,
                                                     std::vector<unsigned char>(payloadSize, 'k'));
    std::vector<iovec> iovecs(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    for (unsigned i = 0; i < kBatch; ++i) {
        iovecs[i] = {payloads[i].data(), payloadSize};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &iovecs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }

    using TClock = std::chrono::steady_clock;
    const auto start = TClock::now();
    const auto deadline = start + std::chrono::duration_cast<TClock::duration>(
                                      std::chrono::duration<double>(options.seconds));
    std::uint64_t sent = 0;
    std::uint64_t refused = 0;
    while (sent < options.count) {
        const auto now = TClock::now();
        if (now >= deadline) {
            break;
        }
        std::uint64_t due = options.count;
        if (options.rate != 0) {
            const double elapsed = std::chrono::duration<double>(now - start).count();
            due = std::min(options.count,
                           static_cast<std::uint64_t>(elapsed * double(options.rate)) + 1);
        }
        if (due <= sent) {
            // Sleep until the next datagram is due, in steps short enough to stay smooth.
            const double next = double(sent) / double(options.rate);
            const auto wake = start + std::chrono::duration_cast<TClock::duration>(
                                          std::chrono::duration<double>(next));
            std::this_thread::sleep_until(std::min(wake, now + std::chrono::milliseconds(1)));
            continue;
        }
        const auto batch = static_cast<unsigned>(std::min<std::uint64_t>(kBatch, due - sent));
        for (unsigned i = 0; i < batch; ++i) {
            const std::uint64_t sequence = sent + i;
            std::memcpy(payloads[i].data(), &sequence, std::min(payloadSize, sizeof sequence));
        }
        const int done = sendmmsg(fd, messages.data(), batch, 0);
        if (done < 0) {
            if (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) {
                ++refused;
                continue;
            }
            std::perror("sendmmsg");
            return 1;
        }
        sent += static_cast<std::uint64_t>(done);
    }
    const double elapsed = std::chrono::duration<double>(TClock::now() - start).count();
    std::printf("sent %" PRIu64 " datagrams of %zu bytes in %.3f s (%.0f/s)\n", sent, options.size,
                elapsed, double(sent) / elapsed);
    if (refused != 0) {
        std::printf("refused by the local stack %" PRIu64 " times\n", refused);
    }
    close(fd);
    return 0;
}
