// A view's text saved to a file (exactly Copy all's text, user-only, nothing left by a failure or
// a cancel), the store read while it is appended to, and `kelvaro --read` (the same text as the
// view's, from the library and from the real program, with its exit codes).
#include <fcntl.h>
#include <locale.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_file.h"
#include "compile_message.h"
#include "datagram_store.h"
#include "failure_print.h"
#include "file_fixtures.h"
#include "import_export.h"
#include "live_capture.h"
#include "packet_report.h"
#include "read_printer.h"
#include "report_check.h"
#include "report_document.h"
#include "system_error.h"

namespace kelvaro {
namespace {

using TBytes = std::vector<std::uint8_t>;
using test::MakeDatagram;

constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kGre = 47;
constexpr std::int64_t kSecondNs = 1'000'000'000;
constexpr std::int64_t kTimestampNs = 1'700'000'000 * kSecondNs;

// One entry of a view: a text line, or a datagram with its packet number.
struct TFixtureEntry {
    bool text = false;
    std::string line;
    TBytes bytes;
    std::uint64_t number = 0;
};

// A view of a few datagrams of each kind and text lines, Cyrillic and CR LF included, after the
// empty first line every fresh view has.
std::vector<TFixtureEntry> SmallView() {
    const auto text = [](std::string line) { return TFixtureEntry{true, std::move(line), {}, 0}; };
    const auto datagram = [](TBytes bytes, std::uint64_t number) {
        return TFixtureEntry{false, {}, std::move(bytes), number};
    };
    TBytes controls = MakeDatagram(48, kUdp, 5353, 5353);
    for (std::size_t i = 24; i < controls.size(); ++i) {
        controls[i] = static_cast<std::uint8_t>(i % 3 == 0 ? '\r' : i % 3 == 1 ? '\n' : 0x1B);
    }
    return {
        text(""),
        datagram(MakeDatagram(60, kUdp, 1025, 53), 1),
        datagram(MakeDatagram(40, kTcp, 443, 51000), 2),
        datagram(MakeDatagram(84, kIcmp, 0, 0, 8), 3),
        text("Ошибка: Нет места на устройстве"),
        datagram(MakeDatagram(33, kGre), 7),
        datagram({0x45}, 8),
        text("две строки\r\nвторая, и ещё одна\rтретья\n"),
        datagram(controls, 9),
        datagram(MakeDatagram(1500, kUdp, 9, 9), 10),
        text(""),
        datagram(MakeDatagram(20, kTcp), 12),
    };
}

// `count` entries after the empty first line: mostly datagrams of every size up to 200 bytes,
// a text now and then.
std::vector<TFixtureEntry> LargeView(std::size_t count) {
    std::vector<TFixtureEntry> view = {{true, "", {}, 0}};
    for (std::size_t i = 1; i <= count; ++i) {
        if (i % 500 == 0) {
            view.push_back({true, "Отброшено ядром: " + std::to_string(i), {}, 0});
        } else {
            const std::uint8_t protocol = i % 3 == 0 ? kTcp : i % 3 == 1 ? kUdp : kIcmp;
            view.push_back({false, {}, MakeDatagram(1 + i % 200, protocol), i});
        }
    }
    return view;
}

void Fill(TDatagramStore& store, const std::vector<TFixtureEntry>& view) {
    TEntryBatch batch;
    for (const TFixtureEntry& entry : view) {
        if (entry.text) {
            batch.AddText(entry.line);
        } else {
            batch.AddDatagram(entry.number, kTimestampNs, entry.bytes);
        }
    }
    ASSERT_EQ(store.Append(batch), 0);
}

std::string WithNewlines(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

// The reports built one by one, joined as the view joins them.
std::string HandJoined(const std::vector<TFixtureEntry>& view) {
    std::string all;
    for (std::size_t i = 0; i < view.size(); ++i) {
        if (i > 0) {
            all += '\n';
        }
        const TFixtureEntry& entry = view[i];
        all += WithNewlines(
            entry.text ? entry.line : *BuildPacketReport(entry.bytes, entry.number, kNoPortFilter));
    }
    return all;
}

std::string CopyAll(const TDatagramStore& store, std::size_t count) {
    std::string text;
    EXPECT_EQ(TReportDocument::WriteText(store, 0, count,
                                         [&](std::string_view piece) {
                                             text.append(piece);
                                             return true;
                                         }),
              0);
    return text;
}

// Empty when the texts are equal; otherwise where they part, with a little of each. (A diff of
// megabytes of text would take gtest minutes.)
std::string Difference(const std::string& got, const std::string& expected) {
    if (got == expected) {
        return "";
    }
    const std::size_t at = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
        got.begin());
    const std::size_t from = at > 40 ? at - 40 : 0;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) +
           ", first difference at " + std::to_string(at) + ":\n got      ..." +
           got.substr(from, 80) + "\n expected ..." + expected.substr(from, 80);
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store's file lives apart from the exports, so that a directory's listing shows
        // exactly what an export left.
        FStoreDir = FDir + "/store";
        ASSERT_TRUE(std::filesystem::create_directory(FStoreDir));
        FOut = FDir + "/out";
        ASSERT_TRUE(std::filesystem::create_directory(FOut));
    }
    std::string PathOf(const std::string& name) const { return FOut + "/" + name; }

