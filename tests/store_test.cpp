// The datagram store and the text the view builds over it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capture_cache.h"
#include "capture_file.h"
#include "command_output.h"
#include "datagram_store.h"
#include "display_filter.h"
#include "entry_search.h"
#include "file_fixtures.h"
#include "packet_report.h"
#include "pcapng_blocks.h"
#include "report_data.h"
#include "report_document.h"
#include "segment_copy.h"

namespace kelvaro {
namespace {

using test::NamesIn;
using test::TScratchDirectory;

constexpr char kScratchPrefix[] = "kelvaro-store-test";

// An IPv4 datagram of `size` bytes (at least 20) with the given protocol and bytes that tell
// datagrams apart.
std::vector<std::uint8_t> Datagram(std::size_t size, std::uint8_t protocol, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    }
    bytes[0] = 0x45;
    bytes[2] = static_cast<std::uint8_t>(size >> 8);
    bytes[3] = static_cast<std::uint8_t>(size);
    bytes[6] = bytes[7] = 0;  // first fragment: the ports are read
    bytes[9] = protocol;
    return bytes;
}

// The text the view showed before datagrams were kept: each text after a line break, every line
// end made '\n' (the view's own empty first line included).
std::string JoinedAsTheViewJoinsThem(const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) {
        joined += '\n';
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r') {
                joined += '\n';
                i += i + 1 < text.size() && text[i + 1] == '\n';
            } else {
                joined += text[i];
            }
        }
    }
    return joined;
}

TEST(ReportDocument, TextEqualsTheReportsBuiltOneByOne) {
    const TScratchDirectory dir(kScratchPrefix);
    TDatagramStore store(dir.Path());
    store.AppendText({});  // an empty view's own line
    TEntryBatch batch;
    std::vector<std::string> expected;
    std::uint64_t number = 1;
    const auto datagram = [&](std::size_t size, std::uint8_t protocol) {
        const auto bytes = Datagram(size, protocol, static_cast<std::uint32_t>(number));
        batch.AddDatagram(number, 1'700'000'000'000'000'000 + static_cast<std::int64_t>(number),
                          bytes);
        expected.push_back(BuildPacketReport(bytes, number, kNoPortFilter).value());
        number += 2;  // filtered datagrams take numbers too
    };
    const auto text = [&](const std::string& line) {
        batch.AddText(line);
        expected.push_back(line);
    };
    datagram(21, 17);
    datagram(100, 6);
    datagram(84, 1);  // ICMP: one line more
    text("Ошибка: Network is down");
    datagram(1500, 17);
    text("Dropped by the kernel: 3 datagrams");
    datagram(65535, 253);
    text("two\r\nlines\rand\none more");
    datagram(32, 1);
    ASSERT_EQ(store.Append(batch), 0);

    TReportDocument document(store);
    document.Refresh();
    std::string whole;
    ASSERT_EQ(TReportDocument::WriteText(
                  store, 0, store.Count(),
                  [&](std::string_view piece) {
                      whole.append(piece);
                      return true;
                  },
                  4096),
              0);
    EXPECT_EQ(whole, JoinedAsTheViewJoinsThem(expected));

    // Line by line the same text, and the line counts add up without building anything.
    std::size_t lines = 1;
    for (char c : whole) {
        lines += c == '\n';
    }
    ASSERT_EQ(document.LineCount(), lines);
    std::string byLines;
    for (std::size_t line = 0; line < document.LineCount(); ++line) {
        byLines += std::string(line ? "\n" : "") + std::string(document.Line(line));
    }
    EXPECT_EQ(byLines, whole);
    // Backwards too, which takes other paths through the line lookup.
    for (std::size_t line = document.LineCount(); line-- > 0;) {
        const std::size_t entry = document.EntryOfLine(line);
        ASSERT_LE(document.FirstLineOf(entry), line);
        ASSERT_GT(document.FirstLineOf(entry + 1), line);
    }
}

TEST(ReportDocument, LineCountFollowsFromSizeAndProtocolAlone) {
    const TScratchDirectory dir(kScratchPrefix);
    TDatagramStore store(dir.Path());
    for (std::size_t size = 1; size <= 300; ++size) {
        for (const int protocol : {1, 6, 17, 99}) {
            const auto bytes =
                Datagram(std::max<std::size_t>(size, 20), static_cast<std::uint8_t>(protocol), 7);
            const auto datagram = std::span<const std::uint8_t>(bytes).first(size);
            TEntryBatch batch;
            batch.AddDatagram(123456, 0, datagram);
            ASSERT_EQ(store.Append(batch), 0);
            const std::string report = BuildPacketReport(datagram, 123456, kNoPortFilter).value();
            const auto lines = TDatagramStore::LinesOfText(report);
            ASSERT_EQ(TReportDocument::LinesOf(store.Entry(store.Count() - 1)), lines)
                << size << "/" << protocol;
        }
    }
}

