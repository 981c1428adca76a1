// A bounded, rate-controlled UDP sender for the benchmarks and the end-to-end tests. Its
// usage (kUsage below, printed by --help) says what each option takes. A command line it cannot
// take whole is refused with one line saying why and status 2, before anything is sent; it only
// sends to the benchmark network 198.18.0.0/15 or to loopback, never anywhere else.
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

// Sizes are IPv4 total lengths, so the payload is the size less these 28 bytes: the default 100
// leaves 72, and the least allowed 28 leaves none.
constexpr std::size_t kHeadersSize = 20 + 8;  // IPv4 + UDP
constexpr std::size_t kMaxSize = 1500;
constexpr unsigned kBatch = 64;  // datagrams per sendmmsg
constexpr double kMaxSeconds = 600;
constexpr std::uint64_t kMaxRate = 100'000'000;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: kelvaro_flood --to ADDRESS [--port N] [--size N] [--rate N] [--count N]\n"
    "                     [--seconds S] [--from ADDRESS]\n"
    "Sends UDP datagrams, bounded in count and time, to loopback or 198.18.0.0/15 only.\n"
    "  --to ADDRESS    destination, an IPv4 address in 127.0.0.0/8 or 198.18.0.0/15\n"
    "  --port N        destination port, 1..65535 (default 9)\n"
    "  --size N        IPv4 total length of each datagram, 28..1500 (default 100)\n"
    "  --rate N        datagrams a second, 0..100000000; 0: as fast as the socket takes them\n"
    "                  (default 100000)\n"
    "  --count N       stop after N datagrams, 1..2^64-1 (default: no bound but --seconds)\n"
    "  --seconds S     stop after S seconds, more than 0 and at most 600 (default 10)\n"
    "  --from ADDRESS  source address to bind to\n"
    "  --help          this text\n"
    "It prints what it sent.\n";

// The defaults here are the ones kUsage states, so change both together. A count of UINT64_MAX
// stands for no bound but the time, and an empty from leaves the source address to the system.
struct TOptions {
    std::string to;
    std::string from;
    std::uint16_t port = 9;
    std::size_t size = 100;
    std::uint64_t rate = 100000;
    std::uint64_t count = UINT64_MAX;
    double seconds = 10;
};

// Never returns, so the parsing code can carry on after a failed check without an error path of
// its own.
[[noreturn]] void Usage(const std::string& why) {
    std::fprintf(stderr, "kelvaro_flood: %s (--help tells more)\n", why.c_str());
    std::exit(kExitUsage);
}

bool AllowedDestination(in_addr address) {
    const std::uint32_t host = ntohl(address.s_addr);
    const bool benchmarkNetwork = (host & 0xFFFE0000u) == 0xC6120000u;  // 198.18.0.0/15
    const bool loopback = (host >> 24) == 127;
    return benchmarkNetwork || loopback;
}

// A whole decimal number in [least, most], or the reason it is not.
std::uint64_t Unsigned(const std::string& name, const char* value, std::uint64_t least,
                       std::uint64_t most) {
    const std::string text = value;
    const std::string range = std::to_string(least) + ".." + std::to_string(most);
    // Checked before the conversion because strtoull accepts leading spaces and signs, and would
    // wrap "-1" round to a huge number.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        Usage(name + " takes a whole number " + range + ", not \"" + text + "\"");
    }
    // strtoull sets errno on overflow but never clears it. The ERANGE test matters most for
    // --count: an overflowing value comes back as 2^64-1, which is within that option's range.
    errno = 0;
    const unsigned long long number = std::strtoull(value, nullptr, 10);
    if (errno == ERANGE || number < least || number > most) {
        Usage(name + " must be " + range + ", not " + text);
    }
    return number;
}

