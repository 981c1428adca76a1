/*
 * Sends known datagrams over a veth pair and loopback in test namespaces and compares what
 * TLiveCapture hands on, byte for byte, with what was sent. The traffic tests open the capture
 * before they send, since nothing earlier would be seen, then let Pump alternate Wait and Dispatch
 * with TCollector as the sink until all they expect has come. PumpFor over kSettle follows before
 * counts are compared, so that duplicates have time to show. The builders mix an id into each
 * datagram, because its bytes are all that tells it apart. The other tests cover refused openings,
 * a lost interface, wake-ups, missing rights, descriptors and a full ring.
 */
#include "live_capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "compile_message.h"
#include "failure_print.h"
#include "interface_list.h"
#include "netns.h"
#include "netns_test.h"
#include "process_probe.h"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;
using test::kAddressA;
using test::kAddressB;
using test::MakeIpv4;
using test::SendRaw;
using TWait = TLiveCapture::TWaitResult;
using TBytes = std::vector<std::uint8_t>;

constexpr int kBatch = 256;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmp = 1;
// Room for a duplicate or a stray frame to show up once everything expected has.
constexpr auto kSettle = 100ms;

// The two vectors grow together: timestamps[i] belongs to datagrams[i].
struct TCollector {
    std::vector<TBytes> datagrams;
    std::vector<std::int64_t> timestamps;

    // Static, with the object passed as the context, because Dispatch takes a plain function. The
    // bytes are copied out, so nothing here depends on the span after the call returns.
    static void Sink(void* context, std::span<const std::uint8_t> datagram,
                     std::int64_t timestampNs) {
        auto& self = *static_cast<TCollector*>(context);
        self.datagrams.emplace_back(datagram.begin(), datagram.end());
        self.timestamps.push_back(timestampNs);
    }
    std::size_t CountOf(const TBytes& datagram) const {
        return static_cast<std::size_t>(std::count(datagrams.begin(), datagrams.end(), datagram));
    }
    // Asks only that each one came, however often; the tests count duplicates afterwards with
    // CountOf. An empty list holds at once, so Pump then reads nothing and the settling pass does
    // all the reading.
    bool HasAll(const std::vector<TBytes>& wanted) const {
        return std::all_of(wanted.begin(), wanted.end(),
                           [&](const TBytes& d) { return CountOf(d) > 0; });
    }
};

// Takes datagrams until `done` holds or `limit` passes. Returns the capture's failure, if any.
TFailure Pump(TLiveCapture& capture, TCollector& into, const std::function<bool()>& done,
              std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // `done` is asked before each pass, so a condition that already holds reads nothing. The wait
    // of 10 ms bounds how late the condition and the deadline are looked at again.
    while (!done() && std::chrono::steady_clock::now() < end) {
        int error = 0;
        if (capture.Wait(-1, 10, error) == TWait::kFailed) {
            return TFailure::System(error);
        }
        TFailure failure;
        // Called after a timed-out wait too: only kFailed ends the loop early. A negative result
        // means that `failure` has been filled in.
        if (capture.Dispatch(kBatch, &TCollector::Sink, &into, failure) < 0) {
            return failure;
        }
    }
    // Running out of time is not reported as a failure; the caller's counts then show what is
    // missing.
    return {};
}

// Takes what arrives within `span`.
TFailure PumpFor(TLiveCapture& capture, TCollector& into, std::chrono::milliseconds span) {
    // The condition never holds, so the whole span is used unless the capture fails; the test of a
    // lost interface relies on that early end.
    return Pump(
        capture, into, [] { return false; }, span);
}

// Bytes count up from the seed and wrap at 256: size 3 and seed 254 give 254, 255, 0. Two seeds
// differ at each position, so equal payloads mean the same seed and size.
TBytes Payload(std::size_t size, std::uint8_t seed) {
    TBytes payload(size);
    for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<std::uint8_t>(seed + i);
    }
    return payload;
}

// The id goes into the IPv4 header and, by its low byte, into the payload. The UDP length covers
// its own 8-byte header: 1400 bytes of data give 1408, bytes 0x05 0x80.
TBytes Udp(const char* from, const char* to, std::uint16_t id, std::size_t dataSize = 12) {
    TBytes payload = Payload(8 + dataSize, static_cast<std::uint8_t>(id));
    payload[0] = 0x30;  // port 12345
    payload[1] = 0x39;
    payload[2] = 0x00;  // port 9
    payload[3] = 0x09;
    payload[4] = static_cast<std::uint8_t>(payload.size() >> 8);
    payload[5] = static_cast<std::uint8_t>(payload.size());
    payload[6] = payload[7] = 0;  // no checksum
    return MakeIpv4(from, to, kUdp, payload, id);
}

