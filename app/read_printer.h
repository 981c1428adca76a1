// `kelvaro --read`: a capture file's reports printed as the window would show them, with no
// window at all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvaro {

// Writes to `out` exactly the text Copy all gives after the file at `path` is opened in a fresh
// view with the port filter `port` (kNoPortFilter: none) and the filter expression `filter`
// (libpcap's syntax; empty: none): the view's empty first line, then the report of every IPv4
// record both filters let through, numbered by its place in the file, lines ended by '\n'.
// Streams: memory stays small whatever the file's size.
//
// Returns 0, or the errno of a failed read or write, or kFileFormatError or kFileFilterError; then
// `error` holds the line to show ("Ошибка: " and the reason), and the reports before the fault have
// been written.
int PrintCaptureFile(const std::string& path, std::int32_t port, std::FILE* out, std::string& error,
                     const std::string& filter = {});

}  // namespace kelvaro
