// Capture files in and out: pcap and pcapng are read through the one capture stream reader,
// keeping the IPv4 and IPv6 datagrams; pcap files of raw IP are written, atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "capture_writers.h"  // the writers were declared here; their users still include this

namespace kelvaro {

struct TFileDatagram {
    std::uint64_t recordNumber;  // the record's 1-based position in the file, whatever it carries
    std::int64_t timestampNs;    // since the epoch; saturated when the file's value does not fit
    // The IP datagram, cut short when the file's snapshot length cut the record. Valid only
    // during the call to the sink.
    std::span<const std::uint8_t> datagram;
};

// A damaged or unreadable file whose fault has no errno value; the stream reader's one line is
// the text.
inline constexpr int kFileFormatError = -2;
// The filter expression was refused for this file (libpcap's message, or too long); nothing of
// the link type it was refused for was read. The text is about the expression, not the file.
inline constexpr int kFileFilterError = -3;

// Reads a pcap or pcapng file and hands each record that carries an IP datagram longer than 20
// bytes to `sink`, in order, as a live capture would show them; other records are skipped but
// still counted. A non-empty `filter` (a libpcap filter expression, compiled for each link type
// the file carries) skips the records it rejects in the same way, so the file shows what a
// capture narrowed by the same words would. Anything but a regular file is refused at once
// (RegularFileError's value), without waiting for it. `sink` returns false to stop early, which
// is not an error. Returns 0, an errno value (the file cannot be opened or read), or
// kFileFormatError or kFileFilterError with `errorText` set. Records before a damaged one have
// already gone to `sink`.
int ReadCaptureFile(const std::string& path, const std::function<bool(const TFileDatagram&)>& sink,
                    std::string& errorText, const std::string& filter = {});

// The same over a file's image in memory.
int ReadCaptureImage(std::span<const std::uint8_t> image,
                     const std::function<bool(const TFileDatagram&)>& sink, std::string& errorText,
                     const std::string& filter = {});

}  // namespace kelvaro