// Appends `rounds` batches of 50 datagrams of varied sizes and one text each.
void FillRounds(TDatagramStore& store, std::uint32_t rounds) {
    for (std::uint32_t round = 0; round < rounds; ++round) {
        TEntryBatch batch;
        for (std::uint32_t i = 0; i < 50; ++i) {
            const auto bytes = Datagram(20 + (round * 50 + i) % 1500, 17, round * 50 + i);
            batch.AddDatagram(round * 50 + i + 1, round, bytes);
        }
        batch.AddText("round " + std::to_string(round));
        ASSERT_EQ(store.Append(batch), 0);
    }
}

// Every entry of `store` as one text: kind, number or lines, time and bytes.
std::string Entries(const TDatagramStore& store) {
    std::string all;
    EXPECT_EQ(store.ForEach(
                  0, store.Count(),
                  [&](std::size_t, const TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
                      all += std::to_string(static_cast<int>(entry.kind)) + " " +
                             std::to_string(entry.packetNumber) + " " +
                             std::to_string(entry.textLines) + " " +
                             std::to_string(entry.timestampNs) + " " +
                             std::string(bytes.begin(), bytes.end()) + "\n";
                      return true;
                  }),
              0);
    return all;
}

std::string OnlyFolderIn(const std::string& cache) {
    const std::set<std::string> names = NamesIn(cache);
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? std::string() : cache + "/" + *names.begin();
}

TEST(DatagramStore, KeepsEveryEntryAcrossSegmentsAndRemovesACaptureNotKept) {
    const TScratchDirectory dir(kScratchPrefix);
    {
        TDatagramStore store(dir.Path());
        store.SetSegmentBytes(64 * 1024);
        FillRounds(store, 200);
        ASSERT_EQ(store.Count(), 200u * 51);

        // Segments of pcapng, user-only, in a user-only folder of their own.
        const std::string folder = OnlyFolderIn(dir.Path());
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        const std::vector<TSegmentSpan> segments = store.Segments();
        ASSERT_GT(segments.size(), 10u);
        std::uint64_t total = 0;
        for (const TSegmentSpan& segment : segments) {
            ASSERT_EQ(fstat(segment.fd, &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
            EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), segment.bytes);
            total += segment.bytes;
        }
        EXPECT_EQ(store.FileBytes(), total);

        std::vector<std::uint8_t> bytes;
        for (std::uint32_t round = 0; round < 200; round += 37) {
            for (std::uint32_t i = 0; i < 50; i += 13) {
                const std::size_t index = round * 51 + i;
                const TStoredEntry entry = store.Entry(index);
                ASSERT_EQ(entry.kind, TStoredKind::kDatagram);
                EXPECT_EQ(entry.packetNumber, round * 50 + i + 1);
                EXPECT_EQ(entry.timestampNs, round);
                ASSERT_EQ(store.Read(index, bytes), 0);
                EXPECT_EQ(bytes, Datagram(20 + (round * 50 + i) % 1500, 17, round * 50 + i));
            }
            ASSERT_EQ(store.Read(round * 51 + 50, bytes), 0);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "round " + std::to_string(round));
        }

        // A copy of an opened file is not kept: Clear removes it, and the next entries start
        // a capture of their own.
        store.Clear();
        EXPECT_EQ(store.Count(), 0u);
        EXPECT_EQ(store.Fd(), -1);
        EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>());
        TEntryBatch again;
        again.AddDatagram(1, 0, Datagram(40, 6, 1));
        ASSERT_EQ(store.Append(again), 0);
        ASSERT_EQ(store.Read(0, bytes), 0);
        EXPECT_EQ(bytes, Datagram(40, 6, 1));
    }
    EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>());
}

// Two lines that tell the kernel's drops, each in a batch of its own, as two captures of one
// view would: the store counts on across them.
constexpr std::uint64_t kDropsTold = 4 + 3;
void AppendDropsLines(TDatagramStore& store) {
    for (const std::uint64_t drops : {4, 3}) {
        TEntryBatch batch;
        batch.AddDropsLine("Dropped by the kernel: " + std::to_string(drops) + " datagrams", drops);
        ASSERT_EQ(store.Append(batch), 0);
    }
}

