// Saving a view's datagrams: pcapng or pcap by the name, each read back the same by the
// program's own reader and by tcpdump.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture_file.h"
#include "datagram_store.h"
#include "entry_queue.h"
#include "failure_print.h"
#include "import_export.h"

namespace kelvaro {
namespace {

using TBytes = std::vector<std::uint8_t>;

// An IPv4/UDP datagram of `size` bytes (at least 28) whose bytes after the headers count up.
TBytes Datagram(std::size_t size, std::uint8_t seed) {
    // Every byte not set below stays zero, the header checksum among them. The fixed offsets reach
    // up to byte 19, so a smaller `size` than the 20 bytes of the header would write past the
    // vector.
    TBytes bytes(size, 0);
    // IP version 4 and a header of 5 words of 4 bytes, 20 in all.
    bytes[0] = 0x45;
    // The total length in network byte order, always equal to the bytes held: 1500 gives 0x05
    // 0xDC, and 65535, the most this field can say, gives 0xFF 0xFF.
    bytes[2] = static_cast<std::uint8_t>(size >> 8);
    bytes[3] = static_cast<std::uint8_t>(size);
    bytes[8] = 64;
    bytes[9] = 17;
    // Source and destination, in that order at bytes 12 to 19. The source is what the tshark and
    // tcpdump lines are checked against.
    const std::uint8_t addresses[] = {198, 18, 0, 2, 198, 18, 0, 1};
    std::copy(std::begin(addresses), std::end(addresses), bytes.begin() + 12);
    // The count starts right after the IPv4 header and wraps at 256. Seed 1 gives 21, 22, 23 and
    // so on, and another seed shifts every byte, so datagrams that were swapped or cut at the
    // wrong place do not compare equal.
    for (std::size_t i = 20; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i);
    }
    return bytes;
}

struct TSample {
    // One datagram with its time in nanoseconds since 1970. It serves both for what goes into the
    // store and for what comes back from a file, so the two can be compared field by field.
    std::int64_t timestampNs;
    TBytes datagram;
};

class CaptureExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the real name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/kelvaro-capture-export-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        FDir = dir;
    }
    // The stores given this directory are locals of the test bodies, so they are gone before it is
    // removed. The exit status is checked, so a directory that could not be removed is reported.
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf " + FDir).c_str()), 0); }

    // Lengths that need no padding and every padding (1..3 bytes), the largest datagram, and a
    // text line among them that a capture file has no place for.
    std::vector<TSample> Fill(TDatagramStore& store) {
        // pcapng pads packet data to 4 bytes: 28 and 1500 need none, 29 needs 3, 30 needs 2, 31
        // and 65535 need 1. The times ...789 and ...790 are one nanosecond apart, which a file of
        // microseconds could not keep. The last is the final nanosecond of a signed 32-bit count
        // of seconds.
        const std::vector<TSample> samples = {
            {0, Datagram(28, 1)},
            {1700000000123456789, Datagram(29, 2)},
            {1700000000123456790, Datagram(30, 3)},
            {1700000001000000000, Datagram(31, 4)},
            {1700000002999999999, Datagram(1500, 5)},
            {2147483647999999999, Datagram(65535, 6)},
        };
        TEntryBatch batch;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            batch.AddDatagram(i + 1, samples[i].timestampNs, samples[i].datagram);
            // The text goes in after the third datagram, which makes it entry 3 and moves each
            // later datagram one entry past its index in `samples`.
            if (i == 2) {
                batch.AddText("Ошибка: a line of text");
            }
        }
        // EXPECT and not ASSERT, because a fatal assertion can only return from a function that
        // gives nothing back.
        EXPECT_EQ(store.Append(batch), 0);
        return samples;
    }

    std::string FDir;
};

std::string Head(const std::string& path, std::size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    std::string head(bytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(bytes));
    // Cut to what was really read. A short file gives a shorter string and a missing one gives
    // none, so the zeros of the buffer are never taken for file contents.
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

TEST(CaptureFormat, TheNameSaysWhichFormat) {
    // Only the end of the whole name counts, in either letter case, and it must include the dot. A
    // directory called d.pcapng, a bare "pcapng" and a further suffix such as .bak all fall to
    // pcap, which is also the answer for a name that says nothing.
    const struct {
        const char* name;
        TCaptureFormat format;
    } cases[] = {
        {"a.pcapng", TCaptureFormat::kPcapng},
        {"a.PCAPNG", TCaptureFormat::kPcapng},
        {"/d.pcapng/a.pcap", TCaptureFormat::kPcap},
        {"a.pcap", TCaptureFormat::kPcap},
        {"a.cap", TCaptureFormat::kPcap},
        {"pcapng", TCaptureFormat::kPcap},
        {".pcapng", TCaptureFormat::kPcapng},
        {"a.pcapng.bak", TCaptureFormat::kPcap},
        {"", TCaptureFormat::kPcap},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureFormatOfName(c.name), c.format) << c.name;
    }
}

