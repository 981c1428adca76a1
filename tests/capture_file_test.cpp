// The link-layer reader over every link type, capture files read (pcap, pcapng, damaged ones)
// and written (round trip, tcpdump reads it, user-only, nothing left behind by a failure).
#include <fcntl.h>
#include <pcap/dlt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_bytes.h"
#include "capture_file.h"
#include "checked_open.h"
#include "error_line.h"
#include "failure_print.h"
#include "file_fixtures.h"
#include "link_layer.h"
#include "private_file.h"
#include "report_check.h"

namespace kelvaro {
namespace {

using TBytes = std::vector<std::uint8_t>;
using test::Cat;
using test::MakeDatagram;
using test::NamesIn;

constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kTcp = 6;

TBytes Be16(std::uint16_t value) {
    // Network byte order, as link headers hold their types: 0x0800 becomes 08 00.
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Two MAC addresses, then the EtherTypes in order; each type but the last is a tag type and is
// followed by a tag control field (VLAN 5).
TBytes Ethernet(std::initializer_list<std::uint16_t> types) {
    // Destination, then source, 6 bytes each. {0x8100, 0x0800} then adds 81 00, 00 05 and 08 00,
    // for a header of 18 bytes instead of the usual 14.
    TBytes header = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
    std::size_t left = types.size();
    for (const std::uint16_t type : types) {
        header = Cat({header, Be16(type)});
        // Counts down the types still to come, so the last one, which names the payload, gets no
        // tag control field after it.
        if (--left > 0) {
            header = Cat({header, Be16(5)});
        }
    }
    return header;
}

// Linux cooked v1: incoming, Ethernet, a 6-byte address, the protocol.
TBytes Sll(std::uint16_t protocol) {
    // The address field is always 8 bytes wide, so a 6-byte address is followed by two zeros. With
    // the protocol as its last field the header is 16 bytes.
    return Cat({{0, 0, 0, 1, 0, 6, 0x02, 0, 0, 0, 0, 1, 0, 0}, Be16(protocol)});
}

// Linux cooked v2: the protocol, reserved, interface 1, Ethernet, incoming, a 6-byte address.
TBytes Sll2(std::uint16_t protocol) {
    // 20 bytes in all. Unlike v1, the protocol comes first, so a VLAN tag that follows the header
    // does not stand next to the type that announces it.
    return Cat({Be16(protocol), {0, 0, 0, 0, 0, 1, 0, 1, 0, 6, 0x02, 0, 0, 0, 0, 1, 0, 0}});
}

// A loopback header is just the address family in 4 bytes, in the byte order of the machine that
// wrote it, so a reader has to know 2 (IPv4) both ways round.
const TBytes kFamilyInetLittle = {2, 0, 0, 0};
const TBytes kFamilyInetBig = {0, 0, 0, 2};
// IPv6 has a different family number on each system; 30 is the one of macOS.
const TBytes kFamilyInet6Little = {30, 0, 0, 0};

// 60 bytes: the fixed header and a payload of 20.
TBytes Ipv6Datagram() {
    // IPv6 counts only what follows its 40-byte header, so the length field at bytes 4 and 5 says
    // 20 for a datagram of 60. An IPv4 header would say 60.
    TBytes d(60, 0);
    d[0] = 0x60;
    d[5] = 20;
    d[6] = 59;  // no next header
    return d;
}

// ---------------------------------------------------------------------------------------------
// The link-layer reader

struct TFrameCase {
    // A frame is header, payload and padding joined. The reader must give back exactly `payload`
    // when `carriesIp` is set and nothing when it is not; `padding` is whatever it has to cut off.
    const char* name;
    int linkType;
    TBytes header;
    TBytes payload;  // what follows the link header
    TBytes padding;  // after the payload, to be trimmed
    bool carriesIp;
};

// The table for both tests below, whole frames and every cut of them, so a row added here is tried
// at each length too.
std::vector<TFrameCase> FrameCases() {
    const TBytes d60 = MakeDatagram(60, kUdp);
    // 28 bytes and 18 zeros make 46, the least an Ethernet frame carries.
    const TBytes d28 = MakeDatagram(28, kUdp);
    const TBytes zeros18(18, 0);
    // Its first byte has the upper half 1, which is no IP version, so it cannot pass for a
    // datagram by its contents either.
    const TBytes arp(28, 0x11);
    // An IPv6 datagram of 44 bytes, its payload length 4: a link pads it to 46.
    TBytes v6With4 = Ipv6Datagram();
    // The resize drops 16 of the 20 payload bytes, and the length field has to follow, or the
    // datagram would look cut short and its padding could not be told from data.
    v6With4.resize(44);
    v6With4[5] = 4;
    TBytes version5 = d60;
    // Version 5 with the header length left as it was, so the version alone makes the raw link
    // refuse it.
    version5[0] = 0x55;
    // The trailer of the long datagram stands in `payload` and not in `padding`: 64 bytes are more
    // than a link pads to, so they are given whole. 0x002E is below the smallest EtherType and is
    // thus a length, even though an IPv4 datagram follows. The raw and loopback rows with a wrong
    // version or family show that a link type of one IP version refuses the other, and that a
    // family must match in all 4 bytes.
    return {
        {"Ethernet", DLT_EN10MB, Ethernet({0x0800}), d60, {}, true},
        {"Ethernet padded to 60 bytes", DLT_EN10MB, Ethernet({0x0800}), d28, zeros18, true},
        {"Ethernet with a trailer after a long datagram",
         DLT_EN10MB,
         Ethernet({0x0800}),
         Cat({d60, {0xDE, 0xAD, 0xBE, 0xEF}}),
         {},
         true},
        {"802.1Q", DLT_EN10MB, Ethernet({0x8100, 0x0800}), d60, {}, true},
        {"802.1Q padded", DLT_EN10MB, Ethernet({0x8100, 0x0800}), d28, zeros18, true},
        {"802.1ad then 802.1Q", DLT_EN10MB, Ethernet({0x88A8, 0x8100, 0x0800}), d60, {}, true},
        {"old QinQ then 802.1Q", DLT_EN10MB, Ethernet({0x9100, 0x8100, 0x0800}), d60, {}, true},
        {"ARP", DLT_EN10MB, Ethernet({0x0806}), arp, {}, false},
        {"IPv6", DLT_EN10MB, Ethernet({0x86DD}), Ipv6Datagram(), {}, true},
        {"IPv6 padded to 46 bytes", DLT_EN10MB, Ethernet({0x86DD}), v6With4, TBytes(2, 0), true},
        {"802.1Q then IPv6", DLT_EN10MB, Ethernet({0x8100, 0x86DD}), Ipv6Datagram(), {}, true},
        {"802.1ad, 802.1Q, IPv6 padded", DLT_EN10MB, Ethernet({0x88A8, 0x8100, 0x86DD}), v6With4,
         TBytes(2, 0), true},
        {"802.3 length field", DLT_EN10MB, Ethernet({0x002E}), d60, {}, false},
        {"raw IP", DLT_RAW, {}, d60, {}, true},
        {"raw IP, OpenBSD's number", 14, {}, d60, {}, true},
        {"raw IP, the file's number", 101, {}, d60, {}, true},
        {"raw IPv4", DLT_IPV4, {}, d60, {}, true},
        {"raw IP padded", DLT_RAW, {}, d28, zeros18, true},
        {"raw IP carrying IPv6", DLT_RAW, {}, Ipv6Datagram(), {}, true},
        {"raw IP carrying IPv6, the file's number", 101, {}, Ipv6Datagram(), {}, true},
        {"raw IP, IPv6 padded", DLT_RAW, {}, v6With4, TBytes(2, 0), true},
        {"raw IP of version 5", DLT_RAW, {}, version5, {}, false},
        {"raw IPv4 with version 6", DLT_IPV4, {}, Ipv6Datagram(), {}, false},
        {"raw IPv6", DLT_IPV6, {}, Ipv6Datagram(), {}, true},
        {"raw IPv6 with version 4", DLT_IPV6, {}, d60, {}, false},
        {"Linux cooked", DLT_LINUX_SLL, Sll(0x0800), d60, {}, true},
        {"Linux cooked with a VLAN tag put back",
         DLT_LINUX_SLL,
         Cat({Sll(0x8100), Be16(5), Be16(0x0800)}),
         d60,
         {},
         true},
        {"Linux cooked IPv6", DLT_LINUX_SLL, Sll(0x86DD), Ipv6Datagram(), {}, true},
        {"Linux cooked IPv6 with a VLAN tag put back",
         DLT_LINUX_SLL,
         Cat({Sll(0x8100), Be16(5), Be16(0x86DD)}),
         Ipv6Datagram(),
         {},
         true},
        {"Linux cooked v2 IPv6", DLT_LINUX_SLL2, Sll2(0x86DD), Ipv6Datagram(), {}, true},
        {"Linux cooked v2 IPv6 with a VLAN tag",
         DLT_LINUX_SLL2,
         Cat({Sll2(0x8100), Be16(5), Be16(0x86DD)}),
         Ipv6Datagram(),
         {},
         true},
        {"Linux cooked v2", DLT_LINUX_SLL2, Sll2(0x0800), d60, {}, true},
        {"Linux cooked v2 with a VLAN tag",
         DLT_LINUX_SLL2,
         Cat({Sll2(0x8100), Be16(5), Be16(0x0800)}),
         d60,
         {},
         true},
        {"Linux cooked v2 ARP", DLT_LINUX_SLL2, Sll2(0x0806), arp, {}, false},
        {"BSD loopback, little-endian family", DLT_NULL, kFamilyInetLittle, d60, {}, true},
        {"BSD loopback, big-endian family", DLT_NULL, kFamilyInetBig, d60, {}, true},
        {"OpenBSD loopback, big-endian family", DLT_LOOP, kFamilyInetBig, d60, {}, true},
        {"OpenBSD loopback, little-endian family", DLT_LOOP, kFamilyInetLittle, d60, {}, true},
        {"Linux's AF_INET6 in a loopback header",
         DLT_NULL,
         {10, 0, 0, 0},
         Ipv6Datagram(),
         {},
         true},
        {"NetBSD/OpenBSD AF_INET6, little-endian",
         DLT_NULL,
         {24, 0, 0, 0},
         Ipv6Datagram(),
         {},
         true},
        {"FreeBSD AF_INET6, big-endian", DLT_NULL, {0, 0, 0, 28}, Ipv6Datagram(), {}, true},
        {"macOS AF_INET6, little-endian", DLT_NULL, kFamilyInet6Little, Ipv6Datagram(), {}, true},
        {"OpenBSD loopback AF_INET6", DLT_LOOP, {0, 0, 0, 24}, Ipv6Datagram(), {}, true},
        {"OpenBSD loopback AF_INET6 padded", DLT_LOOP, {0, 0, 0, 24}, v6With4, TBytes(2, 0), true},
        {"BSD loopback, another family", DLT_NULL, {7, 0, 0, 0}, Ipv6Datagram(), {}, false},
        {"BSD loopback, family 30 in the high bytes only",
         DLT_NULL,
         {0, 30, 0, 0},
         Ipv6Datagram(),
         {},
         false},
        {"802.11, not a link type read here", 105, TBytes(24, 0), d60, {}, false},
    };
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    // Two digits and the closing zero, with one byte to spare.
    char byte[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        text += byte;
    }
    return text;
}

TEST(LinkLayer, EveryLinkTypeGivesItsDatagram) {
    for (const TFrameCase& c : FrameCases()) {
        SCOPED_TRACE(c.name);
        // Has to outlive `datagram`, which is a view into it and not a copy.
        const TBytes frame = Cat({c.header, c.payload, c.padding});
        const auto datagram = IpPayloadOfFrame(c.linkType, frame);
        // Fatal, as the next check dereferences the result.
        ASSERT_EQ(datagram.has_value(), c.carriesIp);
        if (c.carriesIp) {
            EXPECT_EQ(Hex(*datagram), Hex(c.payload));
        }
    }
}

// Every cut of every frame, each in a buffer of exactly its length (a sanitizer build catches
// any read past it): nothing until the link header is whole (and, on raw links, the version is
// there), then as much of the datagram as the cut leaves.
TEST(LinkLayer, EveryTruncatedFrameGivesWhatItHolds) {
    for (const TFrameCase& c : FrameCases()) {
        const TBytes frame = Cat({c.header, c.payload, c.padding});
        // An Ethernet frame cut right after its 14-byte header already gives a datagram, an empty
        // one. A raw link has no header, and its first byte is needed to learn the version, so
        // there the least is 1.
        const std::size_t shortest = c.header.size() + (c.header.empty() ? 1 : 0);
        // The last round is the whole frame, so both ends of the range are covered.
        for (std::size_t length = 0; length <= frame.size(); ++length) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(length) + " bytes");
            // A vector may own more memory than it uses, which would hide a read past the end. The
            // length 0 is fine too: it gives a valid pointer to no bytes.
            const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[length]);
            std::copy_n(frame.begin(), length, exact.get());
            const auto datagram = IpPayloadOfFrame(c.linkType, {exact.get(), length});
            // A frame without IP gives nothing at any length; a cut must not turn it into one that
            // has some.
            if (!c.carriesIp || length < shortest) {
                EXPECT_FALSE(datagram.has_value());
                continue;
            }
            ASSERT_TRUE(datagram.has_value());
            // The view has to begin and end inside the buffer handed in, which the comparison of
            // contents alone would not prove.
            ASSERT_GE(datagram->data(), exact.get());
            ASSERT_LE(datagram->data() + datagram->size(), exact.get() + length);
            // A cut within the padding still gives the datagram alone. For the 28-byte datagram
            // padded to a 60-byte frame, a cut at 50 leaves 36 bytes after the header, and 28 are
            // expected; a cut at 30 leaves 16, and all 16 are.
            const std::size_t expected = std::min(length - c.header.size(), c.payload.size());
            EXPECT_EQ(Hex(*datagram), Hex(std::span(c.payload).first(expected)));
        }
    }
}

