// The capture stream reader: well-formed pcap and pcapng streams read the same whatever the
// chunks they arrive in, damaged streams give the records before the damage and one error line,
// memory stays bounded whatever the stream does, and libpcap (through tcpdump) reads the same
// records from the same bytes.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "capture_bytes.h"
#include "capture_file.h"
#include "capture_stream.h"
#include "failure_print.h"
#include "file_fixtures.h"
#include "pcapng_blocks.h"
#include "report_check.h"
#include "stream_datagrams.h"

// Counts the heap bytes in use, so that a test can tell the reader's memory stays bounded.
namespace {
// Counts what malloc_usable_size reports, not the size asked for, because Release is given just a
// pointer and must subtract exactly what Allocate added. The constant initialiser makes it ready
// before the first allocation of any static object.
std::atomic<std::size_t> gHeapInUse{0};
// High-water mark of gHeapInUse. It never falls by itself, so the memory test sets it back to the
// current use before it measures.
std::atomic<std::size_t> gHeapPeak{0};

// Backs the replaced operators below. A size of 0 is raised to 1 because operator new must return
// a non-null pointer, while malloc(0) may return null and would then be taken for lack of memory.
void* Allocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) {
        throw std::bad_alloc();
    }
    // The atomic += gives the sum just after this thread's own addition, so a peak this thread
    // reaches is not missed when other threads allocate at the same moment.
    const std::size_t inUse = gHeapInUse += malloc_usable_size(block);
    std::size_t peak = gHeapPeak.load();
    // A failed exchange reloads `peak` with the current value. The loop ends when this thread has
    // stored its sum or another thread has already stored one at least as high.
    while (inUse > peak && !gHeapPeak.compare_exchange_weak(peak, inUse)) {
    }
    return block;
}

// Deleting a null pointer is legal and must leave the count alone. The usable size has to be read
// before the block is freed.
void Release(void* block) noexcept {
    if (block) {
        gHeapInUse -= malloc_usable_size(block);
        std::free(block);
    }
}
}  // namespace

// Replaces the global operator for the whole test program, the reader and the standard containers
// included. The aligned forms are not replaced, so over-aligned allocations are counted neither
// when made nor when freed.
void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* block) noexcept {
    Release(block);
}
void operator delete[](void* block) noexcept {
    Release(block);
}
// The compiler may pick the sized forms for types whose size it knows, so they must go through
// Release too. The size given is ignored because it can be smaller than the usable size that was
// added.
void operator delete(void* block, std::size_t) noexcept {
    Release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    Release(block);
}

namespace kelvaro {
namespace {

using TBytes = std::vector<std::uint8_t>;
using TRecordType = TStreamRecordType;
using namespace test;

constexpr std::uint8_t kUdp = 17;
// A block type no reader knows.
constexpr std::uint32_t kCustomBlock = 0x00000BAD;
constexpr std::int64_t kSeconds = 1700000000;
// The base time in nanoseconds, 1.7e18, which still fits in a signed 64-bit number (up to about
// 9.2e18). Expected timestamps are written as offsets from it.
constexpr std::int64_t kNs = kSeconds * 1000000000;

// What one record handed on says, its bytes copied.
struct TSeen {
    TRecordType type = TRecordType::kPacket;
    // Counts packets from 1 and runs on across sections; it stays 0 for interface and statistics
    // records.
    std::uint64_t number = 0;
    int linkType = 0;
    std::int64_t timestampNs = 0;
    TBytes frame;
    // May be above the frame's size, for a packet cut when captured, or even below it, as one of
    // the pcap cases has it.
    std::uint32_t originalLength = 0;
    // The sum over the interfaces of the current section, not the count of the one block just
    // read.
    std::uint64_t droppedTotal = 0;
    std::string comment;