// An IPv6 UDP datagram from 2001:db8::2 to 2001:db8::1, told apart by `id`.
TBytes Udp6(std::uint16_t id) {
    // Version 6, payload length 20 (8 of UDP header and 12 of data), next header UDP, hop limit
    // 64. The fixed header has no identification field, so only the payload carries the id, and
    // ids must differ in their low byte.
    TBytes d = {0x60, 0, 0, 0, 0, 20, kUdp, 64};
    // The source comes first and ends in 2, then the destination, ending in 1.
    for (const std::uint8_t last : TBytes{2, 1}) {
        const TBytes address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
        d.insert(d.end(), address.begin(), address.end());
    }
    TBytes payload = Payload(20, static_cast<std::uint8_t>(id));
    payload[0] = 0x30;
    payload[1] = 0x39;
    payload[2] = 0x00;
    payload[3] = 0x09;
    payload[4] = 0;
    payload[5] = 20;
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// Wall-clock time, because it is compared with the timestamps the capture gives. The seconds are
// widened before the multiplication, which would overflow in 32 bits.
std::int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// How many holders keep `device` promiscuous, as `ip -d link` tells; -1 when it cannot.
int Promiscuity(const std::string& device) {
    FILE* output = popen(("ip -d link show dev " + device + " 2>/dev/null").c_str(), "r");
    if (!output) {
        return -1;
    }
    std::string text;
    char buffer[512];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, output)) > 0;) {
        text.append(buffer, n);
    }
    pclose(output);
    constexpr char kKey[] = "promiscuity ";
    const auto at = text.find(kKey);
    // The key is sought with its trailing space, and atoi stops behind the number. A missing key
    // gives -1, which cannot be taken for "0 holders".
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + sizeof kKey - 1);
}

class LiveCaptureTest : public test::TNamespaceTest {
protected:
    // Opens `address`, failing the test with libpcap's text if it cannot.
    void Open(TLiveCapture& capture, const std::string& address) {
        // A failed ASSERT leaves only this helper, which is why the tests call it inside
        // ASSERT_NO_FATAL_FAILURE: without that they would go on with a closed capture.
        const TFailure failure = capture.Open(address);
        ASSERT_EQ(failure, TFailure{}) << address << ": " << failure.text;
        ASSERT_TRUE(capture.IsOpen());
    }
};

// A packet socket on loopback can see each datagram twice, on its way out and on its way in. One
// copy of each must be handed on.
TEST_F(LiveCaptureTest, LoopbackGivesEachDatagramOnce) {
    TLiveCapture capture;
    ASSERT_NO_FATAL_FAILURE(Open(capture, "127.0.0.1"));
    const int sender = FNetns->RawSenderIn(false);
    ASSERT_GE(sender, 0);
    std::vector<TBytes> sent;
    for (std::uint16_t id = 1; id <= 5; ++id) {
        sent.push_back(Udp("127.0.0.1", "127.0.0.1", id));
        ASSERT_TRUE(SendRaw(sender, sent.back()));
    }
    TCollector got;
    EXPECT_EQ(Pump(
                  capture, got, [&] { return got.HasAll(sent); }, 5s),
              TFailure{});
    EXPECT_EQ(PumpFor(capture, got, kSettle), TFailure{});
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got.CountOf(sent[i]), 1u) << "datagram " << i;
    }
    // The kernel queued the received copies only: the sent ones are not even counted.
    EXPECT_EQ(capture.Stats().received, got.datagrams.size());
    close(sender);
}

// Loopback carries both versions, each datagram once, whichever address named it.
TEST_F(LiveCaptureTest, LoopbackGivesIpv4AndIpv6OnceEach) {
    // The capture is opened once by each address, and the same traffic is expected both times: the
    // address picks the device, not the IP version.
    for (const char* address : {"::1", "127.0.0.1"}) {
        SCOPED_TRACE(address);
        TLiveCapture capture;
        ASSERT_NO_FATAL_FAILURE(Open(capture, address));
        std::vector<TBytes> payloads;
        // The order matters below: index 1 is the IPv4 datagram, and countOf picks the header size
        // by it.
        for (const int family : {AF_INET6, AF_INET, AF_INET6}) {
            // Ordinary sockets, so the kernel writes the headers. The test cannot know those
            // bytes, and compares sizes and UDP data instead of whole datagrams.
            const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_storage to{};
            socklen_t size = 0;
            if (family == AF_INET6) {
                auto& to6 = reinterpret_cast<sockaddr_in6&>(to);
                to6 = {AF_INET6, htons(9), 0, in6addr_loopback, 0};
                size = sizeof to6;
            } else {
                auto& to4 = reinterpret_cast<sockaddr_in&>(to);
                to4.sin_family = AF_INET;
                to4.sin_port = htons(9);
                to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                size = sizeof to4;
            }
            // The seeds are 1, 41 and 81. With 24 bytes each, the three payloads have no byte
            // value in common.
            payloads.push_back(Payload(24, static_cast<std::uint8_t>(40 * payloads.size() + 1)));
            ASSERT_EQ(sendto(fd, payloads.back().data(), payloads.back().size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), size),
                      static_cast<ssize_t>(payloads.back().size()));
            close(fd);
        }
        TCollector got;
        // A datagram is one of ours when it carries the payload as its UDP data, in its version.
        const auto countOf = [&](std::size_t i) {
            // With 24 bytes of data the whole is 52 bytes in IPv4 and 72 in IPv6. An ICMP error
            // that quotes one of these datagrams is larger, so the size check keeps it from being
            // counted.
            const std::size_t header = i == 1 ? 20 + 8 : 40 + 8;
            return static_cast<std::size_t>(
                std::count_if(got.datagrams.begin(), got.datagrams.end(), [&](const TBytes& d) {
                    return d.size() == header + payloads[i].size() &&
                           std::equal(payloads[i].begin(), payloads[i].end(),
                                      d.begin() + static_cast<std::ptrdiff_t>(header));
                }));
        };
        const auto allSeen = [&] { return countOf(0) > 0 && countOf(1) > 0 && countOf(2) > 0; };
        EXPECT_EQ(Pump(capture, got, allSeen, 5s), TFailure{});
        EXPECT_EQ(PumpFor(capture, got, kSettle), TFailure{});
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_EQ(countOf(i), 1u) << "datagram " << i;
        }
        // The sent copies never entered the ring: not even counted.
        EXPECT_EQ(capture.Stats().received, got.datagrams.size());
    }
}