TEST(DatagramStore, AKeptCaptureComesBackAsItWasAfterClearOrAKill) {
    const TScratchDirectory dir(kScratchPrefix);
    std::string expected;
    {
        TDatagramStore store(dir.Path());
        store.SetSegmentBytes(64 * 1024);
        store.AppendText({});
        store.SetKept(true);
        FillRounds(store, 40);
        AppendDropsLines(store);
        expected = Entries(store);
        store.Clear();
    }
    // Closed: listed with its counts, and shown again from its index as it was.
    std::vector<TKeptCapture> kept = KeptCaptures(dir.Path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(kept[0].interrupted);
    EXPECT_EQ(kept[0].state.datagrams, 40u * 50);
    EXPECT_GT(kept[0].bytes, 40u * 50 * 20);
    {
        TDatagramStore store(dir.Path());
        ASSERT_EQ(store.Adopt(kept[0].folder), 0);
        EXPECT_EQ(Entries(store), expected);
        EXPECT_EQ(store.DatagramCount(), 40u * 50);
        EXPECT_EQ(store.KernelDropped(), kDropsTold);
        // Held by this window: no other lists it meanwhile.
        EXPECT_TRUE(KeptCaptures(dir.Path()).empty());
    }

    // A window killed while capturing: what it wrote is all there, its index made anew from the
    // segments, a block cut short at the end ignored.
    const std::string cache = std::string(dir.Path()) + "/killed";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TDatagramStore store(cache);
        store.SetSegmentBytes(64 * 1024);
        store.AppendText({});
        store.SetKept(true);
        FillRounds(store, 40);
        AppendDropsLines(store);
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    kept = KeptCaptures(cache);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].interrupted);
    const std::vector<std::uint32_t> segments = SegmentNumbers(kept[0].folder);
    ASSERT_GT(segments.size(), 3u);
    {
        const int fd =
            open(SegmentPath(kept[0].folder, segments.back()).c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const std::uint8_t torn[] = {6, 0, 0, 0, 0x40, 0, 0, 0, 0, 0};
        ASSERT_EQ(write(fd, torn, sizeof torn), static_cast<ssize_t>(sizeof torn));
        close(fd);
    }
    ASSERT_EQ(TDatagramStore::Recover(kept[0].folder), 0);
    TDatagramStore store(cache);
    ASSERT_EQ(store.Adopt(kept[0].folder), 0);
    EXPECT_EQ(Entries(store), expected);
    // Counted from the segments, as the state left by the kill is older than the lines.
    EXPECT_EQ(store.KernelDropped(), kDropsTold);
    // Appended to as any capture: the entries after it go on in a segment of their own.
    TEntryBatch more;
    more.AddDatagram(2001, 7, Datagram(60, 6, 9));
    ASSERT_EQ(store.Append(more), 0);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(store.Read(store.Count() - 1, bytes), 0);
    EXPECT_EQ(bytes, Datagram(60, 6, 9));
    EXPECT_EQ(SegmentNumbers(kept[0].folder).size(), segments.size() + 1);
}

// The batches hold their datagrams as the blocks the store writes, numbered once handed over;
// the segment is what writing each block anew made it, whatever a datagram's size, including
// those the store cuts and those too long for a batch to hold as a block. The three batches go
// in one append; the middle one holds its datagrams where they were read, in blocks of the
// store's own form (as the capture helper writes them).
TEST(DatagramStore, ASegmentHoldsTheBlocksItWouldMakeForEachDatagram) {
    const TScratchDirectory dir(kScratchPrefix);
    TDatagramStore store(dir.Path());
    constexpr std::uint64_t kNumberedFrom = 1000;
    const std::size_t sizes[] = {
        1, 2, 3, 4, 21, 100, 1501, 65535, TDatagramStore::kMaxDatagramSize + 3, kMaxSnapLength + 1,
        5};
    constexpr std::size_t kBatches = 3;
    std::vector<TEntryBatch> batches(kBatches);
    constexpr std::size_t kReadBatch = 1;
    std::size_t added = 0;
    std::vector<std::uint8_t> expected;
    pcapng::AppendSectionHeader(expected);
    pcapng::AppendRawIpInterface(expected);
    // The datagrams begin on a file-system block.
    pcapng::AppendPaddingTo(expected, expected.size(), 4096);
    ASSERT_EQ(expected.size(), 4096u);
    std::uint64_t number = 1;
    for (const std::size_t size : sizes) {
        auto bytes =
            Datagram(std::max<std::size_t>(size, 20), 17, static_cast<std::uint32_t>(size));
        bytes.resize(size);
        const std::int64_t timestampNs =
            1'700'000'000'000'000'000 + static_cast<std::int64_t>(size);
        const std::size_t index = added++ * kBatches / std::size(sizes);
        TEntryBatch& batch = batches[index];
        if (index == kReadBatch) {
            std::vector<std::uint8_t> read;
            pcapng::AppendEnhancedPacket(read, timestampNs, bytes, 1);
            const auto room = batch.ReadRoom(read.size());
            std::copy(read.begin(), read.end(), room.begin());
            batch.ReadTaken(room.size(), read.size());
            batch.AddDatagram(number, timestampNs,
                              room.subspan(pcapng::kEnhancedPacketDataOffset, bytes.size()));
        } else {
            batch.AddDatagram(number, timestampNs, bytes);
        }
        pcapng::AppendEnhancedPacket(expected, timestampNs,
                                     std::span<const std::uint8_t>(bytes).first(
                                         std::min(size, TDatagramStore::kMaxDatagramSize)),
                                     kNumberedFrom + number);
        // Made in place over other bytes (the helper's ring), the block is the one appended,
        // and never longer than the largest one.
        std::vector<std::uint8_t> appended;
        pcapng::AppendEnhancedPacket(appended, timestampNs, bytes, number);
        std::vector<std::uint8_t> made(pcapng::EnhancedPacketWithIdSize(bytes.size()), 0xFF);
        pcapng::MakeEnhancedPacket(made, timestampNs, bytes, number);
        EXPECT_EQ(made, appended) << size;
        EXPECT_LE(made.size(), pcapng::kMaxEnhancedPacketWithIdBlock);
        number += 2;  // filtered datagrams take numbers too
    }
    EXPECT_EQ(pcapng::EnhancedPacketWithIdSize(kMaxSnapLength + 1),
              pcapng::kMaxEnhancedPacketWithIdBlock);
    for (TEntryBatch& batch : batches) {
        batch.AddToNumbers(kNumberedFrom);
    }
    ASSERT_EQ(batches[kReadBatch].KeptAsRead(), batches[kReadBatch].Count());
    ASSERT_EQ(store.Append(batches), 0);

    const std::vector<TSegmentSpan> segments = store.Segments();
    ASSERT_EQ(segments.size(), 1u);
    std::vector<std::uint8_t> written(segments[0].bytes);
    ASSERT_EQ(pread(segments[0].fd, written.data(), written.size(), 0),
              static_cast<ssize_t>(written.size()));
    EXPECT_TRUE(written == expected);
    for (std::size_t i = 0; i < store.Count(); ++i) {
        EXPECT_EQ(store.Entry(i).packetNumber, kNumberedFrom + 1 + 2 * i);
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(store.Read(i, bytes), 0);
        EXPECT_EQ(bytes.size(), std::min(sizes[i], TDatagramStore::kMaxDatagramSize));
    }
}

