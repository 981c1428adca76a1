// `kelvaro --read FILE --list`: one row per datagram, as the window's packet list shows it, for
// the same records as the reports and tcpdump.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"
#include "file_fixtures.h"
#include "list_printer.h"
#include "read_printer.h"

namespace kelvaro {
namespace {

using test::RunCommand;

// A newline at the end adds no empty line, and an empty text gives no lines, so the size is the
// number of rows.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// An empty cell between two tabs is kept, but one after the last tab is not: a row that ends in a
// tab counts one cell less.
std::vector<std::string> Cells(const std::string& row) {
    std::vector<std::string> cells;
    std::istringstream in(row);
    for (std::string cell; std::getline(in, cell, '\t');) {
        cells.push_back(cell);
    }
    return cells;
}

// What a printer writes, read back.
template <typename TPrint>
std::string Printed(TPrint print, std::string& error) {
    std::FILE* out = std::tmpfile();
    const TFailure failure = print(out);
    error = failure ? FailureLine(failure) : std::string();
    // C streams need a repositioning between writing and reading; this one also goes back to the
    // start of what was printed.
    std::rewind(out);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) {
        text.append(buffer, n);
    }
    std::fclose(out);
    return text;
}

TEST(ListPrinter, RowsForTheRecordsTheReportsAndTcpdumpShow) {
    if (geteuid() != 0 || std::system("tcpdump --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root and tcpdump (scripts/setup.sh)";
    }
    const test::TScratchDirectory scratch("kelvaro-list");
    const std::string path = scratch.Path() + "/loopback.pcap";
    // Made once, so that each filter is applied to the same records by the list, the reports and
    // tcpdump.
    ASSERT_EQ(std::system(("bash " KELVARO_SUMMARY_TRAFFIC " " + path).c_str()), 0);
    const struct {
        const char* filter;
        std::int32_t port;
    } cases[] = {{"", -1}, {"udp", -1}, {"icmp or icmp6", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        std::string error;
        const auto rows = Lines(Printed(
            [&](std::FILE* out) { return PrintCaptureList(path, c.port, out, c.filter); }, error));
        ASSERT_EQ(error, "");
        const auto reports = Printed(
            [&](std::FILE* out) { return PrintCaptureFile(path, c.port, out, c.filter); }, error);
        // Seconds since the epoch with nine decimals, the first field of each tcpdump line. They
        // are compared as text, so the list's time cell must have the very same form.
        const auto stamps = Lines(RunCommand("tcpdump -tt --nano -n -r " + path + " '" + c.filter +
                                             "' 2>/dev/null | cut -d' ' -f1"));
        ASSERT_EQ(rows.size(), stamps.size());
        // Kept across rows: each search goes on behind the last match, so the reports must come in
        // the rows' order.
        std::size_t at = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto cells = Cells(rows[i]);
            ASSERT_EQ(cells.size(), 7u) << rows[i];
            // The reports' numbers, in the same order; the times tcpdump gives.
            at = reports.find("Packet ID: ", at);
            ASSERT_NE(at, std::string::npos);
            // sizeof counts the closing NUL, hence the 1. stoull then reads the digits and stops
            // at the first other character.
            at += sizeof "Packet ID: " - 1;
            EXPECT_EQ(std::stoull(reports.substr(at)), std::stoull(cells[0]));
            EXPECT_EQ(cells[1], stamps[i]);
            EXPECT_FALSE(cells[2].empty() || cells[3].empty() || cells[4].empty());
        }
    }
}

// Both paths must be refused before a row is written: the output stays empty, and the failure line
// has no newline of its own.
TEST(ListPrinter, AStreamOrAMissingFileIsToldInOneLine) {
    for (const char* path : {"-", "/nonexistent/capture.pcap"}) {
        SCOPED_TRACE(path);
        std::string error;
        const auto text =
            Printed([&](std::FILE* out) { return PrintCaptureList(path, -1, out, ""); }, error);
        EXPECT_NE(error, "");
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(error.rfind("Ошибка: ", 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace kelvaro