TEST_F(LiveCaptureTest, BothDirectionsGiveTheWholeDatagramOnceWithItsTime) {
    TLiveCapture capture;
    ASSERT_NO_FATAL_FAILURE(Open(capture, kAddressA));
    const int fromPeer = FNetns->RawSenderIn(true);
    const int fromHere = FNetns->RawSenderIn(false);
    ASSERT_GE(fromPeer, 0);
    ASSERT_GE(fromHere, 0);
    // Two sizes each way, 28 and 1428 bytes, the larger close to a usual 1500-byte MTU, and then a
    // bare IPv4 header with nothing behind it.
    const std::vector<TBytes> sent = {
        Udp(kAddressB, kAddressA, 1, 0),
        Udp(kAddressB, kAddressA, 2, 1400),
        Udp(kAddressA, kAddressB, 3, 0),
        Udp(kAddressA, kAddressB, 4, 1400),
        MakeIpv4(kAddressB, kAddressA, 253, {}, 5),
    };
    // Read before the first send and again after the last. Nothing is dispatched until later, so a
    // timestamp between the two is the time the datagram passed the link, not the time it was
    // read.
    const std::int64_t before = NowNs();
    for (const auto& d : sent) {
        const bool peer = d[12 + 3] == 2;  // the source's last byte tells the sender
        ASSERT_TRUE(SendRaw(peer ? fromPeer : fromHere, d));
    }
    const std::int64_t after = NowNs();
    TCollector got;
    EXPECT_EQ(Pump(
                  capture, got, [&] { return got.HasAll(sent); }, 5s),
              TFailure{});
    EXPECT_EQ(PumpFor(capture, got, kSettle), TFailure{});
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got.CountOf(sent[i]), 1u) << "datagram " << i;
    }
    for (std::size_t i = 0; i < got.datagrams.size(); ++i) {
        // Datagrams the kernel sends by itself may be older or newer than the test's own, so their
        // times are left alone.
        if (std::find(sent.begin(), sent.end(), got.datagrams[i]) != sent.end()) {
            EXPECT_GE(got.timestamps[i], before);
            EXPECT_LE(got.timestamps[i], after);
        }
    }
    close(fromPeer);
    close(fromHere);
}

TEST_F(LiveCaptureTest, FragmentsArriveAsSentNotReassembled) {
    TLiveCapture capture;
    ASSERT_NO_FATAL_FAILURE(Open(capture, kAddressA));
    const int sender = FNetns->RawSenderIn(true);
    ASSERT_GE(sender, 0);
    // Both fragments carry the same identification, as the parts of one datagram do; with
    // different ones nothing could be reassembled and the last check would prove nothing.
    constexpr std::uint16_t kId = 0x7777;
    constexpr std::size_t kPart = 16;  // a multiple of the 8-byte offset unit
    // 32 bytes in two halves. The first goes out with the more-fragments flag at offset 0, the
    // second without it at offset 16 / 8 = 2, which makes it the last.
    const TBytes whole = Payload(2 * kPart, 0x40);
    const std::span<const std::uint8_t> parts(whole);
    const std::vector<TBytes> sent = {
        MakeIpv4(kAddressB, kAddressA, 253, parts.first(kPart), kId, test::kMoreFragments),
        MakeIpv4(kAddressB, kAddressA, 253, parts.last(kPart), kId, kPart / 8),
    };
    for (const auto& d : sent) {
        ASSERT_TRUE(SendRaw(sender, d));
    }
    TCollector got;
    EXPECT_EQ(Pump(
                  capture, got, [&] { return got.HasAll(sent); }, 5s),
              TFailure{});
    EXPECT_EQ(PumpFor(capture, got, kSettle), TFailure{});
    EXPECT_EQ(got.CountOf(sent[0]), 1u);
    EXPECT_EQ(got.CountOf(sent[1]), 1u);
    // The joined datagram, with the same id and no fragment bits, must not turn up, neither beside
    // the parts nor in their place.
    EXPECT_EQ(got.CountOf(MakeIpv4(kAddressB, kAddressA, 253, whole, kId, 0)), 0u);
    close(sender);
}