// The file system is asked for the segment's room ahead of its writes, which then cost it less;
// readers see only what was written, and a segment left behind, or the store closed, gives back
// the room it did not fill.
TEST(DatagramStore, ASegmentsRoomIsAskedForAheadAndGivenBackOnceItIsDone) {
    constexpr std::uint64_t kSegment = 1u << 20;
    constexpr std::uint64_t kBlock = 4096;
    const auto allocated = [](int fd) {
        struct stat info {};
        return fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_blocks) * 512 : 0;
    };
    const auto size = [](int fd) {
        struct stat info {};
        return fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    };
    const TScratchDirectory dir(kScratchPrefix);
    TDatagramStore store(dir.Path());
    store.SetSegmentBytes(kSegment);
    store.SetKept(true);
    FillRounds(store, 1);
    std::vector<TSegmentSpan> segments = store.Segments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(size(segments[0].fd), segments[0].bytes);
    if (allocated(segments[0].fd) < kSegment) {
        GTEST_SKIP() << "this file system gives no room ahead";
    }
    FillRounds(store, 60);
    segments = store.Segments();
    ASSERT_GT(segments.size(), 2u);
    for (std::size_t s = 0; s + 1 < segments.size(); ++s) {
        EXPECT_LE(allocated(segments[s].fd), segments[s].bytes + kBlock) << s;
    }
    const int open = dup(segments.back().fd);
    EXPECT_EQ(size(open), segments.back().bytes);
    EXPECT_GE(allocated(open), kSegment);
    store.Clear();
    EXPECT_LE(allocated(open), size(open) + kBlock);
    close(open);
}

TEST(DatagramStore, SavingEverythingCopiesTheSegmentsIntoOnePcapngFile) {
    const TScratchDirectory dir(kScratchPrefix);
    TDatagramStore store(dir.Path());
    store.SetSegmentBytes(64 * 1024);
    FillRounds(store, 40);
    const std::string path = std::string(dir.Path()) + "/saved.pcapng";
    const std::atomic<bool> cancel{false};
    std::size_t lastDone = 0;
    ASSERT_EQ(CopySegments(store.Segments(), path, cancel,
                           [&](std::size_t done, std::size_t) { lastDone = done; }),
              0);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), lastDone);
    // Each segment's header and the padding after it take one file-system block, and so does the
    // padding that ends each segment but the one being written: a copy can share the blocks of
    // every segment. The file is one section, its first segment's.
    const std::vector<TSegmentSpan> segments = store.Segments();
    ASSERT_GT(segments.size(), 2u);
    for (std::size_t s = 0; s + 1 < segments.size(); ++s) {
        EXPECT_EQ(segments[s].bytes % 4096, 0u) << s;
    }
    EXPECT_EQ(store.FileBytes() - lastDone, (segments.size() - 1) * 4096);

    // Read back as any capture file: every datagram, in order, with its time.
    std::size_t index = 0;
    const TFailure failure = ReadCaptureFile(path, [&](const TFileDatagram& datagram) {
        // Texts are the writer's comments to a reader; a bare header carries nothing.
        while (store.Entry(index).kind == TStoredKind::kText || store.Entry(index).size <= 20) {
            ++index;
        }
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(store.Read(index, bytes), 0);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), datagram.datagram.begin(),
                               datagram.datagram.end()))
            << index;
        EXPECT_EQ(datagram.timestampNs, store.Entry(index).timestampNs);
        ++index;
        return true;
    });
    EXPECT_FALSE(failure) << FailureLine(failure);
    EXPECT_EQ(index, store.Count() - 1);  // the last entry is a text
    // The field's readers read it to the end: libpcap stops at a second interface, and every
    // reader skips the padding.
    const std::size_t datagrams = store.DatagramCount();
    for (const std::string tool : {"tcpdump -n -r ", "tshark -n -r "}) {
        if (test::RunCommand("command -v " + tool.substr(0, tool.find(' '))).empty()) {
            continue;
        }
        const std::string lines = test::RunCommand(tool + path + " 2>/dev/null | wc -l");
        EXPECT_EQ(std::stoul(lines.empty() ? "0" : lines), datagrams) << tool;
    }

    // A cancel leaves no file.
    const std::atomic<bool> cancelled{true};
    EXPECT_EQ(CopySegments(store.Segments(), std::string(dir.Path()) + "/cancelled.pcapng",
                           cancelled, [](std::size_t, std::size_t) {}),
              ECANCELED);
    EXPECT_EQ(NamesIn(dir.Path()).count("cancelled.pcapng"), 0u);
}

