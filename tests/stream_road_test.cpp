// The one road every reader takes: what an intake is told, in order, and how a reading ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_bytes.h"
#include "failure_print.h"
#include "stream_road.h"

namespace kelvaro {
namespace {

using test::Cat;
using test::Epb;
using test::Idb;
using test::Isb;
using test::kLinkRaw;
using test::kLittleEndian;
using test::Shb;
using test::TCaptureBytes;

// A UDP datagram of `size` bytes (at least 28) from 198.18.0.2 to 198.18.0.1.
TCaptureBytes Udp(std::uint16_t size) {
    TCaptureBytes datagram(size, 0x6B);
    const auto put16 = [&datagram](std::size_t at, unsigned value) {
        datagram[at] = static_cast<std::uint8_t>(value >> 8);
        datagram[at + 1] = static_cast<std::uint8_t>(value);
    };
    const std::uint8_t header[20] = {0x45, 0, 0,   0,  0, 0, 0x40, 0,  64, 17,
                                     0,    0, 198, 18, 0, 2, 198,  18, 0,  1};
    std::copy(std::begin(header), std::end(header), datagram.begin());
    put16(2, size);         // total length
    put16(20, 5000);        // source port
    put16(22, 7);           // destination port
    put16(24, size - 20u);  // UDP length
    put16(26, 0);           // no checksum
    return datagram;
}

// Everything an intake is told, as one line each.
class TRecordingIntake : public TRecordIntake {
public:
    void Opened() override { FEvents.push_back("opened"); }
    void Record(std::uint64_t recordNumber) override {
        FEvents.push_back("record " + std::to_string(recordNumber));
    }
    bool Datagram(std::uint64_t recordNumber, std::int64_t timestampNs,
                  std::span<const std::uint8_t> datagram) override {
        FEvents.push_back("datagram " + std::to_string(recordNumber) + " at " +
                          std::to_string(timestampNs) + ", " + std::to_string(datagram.size()) +
                          " B");
        return ++FDatagrams < FStopAfter;
    }
    void Drops(std::uint64_t droppedTotal) override {
        FEvents.push_back("drops " + std::to_string(droppedTotal));
    }
    bool Comment(const std::string& line) override {
        FEvents.push_back(line);
        return true;
    }