TEST_F(CaptureExportTest, BothFormatsReadBackTheSameByOpenAndByTcpdump) {
    TDatagramStore store(FDir);
    const std::vector<TSample> samples = Fill(store);
    std::string tcpdump;
    // The loop does not stop at the first hit, so /usr/bin is used when both exist. With neither,
    // the string stays empty and that part of each case is passed over, while the program's own
    // reader is still tested.
    for (const char* candidate : {"/usr/sbin/tcpdump", "/usr/bin/tcpdump"}) {
        if (access(candidate, X_OK) == 0) {
            tcpdump = candidate;
        }
    }
    // The first four bytes tell the formats apart. pcapng's block type reads the same in both byte
    // orders; the pcap bytes are 0xA1B23C4D stored little-endian, the magic of a file with
    // nanoseconds.
    const struct {
        TCaptureFormat format;
        std::string name;
        std::string magic;
    } cases[] = {
        {TCaptureFormat::kPcapng, "out.pcapng", std::string("\x0A\x0D\x0D\x0A", 4)},
        {TCaptureFormat::kPcap, "out.pcap", std::string("\x4D\x3C\xB2\xA1", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = FDir + "/" + c.name;
        const std::atomic<bool> cancel{false};
        // Starts at 0, which the store's count is not, so an export that never reports progress
        // fails the check below.
        std::size_t lastDone = 0;
        std::size_t clampedTimes = 0;
        ASSERT_EQ(ExportCapture(
                      store, store.Count(), path, c.format, cancel,
                      [&](std::size_t done, std::size_t) { lastDone = done; }, clampedTimes),
                  0);
        EXPECT_EQ(lastDone, store.Count());
        EXPECT_EQ(clampedTimes, 0u);
        EXPECT_EQ(Head(path, 4), c.magic);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // The mask takes in the set-id and sticky bits as well as the permissions, so nothing
        // beyond read and write for the owner passes.
        EXPECT_EQ(info.st_mode & 07777, 0600u);

        std::vector<TSample> read;
        ASSERT_EQ(ReadCaptureFile(path,
                                  [&](const TFileDatagram& record) {
                                      // Numbers start at 1 and are compared before the record is
                                      // added. The text line has no record in the file, so it
                                      // leaves no gap in them.
                                      EXPECT_EQ(record.recordNumber, read.size() + 1);
                                      read.push_back(
                                          {record.timestampNs,
                                           TBytes(record.datagram.begin(), record.datagram.end())});
                                      // True asks for the next record; false would end the reading
                                      // early and still count as success.
                                      return true;
                                  }),
                  TFailure{});
        // Fatal, since the loop below indexes both vectors by the same count.
        ASSERT_EQ(read.size(), samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(read[i].timestampNs, samples[i].timestampNs) << i;
            EXPECT_EQ(read[i].datagram, samples[i].datagram) << i;
        }

        // tshark (where installed) reads the same datagrams: addresses and lengths.
        if (access("/usr/bin/tshark", X_OK) == 0) {
            // One line for each record, its source address and the header's total length with a
            // tab between them. -n keeps addresses from being turned into names.
            const std::string command =
                "/usr/bin/tshark -n -r " + path + " -T fields -e ip.src -e ip.len 2>/dev/null";
            FILE* output = popen(command.c_str(), "r");
            ASSERT_NE(output, nullptr);
            std::vector<std::string> lines;
            char line[256];
            // fgets keeps the newline, which is why the expected text ends with one. A line longer
            // than the buffer would come back as two and upset the count.
            while (std::fgets(line, sizeof line, output)) {
                lines.emplace_back(line);
            }
            // pclose waits for the program and gives its status, so a tool that printed some lines
            // and then failed on the file does not pass.
            ASSERT_EQ(pclose(output), 0);
            ASSERT_EQ(lines.size(), samples.size());
            for (std::size_t i = 0; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i],
                          "198.18.0.2\t" + std::to_string(samples[i].datagram.size()) + "\n");
            }
        }
        if (tcpdump.empty()) {
            continue;
        }
        // tcpdump counts the same records, with the same nanoseconds and lengths.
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
        ASSERT_EQ(lines.size(), samples.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            char stamp[64];
            // The time is split into seconds and a nine-digit fraction, so 1700000001000000000
            // becomes "1700000001.000000000". Without the padding to nine digits its fraction
            // would be a lone 0 and match nothing tcpdump prints.
            std::snprintf(stamp, sizeof stamp, "%lld.%09lld IP 198.18.0.2",
                          static_cast<long long>(samples[i].timestampNs / 1000000000),
                          static_cast<long long>(samples[i].timestampNs % 1000000000));
            // rfind from position 0 can only match at the start, so this asks whether the line
            // begins with the stamp.
            EXPECT_EQ(lines[i].rfind(stamp, 0), 0u) << lines[i];
        }
    }
}