TEST_F(LiveCaptureTest, TaggedFramesGiveTheirDatagramAndOtherProtocolsNothing) {
    TLiveCapture capture;
    ASSERT_NO_FATAL_FAILURE(Open(capture, kAddressA));
    const int sender = FNetns->LinkSenderIn(true);
    ASSERT_GE(sender, 0);
    // To a unicast address no one holds: the frame is seen by the capture and by no one else.
    const TBytes addresses = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
    struct TCase {
        const char* name;
        TBytes header;  // after the addresses
        bool handedOn;
    };
    // A tag is four bytes in front of the type: 0x81 0x00 0x00 0x05 is an 802.1Q tag for VLAN 5,
    // and 0x88 0xA8 0x00 0x07 an 802.1ad tag for VLAN 7. The last two bytes are the type of what
    // the frame carries.
    const TCase cases[] = {
        {"untagged IPv4", {0x08, 0x00}, true},
        {"802.1Q-tagged IPv4", {0x81, 0x00, 0x00, 0x05, 0x08, 0x00}, true},
        // The kernel takes the outer tag out of the frame; the inner one stays in it.
        {"802.1ad and 802.1Q-tagged IPv4",
         {0x88, 0xA8, 0x00, 0x07, 0x81, 0x00, 0x00, 0x05, 0x08, 0x00},
         true},
        {"untagged IPv6", {0x86, 0xDD}, true},
        {"802.1Q-tagged IPv6", {0x81, 0x00, 0x00, 0x05, 0x86, 0xDD}, true},
        {"802.1ad and 802.1Q-tagged IPv6",
         {0x88, 0xA8, 0x00, 0x07, 0x81, 0x00, 0x00, 0x05, 0x86, 0xDD},
         true},
        {"local experimental type", {0x88, 0xB5}, false},
        {"ARP type", {0x08, 0x06}, false},
    };
    std::vector<TBytes> datagrams;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto id = static_cast<std::uint16_t>(100 + i);
        // 0x86 0xDD ends in 0xDD, the other types do not. The experimental and ARP frames
        // therefore carry a well-formed IPv4 datagram, and their type alone keeps it from being
        // handed on.
        const bool ipv6 = cases[i].header.end()[-1] == 0xDD;
        datagrams.push_back(ipv6 ? Udp6(id) : Udp(kAddressB, kAddressA, id, 30));
        TBytes frame = addresses;
        frame.insert(frame.end(), cases[i].header.begin(), cases[i].header.end());
        frame.insert(frame.end(), datagrams[i].begin(), datagrams[i].end());
        ASSERT_TRUE(test::SendFrame(sender, frame)) << cases[i].name;
    }
    // Only these are waited for: a datagram that must not come would keep Pump running to its
    // limit. The settling pass then gives the unwanted ones their chance, and the counts below
    // take in all cases.
    std::vector<TBytes> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].handedOn) {
            expected.push_back(datagrams[i]);
        }
    }
    TCollector got;
    EXPECT_EQ(Pump(
                  capture, got, [&] { return got.HasAll(expected); }, 5s),
              TFailure{});
    EXPECT_EQ(PumpFor(capture, got, kSettle), TFailure{});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(got.CountOf(datagrams[i]), cases[i].handedOn ? 1u : 0u) << cases[i].name;
    }
    close(sender);
}

// A datagram of `protocol` whose transport header starts with the ports (UDP, TCP: a bare
// 20-byte header) or with an ICMP echo request.
TBytes Shaped(const char* from, const char* to, std::uint8_t protocol, std::uint16_t sourcePort,
              std::uint16_t destinationPort, std::uint16_t id) {
    constexpr std::uint8_t kTcp = 6;
    constexpr std::uint8_t kIcmpEchoRequest = 8;
    // TCP gets its 20-byte header and 12 bytes of data, the others 8 and 8. The pattern stays in
    // the fields not set below.
    TBytes payload = Payload(protocol == kTcp ? 32 : 16, static_cast<std::uint8_t>(id));
    if (protocol == kIcmp) {
        payload[0] = kIcmpEchoRequest;
        payload[1] = 0;
    } else {
        // Protocol 253 comes through here as well, with both ports 0: its first four bytes are
        // zero and mean nothing to a filter on ports.
        payload[0] = static_cast<std::uint8_t>(sourcePort >> 8);
        payload[1] = static_cast<std::uint8_t>(sourcePort);
        payload[2] = static_cast<std::uint8_t>(destinationPort >> 8);
        payload[3] = static_cast<std::uint8_t>(destinationPort);
    }
    if (protocol == kUdp) {
        payload[4] = static_cast<std::uint8_t>(payload.size() >> 8);
        payload[5] = static_cast<std::uint8_t>(payload.size());
        payload[6] = payload[7] = 0;
    } else if (protocol == kTcp) {
        // The header length sits in the upper four bits, in 4-byte words: 5 * 4 = 20.
        payload[12] = 0x50;  // a 20-byte header
    }
    return MakeIpv4(from, to, protocol, payload, id);
}