    // Compares every field, so a field the reader fills for a record type that should not carry it
    // also fails a test.
    bool operator==(const TSeen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. It prints the
// frame's size and not its bytes, so two records that differ just in their bytes print alike.
void PrintTo(const TSeen& seen, std::ostream* os) {
    *os << "{type " << static_cast<int>(seen.type) << " #" << seen.number << " link "
        << seen.linkType << " @" << seen.timestampNs << " " << seen.frame.size() << "/"
        << seen.originalLength << " bytes, dropped " << seen.droppedTotal << ", comment \""
        << seen.comment << "\"}";
}

// The zero and empty fields are expectations too: an interface record must carry no number, time,
// frame or drop count.
TSeen Interface(int linkType) {
    return {TRecordType::kInterface, 0, linkType, 0, {}, 0, 0, {}};
}

// Without `original` the packet counts as captured whole, so its original length is the frame's
// size. Pass it for a packet cut short, such as 61 bytes kept of 1000.
TSeen Packet(std::uint64_t number, int linkType, std::int64_t ns, const TBytes& frame,
             std::optional<std::uint32_t> original = {}) {
    return {TRecordType::kPacket,
            number,
            linkType,
            ns,
            frame,
            original.value_or(static_cast<std::uint32_t>(frame.size())),
            0,
            {}};
}

// The number stays 0 because statistics take no place in the packet numbering: the packets before
// and after such a record have consecutive numbers.
TSeen Statistics(int linkType, std::int64_t ns, std::uint64_t dropped,
                 const std::string& comment = {}) {
    return {TRecordType::kStatistics, 0, linkType, ns, {}, 0, dropped, comment};
}

struct TOutcome {
    std::vector<TSeen> seen;
    bool fed = true;  // every Feed returned true
    // What Finish returned: true when the stream ended between records with no damage met.
    bool finished = false;
    std::string errorText;
};

enum class TChunking { kWhole, kByteByByte, kRandom };

const char* NameOf(TChunking chunking) {
    switch (chunking) {
        case TChunking::kWhole:
            return "whole";
        case TChunking::kByteByByte:
            return "byte by byte";
        case TChunking::kRandom:
            return "random chunks";
    }
    // No enumerator reaches this; it gives the function a value on the path after the switch.
    return "";
}

// Feeds `stream` in chunks as `chunking` says, then finishes it.
TOutcome Read(const TBytes& stream, TChunking chunking, unsigned seed = 1) {
    TOutcome outcome;
    TCaptureStreamReader reader;
    // A fixed seed makes a failing chunking come back on the next run; the caller puts the seed in
    // its trace.
    std::mt19937 random(seed);
    std::size_t offset = 0;
    const auto onRecord = [&outcome](const TStreamRecord& record) {
        // The frame and the comment are copied out of the record, so that the later comparison
        // does not depend on how long the bytes it refers to stay in place.
        outcome.seen.push_back(
            {record.type, record.recordNumber, record.linkType, record.timestampNs,
             TBytes(record.frame.begin(), record.frame.end()), record.originalLength,
             record.droppedTotal, std::string(record.comment)});
        return true;
    };
    // The body runs at least once, so an empty stream still gets one Feed of an empty chunk before
    // Finish.
    do {
        std::size_t size = stream.size() - offset;
        if (chunking == TChunking::kByteByByte) {
            size = std::min<std::size_t>(size, 1);
        } else if (chunking == TChunking::kRandom) {
            // Sizes run from 0 to 70, so empty chunks turn up in mid-stream as well. An enhanced
            // packet block with a 60-byte frame takes 92 bytes (32 and the frame), so it never
            // arrives in one random chunk.
            size = std::min<std::size_t>(size,
                                         std::uniform_int_distribution<std::size_t>(0, 70)(random));
        }
        const std::span<const std::uint8_t> chunk(stream.data() + offset, size);
        offset += size;
        // Feeding goes on after a false, so a reader that handed on records beyond the damage
        // would show them in `seen`.
        if (!reader.Feed(chunk, onRecord)) {
            outcome.fed = false;
        }
    } while (offset < stream.size());
    // Called after a failed Feed as well. A stream that merely stops too early is found out here,
    // since Feed cannot know that no more bytes will come.
    outcome.finished = reader.Finish();
    outcome.errorText = reader.ErrorText();
    // Checked for every stream read through this helper: there is an error text exactly when the
    // reader says it is damaged.
    EXPECT_EQ(reader.Damaged(), !outcome.errorText.empty());
    return outcome;
}

const TChunking kChunkings[] = {TChunking::kWhole, TChunking::kByteByByte, TChunking::kRandom};

// ---------------------------------------------------------------------------------------------
// Well-formed streams

struct TGoodCase {
    std::string name;
    TBytes stream;
    // The complete list of records in order, interfaces included. The tcpdump test takes its
    // timestamps from here too.
    std::vector<TSeen> expected;
    // libpcap reads it too: neither more than one link type, nor byte orders that change, nor
    // packets it takes for damage.
    bool libpcapReadsIt = true;
};

// The order of the first cases matters: the loop adds three for each byte order, and another test
// picks the big-endian pcapng stream as number 5. Cases added in front of it or inside the loop
// would shift that index.
std::vector<TGoodCase> GoodCases() {
    const TBytes d60 = test::MakeDatagram(60, kUdp);
    const TBytes d61 = test::MakeDatagram(61, kUdp);  // padded in pcapng
    // A 14-byte Ethernet header, two addresses and the type 0x0800 for IPv4, before the datagram.
    // The reader must hand on the whole frame with the header still there.
    const TBytes ethernet = Cat({{2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00}, d60});
    std::vector<TGoodCase> cases;
    for (const bool big : {false, true}) {
        const std::string order = big ? "big-endian" : "little-endian";
        // The fraction counts microseconds, so 654321 becomes 654321000 ns. The second record
        // keeps 61 bytes of a packet of 1000, and both lengths must come through.
        cases.push_back({"pcap, microseconds, " + order,
                         Cat({PcapHeader(kPcapMagicMicro, big, kLinkRaw),
                              PcapRecord(big, kSeconds, 654321, d60),
                              PcapRecord(big, kSeconds + 1, 0, d61, 1000)}),
                         {Interface(kLinkRaw), Packet(1, kLinkRaw, kNs + 654321000, d60),
                          Packet(2, kLinkRaw, kNs + 1000000000, d61, 1000)}});
        // The same fraction as in the case before, 654321, now counts nanoseconds because of the
        // other magic and is taken as it stands.
        cases.push_back(
            {"pcap, nanoseconds, " + order,
             Cat({PcapHeader(kPcapMagicNano, big, kLinkEthernet),
                  PcapRecord(big, kSeconds, 654321, ethernet)}),
             {Interface(kLinkEthernet), Packet(1, kLinkEthernet, kNs + 654321, ethernet)}});
        // The interface has no resolution option, so the default of microseconds holds: 5 units
        // past the base second are 5000 ns. The 61-byte frame is padded to 64 in its block, and
        // the padding must not show in the packet.
        cases.push_back({"pcapng, " + order,
                         Cat({Shb(big), Idb(big, kLinkRaw),
                              Epb(big, 0, std::uint64_t(kSeconds) * 1000000 + 5, d60),
                              Epb(big, 0, std::uint64_t(kSeconds) * 1000000 + 6, d61)}),
                         {Interface(kLinkRaw), Packet(1, kLinkRaw, kNs + 5000, d60),
                          Packet(2, kLinkRaw, kNs + 6000, d61)}});
    }
    cases.push_back({"pcap of version 2.3",
                     Cat({PcapHeader(kPcapMagicMicro, false, kLinkRaw, 2, 3),
                          PcapRecord(false, kSeconds, 0, d60)}),
                     {Interface(kLinkRaw), Packet(1, kLinkRaw, kNs, d60)}});
    // libpcap takes the two lengths of a record of version 2.3 for swapped when the captured
    // one is the greater; a stream of today's version means what it says.
    cases.push_back({"a record longer than it says the packet was",
                     Cat({PcapHeader(kPcapMagicMicro, false, kLinkRaw),
                          PcapRecord(false, kSeconds, 0, d60, 40)}),
                     {Interface(kLinkRaw), Packet(1, kLinkRaw, kNs, d60, 40)},
                     false});  // tcpdump shows it as an invalid header
    // Just the low part of the field is the link type; a reader that took the field whole would
    // report a type nobody knows. The stream has no records, yet its header alone gives one
    // interface record.
    cases.push_back({"pcap's link type field with FCS bits above the type",
                     Cat({PcapHeader(kPcapMagicMicro, false, 0x14000000 | kLinkEthernet)}),
                     {Interface(kLinkEthernet)}});
    cases.push_back({"pcap with no records",
                     PcapHeader(kPcapMagicNano, true, kLinkRaw),
                     {Interface(kLinkRaw)}});
    // Unlike a pcap header, a section header describes no interface, so this valid stream yields
    // no records at all.
    cases.push_back({"pcapng with only a section header", Shb(false), {}});
    // Interface 0 means raw IP in the first section and Ethernet in the second, so the table of
    // interfaces and the byte order must be replaced at the second header. The units change as
    // well: 1 microsecond gives 1000 ns, then 7 units of 10^-9 give 7 ns.
    cases.push_back(
        {"two sections of different byte orders: interfaces start again, numbers go on",
         Cat({Shb(false), Idb(false, kLinkRaw), Epb(false, 0, 1, d60), Shb(true),
              Idb(true, kLinkEthernet, Option(true, kIfTsresol, {9})), Epb(true, 0, 7, ethernet)}),
         {Interface(kLinkRaw), Packet(1, kLinkRaw, 1000, d60), Interface(kLinkEthernet),
          Packet(2, kLinkEthernet, 7, ethernet)},
         false});
    // The option's high bit selects powers of two. Units of 3 give 3000 ns, 3 ns, and 3 ms after
    // the offset of 100 s. At 2^-10, 3 * 1024 + 512 units are 3.5 s; at 2^-30, 7 << 29 units are
    // 3.5 s too, and the offset of -5 s makes that -1.5 s, so offsets are signed. The first option
    // list closes with an end marker and the others simply with their block; both must be taken.
    cases.push_back(
        {"timestamp resolutions 10^-6, 10^-9, 10^-3, 2^-10 and 2^-30, offsets",
         Cat({Shb(false),
              Idb(false, kLinkRaw, Cat({Option(false, kIfTsresol, {6}), EndOfOptions()})),
              Idb(false, kLinkRaw, Option(false, kIfTsresol, {9})),
              Idb(false, kLinkRaw,
                  Cat({Option(false, kIfTsresol, {3}), U64Option(false, kIfTsoffset, 100)})),
              Idb(false, kLinkRaw, Option(false, kIfTsresol, {0x80 | 10})),
              Idb(false, kLinkRaw,
                  Cat({Option(false, kIfName, {'e', 't', 'h', '0'}),
                       Option(false, kIfTsresol, {0x80 | 30}),
                       U64Option(false, kIfTsoffset, static_cast<std::uint64_t>(-5))})),
              Epb(false, 0, 3, d60), Epb(false, 1, 3, d60), Epb(false, 2, 3, d60),
              Epb(false, 3, 3 * 1024 + 512, d60), Epb(false, 4, std::uint64_t{7} << 29, d60)}),
         {Interface(kLinkRaw), Interface(kLinkRaw), Interface(kLinkRaw), Interface(kLinkRaw),
          Interface(kLinkRaw), Packet(1, kLinkRaw, 3000, d60), Packet(2, kLinkRaw, 3, d60),
          Packet(3, kLinkRaw, 100000000000 + 3000000, d60), Packet(4, kLinkRaw, 3500000000, d60),
          Packet(5, kLinkRaw, 3500000000 - 5000000000, d60)},
         false});  // libpcap wants one resolution for all interfaces
    // 3 << 19 units of 2^-20 s are 1.5 s, and the offset adds the base seconds. With a single
    // interface libpcap can confirm the sum.
    cases.push_back({"a resolution of 2^-20 and an offset",
                     Cat({Shb(true),
                          Idb(true, kLinkRaw,
                              Cat({Option(true, kIfTsresol, {0x80 | 20}),
                                   U64Option(true, kIfTsoffset, kSeconds)})),
                          Epb(true, 0, std::uint64_t{3} << 19, d60)}),
                     {Interface(kLinkRaw), Packet(1, kLinkRaw, kNs + 1500000000, d60)}});
    // The count of milliseconds, about 1.7e12, needs more than 32 bits, so both halves of the
    // timestamp take part. The 7 left over become 7000000 ns.
    cases.push_back({"a resolution of 10^-3",
                     Cat({Shb(false), Idb(false, kLinkRaw, Option(false, kIfTsresol, {3})),
                          Epb(false, 0, std::uint64_t{kSeconds} * 1000 + 7, d60)}),
                     {Interface(kLinkRaw), Packet(1, kLinkRaw, kNs + 7000000, d60)}});
    // Whole seconds up to 2^64 - 1 are far past the range and give INT64_MAX. The same count in
    // units of 10^-30 s is about 0.02 ns and gives 0. An offset of 1 << 63 is the most negative
    // number of seconds and gives INT64_MIN. Wrapping would turn such times into believable wrong
    // ones.
    cases.push_back(
        {"timestamps that do not fit saturate",
         Cat({Shb(false), Idb(false, kLinkRaw, Option(false, kIfTsresol, {0})),
              Idb(false, kLinkRaw, Option(false, kIfTsresol, {30})),
              Idb(false, kLinkRaw, U64Option(false, kIfTsoffset, std::uint64_t{1} << 63)),
              Epb(false, 0, ~std::uint64_t{0}, d60), Epb(false, 1, ~std::uint64_t{0}, d60),
              Epb(false, 2, 0, d60)}),
         {Interface(kLinkRaw), Interface(kLinkRaw), Interface(kLinkRaw),
          Packet(1, kLinkRaw, INT64_MAX, d60), Packet(2, kLinkRaw, 0, d60),
          Packet(3, kLinkRaw, INT64_MIN, d60)},
         false});
    // These blocks hold no captured length and no time, so the time is 0 and the size is the least
    // of the original length, the interface's snapshot length and the room in the block. The first
    // two are cut to 40 bytes. The third has 30 bytes padded to 32; nothing in the block tells
    // padding from data, so the two zeros stay in the frame.
    cases.push_back(
        {"simple packet blocks, cut by the snapshot length or by the block",
         Cat({Shb(false), Idb(false, kLinkRaw, {}, 40), Spb(false, 60, d60), Spb(false, 61, d61),
              Spb(false, 2000, TBytes(d60.begin(), d60.begin() + 30))}),
         {Interface(kLinkRaw), Packet(1, kLinkRaw, 0, TBytes(d60.begin(), d60.begin() + 40), 60),
          Packet(2, kLinkRaw, 0, TBytes(d61.begin(), d61.begin() + 40), 61),
          Packet(3, kLinkRaw, 0, Cat({TBytes(d60.begin(), d60.begin() + 30), {0, 0}}), 2000)},
         false});
    // The original length of 61 is less than the 64 bytes in the block, so here the three bytes of
    // padding can be told apart and dropped.
    cases.push_back({"a simple packet block's padding is not part of its packet",
                     Cat({Shb(true), Idb(true, kLinkRaw), Spb(true, 61, d61)}),
                     {Interface(kLinkRaw), Packet(1, kLinkRaw, 0, d61)}});
    // The packets name interface 1 first and 0 second, so a reader that took the latest or the
    // first interface for both would give wrong link types.
    cases.push_back({"obsolete packet blocks",
                     Cat({Shb(true), Idb(true, kLinkEthernet), Idb(true, kLinkRaw),
                          ObsoletePb(true, 1, 2, d60), ObsoletePb(true, 0, 3, ethernet)}),
                     {Interface(kLinkEthernet), Interface(kLinkRaw), Packet(1, kLinkRaw, 2000, d60),
                      Packet(2, kLinkEthernet, 3000, ethernet)},
                     false});
    // The totals go 5, then 5 + 7 = 12, then 6 + 7 = 13, as interface 0's new count replaces its
    // old one. The block without a drop count gives no record. The new section starts from
    // nothing, hence 1. Each time is in its own interface's units: 2 is 2 ns on the second
    // interface, 3 is 3000 ns on the first.
    cases.push_back({"statistics: each interface's latest drops, summed over the section",
                     Cat({Shb(false), Idb(false, kLinkRaw),
                          Idb(false, kLinkRaw, Option(false, kIfTsresol, {9})), Isb(false, 0, 1, 5),
                          Isb(false, 1, 2, 7), Isb(false, 0, 3, 6), Isb(false, 1, 4, std::nullopt),
                          Shb(false), Idb(false, kLinkRaw), Isb(false, 0, 5, 1)}),
                     {Interface(kLinkRaw), Interface(kLinkRaw), Statistics(kLinkRaw, 1000, 5),
                      Statistics(kLinkRaw, 2, 12), Statistics(kLinkRaw, 3000, 13),
                      Interface(kLinkRaw), Statistics(kLinkRaw, 5000, 1)}});
    // The 400000-byte block is over the limit for a packet block, which another test checks, but a
    // block passing by is not kept and so has no such limit. The last one differs from a section
    // header's type in its final byte only, and its 3-byte body needs padding.
    cases.push_back({"blocks of other types pass by, whatever their length",
                     Cat({Shb(false), Block(false, kNameResolutionBlock, TBytes(100, 0xAA)),
                          Idb(false, kLinkRaw), Block(false, kCustomBlock, TBytes(400000, 0x55)),
                          Epb(false, 0, 1, d60), Block(false, kCustomBlock, {}),
                          Block(false, 0x0A0D0D0B, TBytes(3, 0x0A))}),
                     {Interface(kLinkRaw), Packet(1, kLinkRaw, 1000, d60)}});
    // The small packet after the largest one shows that the reader finds the next block again.
    // This is the upper edge of what is accepted.
    cases.push_back({"a packet of the largest size",
                     Cat({Shb(false), Idb(false, kLinkRaw),
                          Epb(false, 0, 1, TBytes(TCaptureStreamReader::kMaxFrameBytes, 0x45)),
                          Epb(false, 0, 2, d60)}),
                     {Interface(kLinkRaw),
                      Packet(1, kLinkRaw, 1000, TBytes(TCaptureStreamReader::kMaxFrameBytes, 0x45)),
                      Packet(2, kLinkRaw, 2000, d60)}});
    // What the capture helper and the pcapng writer put out.
    TBytes helper;
    // The steps of 1 to 5 ns have to come back exactly, so the test also ties the writer's
    // timestamp resolution to the reader's. Of the two counts given for statistics, the second is
    // the one that returns as drops.
    pcapng::AppendSectionHeader(helper);
    pcapng::AppendRawIpInterface(helper);
    pcapng::AppendEnhancedPacket(helper, kNs + 1, d60);
    pcapng::AppendInterfaceStatistics(helper, kNs + 2, 10, 3);
    pcapng::AppendEnhancedPacket(helper, kNs + 3, d61);
    pcapng::AppendInterfaceStatistics(helper, kNs + 4, 12, 4);
    pcapng::AppendInterfaceStatistics(helper, kNs + 5, 12, 4, pcapng::kInputEndedComment);
    cases.push_back(
        {"the blocks this program writes",
         helper,
         {Interface(kLinkRaw), Packet(1, kLinkRaw, kNs + 1, d60), Statistics(kLinkRaw, kNs + 2, 3),
          Packet(2, kLinkRaw, kNs + 3, d61), Statistics(kLinkRaw, kNs + 4, 4),
          Statistics(kLinkRaw, kNs + 5, 4, pcapng::kInputEndedComment)}});
    return cases;
}

TEST(CaptureStream, WellFormedStreamsReadTheSameInAnyChunks) {
    for (const TGoodCase& c : GoodCases()) {
        for (const TChunking chunking : kChunkings) {
            SCOPED_TRACE(c.name + ", " + NameOf(chunking));
            const TOutcome outcome = Read(c.stream, chunking);
            EXPECT_TRUE(outcome.fed);
            EXPECT_TRUE(outcome.finished) << outcome.errorText;
            // Compares the whole list, so a missing, extra or reordered record fails as well as a
            // wrong field.
            EXPECT_EQ(outcome.seen, c.expected);
        }
    }
}

// A statistics block's comment is any writer's bytes: it comes on as one line of the view, cut
// where a character starts; a block with a comment and no drop count comes on all the same.
TEST(CaptureStream, AStatisticsCommentIsHandedOnOneLineAndBounded) {
    constexpr std::size_t kLimit = TCaptureStreamReader::kMaxCommentBytes;
    // 1000 units of the interface's default microseconds.
    constexpr std::int64_t kOneMillisecondNs = 1'000'000;
    // Forty bytes over the limit, all single-byte characters, so the cut falls exactly at the
    // limit.
    const std::string longAscii(kLimit + 40, 'x');
    std::string longCyrillic;
    for (std::size_t i = 0; i < kLimit; ++i) {
        longCyrillic += "ж";  // two bytes each: the limit falls inside one at an odd offset
    }
    // The leading byte moves the two-byte characters to odd offsets. The limit is even, so a cut
    // there would split one; the expected comment ends one byte earlier, at the last whole
    // character.
    const std::string oddStart = "x" + longCyrillic;
    const auto bytes = [](const std::string& text) { return TBytes(text.begin(), text.end()); };
    // Just the control bytes go: the escape byte is dropped while the "[31m" after it stays as
    // plain text. That comment is built with an explicit length of 15 because it holds a zero
    // byte, which would end a C string early. With two comments in one block the first one counts,
    // even with a drop count between them.
    const struct {
        const char* name;
        TBytes options;  // of the block, before its end
        std::string comment;
        std::uint64_t dropped;
    } cases[] = {
        {"the helper's", Option(false, kOptComment, bytes(pcapng::kInputEndedComment)),
         pcapng::kInputEndedComment, 0},
        {"control characters dropped",
         Option(false, kOptComment, bytes(std::string("a\nb\r\x1b[31mc\x7f\td\0e", 15))),
         "ab[31mcde", 0},
        {"too long", Option(false, kOptComment, bytes(longAscii)), std::string(kLimit, 'x'), 0},
        {"cut before a whole character", Option(false, kOptComment, bytes(oddStart)),
         oddStart.substr(0, kLimit - 1), 0},
        {"the first of two, beside a drop count",
         Cat({Option(false, kOptComment, bytes("first")), U64Option(false, kIsbIfdrop, 9),
              Option(false, kOptComment, bytes("second"))}),
         "first", 9},
        {"nothing but control characters is no comment", Option(false, kOptComment, bytes("\n\r")),
         "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TBytes stream =
            Cat({Shb(false), Idb(false, kLinkRaw), IsbWithOptions(false, 0, 1000, c.options)});
        const TOutcome outcome = Read(stream, TChunking::kWhole);
        EXPECT_TRUE(outcome.finished) << outcome.errorText;
        // A statistics block with neither a usable comment nor a drop count gives no record, so
        // the case of "\n\r" expects the interface alone.
        const bool told = !c.comment.empty() || c.dropped != 0;
        std::vector<TSeen> expected = {Interface(kLinkRaw)};
        if (told) {
            expected.push_back(Statistics(kLinkRaw, kOneMillisecondNs, c.dropped, c.comment));
        }
        EXPECT_EQ(outcome.seen, expected);
        // Bounds the expectation itself; together with the equality above, that bounds the
        // reader's comment too.
        EXPECT_LE(c.comment.size(), kLimit);
    }
}

// The reader's text for a record of 300000 bytes, past the largest one taken.
const std::string kRecordTooLong =
    "запись длиной 300000 Б больше предела в " + std::to_string(kMaxSnapLength) + " Б";

TEST(CaptureStream, ManyRandomChunkingsOfOneStreamAgree) {
    // Taken by position: three little-endian cases come first (0 to 2), then three big-endian ones
    // (3 to 5), with pcapng last in each group.
    const TGoodCase c = GoodCases()[5];  // pcapng, big-endian
    const TOutcome whole = Read(c.stream, TChunking::kWhole);
    // Starts at 2 because seed 1 is the default the other tests read with. That makes 198 further
    // ways to split the stream.
    for (unsigned seed = 2; seed < 200; ++seed) {
        SCOPED_TRACE(seed);
        const TOutcome chunked = Read(c.stream, TChunking::kRandom, seed);
        EXPECT_TRUE(chunked.finished);
        // An ASSERT, so that the first seed that differs ends the test instead of printing up to
        // 198 long lists.
        ASSERT_EQ(chunked.seen, whole.seen);
    }
}

// ---------------------------------------------------------------------------------------------
// Damaged streams

struct TBadCase {
    const char* name;
    TBytes stream;
    // The packets that must still be handed on, numbered from 1, before the reader gives up.
    std::size_t packetsBefore;
    // The exact text of the error, compared whole. Changing the reader's wording means changing it
    // here.
    std::string error;
};

std::vector<TBadCase> BadCases() {
    const TBytes d60 = test::MakeDatagram(60, kUdp);
    // The header takes 24 bytes and each record 76 (16 of its own header and 60 of packet). The
    // cuts below count from these sizes: 24 + 76 + 8 ends halfway through the second record's
    // header.
    const TBytes pcap =
        Cat({PcapHeader(kPcapMagicMicro, false, kLinkRaw), PcapRecord(false, kSeconds, 0, d60),
             PcapRecord(false, kSeconds, 0, d60)});
    const TBytes pcapng =
        Cat({Shb(false), Idb(false, kLinkRaw), Epb(false, 0, 1, d60), Epb(false, 0, 2, d60)});
    // `size` must not exceed the stream's length, as the copy takes an iterator that far from the
    // start.
    const auto cut = [](const TBytes& bytes, std::size_t size) {
        return TBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    };
    // One whole packet before whatever a case appends, so damage after it has to leave exactly
    // that packet.
    const TBytes goodStart = Cat({Shb(false), Idb(false, kLinkRaw), Epb(false, 0, 1, d60)});
    TBytes endlessInterfaces = Shb(false);
    const TBytes interface = Idb(false, kLinkRaw);
    // The <= adds one interface more than the limit allows: 4097 where 4096 are taken.
    for (std::size_t i = 0; i <= TCaptureStreamReader::kMaxInterfaces; ++i) {
        endlessInterfaces.insert(endlessInterfaces.end(), interface.begin(), interface.end());
    }
    // The record's header announces 300000 bytes and none follow. The error must still be the one
    // about the length and not one about a stream cut short.
    TBytes hugeRecord = PcapHeader(kPcapMagicNano, false, kLinkRaw);
    hugeRecord = Cat({hugeRecord, PcapRecordHeader(false, 0, 0, 300000, 300000)});
    TBytes wrongByteOrder = Shb(false);
    // Byte 8 follows the block's type and length and starts the byte-order magic. In little-endian
    // order that byte is 0x4D, so 0x4C makes a value that fits neither order.
    wrongByteOrder[8] = 0x4C;
    // The numbers in the texts follow from the blocks: 40 bytes of body, 12 around them and 2
    // added to the length make 54; an empty body with 4 taken off makes 8; 400000 + 12 makes
    // 400012. The passing block of 1000 bytes takes 1012 in all, so a cut at 1010 leaves half of
    // its trailing length. When a trailing length is wrong, that block and what follows it give
    // nothing: the packet after the bad block is not counted.
    return {
        {"no bytes at all", {}, 0, "поток пуст"},
        {"bad magic", TBytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, 0,
         "это не поток pcap или pcapng"},
        {"fewer bytes than a magic", TBytes{0xA1, 0xB2}, 0,
         "поток короче заголовка pcap или pcapng"},
        {"cut in the pcap header", cut(pcap, 10), 0, "поток обрывается внутри заголовка"},
        {"pcap of version 1.0", PcapHeader(kPcapMagicMicro, false, kLinkRaw, 1, 0), 0,
         "версия pcap 1.0 не поддерживается"},
        {"cut in a pcap record's header", cut(pcap, 24 + 76 + 8), 1,
         "поток обрывается внутри записи"},
        {"cut in a pcap record's bytes", cut(pcap, pcap.size() - 1), 1,
         "поток обрывается внутри записи"},
        {"a pcap record too long",
         Cat({cut(pcap, 24 + 76), PcapRecordHeader(false, 0, 0, 300000, 300000)}), 1,
         kRecordTooLong},
        {"a pcap record too long, alone", hugeRecord, 0,
         kRecordTooLong},
        {"cut in the section header", cut(pcapng, 20), 0, "поток обрывается внутри заголовка"},
        {"a section header of unknown byte order", wrongByteOrder, 0,
         "это не поток pcap или pcapng"},
        {"a section header of version 2", Shb(false, 2), 0, "версия pcapng 2.0 не поддерживается"},
        {"a second section header of version 2", Cat({goodStart, Shb(true, 2)}), 1,
         "версия pcapng 2.0 не поддерживается"},
        {"a second section header of unknown byte order", Cat({goodStart, wrongByteOrder}), 1,
         "заголовок секции pcapng с неизвестным порядком байтов"},
        {"cut in a block's header", cut(pcapng, pcapng.size() - 90), 1,
         "поток обрывается внутри блока"},
        {"cut in a packet block", cut(pcapng, pcapng.size() - 1), 1,
         "поток обрывается внутри блока"},
        {"cut in a block passing by",
         cut(Cat({goodStart, Block(false, kCustomBlock, TBytes(1000, 0))}), goodStart.size() + 500),
         1, "поток обрывается внутри блока"},
        {"cut before the trailing length of a block passing by",
         cut(Cat({goodStart, Block(false, kCustomBlock, TBytes(1000, 0))}),
             goodStart.size() + 1010),
         1, "поток обрывается внутри блока"},
        {"a block length not a multiple of 4",
         Cat({goodStart, Block(false, kEnhancedPacketBlock, TBytes(40, 0), 2)}), 1,
         "длина блока 54 Б не кратна 4"},
        {"a block length below 12", Cat({goodStart, Block(false, kCustomBlock, {}, -4)}), 1,
         "длина блока 8 Б меньше наименьшей в 12 Б"},
        {"trailing length differs",
         Cat({goodStart, Epb(false, 0, 1, d60), Block(false, kEnhancedPacketBlock, {}, 0, 4)}), 2,
         "два поля длины блока не совпадают"},
        {"trailing length of a block passing by differs",
         Cat({goodStart, Block(false, kCustomBlock, TBytes(8, 0), 0, 4), Epb(false, 0, 1, d60)}), 1,
         "два поля длины блока не совпадают"},
        {"a packet block longer than a record can be",
         Cat({goodStart, Block(false, kEnhancedPacketBlock, TBytes(400000, 0))}), 1,
         "блок длиной 400012 Б больше предела в 327680 Б"},
        {"a captured length too long", Cat({goodStart, Epb(false, 0, 1, TBytes(300000, 0))}), 1,
         kRecordTooLong},
        {"a captured length past its block", Cat({goodStart, Epb(false, 0, 1, d60, 64)}), 1,
         "блок пакета короче своего пакета"},
        {"a packet block too short for its fields",
         Cat({goodStart, Block(false, kEnhancedPacketBlock, TBytes(16, 0))}), 1,
         "блок пакета длиной 28 Б слишком короткий"},
        {"a packet of an interface not described", Cat({goodStart, Epb(false, 1, 1, d60)}), 1,
         "пакет интерфейса 1, который не описан ни одним блоком интерфейса"},
        {"a simple packet before any interface", Cat({Shb(false), Spb(false, 60, d60)}), 0,
         "пакет интерфейса 0, который не описан ни одним блоком интерфейса"},
        {"a packet of an interface of the section before",
         Cat({goodStart, Shb(false), Epb(false, 0, 1, d60)}), 1,
         "пакет интерфейса 0, который не описан ни одним блоком интерфейса"},
        {"statistics of an interface not described", Cat({goodStart, Isb(false, 3, 1, 1)}), 1,
         "статистика интерфейса 3, который не описан ни одним блоком интерфейса"},
        {"interface options past the block",
         Cat({Shb(false),
              Block(false, kInterfaceBlock,
                    TByteWriter().U16(kLinkRaw).U16(0).U32(0).U16(9).U16(9).U8(9).Bytes())}),
         0, "параметры блока интерфейса выходят за его конец"},
        {"too many interfaces", endlessInterfaces, 0, "в секции описано больше 4096 интерфейсов"},
        {"a section header too short for its fields",
         Block(false, kSectionHeaderBlock,
               TByteWriter().U32(kByteOrderMagic).U16(1).U16(0).Bytes()),
         0, "заголовок секции pcapng длиной 20 Б слишком короткий"},
        {"an interface block too short for its fields",
         Cat({Shb(false), Block(false, kInterfaceBlock, TByteWriter().U16(kLinkRaw).Bytes())}), 0,
         "блок интерфейса длиной 16 Б слишком короткий"},
        {"a statistics block too short for its fields",
         Cat({goodStart, Block(false, kStatisticsBlock, TByteWriter().U32(0).U32(0).Bytes())}), 1,
         "блок статистики длиной 20 Б слишком короткий"},
        {"statistics options past the block",
         Cat({goodStart, Block(false, kStatisticsBlock,
                               TByteWriter().U32(0).U32(0).U32(0).U16(5).U16(8).U32(0).Bytes())}),
         1, "параметры блока статистики выходят за его конец"},
    };
}

// Runs each damaged stream through each chunking. The error and the packets before it must not
// depend on whether the damage arrived in one piece or byte by byte.
TEST(CaptureStream, DamagedStreamsGiveTheRecordsBeforeThenOneError) {
    for (const TBadCase& c : BadCases()) {
        for (const TChunking chunking : kChunkings) {
            SCOPED_TRACE(std::string(c.name) + ", " + NameOf(chunking));
            const TOutcome outcome = Read(c.stream, chunking);
            EXPECT_FALSE(outcome.finished);
            EXPECT_EQ(outcome.errorText, c.error);
            std::size_t packets = 0;
            for (const TSeen& seen : outcome.seen) {
                if (seen.type == TRecordType::kPacket) {
                    // The macro evaluates its argument once, so the increment counts the packet
                    // and checks its number in one go: 1 for the first, 2 for the next.
                    EXPECT_EQ(seen.number, ++packets);
                    // Every packet that comes before the damage in these streams is this datagram,
                    // so a partly read frame handed on would show here.
                    EXPECT_EQ(seen.frame, test::MakeDatagram(60, kUdp));
                }
            }
            EXPECT_EQ(packets, c.packetsBefore);
        }
    }
}

// Damage is told by the Feed that meets it, and every later call says so too.
TEST(CaptureStream, DamageIsToldAtOnceAndStays) {
    TCaptureStreamReader reader;
    const auto ignore = [](const TStreamRecord&) { return true; };
    // A full-length header whose magic fits no format: the refusal is due to the value and not to
    // missing bytes.
    const TBytes bad = PcapHeader(0x12345678, false, kLinkRaw);
    EXPECT_FALSE(reader.Feed(bad, ignore));
    EXPECT_TRUE(reader.Damaged());
    // Started means an accepted header, not bytes received.
    EXPECT_FALSE(reader.Started());
    const TBytes good = PcapHeader(kPcapMagicMicro, false, kLinkRaw);
    // A valid header after the damage must not revive the reader, and the error text must remain
    // that of the first damage.
    EXPECT_FALSE(reader.Feed(good, ignore));
    EXPECT_FALSE(reader.Finish());
    EXPECT_EQ(reader.ErrorText(), "это не поток pcap или pcapng");
}

TEST(CaptureStream, StartedOnceTheHeaderIsRead) {
    const TBytes d60 = test::MakeDatagram(60, kUdp);
    for (const TBytes& stream : {PcapHeader(kPcapMagicMicro, false, kLinkRaw), Shb(true)}) {
        TCaptureStreamReader reader;
        const auto ignore = [](const TStreamRecord&) { return true; };
        const std::span<const std::uint8_t> all(stream);
        // One byte short of the header is neither damage nor a start: the reader has to wait for
        // the rest. The last byte alone then completes it.
        EXPECT_TRUE(reader.Feed(all.first(stream.size() - 1), ignore));
        EXPECT_FALSE(reader.Started());
        EXPECT_TRUE(reader.Feed(all.last(1), ignore));
        EXPECT_TRUE(reader.Started());
        // A header with nothing after it is a complete stream, so finishing here is no error.
        EXPECT_TRUE(reader.Finish());
    }
}

// ---------------------------------------------------------------------------------------------
// Stopping

TEST(CaptureStream, AFalseFromTheReceiverStopsTheReadingForGood) {
    const TBytes d60 = test::MakeDatagram(60, kUdp);
    for (const TBytes& stream :
         {Cat({PcapHeader(kPcapMagicMicro, false, kLinkRaw), PcapRecord(false, 1, 0, d60),
               PcapRecord(false, 2, 0, d60), PcapRecord(false, 3, 0, d60)}),
          Cat({Shb(false), Idb(false, kLinkRaw), Epb(false, 0, 1, d60), Epb(false, 0, 2, d60),
               Epb(false, 0, 3, d60)})}) {
        for (const TChunking chunking : {TChunking::kWhole, TChunking::kByteByByte}) {
            SCOPED_TRACE(NameOf(chunking));
            TCaptureStreamReader reader;
            std::size_t packets = 0;
            const auto stopAtSecond = [&packets](const TStreamRecord& record) {
                // The short circuit lets interface records through uncounted. The first packet
                // gives 1 < 2, true; the second gives 2 < 2, false, and stops the reading. A
                // packet delivered after that would push the count to 3.
                return record.type != TRecordType::kPacket || ++packets < 2;
            };
            const std::size_t step = chunking == TChunking::kWhole ? stream.size() : 1;
            for (std::size_t offset = 0; offset < stream.size(); offset += step) {
                // Feed stays true at the stop and for every later chunk: being told to stop is not
                // damage, and the remaining bytes are simply ignored.
                EXPECT_TRUE(reader.Feed(std::span(stream).subspan(offset, step), stopAtSecond));
            }
            EXPECT_TRUE(reader.Stopped());
            EXPECT_FALSE(reader.Damaged());
            EXPECT_EQ(packets, 2u);
            // The packet whose receiver said no is counted too, since it had been handed on.
            EXPECT_EQ(reader.RecordCount(), 2u);
            // The rest of the stream was never parsed, yet Finish succeeds: after a stop the end
            // of the stream is not checked.
            EXPECT_TRUE(reader.Finish());
        }
    }
}

TEST(CaptureStream, StoppingAtTheInterfaceHandsOnNoPacket) {
    const TBytes stream = Cat({PcapHeader(kPcapMagicMicro, false, kLinkRaw),
                               PcapRecord(false, 1, 0, test::MakeDatagram(60, kUdp))});
    TCaptureStreamReader reader;
    std::size_t records = 0;
    // The whole stream comes in one Feed, with the packet already there behind the header, so the
    // false must take effect inside that call.
    EXPECT_TRUE(reader.Feed(stream, [&records](const TStreamRecord&) {
        ++records;
        return false;
    }));
    EXPECT_EQ(records, 1u);
    EXPECT_TRUE(reader.Stopped());
    // Interface records do not count here; the number covers packets alone.
    EXPECT_EQ(reader.RecordCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Memory

// Whatever a stream says or holds, the reader keeps at most one record and its buffer.
TEST(CaptureStream, MemoryStaysBoundedByOneRecord) {
    constexpr std::size_t kChunk = 64 << 10;
    constexpr std::size_t kBound = 1 << 20;  // a record, a little more, and the test's own
    // 100 MiB is exactly 1600 chunks of 64 KiB, so the feeding loop ends right at the end of the
    // block's body.
    constexpr std::uint64_t kUnknownBlockBytes = 100ull << 20;
    const TBytes d60 = test::MakeDatagram(60, kUdp);
    const TBytes start = Cat({Shb(false), Idb(false, kLinkRaw)});
    // Just the type and length of a block; its body is fed afterwards, chunk by chunk. The length
    // field covers the whole block, hence the 12 bytes for its header and trailer.
    const TBytes unknownHead = TByteWriter()
                                   .U32(kCustomBlock)
                                   .U32(static_cast<std::uint32_t>(kUnknownBlockBytes + 12))
                                   .Bytes();
    TBytes chunk(kChunk, 0xEE);
    TCaptureStreamReader reader;
    std::size_t packets = 0;
    const auto count = [&packets](const TStreamRecord& record) {
        packets += record.type == TRecordType::kPacket ? 1 : 0;
        return true;
    };
    const TBytes big = Epb(false, 0, 2, TBytes(TCaptureStreamReader::kMaxFrameBytes, 0x45));
    // The matching trailing length closes the unknown block. The packet behind it proves that the
    // reader skipped exactly the announced bytes.
    const TBytes trailer =
        Cat({TByteWriter().U32(static_cast<std::uint32_t>(kUnknownBlockBytes + 12)).Bytes(),
             Epb(false, 0, 1, d60)});
    // Taken after the test's own large buffers are built, so they belong to the baseline and
    // growth beyond it is mostly the reader's.
    const std::size_t before = gHeapInUse.load();
    // Forgets peaks of earlier tests, which could otherwise hide or fake a breach of the bound.
    gHeapPeak = before;
    ASSERT_TRUE(reader.Feed(start, count));
    ASSERT_TRUE(reader.Feed(unknownHead, count));
    for (std::uint64_t passed = 0; passed < kUnknownBlockBytes; passed += kChunk) {
        ASSERT_TRUE(reader.Feed(chunk, count));
    }
    ASSERT_TRUE(reader.Feed(trailer, count));
    EXPECT_EQ(packets, 1u);
    // 100 MiB have gone by and the use may have grown by less than 1 MiB at its highest, so the
    // skipped block cannot have been collected.
    EXPECT_LT(gHeapPeak.load() - before, kBound);

    // Largest records split over chunks: one record's copy, not their sum.
    for (int i = 0; i < 20; ++i) {
        // The odd step of 65535 bytes shifts the chunk edges against the block's 4-byte alignment,
        // and the last piece is cut to what is left.
        for (std::size_t offset = 0; offset < big.size(); offset += kChunk - 1) {
            ASSERT_TRUE(reader.Feed(
                std::span(big).subspan(offset, std::min(kChunk - 1, big.size() - offset)), count));
        }
    }
    // One packet after the skipped block and twenty of the largest.
    EXPECT_EQ(packets, 21u);
    // The allowance grows by one record, not twenty. It is the peak that is compared, so a buffer
    // that grew and was freed again would count as well.
    EXPECT_LT(gHeapPeak.load() - before, kBound + big.size());
    EXPECT_TRUE(reader.Finish());
}

// A record or block whose length is absurd is damage at once: nothing waits for its bytes.
TEST(CaptureStream, AbsurdLengthsAreDamageBeforeTheirBytesArrive) {
    // Adding the record's 16-byte header to 0xFFFFFFF0 in 32 bits would wrap to 0, so this length
    // also catches a sum made too narrow before the check.
    const TBytes pcapRecord = Cat({PcapHeader(kPcapMagicMicro, false, kLinkRaw),
                                   PcapRecordHeader(false, 0, 0, 0xFFFFFFF0, 60)});
    // The length is a multiple of 4, so the block is refused for its size and not for its
    // alignment.
    const TBytes pcapngBlock =
        Cat({Shb(false), Idb(false, kLinkRaw),
             TByteWriter().U32(kEnhancedPacketBlock).U32(0xFFFFFFF0).Bytes()});
    for (const TBytes& stream : {pcapRecord, pcapngBlock}) {
        TCaptureStreamReader reader;
        // Feed itself must report the damage; if it waited for the announced bytes, it would
        // return true here.
        EXPECT_FALSE(reader.Feed(stream, [](const TStreamRecord&) { return true; }));
        EXPECT_TRUE(reader.Damaged());
    }
}

// ---------------------------------------------------------------------------------------------
// From records to datagrams

TEST(StreamDatagrams, FramesGiveTheirDatagramsThroughTheFilter) {
    const TBytes d60 = test::MakeDatagram(60, kUdp);
    // A datagram of 20 bytes is an IPv4 header with nothing behind it, which the case below
    // expects to be skipped.
    const TBytes d20 = test::MakeDatagram(20, kUdp);
    const TBytes ethernet = Cat({{2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00}, d60});
    // The same Ethernet header with the type 0x0806: a valid frame that carries no IP datagram.
    const TBytes arp = Cat({{2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x06}, TBytes(28, 0)});
    using TResult = TStreamDatagrams::TResult;
    // `expected` is the result for the packet, and `datagram` is compared only when it is shown.
    // The blank filter acts as no filter at all, but blanks still count towards the length: 5000
    // of them before a good expression are refused.
    const struct {
        const char* name;
        std::string filter;
        int linkType;
        TBytes frame;
        TResult expected;
        TBytes datagram;
    } cases[] = {
        {"raw IP", "", kLinkRaw, d60, TResult::kShown, d60},
        {"blank filter", "  \t", kLinkRaw, d60, TResult::kShown, d60},
        {"Ethernet", "", kLinkEthernet, ethernet, TResult::kShown, d60},
        {"ARP", "", kLinkEthernet, arp, TResult::kSkipped, {}},
        {"a bare IPv4 header", "", kLinkRaw, d20, TResult::kSkipped, {}},
        {"filter passes, raw IP", "udp", kLinkRaw, d60, TResult::kShown, d60},
        {"filter passes, Ethernet", "udp", kLinkEthernet, ethernet, TResult::kShown, d60},
        {"filter rejects", "tcp", kLinkRaw, d60, TResult::kSkipped, {}},
        {"filter on the original length", "greater 100", kLinkRaw, d60, TResult::kSkipped, {}},
        {"filter for a link the stream does not have",
         "ether host 02:00:00:00:00:01",
         kLinkRaw,
         d60,
         TResult::kFilterRefused,
         {}},
        {"too long", std::string(5000, ' ') + "udp", kLinkRaw, d60, TResult::kFilterRefused, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TStreamDatagrams datagrams(c.filter);
        TStreamRecord record;
        record.type = TRecordType::kInterface;
        record.linkType = c.linkType;
        std::span<const std::uint8_t> datagram;
        // The interface goes first, as in a stream. A filter that does not fit its link type is
        // refused at this point, before any packet; otherwise an interface gives nothing to show.
        const TResult onInterface = datagrams.Take(record, datagram);
        EXPECT_EQ(onInterface, c.expected == TResult::kFilterRefused ? TResult::kFilterRefused
                                                                     : TResult::kSkipped);
        record.type = TRecordType::kPacket;
        record.frame = c.frame;
        record.originalLength = static_cast<std::uint32_t>(c.frame.size());
        // A refusal has to hold for the packet that follows as well, not just for the interface
        // that brought it out.
        EXPECT_EQ(datagrams.Take(record, datagram), c.expected);
        EXPECT_EQ(datagrams.ErrorText().empty(), c.expected != TResult::kFilterRefused)
            << datagrams.ErrorText();
        if (c.expected == TResult::kShown) {
            // The datagram must be the IP packet alone: for Ethernet the 14 header bytes are gone.
            EXPECT_EQ(TBytes(datagram.begin(), datagram.end()), c.datagram);
        }
    }
}

// A stream may change link type at every interface; the filter follows each change, however
// many there are.
TEST(StreamDatagrams, TheFilterFollowsEachLinkTypeOfTheStream) {
    const TBytes d60 = test::MakeDatagram(60, kUdp);
    // A UDP header with source port 1025, destination port 80 and length 12, followed by the 4
    // bytes of payload that the length counts.
    const TBytes udpHeader = {0x04, 0x01, 0, 80, 0, 12, 0, 0, 1, 2, 3, 4};
    const TBytes v6 = test::MakeIpv6Datagram(udpHeader, kUdp);
    // Each header is what stands before the IP packet on that link. The two loopback types carry
    // the same family number 2 in opposite byte orders, and the types with an empty header start
    // with the IP packet itself.
    const struct {
        int linkType;
        TBytes header;
    } links[] = {
        {kLinkRaw, {}},
        {kLinkEthernet, {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00}},
        {0, {2, 0, 0, 0}},                                              // BSD loopback
        {108, {0, 0, 0, 2}},                                            // OpenBSD loopback
        {228, {}},                                                      // raw IPv4
        {113, {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00}},  // Linux cooked
        {276, {0x08, 0x00, 0, 0, 0, 0, 0, 1, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0}},
        {12, {}},   // raw IP as Linux numbers it
        {229, {}},  // raw IPv6
    };
    // "udp" must pass on every link and "tcp" on none. The second half matters: a filter compiled
    // for the wrong link type, or not applied, could still let the first half pass.
    for (const char* filter : {"udp", "tcp"}) {
        SCOPED_TRACE(filter);
        TStreamDatagrams datagrams(filter);
        // The second round goes from the last link type back to the first, so types met before
        // must work again as well as new ones.
        for (int round = 0; round < 2; ++round) {
            for (const auto& link : links) {
                SCOPED_TRACE(link.linkType);
                TStreamRecord record;
                record.type = TRecordType::kInterface;
                record.linkType = link.linkType;
                std::span<const std::uint8_t> datagram;
                // An ASSERT, because a filter refused for this link type would make the checks on
                // the packet meaningless.
                ASSERT_EQ(datagrams.Take(record, datagram), TStreamDatagrams::TResult::kSkipped)
                    << datagrams.ErrorText();
                // Type 229 carries IPv6 only, so it gets the IPv6 datagram; the others get the
                // IPv4 one.
                const TBytes& datagramSent = link.linkType == 229 ? v6 : d60;
                const TBytes frame = Cat({link.header, datagramSent});
                record.type = TRecordType::kPacket;
                record.frame = frame;
                record.originalLength = static_cast<std::uint32_t>(frame.size());
                const bool passes = std::string(filter) == "udp";
                EXPECT_EQ(datagrams.Take(record, datagram),
                          passes ? TStreamDatagrams::TResult::kShown
                                 : TStreamDatagrams::TResult::kSkipped);
                if (passes) {
                    EXPECT_EQ(TBytes(datagram.begin(), datagram.end()), datagramSent);
                }
            }
        }
    }
}

TEST(StreamDatagrams, TheExpressionIsCheckedForRawIp) {
    // CheckExpression judges a filter before any record is seen, taking raw IP as the link. That
    // is why an Ethernet address is refused here, although such a filter can fit a stream of
    // Ethernet frames.
    const struct {
        std::string filter;
        bool accepted;
    } cases[] = {
        {"", true},
        {"udp port 53", true},
        {"ether host 02:00:00:00:00:01", false},
        {"udp and (", false},
        {std::string(4097, 'x'), false},
    };
    for (const auto& c : cases) {
        // Shortens the trace, as one of the filters is 4097 characters long.
        SCOPED_TRACE(c.filter.substr(0, 40));
        TStreamDatagrams datagrams(c.filter);
        EXPECT_EQ(datagrams.CheckExpression(), c.accepted);
        EXPECT_EQ(datagrams.ErrorText().empty(), c.accepted);
        // The message must fit on one line, whatever it is made from.
        EXPECT_EQ(datagrams.ErrorText().find('\n'), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// Files read through the reader

// pcapng files that libpcap refused to read past their first interface or section: interfaces
// of different link types or timestamp resolutions, a second section in the other byte order.
TEST(CaptureStream, FilesOfManyInterfacesAndSectionsOpenWhole) {
    const TBytes d60 = test::MakeDatagram(60, kUdp);
    const TBytes d80 = test::MakeDatagram(80, kUdp);
    const TBytes ethernet = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
    // Each file holds the same two datagrams at 5 and 6 microseconds. The second is written as 6
    // units of a microsecond or 6000 of a nanosecond, so one expected list serves for all three.
    const struct {
        const char* name;
        TBytes file;
    } cases[] = {
        {"raw IP and Ethernet interfaces",
         Cat({Shb(false), Idb(false, kLinkRaw), Idb(false, kLinkEthernet), Epb(false, 0, 5, d60),
              Epb(false, 1, 6, Cat({ethernet, d80}))})},
        {"microsecond and nanosecond interfaces",
         Cat({Shb(false), Idb(false, kLinkRaw),
              Idb(false, kLinkRaw, Option(false, kIfTsresol, {9})), Epb(false, 0, 5, d60),
              Epb(false, 1, 6000, d80)})},
        {"a second section in the other byte order",
         Cat({Shb(false), Idb(false, kLinkRaw), Epb(false, 0, 5, d60), Shb(true),
              Idb(true, kLinkEthernet, Option(true, kIfTsresol, {9})),
              Epb(true, 0, 6000, Cat({ethernet, d80}))})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::tuple<std::uint64_t, std::int64_t, TBytes>> got;
        // An empty TFailure means success. The filter "udp" has to hold for both link types within
        // one file.
        EXPECT_EQ(ReadCaptureImage(
                      c.file,
                      [&got](const TFileDatagram& d) {
                          // The datagram is copied, since the callback gets it as a view.
                          got.emplace_back(d.recordNumber, d.timestampNs,
                                           TBytes(d.datagram.begin(), d.datagram.end()));
                          return true;
                      },
                      "udp"),
                  TFailure{});
        // Numbers run on across interfaces and sections, and both datagrams come without their
        // link header.
        EXPECT_EQ(got, (std::vector<std::tuple<std::uint64_t, std::int64_t, TBytes>>{
                           {1, 5000, d60}, {2, 6000, d80}}));
    }
}

// ---------------------------------------------------------------------------------------------
// libpcap reads the same

std::string Tcpdump() {
    // Looks in two fixed places and not along PATH. An empty result means there is none, and the
    // tests that need it skip themselves.
    for (const char* candidate : {"/usr/sbin/tcpdump", "/usr/bin/tcpdump"}) {
        if (access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Returns what the command wrote to its standard output. The exit status is not looked at, so a
// command that fails shows up as empty or short output in the caller's comparison.
std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return output;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        // Appends by count, so zero bytes in the output are kept.
        output.append(buffer, n);
    }
    pclose(pipe);
    return output;
}

// tcpdump's timestamp for each packet, one line each, beside the reader's.
TEST(CaptureStream, TcpdumpReadsTheSamePacketsFromTheSameBytes) {
    const std::string tcpdump = Tcpdump();
    if (tcpdump.empty()) {
        GTEST_SKIP() << "no tcpdump";
    }
    const test::TScratchDirectory scratch("kelvaro-capture-stream");
    const std::string path = scratch.Path() + "/stream";
    for (const TGoodCase& c : GoodCases()) {
        if (!c.libpcapReadsIt) {
            continue;
        }
        SCOPED_TRACE(c.name);
        // The stream object is a temporary: it is closed, and its bytes written out, at the end of
        // this statement, before tcpdump opens the file. Opening it anew also empties what the
        // previous case left.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.stream.data()),
                   static_cast<std::streamsize>(c.stream.size()));
        // tcpdump's first field is the timestamp.
        std::string ourStamps;
        // Uses the expected records, which the test of well-formed streams holds against the
        // reader. So tcpdump confirms the expectations themselves.
        for (const TSeen& seen : c.expected) {
            if (seen.type == TRecordType::kPacket) {
                char stamp[64];
                // The fraction is padded to nine digits: 5000 ns past the second prints as
                // .000005000. Splitting by division works for times from 0 up; a negative one
                // would get a second minus sign in its fraction, and the case that has one is not
                // given to libpcap.
                std::snprintf(stamp, sizeof stamp, "%lld.%09lld\n",
                              static_cast<long long>(seen.timestampNs / 1000000000),
                              static_cast<long long>(seen.timestampNs % 1000000000));
                ourStamps += stamp;
            }
        }
        // Nanosecond precision makes tcpdump print nine digits for microsecond files too, so the
        // texts compare directly. Its messages on standard error are thrown away. For a stream
        // without packets both sides are empty.
        const std::string theirs =
            RunCommand(tcpdump + " -r " + path +
                       " -tt -n --time-stamp-precision=nano 2>/dev/null | cut -d' ' -f1");
        EXPECT_EQ(theirs, ourStamps);
    }
}

// The packets' timestamps as the reader gives them for a file, one line each as tcpdump -tt
// prints them.
std::string OurStamps(const std::string& path) {
    std::string stamps;
    TCaptureStreamReader reader;
    std::ifstream file(path, std::ios::binary);
    // The braces keep this from being read as a function declaration. The file goes to the reader
    // in a single chunk.
    const TBytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const bool fed = reader.Feed(bytes, [&stamps](const TStreamRecord& record) {
        if (record.type == TRecordType::kPacket) {
            char stamp[64];
            std::snprintf(stamp, sizeof stamp, "%lld.%09lld\n",
                          static_cast<long long>(record.timestampNs / 1000000000),
                          static_cast<long long>(record.timestampNs % 1000000000));
            stamps += stamp;
        }
        return true;
    });
    // Finish is called only if the Feed succeeded; either failure shows the reader's error text.
    EXPECT_TRUE(fed && reader.Finish()) << reader.ErrorText();
    return stamps;
}

// Files the field's own tools write: tcpdump's pcap of a loopback capture, and (where tshark is
// installed) tshark's pcapng of the same packets, with its section and interface options, read
// as tcpdump reads them.
TEST(CaptureStream, FilesTcpdumpAndTsharkWriteReadAsTcpdumpReadsThem) {
    const std::string tcpdump = Tcpdump();
    // Capturing on an interface needs privileges, so an ordinary user's run skips the test instead
    // of failing it.
    if (tcpdump.empty() || geteuid() != 0) {
        GTEST_SKIP() << "needs tcpdump and root";
    }
    constexpr int kDatagrams = 40;
    const test::TScratchDirectory scratch("kelvaro-capture-stream");
    const std::string pcap = scratch.Path() + "/tcpdump.pcap";
    const std::string pcapng = scratch.Path() + "/tshark.pcapng";
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one. getsockname then writes it into
    // `to`, which serves as the destination below and gives the port for the filter.
    ASSERT_EQ(bind(sender, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    socklen_t length = sizeof to;
    ASSERT_EQ(getsockname(sender, reinterpret_cast<sockaddr*>(&to), &length), 0);
    const std::string port = std::to_string(ntohs(to.sin_port));
    // Sent to itself; tcpdump stops after the count or, should any be missed, a few seconds.
    FILE* capture =
        popen(("timeout -s INT 10 " + tcpdump + " -i lo -U -n -c " + std::to_string(kDatagrams) +
               " -w " + pcap + " udp port " + port + " 2>&1")
                  .c_str(),
              "r");
    ASSERT_NE(capture, nullptr);
    char line[512];
    // Waits until tcpdump has opened the interface. Datagrams sent before that would be missing
    // from the capture, and the count would never be reached.
    ASSERT_NE(fgets(line, sizeof line, capture), nullptr);  // "listening on lo ..."
    const TBytes payload(100, 0x6B);
    for (int i = 0; i < kDatagrams; ++i) {
        EXPECT_EQ(sendto(sender, payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(payload.size()));
        usleep(1000);
    }
    // Reads until tcpdump closes its output, which keeps it from blocking on a full pipe. pclose
    // then waits for it to exit, so the file is complete before it is read.
    while (fgets(line, sizeof line, capture)) {
    }
    pclose(capture);
    close(sender);
    std::vector<std::string> paths = {pcap};
    // tshark is optional: without it just tcpdump's own pcap is checked.
    if (access("/usr/bin/tshark", X_OK) == 0) {
        RunCommand("/usr/bin/tshark -r " + pcap + " -F pcapng -w " + pcapng + " 2>/dev/null");
        paths.push_back(pcapng);
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string theirs =
            RunCommand(tcpdump + " -r " + path +
                       " -tt -n --time-stamp-precision=nano 2>/dev/null | cut -d' ' -f1");
        // Guards the comparison below, which would also hold if both sides were empty or equally
        // short.
        EXPECT_EQ(std::count(theirs.begin(), theirs.end(), '\n'), kDatagrams);
        EXPECT_EQ(OurStamps(path), theirs);
        // And through the file reader, every one a datagram to show.
        std::size_t shown = 0;
        EXPECT_EQ(ReadCaptureFile(
                      path,
                      [&shown](const TFileDatagram& d) {
                          // 128 bytes are the IPv4 header of 20, the UDP header of 8 and the
                          // payload of 100. A datagram cut short or with link bytes left on would
                          // not be counted.
                          shown += d.datagram.size() == 128 ? 1 : 0;
                          return true;
                      },
                      "udp port " + port),
                  TFailure{});
        EXPECT_EQ(shown, static_cast<std::size_t>(kDatagrams));
    }
}

}  // namespace
}  // namespace kelvaro