    const test::TScratchDirectory FScratch{"kelvaro-export-test"};
    const std::string FDir = FScratch.Path();
    std::string FStoreDir;
    std::string FOut;
    const std::atomic<bool> FNoCancel{false};
};

TEST_F(ExportTest, TheFileHoldsExactlyCopyAllsText) {
    for (const auto& view :
         {SmallView(), LargeView(3000), std::vector<TFixtureEntry>{{true, "", {}, 0}}}) {
        SCOPED_TRACE(view.size());
        TDatagramStore store(FStoreDir);
        Fill(store, view);
        const std::string path = PathOf("view.txt");
        std::vector<std::size_t> progress;
        ASSERT_EQ(ExportText(store, store.Count(), path, FNoCancel,
                             [&](std::size_t done, std::size_t total) {
                                 EXPECT_EQ(total, view.size());
                                 progress.push_back(done);
                             }),
                  0);
        const std::string expected = HandJoined(view);
        EXPECT_EQ(Difference(CopyAll(store, store.Count()), expected), "");
        EXPECT_EQ(Difference(ReadText(path), expected), "");
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        if (view.size() > 1) {
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), view.size());
        }
        EXPECT_EQ(test::NamesIn(FOut), std::set<std::string>({"view.txt"}));
    }
}

TEST_F(ExportTest, OnlyTheEntriesAskedForAreWritten) {
    const auto view = SmallView();
    TDatagramStore store(FStoreDir);
    Fill(store, view);
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE(count);
        ASSERT_EQ(ExportText(store, count, PathOf("part.txt"), FNoCancel, {}), 0);
        EXPECT_EQ(Difference(ReadText(PathOf("part.txt")),
                             HandJoined({view.begin(),
                                         view.begin() + static_cast<std::ptrdiff_t>(count)})),
                  "");
    }
    // More than the store holds: what it holds.
    ASSERT_EQ(ExportText(store, view.size() + 10, PathOf("all.txt"), FNoCancel, {}), 0);
    EXPECT_EQ(Difference(ReadText(PathOf("all.txt")), HandJoined(view)), "");
}

TEST_F(ExportTest, TheFileIsUserOnlyWhateverTheUmaskAndReplacesAnOldOne) {
    TDatagramStore store(FStoreDir);
    Fill(store, SmallView());
    const std::string path = PathOf("view.txt");
    std::ofstream(path) << "old text";
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        const mode_t previous = umask(mask);
        const int error = ExportText(store, store.Count(), path, FNoCancel, {});
        umask(previous);
        ASSERT_EQ(error, 0);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(Difference(ReadText(path), HandJoined(SmallView())), "");
        EXPECT_EQ(test::NamesIn(FOut), std::set<std::string>({"view.txt"}));
    }
}

// A cancel before the start or half-way leaves no file, and an old file of that name as it was.
TEST_F(ExportTest, ACancelLeavesTheDirectoryAsItWas) {
    TDatagramStore store(FStoreDir);
    Fill(store, LargeView(5000));
    const std::string path = PathOf("kept.txt");
    std::ofstream(path) << "old text";

    std::atomic<bool> cancel{true};
    EXPECT_EQ(ExportText(store, store.Count(), path, cancel, {}), ECANCELED);
    EXPECT_EQ(ReadText(path), "old text");
    EXPECT_EQ(test::NamesIn(FOut), std::set<std::string>({"kept.txt"}));

    cancel = false;
    std::vector<std::size_t> progress;
    EXPECT_EQ(ExportText(store, store.Count(), path, cancel,
                         [&](std::size_t done, std::size_t) {
                             progress.push_back(done);
                             cancel = true;
                         }),
              ECANCELED);
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_LT(progress[0], store.Count());
    EXPECT_EQ(ReadText(path), "old text");
    EXPECT_EQ(test::NamesIn(FOut), std::set<std::string>({"kept.txt"}));
}