// libpcap's own message for an expression it refuses on Ethernet.
std::string CompileMessage(const std::string& expression) {
    return test::CompileMessage(expression, DLT_EN10MB);
}

TEST_F(LiveCaptureTest, AFilterExpressionNarrowsTheCaptureTaggedOrNot) {
    // Traffic of known shape, each sent untagged, under an 802.1Q tag and under two tags: the
    // user's words are read at the offsets of each.
    constexpr std::uint8_t kTcp = 6;
    constexpr std::uint8_t kUnassigned = 253;
    constexpr char kOther[] = "198.18.5.9";
    struct TShape {
        const char* from;
        std::uint8_t protocol;
        std::uint16_t sourcePort, destinationPort;
    };
    const TShape shapes[] = {
        {kAddressB, kUdp, 5000, 53}, {kAddressB, kTcp, 40000, 443},  {kAddressB, kIcmp, 0, 0},
        {kOther, kUdp, 6000, 7000},  {kAddressB, kUnassigned, 0, 0},
    };
    enum : unsigned { kUdp53 = 1, kTcp443 = 2, kEcho = 4, kOtherUdp = 8, kUnknown = 16, kAll = 31 };
    struct TCase {
        const char* expression;
        unsigned shown;  // of the shapes above
    };
    const TCase cases[] = {
        {"", kAll},
        {"udp", kUdp53 | kOtherUdp},
        {"tcp port 443", kTcp443},
        {"host 198.18.5.9", kOtherUdp},
        {"src host 198.18.0.2 and udp", kUdp53},
        {"src net 198.18.0.0/24", kUdp53 | kTcp443 | kEcho | kUnknown},
        {"net 198.18.5.0/24", kOtherUdp},
        {"icmp", kEcho},
        {"not udp and not icmp", kTcp443 | kUnknown},
        {"udp port 53 or ip proto 253", kUdp53 | kUnknown},
        {"dst port 7000", kOtherUdp},
        {"ip[9] = 253", kUnknown},
        // A name from the hosts file: looked up, and matching none of this traffic.
        {"not host localhost", kAll},
        {"udp port 1", 0},
        {"arp", 0},
    };
    const int sender = FNetns->LinkSenderIn(true);
    ASSERT_GE(sender, 0);
    // To a unicast address no one holds: no one answers.
    const TBytes addresses = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
    const TBytes untagged = {0x08, 0x00};
    const TBytes tagged = {0x81, 0x00, 0x00, 0x05, 0x08, 0x00};
    // The kernel takes the outer tag out of the frame; the inner one stays in it.
    const TBytes twiceTagged = {0x88, 0xA8, 0x00, 0x07, 0x81, 0x00, 0x00, 0x05, 0x08, 0x00};
    const TBytes* const headers[] = {&untagged, &tagged, &twiceTagged};
    // Never set back between cases: 15 expressions with 15 datagrams each use the ids 301 to 525.
    // A late frame of one case thus cannot pass for a datagram of the next.
    std::uint16_t id = 300;
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string("'") + c.expression + "'");
        TLiveCapture capture;
        // A new capture for each expression, opened before its frames are sent, so each filter
        // meets the whole set.
        ASSERT_EQ(capture.Open(kAddressA, c.expression), TFailure{});
        std::vector<TBytes> sent, expected;
        std::vector<bool> wanted;
        for (const TBytes* header : headers) {
            for (std::size_t i = 0; i < std::size(shapes); ++i) {
                const TShape& shape = shapes[i];
                sent.push_back(Shaped(shape.from, kAddressA, shape.protocol, shape.sourcePort,
                                      shape.destinationPort, ++id));
                // The tags play no part in what is expected: a shape is wanted under all three
                // headers or under none.
                wanted.push_back((c.shown & (1u << i)) != 0);
                if (wanted.back()) {
                    expected.push_back(sent.back());
                }
                TBytes frame = addresses;
                frame.insert(frame.end(), header->begin(), header->end());
                frame.insert(frame.end(), sent.back().begin(), sent.back().end());
                ASSERT_TRUE(test::SendFrame(sender, frame));
            }
        }
        TCollector got;
        // For "udp port 1" and "arp" nothing is expected, so this returns at once and the settling
        // pass alone gives wrong datagrams time to appear.
        EXPECT_EQ(Pump(
                      capture, got, [&] { return got.HasAll(expected); }, 5s),
                  TFailure{});
        EXPECT_EQ(PumpFor(capture, got, kSettle), TFailure{});
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // Sent header by header, so the index splits into both: datagram 7 is shape 7 % 5 = 2
            // under 7 / 5 = 1 tag.
            EXPECT_EQ(got.CountOf(sent[i]), wanted[i] ? 1u : 0u)
                << "shape " << i % std::size(shapes) << " with " << i / std::size(shapes)
                << " tags";
        }
    }
    close(sender);
}