    std::vector<std::string> FEvents;
    std::size_t FDatagrams = 0;
    std::size_t FStopAfter = SIZE_MAX;
};

// A source that gives its bytes in chunks of `chunk`, then ends or fails with `error`.
class TChunkedSource : public TChunkSource {
public:
    TChunkedSource(TCaptureBytes bytes, std::size_t chunk, int error = 0)
        : FBytes(std::move(bytes)), FChunk(chunk), FError(error) {}
    TRead Read(std::span<const std::uint8_t>& chunk, int& error) override {
        if (FAt == FBytes.size()) {
            error = FError;
            return FError != 0 ? TRead::kFailed : TRead::kEnd;
        }
        const std::size_t size = std::min(FChunk, FBytes.size() - FAt);
        chunk = std::span<const std::uint8_t>(FBytes).subspan(FAt, size);
        FAt += size;
        return TRead::kBytes;
    }

private:
    TCaptureBytes FBytes;
    std::size_t FChunk;
    int FError;
    std::size_t FAt = 0;
};

// Two sections, the second starting its drop count again from nothing: the totals go on, and
// the writer's comment comes in its place among the records. A record that carries no IP keeps
// its place in the numbering. Whatever the chunks, the intake hears the same.
TEST(StreamRoad, TellsTheIntakeEveryRecordInOrderWithDropsSummedOverSections) {
    const TCaptureBytes stream = Cat({
        Shb(kLittleEndian),
        Idb(kLittleEndian, kLinkRaw),
        Epb(kLittleEndian, 0, 1, Udp(40)),
        Epb(kLittleEndian, 0, 2, TCaptureBytes(30, 0x50)),  // IP version 5: no IP datagram
        test::Isb(kLittleEndian, 0, 3, 5),
        Epb(kLittleEndian, 0, 4, Udp(100)),
        test::IsbWithOptions(kLittleEndian, 0, 5,
                             Cat({test::U64Option(kLittleEndian, test::kIsbIfdrop, 8),
                                  test::TextOption(kLittleEndian, test::kOptComment,
                                                   "its input ended, capture stopped")})),
        Shb(kLittleEndian),
        Idb(kLittleEndian, kLinkRaw),
        Isb(kLittleEndian, 0, 6, 3),
        Epb(kLittleEndian, 0, 7, Udp(28)),
    });
    const std::vector<std::string> expected = {
        "opened",
        "record 1",
        "datagram 1 at 1000, 40 B",
        "record 2",
        "drops 5",
        "record 3",
        "datagram 3 at 4000, 100 B",
        "drops 8",
        StreamCommentLine("its input ended, capture stopped"),
        "drops 11",
        "record 4",
        "datagram 4 at 7000, 28 B",
    };
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(chunk);
        TRecordingIntake intake;
        TChunkedSource source(stream, chunk);
        EXPECT_EQ(ReadCaptureStream(source, "", intake, "capture.pcapng"), TFailure{});
        EXPECT_EQ(intake.FEvents, expected);
    }
}

// However a reading fails, the failure says how and names its source, except a refused
// expression, which is the expression's fault whatever it was meant for.
TEST(StreamRoad, EndsInOneFailureThatNamesTheSource) {
    const TCaptureBytes whole =
        Cat({Shb(kLittleEndian), Idb(kLittleEndian, kLinkRaw), Epb(kLittleEndian, 0, 1, Udp(40))});
    // LINKTYPE_USER0: libpcap compiles no expression for it.
    constexpr std::uint16_t kLinkUser0 = 147;
    const TCaptureBytes user = Cat(
        {Shb(kLittleEndian), Idb(kLittleEndian, kLinkUser0), Epb(kLittleEndian, 0, 1, Udp(40))});
    const struct {
        const char* name;
        TCaptureBytes bytes;
        int readError;
        const char* filter;
        TFailureKind kind;
        bool named;
        std::size_t datagrams;
    } cases[] = {
        {"whole", whole, 0, "", TFailureKind::kNone, false, 1},
        {"cut inside its last record", TCaptureBytes(whole.begin(), whole.end() - 3), 0, "",
         TFailureKind::kDamaged, true, 0},
        {"reading fails after a record", whole, EIO, "", TFailureKind::kSystem, true, 1},
        {"the expression refused at once", whole, 0, "udp and", TFailureKind::kFilter, false, 0},
        // Valid for raw IP, which is checked first, but not for the link the stream then names.
        {"the expression refused for a link type met on the way", user, 0, "udp",
         TFailureKind::kFilter, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRecordingIntake intake;
        TChunkedSource source(c.bytes, 16, c.readError);
        const TFailure failure = ReadCaptureStream(source, c.filter, intake, "/tmp/stream.fifo");
        EXPECT_EQ(failure.kind, c.kind) << FailureLine(failure);
        EXPECT_EQ(intake.FDatagrams, c.datagrams);
        if (failure) {
            const std::string line = FailureLine(failure);
            EXPECT_EQ(line.rfind(c.named ? "Ошибка: /tmp/stream.fifo: " : "Ошибка: ", 0), 0u)
                << line;
            EXPECT_EQ(line.find("/tmp/stream.fifo") != std::string::npos, c.named) << line;
        }
    }
    EXPECT_EQ(FailureLine(ReadCaptureStream(*std::make_unique<TChunkedSource>(whole, 16, EIO), "",
                                            *std::make_unique<TRecordingIntake>(), "in.pcap")),
              "Ошибка: in.pcap: " + SystemErrorText(EIO));
}

// An intake that stops the reading ends it without a failure; a road told to ignore packets
// (a capture that was asked to stop) still takes the statistics that follow.
TEST(StreamRoad, AnIntakeStopsItAndAStoppedCaptureStillHearsItsLastDrops) {
    const TCaptureBytes stream =
        Cat({Shb(kLittleEndian), Idb(kLittleEndian, kLinkRaw), Epb(kLittleEndian, 0, 1, Udp(40)),
             Epb(kLittleEndian, 0, 2, Udp(40)), Isb(kLittleEndian, 0, 3, 4)});
    TRecordingIntake stopping;
    stopping.FStopAfter = 1;
    TChunkedSource source(stream, stream.size());
    EXPECT_EQ(ReadCaptureStream(source, "", stopping, "s"), TFailure{});
    EXPECT_EQ(stopping.FDatagrams, 1u);

    TRecordingIntake draining;
    TStreamRoad road(draining);
    road.IgnorePackets();
    EXPECT_TRUE(road.Feed(stream));
    road.Finish();
    EXPECT_EQ(road.Failure(), TFailure{});
    EXPECT_EQ(draining.FEvents, (std::vector<std::string>{"opened", "drops 4"}));
}

}  // namespace
}  // namespace kelvaro