// Each failure is reported by its errno and the directory is left as it was.
TEST_F(ExportTest, AFailedExportLeavesNoFile) {
    TDatagramStore store(FStoreDir);
    // About 4 MB of text: past every limit below.
    Fill(store, LargeView(5000));
    std::filesystem::create_directory(PathOf("existing"));
    // Open to others down to the exports' directory, so that "nobody" meets only its mode.
    ASSERT_EQ(chmod(FDir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(FOut.c_str(), 0755), 0);
    const std::vector<test::TWriteFailure> failures = {
        {"no such directory", false, nullptr, PathOf("missing/out.txt"), ENOENT},
        {"the name is a directory", false, nullptr, PathOf("existing"), EISDIR},
        {"the name ends in a slash", false, nullptr, PathOf("existing/"), EISDIR},
        {"directory not writable", true, test::BecomeNobody, PathOf("out.txt"), EACCES},
        {"file size limit", false, [] { return test::LimitFileSize(8192); }, PathOf("out.txt"),
         EFBIG},
        {"disk full", true, [this] { return test::MountTinyTmpfs(FOut, "64k"); }, PathOf("out.txt"),
         ENOSPC},
    };
    test::ExpectEachInAChild(failures, [&](const test::TWriteFailure& failure) {
        // On the fresh tmpfs the directory starts empty.
        const std::set<std::string> before = test::NamesIn(FOut);
        const int error = ExportText(store, store.Count(), failure.target, FNoCancel, {});
        if (error != failure.expected) {
            return "error " + std::to_string(error);
        }
        return test::NamesIn(FOut) == before ? std::string() : std::string("left a file behind");
    });
    EXPECT_EQ(test::NamesIn(FOut), std::set<std::string>({"existing"}));

    // A place where no file can be made at all.
    const std::string proc = "/proc/kelvaro-export.txt";
    EXPECT_NE(ExportText(store, store.Count(), proc, FNoCancel, {}), 0);
    EXPECT_FALSE(std::filesystem::exists(proc));
}

// The entry of index `i` in the store the writer below fills: its number tells the reader what
// it must hold.
TFixtureEntry ConcurrentEntry(std::size_t i) {
    if (i % 11 == 0) {
        return {true, "строка " + std::to_string(i) + (i % 2 ? "\r\nи ещё" : ""), {}, 0};
    }
    TBytes bytes = MakeDatagram(1 + i % 150, i % 2 ? kUdp : kTcp);
    for (std::size_t k = 20; k < bytes.size(); ++k) {
        bytes[k] = static_cast<std::uint8_t>(i + k);
    }
    return {false, {}, std::move(bytes), i};
}

// Readers on other threads see every published entry whole while the writer appends; an export
// running meanwhile writes exactly the entries it was given.
TEST_F(ExportTest, ReadersSeeConsistentEntriesWhileTheWriterAppends) {
    constexpr std::size_t kEntries = 40000;
    constexpr std::size_t kBatchEntries = 97;
    TDatagramStore store(FStoreDir);
    std::atomic<bool> written{false};

    std::thread writer([&] {
        TEntryBatch batch;
        for (std::size_t i = 0; i < kEntries; ++i) {
            const TFixtureEntry entry = ConcurrentEntry(i);
            if (entry.text && i % 2 == 0) {
                // A line on its own, as the window adds a notice.
                EXPECT_EQ(store.Append(batch), 0);
                batch.Clear();
                store.AppendText(entry.line);
            } else if (entry.text) {
                batch.AddText(entry.line);
            } else {
                batch.AddDatagram(entry.number, kTimestampNs + static_cast<std::int64_t>(i),
                                  entry.bytes);
            }
            if (batch.Count() == kBatchEntries || i + 1 == kEntries) {
                EXPECT_EQ(store.Append(batch), 0);
                batch.Clear();
            }
        }
        written = true;
    });

    std::string failure;
    const auto check = [&](std::size_t index, const TStoredEntry& entry,
                           std::span<const std::uint8_t> bytes) {
        const TFixtureEntry expected = ConcurrentEntry(index);
        const TBytes want =
            expected.text ? TBytes(expected.line.begin(), expected.line.end()) : expected.bytes;
        if ((entry.kind == TStoredKind::kText) != expected.text ||
            (!expected.text && entry.packetNumber != expected.number) ||
            entry.size != want.size() ||
            !std::equal(bytes.begin(), bytes.end(), want.begin(), want.end())) {
            failure = "entry " + std::to_string(index) + " is not what was appended";
            return false;
        }
        return true;
    };

    std::thread reader([&] {
        std::size_t rounds = 0;
        TBytes bytes;
        while (failure.empty() && (!written || rounds == 0)) {
            ++rounds;
            const std::size_t count = store.Count();
            if (count == 0) {
                continue;
            }
            // The newest entries one by one, then a run through the file.
            for (std::size_t i = count - std::min<std::size_t>(count, 50); i < count; ++i) {
                if (store.Read(i, bytes) != 0) {
                    failure = "Read failed";
                } else if (!check(i, store.Entry(i), bytes)) {
                    break;
                }
            }
            const std::size_t first = count > 2000 ? count - 2000 : 0;
            EXPECT_EQ(store.ForEach(first, count, check), 0);
        }
    });

    // An export from this thread while the writer is still at work.
    while (store.Count() < kEntries / 4) {
        std::this_thread::yield();
    }
    const std::size_t exported = store.Count();
    const int error = ExportText(store, exported, PathOf("during.txt"), FNoCancel, {});

    writer.join();
    reader.join();
    EXPECT_EQ(failure, "");
    ASSERT_EQ(error, 0);
    std::vector<TFixtureEntry> prefix;
    for (std::size_t i = 0; i < exported; ++i) {
        prefix.push_back(ConcurrentEntry(i));
    }
    EXPECT_EQ(Difference(ReadText(PathOf("during.txt")), HandJoined(prefix)), "");
    EXPECT_EQ(store.Count(), kEntries);
}

// `kelvaro --read`, as a library: the same text as the view shows once the file is opened in it.

// Records for a capture file: every size up to 300 bytes, UDP, TCP and ICMP with ports that the
// filters below pick out, and now and then a record that is not IP (skipped, still counted).
std::vector<TBytes> FileRecords(std::size_t count) {
    std::vector<TBytes> records;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 97 == 5) {
            TBytes version5(60, 0);  // IP version 5: no datagram a raw-IP file carries
            version5[0] = 0x55;
            records.push_back(version5);
            continue;
        }
        const std::uint8_t protocol = i % 3 == 0 ? kTcp : i % 3 == 1 ? kUdp : kIcmp;
        const auto port = static_cast<std::uint16_t>(i % 4 == 0 ? 80 : 1024 + i % 7);
        records.push_back(MakeDatagram(1 + i % 300, protocol, port, 53));
    }
    return records;
}

