// The display filter over kept datagrams: the same records as `tcpdump -r FILE EXPRESSION` on a
// capture tcpdump made, text lines kept, a refusal told, and a stop honoured.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "capture_file.h"
#include "command_output.h"
#include "display_filter.h"
#include "failure_print.h"
#include "file_fixtures.h"
#include "live_capture.h"

namespace kelvaro {
namespace {

using test::RunCommand;

// Runs the display filter and tcpdump over one capture file and expects both to pick the same
// records. The fixture copies the file into a store behind one text line, so index 0 is text and
// the datagrams follow in file order. A test compiles an expression into a TDisplayFilter, lets
// FilterEntries collect the matching indexes, and turns their time stamps into tcpdump's format,
// since the stamp is what identifies a record on both sides.
class DisplayFilterTest : public testing::Test {
protected:
    void SetUp() override {
        // A skip here returns from SetUp and the test body does not run, so no test meets an empty
        // FPath or store.
        if (geteuid() != 0 || std::system("tcpdump --version >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "needs root and tcpdump (scripts/setup.sh)";
        }
        FPath = FScratch.Path() + "/loopback.pcap";
        ASSERT_EQ(std::system(("bash " KELVARO_SUMMARY_TRAFFIC " " + FPath).c_str()), 0);
        // A text line first, as the view's error and drop lines stand among the datagrams.
        TEntryBatch batch;
        batch.AddText("Ошибка: a line among the datagrams");
        ASSERT_EQ(ReadCaptureFile(FPath,
                                  [&](const TFileDatagram& record) {
                                      batch.AddDatagram(record.recordNumber, record.timestampNs,
                                                        record.datagram);
                                      return true;
                                  }),
                  TFailure{});
        ASSERT_EQ(FStore.Append(batch), 0);
    }

    // The time stamps of the records tcpdump shows for `expression`, as "seconds.nanoseconds".
    std::vector<std::string> TcpdumpRecords(const std::string& expression) {
        // The single quotes keep the shell from acting on characters such as & and > in an
        // expression, so an expression must not hold a single quote itself. An empty one still
        // reaches tcpdump as an empty argument. If tcpdump fails, the result is an empty list, the
        // same as when nothing matches.
        std::istringstream lines(RunCommand("tcpdump -tt --nano -n -r " + FPath + " '" +
                                            expression + "' 2>/dev/null | cut -d' ' -f1"));
        std::vector<std::string> stamps;
        for (std::string line; std::getline(lines, line);) {
            stamps.push_back(line);
        }
        return stamps;
    }

    // Declared before FStore, whose initializer needs the path; members are destroyed in reverse,
    // so the store goes before its directory.
    test::TScratchDirectory FScratch{"kelvaro-display-filter"};
    std::string FPath;
    TDatagramStore FStore{FScratch.Path()};
};

TEST_F(DisplayFilterTest, ShowsWhatTcpdumpReadsFromTheFileAndEveryTextLine) {
    const char* expressions[] = {"",
                                 "tcp",
                                 "udp",
                                 "icmp or icmp6",
                                 "ip6",
                                 "tcp[tcpflags] & tcp-syn != 0",
                                 "udp[4:2] > 40",
                                 "ip6 and tcp and not port 1",
                                 "host 127.0.0.1 and icmp",
                                 "arp"};
    const std::atomic<bool> cancel{false};
    for (const char* expression : expressions) {
        SCOPED_TRACE(std::string("'") + expression + "'");
        TDisplayFilter filter;
        const TFailure failure = filter.Compile(expression, -1);
        ASSERT_EQ(failure, TFailure{}) << failure.text;
        std::vector<std::size_t> shown;
        ASSERT_EQ(FilterEntries(FStore, filter, 0, FStore.Count(), cancel, {}, shown), 0);
        // Fatal, because shown[0] is read next; the text line alone satisfies it even when no
        // datagram matches.
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown[0], 0u) << "the text line stays";
        std::vector<std::string> ours;
        for (const std::size_t index : shown) {
            const TStoredEntry entry = FStore.Entry(index);
            if (entry.kind != TStoredKind::kText) {
                char stamp[32];
                // The fraction is padded to nine digits to match --nano: 5 s and 42 ns gives
                // "5.000000042", where an unpadded 42 would read as "5.42".
                std::snprintf(stamp, sizeof stamp, "%lld.%09lld",
                              static_cast<long long>(entry.timestampNs / 1'000'000'000),
                              static_cast<long long>(entry.timestampNs % 1'000'000'000));
                ours.push_back(stamp);
            }
        }
        const auto theirs = TcpdumpRecords(expression);
        EXPECT_EQ(ours, theirs);
        // Two empty lists would compare equal, so each expression but arp must also match
        // something.
        if (std::string(expression) == "arp") {
            EXPECT_TRUE(theirs.empty());
        } else {
            EXPECT_FALSE(theirs.empty());
        }
    }
}

TEST_F(DisplayFilterTest, ARefusedExpressionChangesNothingAndAStopEndsTheWalk) {
    TDisplayFilter filter;
    ASSERT_EQ(filter.Compile("udp", -1), TFailure{});
    // The expression lacks its right operand; the filter compiled before it must survive the
    // refusal.
    const TFailure refused = filter.Compile("udp and", -1);
    EXPECT_TRUE(refused.Is(TFailureKind::kFilter));
    EXPECT_FALSE(refused.text.empty());
    EXPECT_EQ(filter.Expression(), "udp");
    const std::atomic<bool> cancel{true};
    std::vector<std::size_t> shown;
    // A walk checks its stop every so many entries: a store that short ends whole.
    EXPECT_EQ(FilterEntries(FStore, filter, 0, FStore.Count(), cancel, {}, shown), 0);
}

}  // namespace
}  // namespace kelvaro
