// `kelvaro --read FILE --list`: the packet list's rows, one line per datagram, tab-separated, for
// scripts: number, time (seconds.nanoseconds since the epoch), source, destination, protocol,
// length, info.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvaro {

// Prints the rows of the capture file at `path` that pass the port filter and the filter
// expression. Standard input ("-") is refused (EINVAL): the list is made of a file. 0, or an errno
// value (or the file reader's kFileFormatError or kFileFilterError)
// with `error` holding its one line.
int PrintCaptureList(const std::string& path, std::int32_t port, std::FILE* out, std::string& error,
                     const std::string& filter);

}  // namespace kelvaro