void WritePcap(const std::string& path, const std::vector<TBytes>& records) {
    TCaptureFileWriter writer;
    ASSERT_EQ(writer.Open(path), 0);
    for (std::size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(writer.Write(kTimestampNs + static_cast<std::int64_t>(i), records[i]), 0);
    }
    ASSERT_EQ(writer.Commit(), 0);
}

// What Copy all gives once the window has opened the file with the port filter `port`: the
// file read as the window reads it into a fresh view.
std::string ViewOfFile(const std::string& path, std::int32_t port, const std::string& storeDir) {
    TDatagramStore store(storeDir);
    store.AppendText("");
    TEntryBatch batch;
    const TFailure failure = ReadCaptureFile(path, [&](const TFileDatagram& record) {
        if (PassesPortFilter(DecodePacketFields(record.datagram), port)) {
            batch.AddDatagram(record.recordNumber, record.timestampNs, record.datagram);
        }
        return true;
    });
    EXPECT_TRUE(!failure || failure.Is(TFailureKind::kDamaged)) << FailureLine(failure);
    EXPECT_EQ(store.Append(batch), 0);
    return CopyAll(store, store.Count());
}

// What `kelvaro --read` prints for `path` through the expression and the port filter.
std::string FilteredText(const std::string& path, const std::string& expression,
                         std::int32_t port = kNoPortFilter) {
    std::FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(PrintCaptureFile(path, port, out, expression), TFailure{});
    std::rewind(out);
    std::string text;
    char chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) {
        text.append(chunk, n);
    }
    std::fclose(out);
    return text;
}

// libpcap's own message for an expression it refuses on a file of raw IPv4.
std::string CompileMessage(const std::string& expression) {
    return test::CompileMessage(expression, DLT_RAW);
}

struct TPrinted {
    TFailure failure;
    std::string text;
    std::string error;  // the failure's line
};

TPrinted Print(const std::string& path, std::int32_t port) {
    TPrinted printed;
    std::FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    printed.failure = PrintCaptureFile(path, port, out);
    printed.error = printed.failure ? FailureLine(printed.failure) : std::string();
    std::rewind(out);
    char chunk[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, out)) > 0) {
        printed.text.append(chunk, n);
    }
    std::fclose(out);
    return printed;
}

TEST_F(ExportTest, ReadPrintsWhatTheViewCopiesForEveryPortFilter) {
    const std::string path = PathOf("capture.pcap");
    // Enough records for the reading to go through many batches.
    WritePcap(path, FileRecords(20000));
    for (const std::int32_t port : {kNoPortFilter, 80, 53, 1025, 7}) {
        SCOPED_TRACE(port);
        const TPrinted printed = Print(path, port);
        EXPECT_FALSE(printed.failure) << printed.error;
        EXPECT_EQ(printed.error, "");
        const std::string expected = ViewOfFile(path, port, FStoreDir);
        EXPECT_EQ(Difference(printed.text, expected), "");
    }
    // Packet numbers are the records' places in the file: the record 103 that is not IP takes its
    // number,
    // and so do the datagrams of 20 bytes or less (records 1 to 20), which are not shown, as in
    // a live capture.
    const std::string all = Print(path, kNoPortFilter).text;
    EXPECT_EQ(all.find("Packet ID: "), all.find("Packet ID: 21 "));
    EXPECT_NE(all.find("\nPacket ID: 102 "), std::string::npos);
    EXPECT_EQ(all.find("\nPacket ID: 103 "), std::string::npos);
    EXPECT_NE(all.find("\nPacket ID: 104 "), std::string::npos);
}

TEST_F(ExportTest, ReadOfAFileWithNoRecordsPrintsTheEmptyView) {
    const std::string path = PathOf("empty.pcap");
    WritePcap(path, {});
    const TPrinted printed = Print(path, kNoPortFilter);
    EXPECT_FALSE(printed.failure) << printed.error;
    EXPECT_EQ(printed.text, "");
    EXPECT_EQ(printed.text, ViewOfFile(path, kNoPortFilter, FStoreDir));
}

