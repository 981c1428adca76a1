// Capture files in and out: pcap and pcapng are read through the one capture stream reader,
// keeping the IPv4 and IPv6 datagrams; pcap files of raw IP are written, atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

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

// Writes a pcap file of raw IP datagrams (IPv4 and IPv6) with nanosecond timestamps, as a
// TPrivateFile: nothing appears under the name until Commit succeeds, the file is the user's alone,
// and a failure or a destructor without Commit leaves no file behind. Every call returns 0 or an
// errno value; after a failure, later calls return the same value.
class TCaptureFileWriter {
public:
    TCaptureFileWriter() = default;
    ~TCaptureFileWriter();
    TCaptureFileWriter(const TCaptureFileWriter&) = delete;
    TCaptureFileWriter& operator=(const TCaptureFileWriter&) = delete;

    // Abandons a file opened before and not committed.
    int Open(const std::string& path);
    // Datagrams longer than the file's snapshot length are cut to it, their length kept. A
    // timestamp before 1970 or after 2038-01-19 03:14:07.999999999 UTC does not fit the format as
    // libpcap reads it: the record is written with the nearest time that does, and counted.
    int Write(std::int64_t timestampNs, std::span<const std::uint8_t> datagram);
    int Commit();
    // The records written since Open whose time was moved into the format's range.
    std::size_t ClampedTimes() const { return FClampedTimes; }

private:
    int Flush();
    int Fail(int error);
    void Abandon();

    TPrivateFile FFile;
    int FError = 0;
    std::size_t FClampedTimes = 0;
    std::vector<std::uint8_t> FBuffer;
};

// Writes a pcapng file of raw IP datagrams (IPv4 and IPv6) with nanosecond timestamps: one
// section, one interface, an enhanced packet block per datagram. Nothing appears under the name
// until Commit succeeds (TPrivateFile: user-only, named only when whole). Every call returns 0 or
// an errno value; after a failure, later calls return the same value.
class TPcapngWriter {
public:
    int Open(const std::string& path);
    // Datagrams longer than the interface's snapshot length are cut to it, their length kept. A
    // timestamp before 1970 does not fit the format: the record is written at 1970-01-01 00:00:00
    // UTC, the nearest time that does, and counted.
    int Write(std::int64_t timestampNs, std::span<const std::uint8_t> datagram);
    int Commit();
    // The records written since Open whose time was moved into the format's range.
    std::size_t ClampedTimes() const { return FClampedTimes; }

private:
    int Flush();
    int Fail(int error);

    TPrivateFile FFile;
    int FError = 0;
    std::size_t FClampedTimes = 0;
    std::vector<std::uint8_t> FBuffer;
};

}  // namespace kelvaro