TEST_F(LiveCaptureTest, ARefusedFilterExpressionOpensNothingAndSaysWhy) {
    struct TCase {
        std::string expression;
        std::string message;  // empty: libpcap's own
    };
    // The last two are over the limit, by 1 and by 7 bytes. They are mostly blanks, so it is the
    // length that decides, and the text is the program's own.
    const TCase cases[] = {
        {"tcp port", ""},
        {"udp and (", ""},
        {"no such words", ""},
        // Alone it does not parse: it cannot close the capture's own part of the filter.
        {"tcp) or (udp", ""},
        {"port 99999", ""},
        // Looked up and not found (no name server is reachable from the test's namespace).
        {"host no-such-host.invalid", ""},
        {std::string(kMaxFilterBytes + 1, ' '), FilterTooLongText()},
        {"tcp or " + std::string(kMaxFilterBytes, ' '), FilterTooLongText()},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE("'" + c.expression.substr(0, 40) + "'");
        // libpcap is asked about the user's words alone. The failure must give that same text, not
        // one about the longer filter the capture builds around them.
        const std::string message = c.message.empty() ? CompileMessage(c.expression) : c.message;
        // An empty text would say nothing about why the expression was refused.
        ASSERT_FALSE(message.empty());
        TLiveCapture capture;
        const TFailure failure = capture.Open(kAddressA, c.expression);
        EXPECT_FALSE(capture.IsOpen());
        EXPECT_EQ(failure, TFailure::Filter(message)) << failure.text;
    }
    // At the bound exactly it is taken.
    TLiveCapture capture;
    EXPECT_EQ(capture.Open(kAddressA, "udp" + std::string(kMaxFilterBytes - 3, ' ')), TFailure{});
}

// A capture that is already open must end with the error of what happened to its interface, and
// not just fall silent.
TEST_F(LiveCaptureTest, InterfaceSetDownOrDeletedEndsTheCaptureWithItsError) {
    struct TCase {
        const char* command;
        int error;
    };
    // In this order: the pair is gone after the second.
    const TCase cases[] = {{"ip link set %s down", ENETDOWN}, {"ip link del %s", ENODEV}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        TLiveCapture capture;
        ASSERT_NO_FATAL_FAILURE(Open(capture, kAddressA));
        char command[128];
        // The command in the table is the format string, with one %s for the device name.
        std::snprintf(command, sizeof command, c.command, FNetns->VethA().c_str());
        ASSERT_TRUE(FNetns->RunIn(false, command));
        // The socket's error wakes a waiting reader; a long wait that times out is a failure.
        int error = 0;
        EXPECT_EQ(capture.Wait(-1, 10'000, error), TWait::kReadable);
        TCollector got;
        // A failure ends the pass before its 3 seconds are over. Wait has only reported something
        // to read; the error's code comes out of Dispatch.
        EXPECT_EQ(PumpFor(capture, got, 3s), TFailure::System(c.error));
        // Set up again for the next case, whose capture could not be opened on an interface that
        // is down. After the deletion the command fails, so its result is not looked at.
        FNetns->RunIn(false, "ip link set " + FNetns->VethA() + " up");
    }
}

TEST_F(LiveCaptureTest, OpenRefusesWhatCannotBeCapturedOn) {
    struct TCase {
        const char* address;
        int error;
    };
    // Host names are never looked up: "localhost" is not an address.
    const TCase unowned[] = {
        {"198.18.0.99", EADDRNOTAVAIL},
        {"not an address", EADDRNOTAVAIL},
        {"", EADDRNOTAVAIL},
        {"198.18.0.1 ", EADDRNOTAVAIL},
        {"localhost", EADDRNOTAVAIL},
        {"2001:db8::99", EADDRNOTAVAIL},
        {"::1%", EADDRNOTAVAIL},
        {"::1%nosuchdevice", EADDRNOTAVAIL},
        {"::ffff:127.0.0.1", EADDRNOTAVAIL},
        {"198.18.0.1.5", EADDRNOTAVAIL},
        {"0.0.0.0", EADDRNOTAVAIL},
    };
    // Near misses are refused like unknown addresses: an owned address with a blank behind it, one
    // with an empty device after the %, and the IPv4-mapped form of 127.0.0.1. The descriptor of
    // -1 shows that nothing stays half open.
    for (const auto& c : unowned) {
        SCOPED_TRACE(c.address);
        TLiveCapture capture;
        const TFailure failure = capture.Open(c.address);
        EXPECT_TRUE(failure.Is(TFailureKind::kSystem));
        EXPECT_EQ(failure.code, c.error);
        EXPECT_FALSE(capture.IsOpen());
        EXPECT_EQ(capture.Fd(), -1);
    }

    // The interface keeps its IPv4 address while it is down, so the address is still found and the
    // error is ENETDOWN, not EADDRNOTAVAIL.
    ASSERT_TRUE(FNetns->RunIn(false, "ip link set " + FNetns->VethA() + " down"));
    TLiveCapture capture;
    EXPECT_EQ(capture.Open(kAddressA), TFailure::System(ENETDOWN));
    EXPECT_FALSE(capture.IsOpen());
}

TEST_F(LiveCaptureTest, WithoutCaptureRightsOpenGivesEperm) {
    // In a child, because the test process needs its capabilities for the tests after this one.
    // The child leaves with _exit, which neither runs exit handlers nor flushes buffers inherited
    // from the parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Drop every capability of this, the child's only thread.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 splits the 64 capability bits over two elements. All zero means none
        // effective, permitted or inheritable; the pid 0 in the header means the calling thread.
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capset, &header, data) != 0) {
            _exit(EXIT_FAILURE);
        }
        TLiveCapture capture;
        const TFailure failure = capture.Open(kAddressA);
        _exit(failure.Is(TFailureKind::kSystem) ? failure.code & 0xFF : EXIT_FAILURE);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to read, so this is asked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EPERM);
}