// A file that breaks off: the reports before the break are printed, then the error is told.
TEST_F(ExportTest, ReadPrintsTheReportsBeforeADamagedRecord) {
    const std::string whole = PathOf("whole.pcap");
    WritePcap(whole, FileRecords(9000));
    const std::string bytes = ReadText(whole);
    const std::string cut = PathOf("cut.pcap");
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);

    const TPrinted printed = Print(cut, kNoPortFilter);
    EXPECT_TRUE(printed.failure.Is(TFailureKind::kDamaged));
    EXPECT_EQ(printed.error.rfind("Ошибка: ", 0), 0u) << printed.error;
    EXPECT_GT(printed.error.size(), std::string("Ошибка: ").size());
    const std::string expected = ViewOfFile(cut, kNoPortFilter, FStoreDir);
    EXPECT_GT(expected.size(), 1000000u);
    EXPECT_EQ(Difference(printed.text, expected), "");
}

TEST_F(ExportTest, ReadFailuresAreToldByTheSystemsText) {
    const struct {
        const char* name;
        std::string path;
        int expected;
    } cases[] = {
        {"missing", PathOf("missing.pcap"), ENOENT},
        {"directory", FOut, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TPrinted printed = Print(c.path, kNoPortFilter);
        EXPECT_EQ(printed.failure.code, c.expected);
        // The file is named: the reason alone does not say which one.
        EXPECT_EQ(printed.error, "Ошибка: " + c.path + ": " + SystemErrorText(c.expected));
        EXPECT_EQ(printed.text, "");
    }
    // Output that cannot be written: the write's error, not a silent cut.
    const std::string path = PathOf("capture.pcap");
    WritePcap(path, FileRecords(3000));
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    const TFailure failure = PrintCaptureFile(path, kNoPortFilter, full);
    EXPECT_EQ(failure.code, ENOSPC);
    std::fclose(full);
    EXPECT_EQ(FailureLine(failure), "Ошибка: " + SystemErrorText(ENOSPC));
}

// The real program: no display needed, the exit codes, the streams.
struct TRun {
    int status = -1;
    std::string out;
    std::string err;
};

// `arguments` go to the program as the shell splits them; the locale is `locale`.
TRun RunProgram(const std::string& arguments, const std::string& locale,
                const std::string& scratch) {
    const std::string out = scratch + "/stdout";
    const std::string err = scratch + "/stderr";
    // No display at all, and a platform that would abort without one: only a program that makes
    // no QApplication passes.
    const std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb LC_ALL=" + locale + " " +
        std::string(KELVARO_PROGRAM) + " " + arguments + " >" + out + " 2>" + err;
    TRun run;
    const int status = std::system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadText(out);
    run.err = ReadText(err);
    return run;
}

// The packet numbers of a printed text, in order.
std::vector<std::uint64_t> PacketNumbers(const std::string& text) {
    constexpr char kKey[] = "Packet ID: ";
    std::vector<std::uint64_t> numbers;
    for (auto at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
        numbers.push_back(std::strtoull(text.c_str() + at + sizeof kKey - 1, nullptr, 10));
    }
    return numbers;
}

// The places in the file of the records tcpdump's reading passes through `expression`: each
// record's timestamp is the file's first one plus its index in nanoseconds (WritePcap).
std::vector<std::uint64_t> TcpdumpPlaces(const std::string& path, const std::string& expression) {
    const std::string command =
        "tcpdump -n -q -tt --nano -r " + path + " '" + expression + "' 2>/dev/null";
    std::vector<std::uint64_t> places;
    FILE* output = popen(command.c_str(), "r");
    EXPECT_NE(output, nullptr);
    if (!output) {
        return places;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, output)) {
        char* end = nullptr;
        const long long seconds = std::strtoll(line, &end, 10);
        if (end == line || *end != '.') {
            continue;  // a continuation line
        }
        const long long fraction = std::strtoll(end + 1, nullptr, 10);
        const std::int64_t ns = seconds * kSecondNs + fraction;
        places.push_back(static_cast<std::uint64_t>(ns - kTimestampNs) + 1);
    }
    EXPECT_EQ(pclose(output), 0) << command;
    return places;
}