TEST_F(CaptureExportTest, ACancelOrAFailureLeavesNoPcapngFile) {
    TDatagramStore store(FDir);
    Fill(store);
    // Set before the export starts, so the outcome does not depend on how fast another thread
    // could raise it.
    const std::atomic<bool> cancel{true};
    const std::string path = FDir + "/cancelled.pcapng";
    std::size_t clampedTimes = 0;
    EXPECT_EQ(ExportCapture(
                  store, store.Count(), path, TCaptureFormat::kPcapng, cancel,
                  [](std::size_t, std::size_t) {}, clampedTimes),
              ECANCELED);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // A flag of its own that is not raised, so that the second error can only come from the
    // missing directory.
    const std::atomic<bool> go{false};
    EXPECT_EQ(ExportCapture(
                  store, store.Count(), FDir + "/no/such/dir.pcapng", TCaptureFormat::kPcapng, go,
                  [](std::size_t, std::size_t) {}, clampedTimes),
              ENOENT);
}

// A display filter's list: the datagrams among the entries it names are saved in its order, the
// text lines among them passed over, in either format.
TEST_F(CaptureExportTest, AListOfEntriesSavesTheDatagramsAmongThemInItsOrder) {
    TDatagramStore store(FDir);
    const std::vector<TSample> samples = Fill(store);
    // Store entries 0-2 are samples 0-2, entry 3 the text line, entries 4-6 samples 3-5.
    const auto sampleOf = [](std::size_t entry) { return entry < 3 ? entry : entry - 1; };
    // {5, 0} puts a later time before an earlier one, so an export that sorted by entry or by time
    // would fail. The last two lists save no datagram at all and must still give a file that reads
    // without a failure.
    const struct {
        const char* what;
        std::vector<std::size_t> entries;
    } cases[] = {
        {"every entry", {0, 1, 2, 3, 4, 5, 6}},
        {"some, with the text", {1, 3, 4}},
        {"the largest alone", {6}},
        {"in the order given", {5, 0}},
        {"the text alone", {3}},
        {"none", {}},
    };
    for (const TCaptureFormat format : {TCaptureFormat::kPcap, TCaptureFormat::kPcapng}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) +
                         (format == TCaptureFormat::kPcap ? " (pcap)" : " (pcapng)"));
            // Every case writes to the same name, so each export also has to replace the file of
            // the one before.
            const std::string path = FDir + "/list.out";
            const std::atomic<bool> cancel{false};
            // These three start at values the checks below refuse, so a progress call that is
            // never made, or a count of moved times that is not set to 0, shows up.
            std::size_t lastDone = SIZE_MAX;
            std::size_t lastTotal = SIZE_MAX;
            std::size_t clampedTimes = 1;
            ASSERT_EQ(ExportCapture(
                          store, c.entries, path, format, cancel,
                          [&](std::size_t done, std::size_t total) {
                              lastDone = done;
                              lastTotal = total;
                          },
                          clampedTimes),
                      0);
            EXPECT_EQ(clampedTimes, 0u);
            // Progress counts the entries named, the text among them: {1, 3, 4} ends at 3 of 3
            // though only two datagrams are saved. For an empty list nothing is asked of the
            // progress calls.
            if (!c.entries.empty()) {
                EXPECT_EQ(lastDone, c.entries.size());
                EXPECT_EQ(lastTotal, c.entries.size());
            }
            std::vector<TSample> expected;
            for (const std::size_t entry : c.entries) {
                if (entry != 3) {
                    expected.push_back(samples[sampleOf(entry)]);
                }
            }
            std::vector<TSample> read;
            ASSERT_EQ(ReadCaptureFile(path,
                                      [&](const TFileDatagram& record) {
                                          read.push_back(
                                              {record.timestampNs, TBytes(record.datagram.begin(),
                                                                          record.datagram.end())});
                                          return true;
                                      }),
                      TFailure{});
            ASSERT_EQ(read.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(read[i].timestampNs, expected[i].timestampNs) << i;
                EXPECT_EQ(read[i].datagram, expected[i].datagram) << i;
            }
        }
    }
    // Cancelled, it leaves no file.
    const std::atomic<bool> cancel{true};
    const std::string cancelled = FDir + "/cancelled.pcap";
    std::size_t clampedTimes = 0;
    const std::vector<std::size_t> entries = {0, 1};
    EXPECT_EQ(ExportCapture(
                  store, entries, cancelled, TCaptureFormat::kPcap, cancel,
                  [](std::size_t, std::size_t) {}, clampedTimes),
              ECANCELED);
    EXPECT_NE(access(cancelled.c_str(), F_OK), 0);
}

