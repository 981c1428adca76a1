// `kelvaro --read`: a capture file's reports printed as the window would show them, with no
// window at all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "error_line.h"
#include "stream_road.h"

namespace kelvaro {

// Writes to `out` exactly the text Copy all gives after the file at `path` is opened in a fresh
// view with the port filter `port` (kNoPortFilter: none) and the filter expression `filter`
// (libpcap's syntax; empty: none): the view's empty first line, then the report of every IPv4 or
// IPv6 record both filters let through, numbered by its place in the file, lines ended by '\n'.
// Streams: memory stays small whatever the file's size.
//
// Returns the failure that ended it (a failed write first): its line (FailureLine) names the input
// unless the expression was refused; the reports before the fault have been written.
//
// "-" (kStandardInputName) and a FIFO are read as PrintCaptureStream reads them: standard input,
// and the FIFO once a writer has opened it. Standard input that is a terminal is refused at once
// (ESPIPE, as for any terminal), since nothing typed there makes a capture stream.
TFailure PrintCaptureFile(const std::string& path, std::int32_t port, std::FILE* out,
                          const std::string& filter = {});

// The same for a pcap or pcapng stream read from `fd` as it arrives (a pipe, a FIFO, a socket or a
// file): each report is written as soon as its record has arrived, and `out` is flushed whenever
// the stream has nothing more ready and at least every 100 ms while records keep coming. Reads up
// to the stream's end. `name` names the stream in an error line; empty: none (standard input).
TFailure PrintCaptureStream(int fd, const std::string& name, std::int32_t port, std::FILE* out,
                            const std::string& filter = {});

}  // namespace kelvaro