TEST_F(ExportTest, ReadWithAFilterPrintsTheRecordsTcpdumpPicks) {
    if (std::system("tcpdump --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tcpdump (scripts/setup.sh) missing";
    }
    const std::string path = PathOf("capture.pcap");
    // Four sources, three protocols, ports from FileRecords, sizes up to 300 bytes.
    std::vector<TBytes> records = FileRecords(3000);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].size() >= 20 && records[i][0] == 0x45) {
            records[i][14] = static_cast<std::uint8_t>(i % 4);
        }
    }
    WritePcap(path, records);
    // What is shown unfiltered: IPv4 records longer than a bare header.
    const auto shown = PacketNumbers(Print(path, kNoPortFilter).text);
    const std::set<std::uint64_t> shownSet(shown.begin(), shown.end());
    const char* expressions[] = {
        "udp",
        "tcp port 80",
        "icmp or udp",
        "not tcp",
        "udp and not src port 80",
        "src port 1025 or src port 1026",
        "host 198.18.2.1",
        "src net 198.18.0.0/23 and dst host 198.18.0.2",
        "ip proto 6 and greater 200",
        "less 64",
        "tcp[tcpflags] & tcp-syn != 0",
        "ip[8] = 64 and not (udp or icmp)",
        "udp port 1",
    };
    for (const char* expression : expressions) {
        SCOPED_TRACE(expression);
        TPrinted printed;
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        printed.failure = PrintCaptureFile(path, kNoPortFilter, out, expression);
        printed.error = printed.failure ? FailureLine(printed.failure) : std::string();
        std::rewind(out);
        char chunk[1 << 16];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) {
            printed.text.append(chunk, n);
        }
        std::fclose(out);
        ASSERT_FALSE(printed.failure) << printed.error;
        std::vector<std::uint64_t> expected;
        for (const std::uint64_t place : TcpdumpPlaces(path, expression)) {
            if (shownSet.count(place) != 0) {
                expected.push_back(place);
            }
        }
        EXPECT_EQ(PacketNumbers(printed.text), expected);
        if (std::string(expression) != "udp port 1") {
            EXPECT_FALSE(expected.empty());
        }
    }
}

// IPv4 and IPv6 side by side: saved in either format, the file opens in the view, `--read` (the
// library and the program) prints the same reports, each telling the truth about its datagram,
// and tshark (where installed) reads every record back with its version's addresses.
TEST_F(ExportTest, MixedVersionsSaveOpenReadAndTsharkAgree) {
    using test::MakeIpv6Datagram;
    const TBytes udp6 = {0x04, 0x01, 0x00, 0x35, 0x00, 0x0C, 0x00, 0x00, 'd', 'n', 's', '?'};
    const TBytes echo6 = {128, 0, 0, 0, 0, 7, 0, 1, 'p', 'i', 'n', 'g'};
    TBytes hopByHopTcp(8 + 20, 0);
    hopByHopTcp[0] = kTcp;
    hopByHopTcp[8] = 0x04;
    hopByHopTcp[9] = 0x01;
    hopByHopTcp[11] = 80;
    const TBytes laterFragment = {kUdp, 0, 0x05, 0xC8, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8};
    TBytes mapped = MakeIpv6Datagram(udp6, kUdp);
    mapped[18] = mapped[19] = 0xFF;  // ::ffff:0:0/96 needs zeros before the marker
    for (std::size_t i = 8; i < 18; ++i) {
        mapped[i] = 0;
    }
    const std::uint8_t mappedIpv4[] = {198, 18, 0, 1};
    std::copy(std::begin(mappedIpv4), std::end(mappedIpv4), mapped.begin() + 20);
    const std::vector<TBytes> datagrams = {
        MakeDatagram(60, kUdp, 1025, 53),
        MakeIpv6Datagram(udp6, kUdp),
        MakeIpv6Datagram(echo6, 58),
        MakeDatagram(84, kIcmp),
        MakeIpv6Datagram(hopByHopTcp, 0),
        MakeIpv6Datagram(laterFragment, 44),
        mapped,
        MakeDatagram(1500, kTcp, 80, 4000),
    };
    TDatagramStore saved(FStoreDir);
    TEntryBatch batch;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        batch.AddDatagram(i + 1, kTimestampNs + static_cast<std::int64_t>(i), datagrams[i]);
    }
    ASSERT_EQ(saved.Append(batch), 0);

    for (const char* name : {"mixed.pcapng", "mixed.pcap"}) {
        SCOPED_TRACE(name);
        const std::string path = PathOf(name);
        const std::atomic<bool> cancel{false};
        std::size_t clampedTimes = 0;
        ASSERT_EQ(ExportCapture(
                      saved, saved.Count(), path, CaptureFormatOfName(path), cancel,
                      [](std::size_t, std::size_t) {}, clampedTimes),
                  0);

        const TPrinted printed = Print(path, kNoPortFilter);
        EXPECT_FALSE(printed.failure) << printed.error;
        const std::string view = ViewOfFile(path, kNoPortFilter, FStoreDir);
        EXPECT_EQ(Difference(printed.text, view), "");
        const TRun run = RunProgram("--read " + path, "C", FDir);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(Difference(run.out, printed.text), "");

        // Each report in turn, with '\n' line ends as printed, against its datagram.
        std::size_t at = 0;
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            SCOPED_TRACE(i);
            const std::string report =
                *BuildPacketReport(datagrams[i], i + 1, kNoPortFilter, TLineEnd::kLf);
            const std::size_t found = printed.text.find(report, at);
            ASSERT_NE(found, std::string::npos);
            at = found + report.size();
            EXPECT_EQ(test::CheckReportFields(
                          *BuildPacketReport(datagrams[i], i + 1, kNoPortFilter), datagrams[i]),
                      "");
        }
        EXPECT_NE(printed.text.find("Source IP      : ::ffff:198.18.0.1: 1025"), std::string::npos);

        if (access("/usr/bin/tshark", X_OK) != 0) {
            continue;
        }
        const std::string command = "/usr/bin/tshark -n -r " + path +
                                    " -T fields -e ip.src -e ipv6.src -e ipv6.dst -e frame.len "
                                    "2>/dev/null";
        FILE* output = popen(command.c_str(), "r");
        ASSERT_NE(output, nullptr);
        std::vector<std::string> lines;
        char line[512];
        while (std::fgets(line, sizeof line, output)) {
            lines.emplace_back(line);
        }
        ASSERT_EQ(pclose(output), 0);
        ASSERT_EQ(lines.size(), datagrams.size());
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            const bool ipv6 = (datagrams[i][0] >> 4) == 6;
            const std::string size = std::to_string(datagrams[i].size());
            const std::string source =
                &datagrams[i] == &datagrams[6] ? "::ffff:198.18.0.1" : "2001:db8::1";
            EXPECT_EQ(lines[i], ipv6 ? "\t" + source + "\t2001:db8::2\t" + size + "\n"
                                     : "198.18.0.1\t\t\t" + size + "\n")
                << i;
        }
    }
}