TEST_F(LiveCaptureTest, WaitEndsWhenWokenOrTimedOut) {
    TLiveCapture capture;
    ASSERT_NO_FATAL_FAILURE(Open(capture, kAddressA));
    // A counter at 0 is not readable, so it wakes nobody until the thread below writes to it.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    int error = 0;
    // Nothing is sent: not woken. The kernel may still hand over an empty ring block when its
    // timer runs out, which libpcap's descriptor shows as readable.
    const TWait idle = capture.Wait(wake, 20, error);
    EXPECT_TRUE(idle == TWait::kTimedOut || idle == TWait::kReadable) << static_cast<int>(idle);

    std::thread waker([&] {
        // Time for the main thread to be waiting already. Should the write come first all the
        // same, the counter stays above 0 and the wait ends at once.
        std::this_thread::sleep_for(50ms);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wake, &one, sizeof one);
    });
    // Far longer than the waker takes: a missed wake-up shows as kTimedOut.
    EXPECT_EQ(capture.Wait(wake, 10'000, error), TWait::kWoken);
    // Joined before the descriptor is closed, as the thread writes to it. The check above is an
    // EXPECT because a failed ASSERT would return past this join, and destroying a thread that is
    // still joinable ends the process.
    waker.join();
    close(wake);
}

TEST_F(LiveCaptureTest, OpenIsPromiscuousAndCloseLeavesNothingBehind) {
    const std::string device = FNetns->VethA();
    {
        TLiveCapture warmUp;  // libpcap's one-time set-up is no leak
        ASSERT_NO_FATAL_FAILURE(Open(warmUp, kAddressA));
    }
    // Counted after the warm-up and compared after the last cycle: one descriptor lost per cycle
    // would show as 20 too many.
    const std::size_t descriptors = test::OpenDescriptors();
    // The warm-up capture has gone out of scope, so this also checks that its destructor gave up
    // promiscuous mode. The cycles below call Close themselves.
    ASSERT_EQ(Promiscuity(device), 0);
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        TLiveCapture capture;
        ASSERT_NO_FATAL_FAILURE(Open(capture, kAddressA));
        const int fd = capture.Fd();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Promiscuity(device), 1);
        // Close-on-exec keeps the capture's descriptor out of programs started while it is open,
        // such as the `ip` that Promiscuity runs.
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        capture.Close();
        EXPECT_FALSE(capture.IsOpen());
        EXPECT_EQ(capture.Fd(), -1);
        // fcntl fails on a number that names no open descriptor: the capture has really closed it,
        // and not just forgotten it.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(Promiscuity(device), 0);
        int error = 0;
        // Waiting on a closed capture must fail at once with EBADF, not time out, so that a
        // reader's loop comes to an end.
        EXPECT_EQ(capture.Wait(-1, 0, error), TWait::kFailed);
        EXPECT_EQ(error, EBADF);
    }
    EXPECT_EQ(test::OpenDescriptors(), descriptors);
}

// The exception passes through Dispatch to its caller. The datagram it was thrown on counts as
// taken and does not come again, while those behind it must still be handed on.
TEST_F(LiveCaptureTest, ASinkThatThrowsLosesOnlyItsOwnDatagram) {
    TLiveCapture capture;
    ASSERT_NO_FATAL_FAILURE(Open(capture, kAddressA));
    const int sender = FNetns->RawSenderIn(true);
    ASSERT_GE(sender, 0);
    std::vector<TBytes> sent;
    for (std::uint16_t id = 1; id <= 3; ++id) {
        sent.push_back(Udp(kAddressB, kAddressA, id));
        ASSERT_TRUE(SendRaw(sender, sent.back()));
    }
    int error = 0;
    TFailure failure;
    // Throws on the first of the test's own datagrams; the kernel's own (an IGMP report on a
    // fresh link) and empty ring blocks pass by.
    struct TThrowOnOurs {
        const std::vector<TBytes>* sent;
        TBytes thrownOn;
    } context{&sent, {}};
    // It captures nothing, so that it converts to the plain function Dispatch takes; what it needs
    // comes through the context pointer.
    const auto thrower = [](void* self, std::span<const std::uint8_t> datagram, std::int64_t) {
        auto& c = *static_cast<TThrowOnOurs*>(self);
        const TBytes bytes(datagram.begin(), datagram.end());
        if (std::find(c.sent->begin(), c.sent->end(), bytes) != c.sent->end()) {
            c.thrownOn = bytes;
            throw std::runtime_error("cannot take it");
        }
    };
    bool thrown = false;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!thrown && std::chrono::steady_clock::now() < until) {
        // The result is not needed: an error also makes Dispatch return a negative number, and
        // after a timeout the loop goes round again.
        capture.Wait(-1, 100, error);
        try {
            ASSERT_GE(capture.Dispatch(kBatch, thrower, &context, failure), 0);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
    }
    ASSERT_TRUE(thrown);
    // Which of the three it was is taken from what happened, not assumed to be the first one sent.
    const TBytes thrownOn = context.thrownOn;
    ASSERT_NE(std::find(sent.begin(), sent.end(), thrownOn), sent.end());

    TCollector got;
    const auto rest = [&] {
        // The lost datagram is left out of the condition; waiting for it would use up the whole 5
        // seconds.
        return std::all_of(sent.begin(), sent.end(),
                           [&](const TBytes& d) { return d == thrownOn || got.CountOf(d) > 0; });
    };
    EXPECT_EQ(Pump(capture, got, rest, 5s), TFailure{});
    EXPECT_EQ(PumpFor(capture, got, kSettle), TFailure{});
    for (const auto& d : sent) {
        EXPECT_EQ(got.CountOf(d), d == thrownOn ? 0u : 1u);
    }
    close(sender);
}