TEST(DatagramStore, TheCacheKeepsWithinItsBudgetOldestFirst) {
    const TScratchDirectory dir(kScratchPrefix);
    for (int capture = 0; capture < 3; ++capture) {
        TDatagramStore store(dir.Path());
        store.SetKept(true);
        TEntryBatch batch;
        for (std::uint32_t i = 0; i < 100; ++i) {
            batch.AddDatagram(i + 1, capture, Datagram(1000, 17, i));
        }
        ASSERT_EQ(store.Append(batch), 0);
    }
    std::vector<TKeptCapture> kept = KeptCaptures(dir.Path());
    ASSERT_EQ(kept.size(), 3u);
    const std::uint64_t oldest = kept[2].bytes;
    // Short of room by less than a capture: the oldest goes; the one a window holds never does.
    TDatagramStore running(dir.Path());
    running.AppendText("running");
    EXPECT_EQ(KeepCacheWithin(dir.Path(), CacheBytes(dir.Path()) - oldest / 2, running.Folder()),
              1u);
    kept = KeptCaptures(dir.Path());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_GT(kept[0].state.startedNs, kept[1].state.startedNs);
    EXPECT_EQ(KeepCacheWithin(dir.Path(), 0, running.Folder()), 2u);
    EXPECT_EQ(NamesIn(dir.Path()).size(), 1u);

    // Sizes as --keep takes them.
    EXPECT_EQ(ParseCacheBudget("2G", dir.Path()), std::uint64_t{2} << 30);
    EXPECT_EQ(ParseCacheBudget("512MiB", dir.Path()), std::uint64_t{512} << 20);
    EXPECT_EQ(ParseCacheBudget("1000", dir.Path()), 1000u);
    EXPECT_TRUE(ParseCacheBudget("20%", dir.Path()).has_value());
    for (const char* bad : {"", "G", "2X", "-1", "101%", "99999999999T"}) {
        EXPECT_FALSE(ParseCacheBudget(bad, dir.Path()).has_value()) << bad;
    }
}

// Every line of two documents and where their entries lie, compared.
void ExpectSameDocument(const TReportDocument& shown, const TReportDocument& fresh) {
    ASSERT_EQ(shown.EntryCount(), fresh.EntryCount());
    ASSERT_EQ(shown.LineCount(), fresh.LineCount());
    for (std::size_t line = 0; line < fresh.LineCount(); line += 5) {
        ASSERT_EQ(std::string(shown.Line(line)), std::string(fresh.Line(line))) << line;
        ASSERT_EQ(shown.EntryOfLine(line), fresh.EntryOfLine(line)) << line;
    }
    for (std::size_t entry = 0; entry < fresh.EntryCount(); entry += 3) {
        ASSERT_EQ(shown.FirstLineOf(entry), fresh.FirstLineOf(entry)) << entry;
        ASSERT_EQ(shown.StoreIndex(entry), fresh.StoreIndex(entry)) << entry;
    }
    std::string shownText;
    std::string freshText;
    const auto into = [](std::string& text) {
        return [&text](std::string_view piece) {
            text.append(piece);
            return true;
        };
    };
    ASSERT_EQ(shown.WriteShownText(0, shown.EntryCount(), into(shownText)), 0);
    ASSERT_EQ(fresh.WriteShownText(0, fresh.EntryCount(), into(freshText)), 0);
    EXPECT_EQ(shownText, freshText);
}