TOptions ParseOptions(int argc, char** argv) {
    TOptions options;
    // A pass of its own, so that --help wins wherever it stands, even after a bad option or in the
    // place of a value. The flush makes a failed write show in the exit status.
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool known = name == "--to" || name == "--from" || name == "--port" ||
                           name == "--size" || name == "--rate" || name == "--count" ||
                           name == "--seconds";
        if (!known) {
            Usage("unknown option " + name);
        }
        if (i + 1 >= argc) {
            Usage("missing value after " + name);
        }
        // Takes the next argument whatever it looks like, and steps over it. An option given twice
        // keeps its last value.
        const char* value = argv[++i];
        if (name == "--to") {
            options.to = value;
        } else if (name == "--from") {
            options.from = value;
        } else if (name == "--port") {
            options.port = static_cast<std::uint16_t>(Unsigned(name, value, 1, 65535));
        } else if (name == "--size") {
            options.size = Unsigned(name, value, kHeadersSize, kMaxSize);
        } else if (name == "--rate") {
            options.rate = Unsigned(name, value, 0, kMaxRate);
        } else if (name == "--count") {
            options.count = Unsigned(name, value, 1, UINT64_MAX);
        } else {
            char* end = nullptr;
            options.seconds = std::strtod(value, &end);
            // Refuses text with no number in it, and anything trailing, such as "10s". The negated
            // comparison also catches NaN, which compares false with everything; infinity fails
            // the upper bound.
            if (end == value || *end != '\0' || !(options.seconds > 0) ||
                options.seconds > kMaxSeconds) {
                Usage("--seconds must be more than 0 and at most 600, not \"" + std::string(value) +
                      "\"");
            }
        }
    }
    if (options.to.empty()) {
        Usage("--to is required");
    }
    in_addr address{};
    if (inet_pton(AF_INET, options.to.c_str(), &address) != 1) {
        Usage("--to takes an IPv4 address, not \"" + options.to + "\"");
    }
    // The only check on where datagrams go: main sends to this same address and does not test it
    // again.
    if (!AllowedDestination(address)) {
        Usage("--to must be in 198.18.0.0/15 or 127.0.0.0/8");
    }
    if (in_addr from{};
        !options.from.empty() && inet_pton(AF_INET, options.from.c_str(), &from) != 1) {
        Usage("--from takes an IPv4 address, not \"" + options.from + "\"");
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const TOptions options = ParseOptions(argc, argv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    inet_pton(AF_INET, options.to.c_str(), &to.sin_addr);  // checked by ParseOptions
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    if (!options.from.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // The port stays 0, so the system picks one. Binding has to come before connect, which
        // would otherwise choose the source address itself.
        if (inet_pton(AF_INET, options.from.c_str(), &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            std::perror("bind --from");
            return 1;
        }
    }
    // On a UDP socket this sends nothing. It fixes the destination, so the messages below need no
    // address, and lets an ICMP port unreachable come back as ECONNREFUSED.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::perror("connect");
        return 1;
    }

    // Each payload starts with its sequence number, so a receiver can tell which ones it saw.
    const std::size_t payloadSize = options.size - kHeadersSize;
    // The messages point into iovecs and those into payloads, so none of these vectors may be
    // resized once the pointers are set. Only the payload bytes change from batch to batch.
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
    // Ends at the count or the deadline, whichever comes first. Every path that goes round again
    // passes the deadline check, so refused sends cannot keep it running.
    while (sent < options.count) {
        const auto now = TClock::now();
        if (now >= deadline) {
            break;
        }
        std::uint64_t due = options.count;
        if (options.rate != 0) {
            const double elapsed = std::chrono::duration<double>(now - start).count();
            // The total that should have gone out by now, not the number for this turn, so a late
            // wake-up is made good. The 1 lets the first datagram go at once. At 100000 a second,
            // 0.002505 s gives 250 + 1 = 251.
            due = std::min(options.count,
                           static_cast<std::uint64_t>(elapsed * double(options.rate)) + 1);
        }
        // Reached only with a rate set: at rate 0 due is the whole count, which is above sent
        // here, so the division below cannot be by zero.
        if (due <= sent) {
            // Sleep until the next datagram is due, in steps short enough to stay smooth.
            const double next = double(sent) / double(options.rate);
            const auto wake = start + std::chrono::duration_cast<TClock::duration>(
                                          std::chrono::duration<double>(next));
            std::this_thread::sleep_until(std::min(wake, now + std::chrono::milliseconds(1)));
            continue;
        }
        // With 251 due and 200 sent this is 51; a larger backlog goes out 64 at a time.
        const auto batch = static_cast<unsigned>(std::min<std::uint64_t>(kBatch, due - sent));
        // The smallest datagram has no payload to number.
        for (unsigned i = 0; i < batch && payloadSize > 0; ++i) {
            const std::uint64_t sequence = sent + i;
            // Host byte order, and cut short when the payload has fewer than 8 bytes.
            std::memcpy(payloads[i].data(), &sequence, std::min(payloadSize, sizeof sequence));
        }
        const int done = sendmmsg(fd, messages.data(), batch, 0);
        if (done < 0) {
            // Passing conditions: sent stays as it is, so the next turn tries the same sequence
            // numbers again. This counts failed calls, not datagrams.
            if (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) {
                ++refused;
                continue;
            }
            std::perror("sendmmsg");
            return 1;
        }
        // sendmmsg may take only part of the batch. The next turn numbers from the new total, so
        // the datagrams left over get the same numbers again and no gap appears.
        sent += static_cast<std::uint64_t>(done);
    }
    // Measured afresh, since the count may end the run well before the deadline.
    const double elapsed = std::chrono::duration<double>(TClock::now() - start).count();
    // window_flood_bench reads the count back by matching "sent" and the number at the start of
    // this line, so keep that beginning.
    std::printf("sent %" PRIu64 " datagrams of %zu bytes in %.3f s (%.0f/s)\n", sent, options.size,
                elapsed, double(sent) / elapsed);
    if (refused != 0) {
        std::printf("refused by the local stack %" PRIu64 " times\n", refused);
    }
    close(fd);
    return 0;
}
