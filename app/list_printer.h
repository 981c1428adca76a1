// `kelvaro --read FILE --list`: the packet list's rows, one line per datagram, tab-separated, for
// scripts: number, time (seconds.nanoseconds since the epoch), source, destination, protocol,
// length, info.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "error_line.h"

namespace kelvaro {

// Prints the rows of the capture file at `path` that pass the port filter and the filter
// expression. Standard input ("-") is refused (EINVAL): the list is made of a file. Returns the
// failure that ended it (a failed write first), none when all was printed.
TFailure PrintCaptureList(const std::string& path, std::int32_t port, std::FILE* out,
                          const std::string& filter);

}  // namespace kelvaro