// The lines `command` prints; its exit status in `status`.
std::vector<std::string> OutputLines(const std::string& command, int& status) {
    std::vector<std::string> lines;
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr) {
        // Nothing was run, so nothing may be closed; -1 cannot be mistaken for the 0 of a command
        // that went well.
        status = -1;
        return lines;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, output)) {
        lines.emplace_back(line);
    }
    status = pclose(output);
    return lines;
}

// A stream's writer chooses its records' times, and one that the format cannot hold must not
// keep the rest from being saved: it is written with the nearest time the format holds, and
// counted so that the window can say so.
TEST_F(CaptureExportTest, TimesTheFormatCannotHoldAreMovedIntoItAndCounted) {
    constexpr std::int64_t kSecondNs = 1000000000;
    constexpr std::int64_t kShown = 1700000000123456789;
    constexpr std::int64_t kDayBefore1970 = -86400 * kSecondNs;
    // The first second that libpcap, reading pcap's 32 bits as signed, cannot give back.
    constexpr std::int64_t kPast2038 = 2147483648 * kSecondNs;
    constexpr std::int64_t kLastPcapNs = kPast2038 - 1;
    // Times that fit stand between those that do not, and differ by a single nanosecond, so a
    // change that spilled over to a neighbouring record would be seen.
    const std::vector<std::int64_t> times = {kShown, kDayBefore1970, kShown + 1,
                                             -1,     kPast2038,      kShown + 2};
    TDatagramStore store(FDir);
    TEntryBatch batch;
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Sizes 28 to 33 mark the records: the reader's callback below expects 28 plus the records
        // already read, which proves that none was dropped or moved.
        batch.AddDatagram(i + 1, times[i], Datagram(28 + i, static_cast<std::uint8_t>(i)));
    }
    ASSERT_EQ(store.Append(batch), 0);
    std::string tcpdump;
    for (const char* candidate : {"/usr/sbin/tcpdump", "/usr/bin/tcpdump"}) {
        if (access(candidate, X_OK) == 0) {
            tcpdump = candidate;
        }
    }
    // Both formats move the two times before 1970 to 0. Only pcap also moves the one past its last
    // second, to 2147483647.999999999, so it counts 3 where pcapng counts 2.
    const struct {
        TCaptureFormat format;
        std::string name;
        std::vector<std::int64_t> saved;
        std::size_t clamped;
    } cases[] = {
        {TCaptureFormat::kPcap, "out.pcap", {kShown, 0, kShown + 1, 0, kLastPcapNs, kShown + 2}, 3},
        // pcapng's 64-bit times hold any time after 1970 that the view has.
        {TCaptureFormat::kPcapng,
         "out.pcapng",
         {kShown, 0, kShown + 1, 0, kPast2038, kShown + 2},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = FDir + "/" + c.name;
        const std::atomic<bool> cancel{false};
        std::size_t clampedTimes = 0;
        ASSERT_EQ(ExportCapture(
                      store, store.Count(), path, c.format, cancel, [](std::size_t, std::size_t) {},
                      clampedTimes),
                  0);
        EXPECT_EQ(clampedTimes, c.clamped);
        std::vector<std::int64_t> read;
        ASSERT_EQ(ReadCaptureFile(path,
                                  [&](const TFileDatagram& record) {
                                      EXPECT_EQ(record.datagram.size(), 28 + read.size());
                                      read.push_back(record.timestampNs);
                                      return true;
                                  }),
                  TFailure{});
        EXPECT_EQ(read, c.saved);
        if (!tcpdump.empty()) {
            int status = -1;
            const std::vector<std::string> lines =
                OutputLines(tcpdump + " -n -tt -r " + path + " 2>/dev/null", status);
            EXPECT_EQ(status, 0);
            // A record whose time was moved is still a record to tcpdump, so all six are listed.
            EXPECT_EQ(lines.size(), times.size());
        }
    }
}

}  // namespace
}  // namespace kelvaro