// Sends more than the ring holds before anything is read, then checks that the counters account
// for the loss. The datagrams are all the same bytes, so CountOf finds them together. The
// payload's seed of 0 makes its first byte 0, the ICMP type of an echo reply.
TEST_F(LiveCaptureTest, AFullRingCountsWhatItDropped) {
    TLiveCapture capture;
    ASSERT_NO_FATAL_FAILURE(Open(capture, kAddressA));
    const int sender = FNetns->RawSenderIn(true);
    ASSERT_GE(sender, 0);
    // Echo replies: nothing answers them, so all IPv4 on the link is what this test sends.
    const TBytes reply =
        MakeIpv4(kAddressB, kAddressA, kIcmp, Payload(1400, 0), 1, test::kDontFragment);
    // Twice what the ring can hold, sent while nothing reads.
    const std::size_t count = 2 * static_cast<std::size_t>(TLiveCapture::kRingBytes) / 1400;
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    // On a slow machine the time limit may end this before `count` is reached, so the checks below
    // use what was really sent.
    for (; sent < count && std::chrono::steady_clock::now() < end; ++sent) {
        ASSERT_TRUE(SendRaw(sender, reply));
    }
    close(sender);
    TCollector got;
    std::size_t lastSeen = 0;
    const auto drained = [&] {
        // Idle for a whole pass: the kernel hands over a partly filled block within milliseconds.
        const bool idle = got.datagrams.size() == lastSeen;
        lastSeen = got.datagrams.size();
        // Before the first pass both sizes are 0, which looks idle, so something must have been
        // seen as well. With sizes of 0, 256, 512 and 512 before the passes, the fourth call ends
        // the loop.
        return idle && lastSeen > 0;
    };
    EXPECT_EQ(Pump(capture, got, drained, 10s), TFailure{});
    EXPECT_EQ(PumpFor(capture, got, kSettle), TFailure{});
    // Read once the ring is empty, so that what the kernel counts as received can be set against
    // what was collected.
    const TCaptureStats stats = capture.Stats();
    EXPECT_GT(stats.dropped, 0u);
    // The kernel may send a datagram or two of its own on a link that came up moments ago (IGMP
    // membership reports): the counts match up to those.
    constexpr std::size_t kKernelsOwnAtMost = 4;
    EXPECT_GE(stats.received, got.datagrams.size());
    EXPECT_LE(stats.received, got.datagrams.size() + kKernelsOwnAtMost);
    // What is left after taking out the replies is the number of datagrams the test did not send.
    EXPECT_LE(got.datagrams.size() - got.CountOf(reply), kKernelsOwnAtMost);
    // A datagram counts as received or as dropped, not as both; otherwise the sum would go past
    // what was sent.
    EXPECT_LE(stats.received + stats.dropped, sent + kKernelsOwnAtMost);
    capture.Close();
    // The last counts must outlive the socket they came from, so a caller can still ask for them
    // after closing.
    const TCaptureStats closed = capture.Stats();
    EXPECT_EQ(closed.received, stats.received);
    EXPECT_EQ(closed.dropped, stats.dropped);
}

// A plain TEST without the namespace set-up: it needs nothing but the loopback address, which
// belongs to "lo".
TEST(InterfaceOfAddress, NamesTheDeviceOfALocalAddressOnly) {
    EXPECT_EQ(InterfaceOfAddress("127.0.0.1"), std::optional<std::string>("lo"));
    for (const char* address :
         {"", "127.0.0.1 ", "localhost", "256.0.0.1", "2001:db8::dead", "::1%nosuchlink", "::1%"}) {
        // Set back each time, since a value left by the address before would satisfy the check
        // even if this call had set none.
        errno = 0;
        EXPECT_EQ(InterfaceOfAddress(address), std::nullopt) << address;
        EXPECT_EQ(errno, EADDRNOTAVAIL) << address;
    }
}

}  // namespace
}  // namespace kelvaro