TEST(LinkLayer, PaddingIsTrimmedOnlyWhereALinkPads) {
    const TBytes d28 = MakeDatagram(28, kUdp);
    TBytes headerTooShort = MakeDatagram(30, kUdp);
    // A total length of 19 is less than the header itself, so it cannot be believed and nothing is
    // cut. The upper length byte is already 0 for a size of 30.
    headerTooShort[3] = 19;
    TBytes v6With4(44, 0);
    v6With4[0] = 0x60;
    v6With4[5] = 4;
    // The payload length says nothing follows the fixed header: the zeros after it are padding.
    TBytes v6Bare(40, 0);
    // The length field stays 0, which here means a datagram of exactly 40 bytes.
    v6Bare[0] = 0x60;
    // Trimming needs a length that is whole, believable and shorter than what is there, in a frame
    // of at most 46 bytes. So 28 of 46 are kept, but all of 47, because no link pads that far.
    // With 3 bytes of IPv4 or 5 of IPv6 the length field is not complete, and a datagram cut below
    // its stated length is left as it is.
    const struct {
        const char* name;
        TBytes frame;
        std::size_t expected;
    } cases[] = {
        {"padded to 46", Cat({d28, TBytes(18, 0)}), 28},
        {"padded by one byte", Cat({d28, TBytes(1, 0)}), 28},
        {"no padding", d28, 28},
        {"cut short of its total length", TBytes(d28.begin(), d28.begin() + 20), 20},
        {"total length below a header", headerTooShort, 30},
        {"longer than any padded frame", Cat({d28, TBytes(19, 0)}), 47},
        {"too short for the total length", TBytes(d28.begin(), d28.begin() + 3), 3},
        {"empty", {}, 0},
        {"IPv6 padded to 46", Cat({v6With4, TBytes(2, 0)}), 44},
        {"IPv6 fixed header alone, padded", Cat({v6Bare, TBytes(6, 0)}), 40},
        {"IPv6 fixed header alone", v6Bare, 40},
        {"IPv6 cut short of its payload length", TBytes(v6With4.begin(), v6With4.begin() + 42), 42},
        {"IPv6 longer than any padded frame", Cat({v6With4, TBytes(3, 0)}), 47},
        {"IPv6 payload length not yet received", TBytes(v6With4.begin(), v6With4.begin() + 5), 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrimIpPadding(c.frame), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Capture file fixtures

struct TRecord {
    std::uint32_t seconds;
    std::uint32_t fraction;  // microseconds or nanoseconds, as the file says
    TBytes data;             // as stored: cut already when `originalLength` is larger
    // Left out, the record header says that the packet was as long as the data stored.
    std::optional<std::uint32_t> originalLength = std::nullopt;
};

struct TPcapFormat {
    // Nanoseconds and little-endian unless a test asks otherwise. Tests fill this by position, so
    // the order of the members matters.
    bool nano = true;
    bool bigEndian = false;
    std::uint32_t snapLength = 65535;
};

TBytes PcapFile(std::uint32_t linkType, const std::vector<TRecord>& records,
                TPcapFormat format = {}) {
    // The version 2.4 is given only because the snapshot length comes after it in the parameter
    // list.
    TBytes file = test::PcapHeader(format.nano ? test::kPcapMagicNano : test::kPcapMagicMicro,
                                   format.bigEndian, linkType, 2, 4, format.snapLength);
    for (const TRecord& r : records) {
        file = Cat({file, test::PcapRecord(format.bigEndian, r.seconds, r.fraction, r.data,
                                           r.originalLength)});
    }
    return file;
}

// A minimal pcapng file: one section, one interface (microsecond timestamps, the default), one
// enhanced packet block per record.
TBytes PcapngFile(std::uint16_t linkType,
                  const std::vector<std::pair<std::uint64_t, TBytes>>& records) {
    // No options for the interface, so no other resolution is named, and the snapshot length is
    // large enough for any datagram.
    TBytes file =
        Cat({test::Shb(test::kLittleEndian), test::Idb(test::kLittleEndian, linkType, {}, 65535)});
    for (const auto& [microseconds, data] : records) {
        // Interface 0 is the first, and here the only, interface described in the section.
        file = Cat({file, test::Epb(test::kLittleEndian, 0, microseconds, data)});
    }
    return file;
}

// A Unix socket bound at `path` for as long as the object lives.
class TBoundSocket {
public:
    // The socket never listens. Only its name in the directory matters, for tests of what must not
    // be opened or replaced.
    explicit TBoundSocket(const std::string& path) : FFd(socket(AF_UNIX, SOCK_STREAM, 0)) {
        // Zeroed, and one byte is held back from the copy below, since copy adds no closing zero.
        // A path too long for the field would be cut.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // Not fatal, because a constructor cannot use the assertions that return.
        EXPECT_EQ(bind(FFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << path;
    }
    // Closing leaves the name behind, as only unlinking removes a socket from its directory.
    ~TBoundSocket() { close(FFd); }
    // A copy would close the same descriptor a second time.
    TBoundSocket(const TBoundSocket&) = delete;
    TBoundSocket& operator=(const TBoundSocket&) = delete;

private:
    int FFd;
};

struct TGot {
    // What the reader gave for one record. The bytes are kept as hex so that a comparison that
    // fails prints something legible.
    std::uint64_t number;
    std::int64_t timestampNs;
    std::string hex;

    // Lets whole vectors be compared at once, so number, time and bytes must all agree, in order.
    bool operator==(const TGot&) const = default;
};

// googletest finds this by the type's namespace and uses it in place of a dump of raw bytes. 48
// digits are 24 bytes, an IPv4 header and the first 4 bytes after it.
void PrintTo(const TGot& got, std::ostream* os) {
    // A prefix is enough to tell datagrams apart, and keeps a failure readable.
    constexpr std::size_t kShownHexDigits = 48;
    *os << "{#" << got.number << " @" << got.timestampNs << " " << got.hex.size() / 2 << " bytes "
        << got.hex.substr(0, kShownHexDigits) << "}";
}

struct TRead {
    TFailure failure;
    // Taken from `failure`, so that tests can print it or compare it on its own.
    std::string error;  // the failure's own text: how the file is damaged
    std::vector<TGot> got;
};

// Makes the callback the reader calls for each record. It holds a reference, so `got` must live
// until the reading ends.
std::function<bool(const TFileDatagram&)> Collect(std::vector<TGot>& got,
                                                  std::size_t stopAfter = SIZE_MAX) {
    return [&got, stopAfter](const TFileDatagram& d) {
        got.push_back({d.recordNumber, d.timestampNs, Hex(d.datagram)});
        // The record is added before the limit is checked, so `stopAfter` of 1 keeps one record
        // and then asks the reader to stop. SIZE_MAX is never reached.
        return got.size() < stopAfter;
    };
}

TRead ReadFile(const std::string& path, std::size_t stopAfter = SIZE_MAX) {
    TRead read;
    read.failure = ReadCaptureFile(path, Collect(read.got, stopAfter));
    read.error = read.failure.text;
    return read;
}

void WriteBytes(const std::string& path, const TBytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // A fatal failure here only leaves this helper; the caller goes on, with the test already
    // marked as failed.
    ASSERT_TRUE(file.good()) << path;
}

TBytes ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // These iterators take each byte as it is, whitespace included. A file that cannot be opened
    // gives no bytes.
    return TBytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class CaptureFileTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) const { return FDir + "/" + name; }

    // Reads `bytes` as a file and as an image, which must agree; the file's result.
    TRead ReadBoth(const TBytes& bytes) {
        const std::string path = PathOf("fixture");
        // The same name is used each time and truncated first, so a shorter fixture keeps nothing
        // of a longer one before it.
        WriteBytes(path, bytes);
        TRead file = ReadFile(path);
        TRead image;
        // The image is read without a file, so a difference below means that the two ways into the
        // reader have drifted apart, in what they deliver or in how they describe the damage.
        image.failure = ReadCaptureImage(bytes, Collect(image.got));
        image.error = image.failure.text;
        EXPECT_EQ(file.failure.kind, image.failure.kind);
        EXPECT_EQ(file.failure.code, image.failure.code);
        EXPECT_EQ(file.error, image.error);
        EXPECT_EQ(file.got, image.got);
        return file;
    }

    // Declared before FDir, because members are made in this order and FDir takes its value from
    // it. Each test has its own fixture and so its own directory.
    const test::TScratchDirectory FScratch{"kelvaro-capture-file"};
    const std::string FDir = FScratch.Path();
};

// ---------------------------------------------------------------------------------------------
// Reading

constexpr std::uint32_t kSeconds = 1700000000;

TEST_F(CaptureFileTest, EachLinkTypeIsReadAndOtherRecordsAreCounted) {
    const TBytes first = MakeDatagram(60, kUdp);
    const TBytes second = MakeDatagram(100, kTcp);
    const TBytes v6 = Ipv6Datagram();
    // The numbers are those stored in files, such as 101 for raw IP, which need not be the DLT_
    // numbers used by the link-layer tests above. An `ipv6Header` that is present but empty means
    // that IPv6 follows with no header at all, which is not the same as having none.
    const struct {
        const char* name;
        std::uint32_t linkType;
        TBytes header;
        std::optional<TBytes> ipv6Header;  // nothing: the link type carries IPv4 only
        TBytes other;                      // a whole record that carries no IP
    } cases[] = {
        {"Ethernet", 1, Ethernet({0x0800}), Ethernet({0x86DD}),
         Cat({Ethernet({0x0806}), TBytes(28, 0x11)})},
        {"Ethernet with 802.1Q", 1, Ethernet({0x8100, 0x0800}), Ethernet({0x8100, 0x86DD}),
         Cat({Ethernet({0x8100, 0x0806}), TBytes(28, 0x11)})},
        {"raw IP", 101, {}, TBytes{}, Cat({{0x50}, TBytes(59, 0)})},
        {"raw IPv4", 228, {}, std::nullopt, Ipv6Datagram()},
        {"raw IPv6", 229, {}, TBytes{}, MakeDatagram(60, kUdp)},
        {"Linux cooked", 113, Sll(0x0800), Sll(0x86DD), Cat({Sll(0x0806), TBytes(28, 0x11)})},
        {"Linux cooked v2", 276, Sll2(0x0800), Sll2(0x86DD), Cat({Sll2(0x0806), TBytes(28, 0x11)})},
        {"BSD loopback", 0, kFamilyInetLittle, kFamilyInet6Little,
         Cat({{7, 0, 0, 0}, Ipv6Datagram()})},
        {"OpenBSD loopback", 108, kFamilyInetBig, TBytes{0, 0, 0, 24},
         Cat({{0, 0, 0, 7}, Ipv6Datagram()})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Raw IPv6 carries IPv6 only: its own records stand where the IPv4 ones do elsewhere.
        const bool ipv6Only = c.linkType == 229;
        const TBytes& firstShown = ipv6Only ? v6 : first;
        // The fractions 1, 2 and 3 are single nanoseconds and tell the records apart. The second
        // record carries no IP and must leave only its number behind.
        std::vector<TRecord> records = {{kSeconds, 1, Cat({c.header, firstShown})},
                                        {kSeconds, 2, c.other}};
        if (c.ipv6Header) {
            records.push_back({kSeconds, 3, Cat({*c.ipv6Header, v6})});
        }
        // The largest fraction there is, to show that it neither wraps nor carries into the
        // seconds.
        records.push_back({kSeconds + 1, 999999999, Cat({c.header, ipv6Only ? v6 : second})});
        const TRead read = ReadBoth(PcapFile(c.linkType, records));
        EXPECT_FALSE(read.failure) << read.error;
        std::vector<TGot> expected = {
            {1, std::int64_t{kSeconds} * 1000000000 + 1, Hex(firstShown)}};
        if (c.ipv6Header) {
            expected.push_back({3, std::int64_t{kSeconds} * 1000000000 + 3, Hex(v6)});
        }
        // The last record is number 4 where the link type also carries IPv6 and 3 where it does
        // not; number 2 is missing in both.
        expected.push_back({records.size(), std::int64_t{kSeconds + 1} * 1000000000 + 999999999,
                            Hex(ipv6Only ? v6 : second)});
        EXPECT_EQ(read.got, expected);
    }
}

TEST_F(CaptureFileTest, EitherByteOrderAndEitherPrecision) {
    const TBytes datagram = MakeDatagram(60, kUdp);
    const std::int64_t wholeSeconds = std::int64_t{kSeconds} * 1000000000;
    // The fraction stored is always 654321. As microseconds it is 654321000 ns and as nanoseconds
    // 654321 ns, so a wrong reading of the magic is off by a factor of 1000.
    const struct {
        const char* name;
        TPcapFormat format;
        std::int64_t expectedNs;
    } cases[] = {
        {"little-endian, microseconds", {false, false}, wholeSeconds + 654321000},
        {"little-endian, nanoseconds", {true, false}, wholeSeconds + 654321},
        {"big-endian, microseconds", {false, true}, wholeSeconds + 654321000},
        {"big-endian, nanoseconds", {true, true}, wholeSeconds + 654321},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TRead read = ReadBoth(PcapFile(101, {{kSeconds, 654321, datagram}}, c.format));
        EXPECT_FALSE(read.failure) << read.error;
        EXPECT_EQ(read.got, std::vector<TGot>({{1, c.expectedNs, Hex(datagram)}}));
    }
}

TEST_F(CaptureFileTest, PcapngIsRead) {
    const TBytes first = MakeDatagram(60, kUdp);
    const TBytes padded = MakeDatagram(28, kUdp);
    // 250000 microseconds become 250000000 ns. The third packet, 2 microseconds later, is expected
    // at 2000 ns more, and it is number 3 because the ARP packet between them is counted.
    const std::uint64_t microseconds = std::uint64_t{kSeconds} * 1000000 + 250000;
    const TRead read = ReadBoth(
        PcapngFile(1, {
                          {microseconds, Cat({Ethernet({0x0800}), first})},
                          {microseconds + 1, Cat({Ethernet({0x0806}), TBytes(28, 0x11)})},
                          {microseconds + 2, Cat({Ethernet({0x0800}), padded, TBytes(18, 0)})},
                      }));
    EXPECT_FALSE(read.failure) << read.error;
    const std::int64_t ns = std::int64_t{kSeconds} * 1000000000 + 250000000;
    EXPECT_EQ(read.got, std::vector<TGot>({{1, ns, Hex(first)}, {3, ns + 2000, Hex(padded)}}));
}

// A live capture shows only datagrams longer than 20 bytes; a file's records follow that rule and
// keep the numbers of their places.
TEST_F(CaptureFileTest, DatagramsOf20BytesOrLessAreNotShownAndKeepTheirNumbers) {
    // The limit lies between `bare` and `smallest`: 20 bytes are left out and 21 are shown.
    const TBytes tiny1 = MakeDatagram(1, kUdp);
    const TBytes bare = MakeDatagram(20, kUdp);
    const TBytes smallest = MakeDatagram(21, kUdp);
    const TBytes normal = MakeDatagram(60, kUdp);
    const TBytes cut = MakeDatagram(100, kUdp);
    const std::int64_t ns = std::int64_t{kSeconds} * 1000000000;
    // In the first file, records 1, 2 and 5 are left out, and the two shown keep the numbers 3 and
    // 4. The padded frame holds 46 bytes after its header, yet only 20 belong to the datagram, so
    // the padding has to go before the length is judged.
    const struct {
        const char* name;
        TBytes file;
        std::vector<TGot> expected;
    } cases[] = {
        {"raw IP",
         PcapFile(101, {{kSeconds, 0, tiny1},
                        {kSeconds, 0, bare},
                        {kSeconds, 0, smallest},
                        {kSeconds, 0, normal},
                        {kSeconds, 0, bare}}),
         {{3, ns, Hex(smallest)}, {4, ns, Hex(normal)}}},
        // The bytes the record holds count, as a live capture's snapshot would.
        {"cut to 20 bytes by the snapshot length",
         PcapFile(101, {{kSeconds, 0, TBytes(cut.begin(), cut.begin() + 20), 100},
                        {kSeconds, 0, TBytes(cut.begin(), cut.begin() + 21), 100}}),
         {{2, ns, Hex(TBytes(cut.begin(), cut.begin() + 21))}}},
        // Ethernet pads a short datagram to 46 bytes; the datagram's own length counts.
        {"Ethernet, padded",
         PcapFile(1, {{kSeconds, 0, Cat({Ethernet({0x0800}), bare, TBytes(26, 0)})},
                      {kSeconds, 0, Cat({Ethernet({0x0800}), normal})}}),
         {{2, ns, Hex(normal)}}},
        {"pcapng",
         PcapngFile(1, {{std::uint64_t{kSeconds} * 1000000, Cat({Ethernet({0x0800}), tiny1})},
                        {std::uint64_t{kSeconds} * 1000000, Cat({Ethernet({0x0800}), smallest})}}),
         {{2, ns, Hex(smallest)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TRead read = ReadBoth(c.file);
        EXPECT_FALSE(read.failure) << read.error;
        EXPECT_EQ(read.got, c.expected);
    }
}

TEST_F(CaptureFileTest, ARecordCutBySnapLengthGivesTheBytesItHas) {
    const TBytes frame = Cat({Ethernet({0x0800}), MakeDatagram(100, kUdp)});
    // 40 bytes of a frame of 114: the 14 of the link header and the first 26 of the datagram. Its
    // header still says 100, which is more than is there, so nothing may be trimmed.
    const TBytes kept(frame.begin(), frame.begin() + 40);
    const TRead read = ReadBoth(PcapFile(
        1, {{kSeconds, 0, kept, static_cast<std::uint32_t>(frame.size())}}, {true, false, 40}));
    EXPECT_FALSE(read.failure) << read.error;
    const TBytes datagramPart(kept.begin() + 14, kept.end());
    EXPECT_EQ(read.got,
              std::vector<TGot>({{1, std::int64_t{kSeconds} * 1000000000, Hex(datagramPart)}}));
}

TEST_F(CaptureFileTest, DamagedFilesGiveTheGoodRecordsThenAnError) {
    const TBytes datagram = MakeDatagram(60, kUdp);
    const std::vector<TRecord> records(3, {kSeconds, 0, datagram});
    const TBytes good = PcapFile(101, records);
    // 16 and 60 make 76 bytes for a record, so the third starts at 24 + 152 = 176 and the file
    // ends at 252. The cuts below are reckoned from these.
    const std::size_t recordSize = test::kPcapRecordHeaderBytes + datagram.size();
    const std::size_t thirdRecord = test::kPcapFileHeaderBytes + 2 * recordSize;
    const auto cut = [&good](std::size_t size) {
        return TBytes(good.begin(), good.begin() + size);
    };
    TBytes wrongMagic = good;
    // Any change to the first byte will do, as long as the result is no magic the reader knows.
    wrongMagic[0] ^= 0xFF;
    TBytes absurdLength = good;
    // The captured length comes after the seconds and the fraction, 8 bytes into the record
    // header. Its last byte is the highest, so 60 turns into 0x7F00003C, far more than any record
    // holds.
    const std::size_t capturedLengthField = thirdRecord + 8;
    absurdLength[capturedLengthField + 3] = 0x7F;  // little-endian 0x7F......
    // The last 10 bytes of this file are the 4 of the closing block length and 6 of the datagram,
    // so the cut below ends inside the second packet's data.
    const TBytes pcapng = PcapngFile(101, {{1, datagram}, {2, datagram}});

    // A pcap file has no count of records and no end mark, so one that stops exactly after a
    // record is whole, as the last row says. In every other row the records before the damage must
    // still arrive.
    const struct {
        const char* name;
        TBytes file;
        std::size_t goodRecords;
        bool damaged;
    } cases[] = {
        {"wrong magic", wrongMagic, 0, true},
        {"empty", {}, 0, true},
        {"cut inside the file header", cut(10), 0, true},
        {"cut inside the third record's header", cut(thirdRecord + 8), 2, true},
        {"cut inside the third record's data", cut(good.size() - 10), 2, true},
        {"absurd captured length", absurdLength, 2, true},
        {"pcapng cut inside the second packet", TBytes(pcapng.begin(), pcapng.end() - 10), 1, true},
        {"ends where a record ends: whole", cut(thirdRecord), 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TRead read = ReadBoth(c.file);
        // Damage is a kind of its own, so a caller can tell it from a file that could not be
        // opened.
        EXPECT_EQ(read.failure.kind, c.damaged ? TFailureKind::kDamaged : TFailureKind::kNone);
        EXPECT_EQ(read.error.empty(), !c.damaged) << read.error;
        ASSERT_EQ(read.got.size(), c.goodRecords);
        for (std::size_t i = 0; i < read.got.size(); ++i) {
            EXPECT_EQ(read.got[i].number, i + 1);
            EXPECT_EQ(read.got[i].hex, Hex(datagram));
        }
    }
}

TEST_F(CaptureFileTest, TheSinkStopsTheReadingWithoutAnError) {
    const TBytes datagram = MakeDatagram(60, kUdp);
    // Three records, so both limits below stop with something still unread.
    WriteBytes(PathOf("three"), PcapFile(101, std::vector<TRecord>(3, {kSeconds, 0, datagram})));
    for (const std::size_t stopAfter : {1u, 2u}) {
        const TRead read = ReadFile(PathOf("three"), stopAfter);
        EXPECT_FALSE(read.failure);
        EXPECT_EQ(read.got.size(), stopAfter);
    }
}

TEST_F(CaptureFileTest, AFileThatCannotBeOpenedGivesItsErrno) {
    std::filesystem::create_directory(PathOf("directory"));
    // The table only holds names; the FIFO, the links and the socket are made after it and before
    // the first read.
    const struct {
        const char* name;
        std::string path;
        int expected;
    } cases[] = {
        {"no such file", PathOf("missing"), ENOENT},
        {"a directory", PathOf("directory"), EISDIR},
        {"below a file", PathOf("missing/file"), ENOENT},
        // A FIFO without a writer, a socket and a device are refused at once: opening or reading
        // them would wait for good, or read what never ends.
        {"a FIFO", PathOf("fifo"), ESPIPE},
        {"a socket", PathOf("socket"), ESPIPE},
        {"a character device", "/dev/null", ESPIPE},
        {"a symbolic link to a FIFO", PathOf("link-to-fifo"), ESPIPE},
    };
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(PathOf("fifo").c_str(), PathOf("link-to-fifo").c_str()), 0);
    // Lives to the end of the test, so the name is that of a socket still bound.
    const TBoundSocket socket(PathOf("socket"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TRead read = ReadFile(c.path);
        EXPECT_EQ(read.failure.code, c.expected);
        // A refused file must not have delivered anything first.
        EXPECT_TRUE(read.got.empty());
    }
}

// The descriptors this process holds.
std::size_t OpenDescriptors() {
    // Reading /proc/self/fd takes a descriptor too, and it is counted. That adds the same one to
    // each result, so results may be compared with each other but not with a number worked out by
    // hand.
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator{}));
}

TEST_F(CaptureFileTest, OpenCheckedKeepsOnlyAFileOrFifoOfTheKindsAsked) {
    WriteBytes(PathOf("file"), TBytes(4, 0));
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(PathOf("directory"));
    ASSERT_EQ(symlink("/dev/null", PathOf("link-to-null").c_str()), 0);
    ASSERT_EQ(symlink("/dev/ptmx", PathOf("link-to-ptmx").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("fifo").c_str(), PathOf("link-to-fifo").c_str()), 0);
    // The kinds are bits, so a caller can accept one or both.
    constexpr unsigned kEither = kAcceptRegularFile | kAcceptFifo;
    // The kind is reported even when the open is refused, so a message can say what was found. Of
    // the refusals, a file where a FIFO is wanted gives ENODEV, while a FIFO where a file is
    // wanted gives ESPIPE like a device. A missing name has a kind of its own.
    const struct {
        const char* name;
        std::string path;
        unsigned accepted;
        int expected;
        TCheckedKind kind;
    } cases[] = {
        {"a regular file", PathOf("file"), kEither, 0, TCheckedKind::kRegularFile},
        // Opened without a writer, and without waiting for one.
        {"a FIFO", PathOf("fifo"), kEither, 0, TCheckedKind::kFifo},
        {"a symbolic link to a FIFO", PathOf("link-to-fifo"), kAcceptFifo, 0, TCheckedKind::kFifo},
        {"a FIFO where only a file is read", PathOf("fifo"), kAcceptRegularFile, ESPIPE,
         TCheckedKind::kFifo},
        {"a file where only a FIFO is read", PathOf("file"), kAcceptFifo, ENODEV,
         TCheckedKind::kRegularFile},
        {"a symbolic link to /dev/null", PathOf("link-to-null"), kEither, ESPIPE,
         TCheckedKind::kOther},
        {"a symbolic link to /dev/ptmx", PathOf("link-to-ptmx"), kEither, ESPIPE,
         TCheckedKind::kOther},
        {"a directory", PathOf("directory"), kEither, EISDIR, TCheckedKind::kOther},
        {"no such name", PathOf("missing"), kEither, ENOENT, TCheckedKind::kMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = OpenDescriptors();
        const TCheckedOpen opened = OpenChecked(c.path, c.accepted);
        EXPECT_EQ(opened.error, c.expected);
        EXPECT_EQ(opened.kind, c.kind);
        // A descriptor comes back exactly when there is no error, so the caller has something to
        // close only then.
        EXPECT_EQ(opened.fd >= 0, c.expected == 0);
        if (opened.fd >= 0) {
            struct stat named {};
            struct stat held {};
            // stat follows links, as the open did, so for the link to the FIFO both looks are at
            // the FIFO itself.
            ASSERT_EQ(stat(c.path.c_str(), &named), 0);
            ASSERT_EQ(fstat(opened.fd, &held), 0);
            EXPECT_TRUE(SameCheckedObject(named, held));
            // Closed before the count below, which expects to be back where it started in every
            // row.
            close(opened.fd);
        }
        EXPECT_EQ(OpenDescriptors(), before) << "a refused open leaves nothing open";
    }
}

// Whoever may write the directory can make the name stand for something else between the look
// and the open; what is opened then is refused as a device is, and nothing stays open.
TEST_F(CaptureFileTest, OpenCheckedRefusesANameChangedAfterTheLook) {
    const std::string name = PathOf("name");
    // Wraps the step that makes the new object with the removal of the old one, since mkfifo and
    // symlink fail on a name that exists. `make` is held by value because the result outlives this
    // call; `name` lasts as long as the test.
    const auto replaceWith = [&name](const std::function<void()>& make) {
        return [&name, make] {
            std::filesystem::remove(name);
            make();
        };
    };
    const auto linkTo = [&name](const char* target) {
        return [&name, target] { ASSERT_EQ(symlink(target, name.c_str()), 0); };
    };
    const auto makeFile = [&name] { WriteBytes(name, TBytes(4, 0)); };
    const auto makeFifo = [&name] { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); };
    // Three of the rows replace an object with another of an accepted kind or of the very same
    // kind. They would pass a check of the kind alone, so the open has to compare identities.
    const struct {
        const char* name;
        std::function<void()> before;
        std::function<void()> after;
    } cases[] = {
        {"a FIFO, then a link to /dev/ptmx", makeFifo, linkTo("/dev/ptmx")},
        {"a FIFO, then a link to /dev/null", makeFifo, linkTo("/dev/null")},
        {"a file, then a link to /dev/ptmx", makeFile, linkTo("/dev/ptmx")},
        {"a FIFO, then another FIFO", makeFifo, makeFifo},
        {"a file, then another file", makeFile, makeFile},
        {"a FIFO, then a file", makeFifo, makeFile},
        {"a file, then a FIFO", makeFile, makeFifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(name);
        c.before();
        // Kept open so that the replaced object's inode cannot be handed to its replacement.
        const int old = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(old, 0);
        // Taken with `old` already open, and compared before `old` is closed, so it adds the same
        // one to both counts.
        const std::size_t before = OpenDescriptors();
        const TCheckedOpen opened =
            OpenChecked(name, kAcceptRegularFile | kAcceptFifo, replaceWith(c.after));
        EXPECT_EQ(opened.error, ESPIPE);
        EXPECT_EQ(opened.fd, -1);
        EXPECT_EQ(OpenDescriptors(), before);
        close(old);
    }
}

// The same comparison between any two looks: another device or inode, or another kind.
TEST(SameCheckedObject, DeviceInodeAndKindMustAllAgree) {
    // Each copy below changes a single field, so a comparison that forgot one of them would fail
    // on exactly one line.
    struct stat fifo {};
    fifo.st_dev = 1;
    fifo.st_ino = 2;
    fifo.st_mode = S_IFIFO | 0600;
    struct stat otherDevice = fifo;
    otherDevice.st_dev = 3;
    struct stat otherInode = fifo;
    otherInode.st_ino = 3;
    struct stat otherKind = fifo;
    otherKind.st_mode = S_IFCHR | 0600;
    struct stat otherRights = fifo;
    // Still a FIFO, now with other permissions. st_mode holds both, and only the kind may count: a
    // chmod between the two looks does not make it another object.
    otherRights.st_mode = S_IFIFO | 0644;
    EXPECT_TRUE(SameCheckedObject(fifo, fifo));
    EXPECT_TRUE(SameCheckedObject(fifo, otherRights));
    EXPECT_FALSE(SameCheckedObject(fifo, otherDevice));
    EXPECT_FALSE(SameCheckedObject(fifo, otherInode));
    EXPECT_FALSE(SameCheckedObject(fifo, otherKind));
}

TEST_F(CaptureFileTest, AFileTheUserMayNotReadGivesEacces) {
    // Root may read any file whatever its mode, so the refusal can only be seen after a change of
    // user, and only root can make that change.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to become another user";
    }
    // The other user must be able to pass through the directory; otherwise EACCES would come from
    // there and say nothing about the file.
    ASSERT_EQ(chmod(FDir.c_str(), 0755), 0);
    const std::string path = PathOf("private");
    WriteBytes(path, PcapFile(101, {{kSeconds, 0, MakeDatagram(60, kUdp)}}));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // In a child, because a process that has given up root cannot take it back for the tests that
    // follow. The child returns an empty string when all is well and otherwise says what went
    // wrong.
    EXPECT_EQ(test::InChild([&path] {
                  if (std::string failed = test::BecomeNobody(); !failed.empty()) {
                      return failed;
                  }
                  const TRead read = ReadFile(path);
                  return read.failure.code == EACCES
                             ? std::string()
                             : "status " + std::to_string(read.failure.code);
              }),
              "");
}

// ---------------------------------------------------------------------------------------------
// Writing

struct TWritten {
    std::int64_t timestampNs;
    TBytes datagram;
};

std::vector<TWritten> SampleDatagrams() {
    // Only 30 bytes whose header claims 65535. The writer has to save what it is given, and the
    // reader must not treat the gap as damage.
    TBytes claimsMore = MakeDatagram(30, kUdp);
    claimsMore[2] = 0xFF;
    claimsMore[3] = 0xFF;
    // The sizes run from a bare header of 20 bytes to the largest datagram. Two times differ by
    // one nanosecond, so a loss of precision cannot go unseen.
    return {
        {0, MakeDatagram(20, kUdp)},
        {1, MakeDatagram(28, kUdp)},
        {1700000000123456789, MakeDatagram(60, kTcp)},
        {1700000000123456790, MakeDatagram(1500, kUdp)},
        {1700000001000000000, MakeDatagram(65535, kUdp)},
        {1700000002999999999, claimsMore},
        {2147483647999999999, MakeDatagram(40, kTcp)},  // the last instant libpcap reads
    };
}

int WriteAll(TCaptureFileWriter& writer, const std::vector<TWritten>& datagrams) {
    for (const TWritten& w : datagrams) {
        // Stops at the first error and hands it on, so a caller sees the cause and not a later
        // consequence of it.
        if (const int error = writer.Write(w.timestampNs, w.datagram)) {
            return error;
        }
    }
    return 0;
}

// What reading back the written `datagrams` gives: every one is written, but those of 20 bytes or
// less are not shown, as in a live capture.
std::vector<TGot> Expected(const std::vector<TWritten>& datagrams) {
    constexpr std::size_t kMinShownSize = 20;
    std::vector<TGot> expected;
    std::uint64_t number = 0;
    for (const TWritten& w : datagrams) {
        // Counted before the size is looked at, so a datagram that is not shown still uses up a
        // number: the first of SampleDatagrams has 20 bytes, and the list therefore begins with 2.
        ++number;
        if (w.datagram.size() > kMinShownSize) {
            expected.push_back({number, w.timestampNs, Hex(w.datagram)});
        }
    }
    return expected;
}

TEST_F(CaptureFileTest, WrittenFilesReadBackTheSame) {
    const std::vector<TWritten> datagrams = SampleDatagrams();
    const std::string path = PathOf("out.pcap");
    TCaptureFileWriter writer;
    // Open, then the writes, then Commit; until the last of these the file does not exist under
    // its name.
    ASSERT_EQ(writer.Open(path), 0);
    ASSERT_EQ(WriteAll(writer, datagrams), 0);
    ASSERT_EQ(writer.Commit(), 0);
    const TRead read = ReadFile(path);
    EXPECT_FALSE(read.failure) << read.error;
    EXPECT_EQ(read.got, Expected(datagrams));
    // The saved file and nothing else, so no working file of the writer's is left beside it.
    EXPECT_EQ(NamesIn(FDir), std::set<std::string>({"out.pcap"}));
}

// tcpdump counts the same records and prints the same nanoseconds.
TEST_F(CaptureFileTest, TcpdumpReadsWrittenFiles) {
    std::string tcpdump;
    for (const char* candidate : {"/usr/sbin/tcpdump", "/usr/bin/tcpdump"}) {
        if (access(candidate, X_OK) == 0) {
            tcpdump = candidate;
            break;
        }
    }
    if (tcpdump.empty()) {
        // Skipping also ends the test here, so the rest can count on the program.
        GTEST_SKIP() << "no tcpdump";
    }
    const std::vector<TWritten> datagrams = SampleDatagrams();
    const std::string path = PathOf("out.pcap");
    TCaptureFileWriter writer;
    ASSERT_EQ(writer.Open(path), 0);
    ASSERT_EQ(WriteAll(writer, datagrams), 0);
    ASSERT_EQ(writer.Commit(), 0);

    const std::string command =
        tcpdump + " -n -tt --time-stamp-precision=nano -r " + path + " 2>/dev/null";
    FILE* output = popen(command.c_str(), "r");
    ASSERT_NE(output, nullptr);
    std::vector<std::string> lines;
    char line[4096];
    while (std::fgets(line, sizeof line, output)) {
        lines.emplace_back(line);
    }
    ASSERT_EQ(pclose(output), 0);
    // All seven are expected, the one of 20 bytes too: leaving out short datagrams is a rule of
    // the program's reader and not of the file.
    ASSERT_EQ(lines.size(), datagrams.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        char stamp[32];
        // The space at the end makes tcpdump's number end there as well, so more digits than nine
        // would not match.
        std::snprintf(stamp, sizeof stamp, "%lld.%09lld ",
                      static_cast<long long>(datagrams[i].timestampNs / 1000000000),
                      static_cast<long long>(datagrams[i].timestampNs % 1000000000));
        EXPECT_EQ(lines[i].rfind(stamp, 0), 0u) << lines[i];
    }
}

TEST_F(CaptureFileTest, WrittenFilesAreUserOnlyWhateverTheUmask) {
    // With 0 nothing is taken away, so too generous a mode would show. With 0277 the owner's write
    // bit goes, and a file merely created as 0600 would end up as 0400; the mode has to be set on
    // purpose to pass.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        // The mask belongs to the whole process. The results are kept and checked only after it is
        // restored, because a fatal assertion in between would return and leave it in force for
        // later tests.
        const mode_t previous = umask(mask);
        const std::string path = PathOf("umask" + std::to_string(mask));
        TCaptureFileWriter writer;
        const int opened = writer.Open(path);
        const int written = writer.Write(1, MakeDatagram(60, kUdp));
        const int committed = writer.Commit();
        umask(previous);
        ASSERT_EQ(opened, 0);
        ASSERT_EQ(written, 0);
        ASSERT_EQ(committed, 0);
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
}

TEST_F(CaptureFileTest, AnUncommittedFileLeavesNothing) {
    {
        // The block ends without a Commit, so it is the destructor that has to give the file up.
        TCaptureFileWriter writer;
        ASSERT_EQ(writer.Open(PathOf("abandoned.pcap")), 0);
        ASSERT_EQ(WriteAll(writer, SampleDatagrams()), 0);  // more than the write buffer
        // Even with data already past the buffer, the directory shows no name for it.
        EXPECT_TRUE(NamesIn(FDir).empty());
    }
    EXPECT_TRUE(NamesIn(FDir).empty());

    // Opening again abandons the first file.
    TCaptureFileWriter writer;
    ASSERT_EQ(writer.Open(PathOf("first.pcap")), 0);
    ASSERT_EQ(writer.Write(1, MakeDatagram(60, kUdp)), 0);
    // The writer can be used again with no clean-up by the caller. The second file gets no
    // datagram and is still saved, since a capture with only its header is a whole file.
    ASSERT_EQ(writer.Open(PathOf("second.pcap")), 0);
    ASSERT_EQ(writer.Commit(), 0);
    EXPECT_EQ(NamesIn(FDir), std::set<std::string>({"second.pcap"}));
}

TEST_F(CaptureFileTest, AnExistingFileIsReplacedOnlyByCommit) {
    const std::string path = PathOf("kept.pcap");
    const TBytes old = PcapFile(101, {{kSeconds, 0, MakeDatagram(60, kUdp)}});
    WriteBytes(path, old);
    const std::vector<TWritten> datagrams = SampleDatagrams();

    TCaptureFileWriter writer;
    ASSERT_EQ(writer.Open(path), 0);
    ASSERT_EQ(WriteAll(writer, datagrams), 0);
    // Everything has been written by now, yet the name still leads to the old bytes. A reader sees
    // the old file or the new one and never a part of either.
    EXPECT_EQ(ReadBytes(path), old);
    ASSERT_EQ(writer.Commit(), 0);
    EXPECT_EQ(ReadFile(path).got, Expected(datagrams));
    EXPECT_EQ(NamesIn(FDir), std::set<std::string>({"kept.pcap"}));
}

// Each failure is reported, every later call repeats it, and the directory is as it was.
TEST_F(CaptureFileTest, AFailedWriteLeavesNoFile) {
    // Serves as the target that is a directory, and as the one name that must still be there,
    // alone, at the end.
    std::filesystem::create_directory(PathOf("existing"));
    // Open for others to enter and list, so that the child that is no longer root fails on writing
    // and can still compare the names.
    ASSERT_EQ(chmod(FDir.c_str(), 0755), 0);
    // Enough to pass the write buffer several times.
    const std::vector<TWritten> many(100, {kSeconds, MakeDatagram(1500, kUdp)});
    // The first three fail because of the target itself, the last two only once enough bytes have
    // been written.
    const std::vector<test::TWriteFailure> failures = {
        {"no such directory", false, nullptr, PathOf("missing/out.pcap"), ENOENT},
        {"the name is a directory", false, nullptr, PathOf("existing"), EISDIR},
        {"directory not writable", true, test::BecomeNobody, PathOf("out.pcap"), EACCES},
        {"file size limit", false, [] { return test::LimitFileSize(8192); }, PathOf("out.pcap"),
         EFBIG},
        {"disk full", true, [this] { return test::MountTinyTmpfs(FDir, "32k"); },
         PathOf("out.pcap"), ENOSPC},
    };
    // Each runs in a child, since a lowered limit, a changed user or a mount would otherwise stay
    // with the test program. An empty string means success.
    test::ExpectEachInAChild(failures, [&](const test::TWriteFailure& failure) {
        // On the fresh tmpfs the directory starts empty.
        const std::set<std::string> before = NamesIn(FDir);
        TCaptureFileWriter writer;
        // The first error may come from Open, from a write or, for bytes still in the buffer, from
        // Commit. The test asks for the right code and not for a certain call.
        int error = writer.Open(failure.target);
        if (!error) {
            error = WriteAll(writer, many);
        }
        if (!error) {
            error = writer.Commit();
        }
        if (error != failure.expected) {
            return "error " + std::to_string(error);
        }
        // Were the failure forgotten, a caller that checks only Commit could take a file with a
        // hole in it for a good one.
        if (writer.Write(1, MakeDatagram(60, kUdp)) != error || writer.Commit() != error) {
            return std::string("a later call forgot the failure");
        }
        return NamesIn(FDir) == before ? std::string() : std::string("left a file behind");
    });
    EXPECT_EQ(NamesIn(FDir), std::set<std::string>({"existing"}));
}

// Saving over what is not a regular file would replace a device node, FIFO or socket with a
// regular file (root saving to /dev/null would lose the device). Both kinds of saved file refuse
// it at Open, and again at Commit for one that appeared meanwhile, and leave it as it was.
TEST_F(CaptureFileTest, SavingOverWhatIsNotARegularFileIsRefusedAndLeavesIt) {
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
    const TBoundSocket socket(PathOf("socket"));
    ASSERT_EQ(symlink("/dev/null", PathOf("link-to-device").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("fifo").c_str(), PathOf("link-to-fifo").c_str()), 0);
    struct stat device {};
    ASSERT_EQ(stat("/dev/null", &device), 0);
    // lstat looks at the name itself, so a link that was replaced by a regular file would show. A
    // name that is not there gives 0, which is no type.
    const auto typeOf = [](const std::string& path) {
        struct stat status {};
        return lstat(path.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0u;
    };
    const struct {
        const char* name;
        std::string target;
        int expected;
    } cases[] = {
        {"a FIFO", PathOf("fifo"), ESPIPE},
        {"a socket", PathOf("socket"), ESPIPE},
        {"a symbolic link to a device", PathOf("link-to-device"), ESPIPE},
        {"a symbolic link to a FIFO", PathOf("link-to-fifo"), ESPIPE},
    };
    // Taken after everything is made, so any file left by a refused save shows up as an extra
    // name.
    const std::set<std::string> names = NamesIn(FDir);
    const TBytes datagram = MakeDatagram(60, kUdp);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned type = typeOf(c.target);
        TCaptureFileWriter writer;
        EXPECT_EQ(writer.Open(c.target), c.expected);
        TPrivateFile text;
        EXPECT_EQ(text.Open(c.target), c.expected);
        EXPECT_EQ(typeOf(c.target), type);
        EXPECT_EQ(NamesIn(FDir), names);
    }
    // The link case above leads here; a save that followed the link would have replaced the
    // device.
    EXPECT_EQ(typeOf("/dev/null"), static_cast<unsigned>(S_IFCHR));

    // A FIFO made at the name while the file was written.
    const std::string late = PathOf("late");
    // Two writers hold the same target at once. That works because neither claims the name before
    // its Commit.
    TCaptureFileWriter writer;
    TPrivateFile text;
    ASSERT_EQ(writer.Open(late), 0);
    ASSERT_EQ(writer.Write(1, datagram), 0);
    ASSERT_EQ(text.Open(late), 0);
    ASSERT_EQ(text.Write("text\n"), 0);
    // That mkfifo succeeds also shows that the name was still free after both had opened and
    // written.
    ASSERT_EQ(mkfifo(late.c_str(), 0600), 0);
    EXPECT_EQ(writer.Commit(), ESPIPE);
    EXPECT_EQ(text.Commit(), ESPIPE);
    EXPECT_EQ(typeOf(late), static_cast<unsigned>(S_IFIFO));
    // The FIFO is the only newcomer: both refused commits have cleared away what they had written.
    std::set<std::string> withLate = names;
    withLate.insert("late");
    EXPECT_EQ(NamesIn(FDir), withLate);
}

// A symbolic link to a regular file is replaced by the saved file; the file it pointed to stays.
TEST_F(CaptureFileTest, SavingOverASymbolicLinkReplacesTheLinkNotItsFile) {
    const std::string pointedTo = PathOf("pointed-to");
    // Three bytes that no capture file could begin with, so any write through the link would be
    // noticed.
    WriteBytes(pointedTo, {1, 2, 3});
    ASSERT_EQ(symlink(pointedTo.c_str(), PathOf("link").c_str()), 0);
    const TBytes datagram = MakeDatagram(60, kUdp);
    TCaptureFileWriter writer;
    ASSERT_EQ(writer.Open(PathOf("link")), 0);
    ASSERT_EQ(writer.Write(1, datagram), 0);
    ASSERT_EQ(writer.Commit(), 0);
    struct stat link {};
    // lstat again, since stat would follow a link that was still there and report a regular file
    // either way.
    ASSERT_EQ(lstat(PathOf("link").c_str(), &link), 0);
    EXPECT_TRUE(S_ISREG(link.st_mode));
    EXPECT_EQ(link.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadBytes(pointedTo), TBytes({1, 2, 3}));
    EXPECT_EQ(ReadFile(PathOf("link")).got.size(), 1u);
}

// A time before 1970 or past what libpcap reads back (it reads the 32-bit seconds as signed) is
// written as the nearest one it holds, and counted; the records around it keep theirs.
TEST_F(CaptureFileTest, TimestampsTheFormatCannotHoldAreMovedIntoItAndCounted) {
    constexpr std::int64_t kSecondNs = 1000000000;
    constexpr std::int64_t kShown = std::int64_t{kSeconds} * kSecondNs;
    constexpr std::int64_t kPast2038 = std::int64_t{2147483648} * kSecondNs;
    // The two ends of the 64-bit range are included, so the limits must be applied without
    // overflow. The one time that fits stands among them and must come back unchanged.
    const std::vector<std::int64_t> written = {-1, kShown, kPast2038, INT64_MIN, INT64_MAX};
    const std::vector<std::int64_t> expected = {0, kShown, kPast2038 - 1, 0, kPast2038 - 1};
    TCaptureFileWriter writer;
    ASSERT_EQ(writer.Open(PathOf("out.pcap")), 0);
    for (const std::int64_t ns : written) {
        // A time that had to be moved is no error; the caller learns of it only from ClampedTimes.
        EXPECT_EQ(writer.Write(ns, MakeDatagram(60, kUdp)), 0) << ns;
    }
    ASSERT_EQ(writer.Commit(), 0);
    // Four of the five: two were raised to 0 and two lowered to the last nanosecond before
    // 2147483648 seconds.
    EXPECT_EQ(writer.ClampedTimes(), 4u);
    std::vector<std::int64_t> read;
    ASSERT_EQ(ReadCaptureFile(PathOf("out.pcap"),
                              [&read](const TFileDatagram& record) {
                                  read.push_back(record.timestampNs);
                                  return true;
                              }),
              TFailure{});
    EXPECT_EQ(read, expected);
    // Counted afresh for each file.
    ASSERT_EQ(writer.Open(PathOf("again.pcap")), 0);
    EXPECT_EQ(writer.ClampedTimes(), 0u);
}

// Every error line is made by one function, from any text a library or a file gives.
TEST(ErrorLine, OneLineOfPrintableText) {
    struct TCase {
        std::string text;
        std::string line;
    };
    // Control characters are dropped and not replaced, so "two" and "lines" join up. Of a terminal
    // sequence only the escape goes, which leaves "[2J" as harmless text. The length 11 takes in
    // the zero inside the string and the one that closes the literal, and both vanish. Letters
    // outside ASCII stay as they are.
    const TCase cases[] = {
        {"truncated dump file", "truncated dump file"},
        {"", ""},
        {"two\r\nlines\n", "twolines"},
        {"bad\x1b[2J\r\nthing\x7f", "bad[2Jthing"},
        {std::string("nul\0inside", 11), "nulinside"},
        {"интерфейс «eth0»", "интерфейс «eth0»"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OneLineText(c.text), c.line);
        // The prefix is added to the text already reduced to one line, so whatever a file or a
        // library supplies, the result is still a single line.
        EXPECT_EQ(ErrorLine(c.text), "Ошибка: " + c.line);
    }
}

}  // namespace
}  // namespace kelvaro