TEST_F(ExportTest, TheProgramReadsWithoutADisplayAndTellsByItsExitCode) {
    const std::string path = PathOf("capture.pcap");
    WritePcap(path, FileRecords(500));
    const std::string bytes = ReadText(path);
    std::ofstream(PathOf("cut.pcap"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    const std::string usage = "Использование:";
    // The system's text in Russian where that locale is installed (scripts/setup.sh makes it);
    // elsewhere the program stays in C's.
    constexpr char kRussian[] = "ru_RU.UTF-8";
    std::string russianNoFile = SystemErrorText(ENOENT);
    if (const locale_t russian = newlocale(LC_ALL_MASK, kRussian, nullptr)) {
        russianNoFile = strerror_l(ENOENT, russian);
        freelocale(russian);
    }

    const struct {
        std::string arguments;
        int status;
        std::string out;  // exactly; "usage" for the usage text
        std::string err;
        std::string locale = "C";
    } cases[] = {
        {"--version", 0, "kelvaro " KELVARO_VERSION "\n", ""},
        {"--help", 0, "usage", ""},
        {"--read " + path, 0, ViewOfFile(path, kNoPortFilter, FStoreDir), ""},
        {"--read " + path + " --port 80", 0, ViewOfFile(path, 80, FStoreDir), ""},
        {"--port 53 --read " + path, 0, ViewOfFile(path, 53, FStoreDir), ""},
        // Every value the window's port field takes: -1 is its "no filter".
        {"--read " + path + " --port -1", 0, ViewOfFile(path, kNoPortFilter, FStoreDir), ""},
        {"--read " + path + " --port +80", 0, ViewOfFile(path, 80, FStoreDir), ""},
        {"--read " + path + " --port 0", 0, ViewOfFile(path, 0, FStoreDir), ""},
        {"--read " + path + " --port 65535", 0, ViewOfFile(path, 65535, FStoreDir), ""},
        {"--read " + PathOf("missing.pcap"), 1, "",
         "Ошибка: " + PathOf("missing.pcap") + ": " + SystemErrorText(ENOENT) + "\n"},
        {"--read " + PathOf("cut.pcap"), 1, ViewOfFile(PathOf("cut.pcap"), -1, FStoreDir),
         "damaged"},
        // The locale changes the error's words, never the reports.
        {"--read " + path, 0, ViewOfFile(path, kNoPortFilter, FStoreDir), "", kRussian},
        {"--read " + PathOf("missing.pcap"), 1, "",
         "Ошибка: " + PathOf("missing.pcap") + ": " + russianNoFile + "\n", kRussian},
        {"--read", 2, "", "usage"},
        {"--port 80", 2, "", "usage"},
        {"--read " + path + " --port 65536", 2, "", "usage"},
        {"--read " + path + " --port -2", 2, "", "usage"},
        {"--read " + path + " --port -", 2, "", "usage"},
        {"--read " + path + " --port +-1", 2, "", "usage"},
        {"--read " + path + " --port 8x", 2, "", "usage"},
        {"--read " + path + " --read " + path, 2, "", "usage"},
        {"--read " + path + " extra", 2, "", "usage"},
        {"--read " + path + " --bogus", 2, "", "usage"},
        {"--read " + path + " --filter 'tcp port 80'", 0, FilteredText(path, "tcp port 80"), ""},
        {"--filter udp --port 53 --read " + path, 0, FilteredText(path, "udp", 53), ""},
        {"--read " + path + " --filter ''", 0, ViewOfFile(path, kNoPortFilter, FStoreDir), ""},
        {"--read " + path + " --filter 'tcp port'", 1, "",
         "Ошибка: фильтр не принят: " + CompileMessage("tcp port") + "\n"},
        {"--read " + path + " --filter " + std::string(kMaxFilterBytes + 1, 'x'), 1, "",
         "Ошибка: фильтр не принят: выражение длиннее 4096 байт\n"},
        {"--read " + path + " --filter", 2, "", "usage"},
        {"--filter udp", 2, "", "usage"},
        {"--read " + path + " --filter udp --filter tcp", 2, "", "usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments + " in " + c.locale);
        const TRun run = RunProgram(c.arguments, c.locale, FDir);
        EXPECT_EQ(run.status, c.status);
        if (c.out == "usage") {
            EXPECT_EQ(run.out.rfind(usage, 0), 0u) << run.out;
        } else {
            EXPECT_EQ(Difference(run.out, c.out), "");
        }
        if (c.err == "usage") {
            // One line saying what was wrong, then the usage.
            EXPECT_EQ(run.err.rfind("Ошибка: ", 0), 0u) << run.err;
            EXPECT_EQ(run.err.find(usage), run.err.find('\n') + 1) << run.err;
        } else if (c.err == "damaged") {
            // libpcap's own words, after the prefix, on one line.
            EXPECT_EQ(run.err.rfind("Ошибка: ", 0), 0u) << run.err;
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        } else {
            EXPECT_EQ(run.err, c.err);
        }
    }
}

TEST_F(ExportTest, ABadCommandLineIsNamedThenTheUsageWithOrWithoutADisplay) {
    const std::string path = PathOf("capture.pcap");
    WritePcap(path, FileRecords(3));
    const struct {
        std::string arguments;
        std::string fault;  // the first line, exactly
    } cases[] = {
        {"--bogus", "Ошибка: неизвестный параметр --bogus"},
        {"-x", "Ошибка: неизвестный параметр -x"},
        // One capture file for the window; with --read, the file is --read's.
        {path + " extra", "Ошибка: лишний аргумент extra"},
        {"- " + path, "Ошибка: лишний аргумент " + path},
        {"--read " + path + " extra", "Ошибка: лишний аргумент extra"},
        {"extra --read " + path, "Ошибка: лишний аргумент extra"},
        {"--read - -", "Ошибка: лишний аргумент -"},
        {"--port 80 " + path, "Ошибка: --port действует только вместе с --read"},
        {"--bogus " + path, "Ошибка: неизвестный параметр --bogus"},
        {"--read", "Ошибка: --read: не указан файл"},
        {"--read " + path + " --read " + path, "Ошибка: --read указан дважды"},
        {"--port 80", "Ошибка: --port действует только вместе с --read"},
        {"--read " + path + " --port", "Ошибка: --port: не указан номер порта"},
        {"--read " + path + " --port 99999",
         "Ошибка: --port: нужно число от -1 до 65535, а не 99999"},
        {"--read " + path + " --port abc", "Ошибка: --port: нужно число от -1 до 65535, а не abc"},
        {"--read " + path + " --port -2", "Ошибка: --port: нужно число от -1 до 65535, а не -2"},
        {"--filter udp", "Ошибка: --filter действует только вместе с --read"},
        {"--read " + path + " --filter", "Ошибка: --filter: не указано выражение"},
        {"--read " + path + " --filter udp --filter tcp", "Ошибка: --filter указан дважды"},
        {"--keep", "Ошибка: --keep: не указан размер"},
        {"--keep 5X", "Ошибка: --keep: нужен размер (например 2G или 20%), а не 5X"},
        {"--keep 5G --keep 6G", "Ошибка: --keep указан дважды"},
        {"--read " + path + " --keep 5G", "Ошибка: --keep действует только для окна"},
        {"-style", "Ошибка: -style: не указано значение"},
        // Qt's own options are passed over, not taken for the fault.
        {"-style fusion --platform=offscreen --bogus", "Ошибка: неизвестный параметр --bogus"},
    };
    // Without a display (where making the window would abort) and with one.
    for (const std::string environment : {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM",
                                          "env QT_QPA_PLATFORM=offscreen"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(environment + " " + c.arguments);
            const std::string command = environment + " LC_ALL=C " + KELVARO_PROGRAM + " " +
                                        c.arguments + " >" + FDir + "/stdout 2>" + FDir + "/stderr";
            const int status = std::system(command.c_str());
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 2);
            EXPECT_EQ(ReadText(FDir + "/stdout"), "");
            const std::string err = ReadText(FDir + "/stderr");
            EXPECT_EQ(err.substr(0, err.find('\n')), c.fault);
            EXPECT_EQ(err.find("Использование:"), err.find('\n') + 1) << err;
        }
    }
    // A Qt option with the window: it reaches Qt, which names the platform it cannot load.
    const std::string command = std::string("env QT_QPA_PLATFORM=offscreen ") + KELVARO_PROGRAM +
                                " -platform no-such-platform >/dev/null 2>" + FDir + "/stderr";
    const int status = std::system(command.c_str());
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(ReadText(FDir + "/stderr").find("no-such-platform"), std::string::npos);
}

}  // namespace
}  // namespace kelvaro