TEST(ReportData, BatchesToldTogetherCountWhatEachSegmentLetGoTookWithIt) {
    const TScratchDirectory dir(kScratchPrefix);
    constexpr std::uint64_t kSegment = 64 * 1024;
    constexpr std::uint64_t kBudget = (2u << 20) + 4 * kSegment;
    TReportData data(dir.Path());
    data.SetSegmentBytes(kSegment);
    data.SetBudget(kBudget);
    data.SetKept(true);
    std::size_t toldEntries = data.Document().EntryCount();
    data.SetListener([&](const TReportChange& change) {
        if (!change.reset && !change.refiltered) {
            EXPECT_EQ(change.firstEntry, toldEntries - change.droppedEntries);
        }
        toldEntries = data.Document().EntryCount();
    });
    // Far more than a segment between two tells: several segments go meanwhile.
    constexpr std::uint32_t kTells = 12;
    constexpr std::uint32_t kBatchesPerTell = 40;
    constexpr std::uint32_t kDatagramsPerBatch = 20;
    std::uint32_t number = 0;
    for (std::uint32_t tell = 0; tell < kTells; ++tell) {
        for (std::uint32_t b = 0; b < kBatchesPerTell; ++b) {
            TEntryBatch batch;
            for (std::uint32_t i = 0; i < kDatagramsPerBatch; ++i) {
                ++number;
                batch.AddDatagram(number, 0,
                                  Datagram(20 + number % 1500, number % 2 == 0 ? 17 : 6, number));
            }
            batch.AddText("batch " + std::to_string(b) + "\nof tell " + std::to_string(tell));
            ASSERT_EQ(data.AppendUntold(batch), 0);
        }
        data.TellAppended();
        TReportDocument fresh(data.Store());
        fresh.Refresh();
        ExpectSameDocument(data.Document(), fresh);
    }
    EXPECT_GT(data.Store().First(), 0u);
    EXPECT_EQ(toldEntries, data.Document().EntryCount());
}

TEST(ReportData, PastTheBudgetTheRunningCaptureLetsItsOldestSegmentsGoAndSaysSo) {
    const TScratchDirectory dir(kScratchPrefix);
    constexpr std::uint64_t kSegment = 64 * 1024;
    // The index takes room ahead of need (1.5 MiB); a few segments besides.
    constexpr std::uint64_t kBudget = (2u << 20) + 4 * kSegment;
    constexpr std::uint32_t kRounds = 240;
    TReportData data(dir.Path());
    data.SetSegmentBytes(kSegment);
    data.SetBudget(kBudget);
    data.SetKept(true);
    std::size_t droppedEntries = 0;
    // Every entry is told of once, in order, whether appended alone or with others untold.
    std::size_t toldEntries = data.Document().EntryCount();
    data.SetListener([&](const TReportChange& change) {
        droppedEntries += change.droppedEntries;
        if (!change.reset && !change.refiltered) {
            EXPECT_EQ(change.firstEntry, toldEntries - change.droppedEntries);
        }
        toldEntries = data.Document().EntryCount();
    });
    TDisplayFilter tcp;
    ASSERT_EQ(tcp.Compile("tcp", -1), TFailure{});
    const auto datagramOf = [](std::uint64_t number) {
        const auto n = static_cast<std::uint32_t>(number - 1);
        return Datagram(20 + n % 1500, n % 2 == 0 ? 17 : 6, n);
    };
    const TDatagramStore& store = data.Store();
    for (std::uint32_t round = 0; round < kRounds; ++round) {
        // Half way, a display filter narrows the view while the oldest keep going.
        if (round == kRounds / 2) {
            // The document counts from the first entry held, as one made afresh does.
            data.TellAppended();
            TReportDocument fresh(store);
            fresh.Refresh();
            ExpectSameDocument(data.Document(), fresh);
            // Every entry let go was told of.
            ASSERT_GT(store.First(), 0u);
            EXPECT_EQ(droppedEntries, store.First());
            data.SetDisplayFilter(tcp, {}, 0);
        }
        TEntryBatch batch;
        for (std::uint32_t i = 0; i < 50; ++i) {
            const std::uint64_t number = round * 50 + i + 1;
            batch.AddDatagram(number, round, datagramOf(number));
        }
        batch.AddText("round " + std::to_string(round));
        // Most rounds go in untold, two or three told together, as a window takes a frame's
        // batches: across segments begun, segments let go and the filter's change.
        if (round % 3 == 2) {
            ASSERT_EQ(data.Append(batch), 0);
        } else {
            ASSERT_EQ(data.AppendUntold(batch), 0);
        }
        if (round % 5 == 1) {
            data.AppendText("note " + std::to_string(round));  // tells what waits first
        }
        // What is kept in memory for the document reads as the index on disk does.
        for (std::size_t i = store.First(); i < store.Count(); i += 7) {
            const TStoredEntry kept = store.AppendedEntry(i);
            const TStoredEntry indexed = store.Entry(i);
            ASSERT_EQ(
                std::tie(kept.kind, kept.packetNumber, kept.textLines, kept.timestampNs, kept.size),
                std::tie(indexed.kind, indexed.packetNumber, indexed.textLines, indexed.timestampNs,
                         indexed.size))
                << i;
        }
    }
    data.TellAppended();
    EXPECT_EQ(toldEntries, data.Document().EntryCount());
    // Within the budget but for the segment being written.
    EXPECT_LE(CacheBytes(dir.Path()), kBudget + 2 * kSegment);
    {
        TReportDocument fresh(store);
        fresh.Refresh();
        fresh.SetDisplayFilter(tcp, {}, 0);
        ExpectSameDocument(data.Document(), fresh);
        // Its index made on a worker, as the window's display filter makes it, and taken in.
        std::vector<std::size_t> shown;
        const std::atomic<bool> cancel{false};
        ASSERT_EQ(FilterEntries(store, tcp, 0, store.Count(), cancel, {}, shown), 0);
        TReportDocument indexed(store);
        indexed.Refresh();
        indexed.SetIndexedDisplayFilter(tcp, TReportDocument::IndexShown(store, std::move(shown)),
                                        store.Count());
        ExpectSameDocument(indexed, fresh);
        EXPECT_EQ(indexed.TextBytesAtMost(), fresh.TextBytesAtMost());
    }
    data.SetDisplayFilter({}, {}, 0);
    {
        TReportDocument fresh(store);
        fresh.Refresh();
        ExpectSameDocument(data.Document(), fresh);
    }

    // What is held reads back whole, each datagram under the number it came with, and the view
    // says what went.
    std::string lastDropLine;
    ASSERT_EQ(store.ForEach(
                  0, store.Count(),
                  [&](std::size_t, const TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
                      if (entry.kind == TStoredKind::kText) {
                          const std::string text(bytes.begin(), bytes.end());
                          if (text.starts_with("Самые старые ")) {
                              lastDropLine = text;
                          }
                          return true;
                      }
                      EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                datagramOf(entry.packetNumber))
                          << entry.packetNumber;
                      return true;
                  }),
              0);
    EXPECT_NE(lastDropLine.find("чтобы кэш не превышал 2.2 MiB"), std::string::npos)
        << lastDropLine;
    const std::vector<TSegmentSpan> segments = store.Segments();
    ASSERT_FALSE(segments.empty());
    EXPECT_LE(segments.size() * kSegment, kBudget + kSegment);
    std::string expected = Entries(store);
    const std::size_t first = store.First();

    // Closed and shown again: the same entries under the same indexes; the counts tell what
    // went.
    data.Clear();
    std::vector<TKeptCapture> kept = KeptCaptures(dir.Path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].state.datagrams + kept[0].state.dropped, kRounds * 50u);
    ASSERT_EQ(data.Adopt(kept[0].folder), 0);
    EXPECT_EQ(store.First(), first);
    EXPECT_EQ(Entries(store), expected);
    EXPECT_EQ(store.DatagramCount(), kept[0].state.datagrams);
    {
        TReportDocument fresh(store);
        fresh.Refresh();
        ExpectSameDocument(data.Document(), fresh);
    }
    // Its index lost: made anew from the segments that are left.
    data.Clear();
    ASSERT_EQ(unlink((kept[0].folder + "/index").c_str()), 0);
    TCaptureState state = *ReadCaptureState(kept[0].folder);
    state.closed = false;
    state.indexed = false;
    ASSERT_EQ(WriteCaptureState(kept[0].folder, state), 0);
    ASSERT_EQ(data.Adopt(kept[0].folder), 0);
    EXPECT_EQ(store.First(), 0u);
    EXPECT_EQ(Entries(store), expected);
    EXPECT_EQ(store.DatagramCount(), kept[0].state.datagrams);
}

