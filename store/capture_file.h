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
#include "error_line.h"
#include "private_file.h"
#include "stream_road.h"

namespace kelvaro {

struct TFileDatagram {
    std::uint64_t recordNumber;  // the record's 1-based position in the file, whatever it carries
    std::int64_t timestampNs;    // since the epoch; saturated when the file's value does not fit
    // The IP datagram, cut short when the file's snapshot length cut the record. Valid only
    // during the call to the sink.
    std::span<const std::uint8_t> datagram;
};

// Reads a pcap or pcapng file and hands each record that carries an IP datagram longer than 20
// bytes to `sink`, in order, as a live capture would show them; other records are skipped but
// still counted. A non-empty `filter` (a libpcap filter expression, compiled for each link type
// the file carries) skips the records it rejects in the same way, so the file shows what a
// capture narrowed by the same words would. Anything but a regular file is refused at once
// (RegularFileError's value), without waiting for it. `sink` returns false to stop early, which
// is not a failure. Returns the failure that ended the reading, naming the file: it could not
// be opened or read, it is damaged, or the expression was refused (nothing of the link type it
// was refused for was read). Records before a damaged one have already gone to `sink`.
TFailure ReadCaptureFile(const std::string& path,
                         const std::function<bool(const TFileDatagram&)>& sink,
                         const std::string& filter = {});

// How far a reading is: bytes read, of the file's size.
using TReadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The same, handing each record's datagram and the stream's statistics to `intake`, and telling
// `progress` (when set) after each chunk.
TFailure ReadCaptureFile(const std::string& path, TRecordIntake& intake,
                         const std::string& filter = {}, const TReadProgress& progress = {});

// The same over a file's image in memory; its failures name no file.
TFailure ReadCaptureImage(std::span<const std::uint8_t> image,
                          const std::function<bool(const TFileDatagram&)>& sink,
                          const std::string& filter = {});

}  // namespace kelvaro