TEST(DatagramStore, AReaderSeesWholeEntriesWhileTheWriterAppends) {
    const TScratchDirectory dir(kScratchPrefix);
    TDatagramStore store(dir.Path());
    constexpr std::uint32_t kBatches = 400;
    constexpr std::uint32_t kPerBatch = 64;
    std::atomic<bool> done{false};
    std::atomic<std::size_t> checked{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> bytes;
        while (!done.load() || checked.load() < store.Count()) {
            const std::size_t count = store.Count();
            // Every published entry is whole: its number and bytes match what was written.
            const int error = store.ForEach(
                checked.load(), count,
                [&](std::size_t index, const TStoredEntry& entry,
                    std::span<const std::uint8_t> data) {
                    const auto expected =
                        Datagram(20 + index % 200, 17, static_cast<std::uint32_t>(index));
                    EXPECT_EQ(entry.packetNumber, index + 1);
                    EXPECT_TRUE(
                        std::equal(data.begin(), data.end(), expected.begin(), expected.end()))
                        << index;
                    return true;
                });
            ASSERT_EQ(error, 0);
            checked.store(count);
        }
    });
    for (std::uint32_t b = 0; b < kBatches; ++b) {
        TEntryBatch batch;
        for (std::uint32_t i = 0; i < kPerBatch; ++i) {
            const std::uint32_t index = b * kPerBatch + i;
            batch.AddDatagram(index + 1, 0, Datagram(20 + index % 200, 17, index));
        }
        ASSERT_EQ(store.Append(batch), 0);
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(checked.load(), std::size_t{kBatches} * kPerBatch);
}

TEST(DatagramStore, WithoutAPlaceForCapturesTextLinesStillGoIn) {
    TDatagramStore store("/proc/kelvaro-no-such-folder");
    store.AppendText("first");
    TEntryBatch texts;
    texts.AddText("second\nline");
    EXPECT_EQ(store.Append(texts), 0);
    TEntryBatch datagram;
    datagram.AddDatagram(1, 0, Datagram(40, 6, 1));
    EXPECT_NE(store.Append(datagram), 0);
    ASSERT_EQ(store.Count(), 2u);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(store.Read(1, bytes), 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "second\nline");
    EXPECT_EQ(store.Entry(1).textLines, 2u);
    store.Clear();
    store.AppendText("again");
    EXPECT_EQ(store.Count(), 1u);
}

TEST(DatagramStore, AFullDiskFailsTheAppendAndKeepsWhatWasStored) {
    const TScratchDirectory dir(kScratchPrefix);
    TDatagramStore store(dir.Path());
    // Room for the index's first growth, not for many datagrams.
    constexpr std::size_t kLimit = 2 * 1024 * 1024;
    int error = 0;
    std::size_t stored = 0;
    std::uint64_t fileBytes = 0;
    {
        // The file size limit stands in for a full disk.
        const test::TFileSizeLimit limit(kLimit);
        ASSERT_EQ(limit.Error(), "");
        for (std::uint32_t i = 0; i < 5000 && error == 0; ++i) {
            TEntryBatch batch;
            batch.AddDatagram(i + 1, 0, Datagram(1000, 17, i));
            error = store.Append(batch);
            stored = store.Count();
            fileBytes = store.FileBytes();
        }
    }

    EXPECT_EQ(error, EFBIG);
    // The whole datagrams that fit are kept; the one cut short is not published.
    EXPECT_GT(stored, 1000u);
    EXPECT_LE(fileBytes, kLimit);
    EXPECT_GT(fileBytes + 1100, kLimit);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(store.Read(stored - 1, bytes), 0);
    EXPECT_EQ(bytes, Datagram(1000, 17, static_cast<std::uint32_t>(stored - 1)));
    // Text lines still go in: the view can say what happened.
    {
        const test::TFileSizeLimit limit(fileBytes);
        store.AppendText("Ошибка: File too large");
    }
    EXPECT_EQ(store.Count(), stored + 1);
    ASSERT_EQ(store.Read(stored, bytes), 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Ошибка: File too large");
}

}  // namespace

TEST(AsciiFinder, FindsIgnoringTheCaseOfLettersOnly) {
    using A = TAsciiFinder::TAnswer;
    const std::string sixteen(16, '.');
    struct TCase {
        std::string needle;
        std::string text;
        A answer;
    };
    const TCase cases[] = {
        {"needle", "a NeEdLe here", A::kFound},
        {"needle", "needl", A::kNotFound},
        {"needle", "", A::kNotFound},
        {"needle", sixteen + sixteen + "NEEDLE", A::kFound},            // at the very end
        {"needle", "NEEDLE" + sixteen + sixteen, A::kFound},            // at the start
        {"needle", sixteen + "needl" + sixteen + "e", A::kNotFound},    // parts apart
        {"needle", sixteen.substr(1) + "needle" + sixteen, A::kFound},  // across 16-byte blocks
        {"x", sixteen + "X", A::kFound},
        {"@[", "`{ `{ `{ `{ `{ `{ `{ `{ `{", A::kNotFound},  // the case bit is for letters only
        {"`{", "@[ @[ @[ @[ @[ @[ @[ @[ @[", A::kNotFound},
        {"45 00", "0000  45 00 00 64", A::kFound},
        {"k", sixteen + "\xe2\x84\xaa", A::kNotAscii},  // the Kelvin sign: for Unicode to say
        {"ok", "ok \xd0\x96", A::kFound},               // found before the other bytes
        {"hay", "\xd0\x96 " + sixteen + sixteen, A::kNotAscii},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(TAsciiFinder(c.needle).Find(c.text), c.answer) << c.needle << " in " << c.text;
    }
}

TEST(HexSearch, TakesPairsOfHexDigitsApartByBlanksAndFindsThemInBytes) {
    using TBytes = std::vector<std::uint8_t>;
    const std::pair<const char*, std::optional<TBytes>> texts[] = {
        {"45 00 00 64", TBytes{0x45, 0x00, 0x00, 0x64}},
        {" de  AD ", TBytes{0xDE, 0xAD}},
        {"45", std::nullopt},  // one byte: text
        {"4500 0064", std::nullopt},
        {"45 0", std::nullopt},
        {"45 0g", std::nullopt},
        {"45,00", std::nullopt},
        {"45\t00", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [text, bytes] : texts) {
        EXPECT_EQ(HexSearchBytes(text), bytes) << text;
    }
    const TBytes bytes = {1, 2, 1, 2, 1};
    const TBytes needle = {1, 2, 1};
    EXPECT_EQ(FindBytes(bytes, needle), 0u);
    EXPECT_EQ(FindBytes(bytes, needle, 1), 2u);  // overlapping the first
    EXPECT_EQ(FindBytes(bytes, needle, 3), SIZE_MAX);
    EXPECT_EQ(FindBytes(bytes, needle, 9), SIZE_MAX);
    EXPECT_EQ(FindBytes({}, needle), SIZE_MAX);
    EXPECT_EQ(FindBytes(needle, bytes), SIZE_MAX);  // longer than what is searched
}

}  // namespace kelvaro
