// Capture files out: pcap and pcapng files of raw IP datagrams, written atomically. The formats'
// bytes come from formats/ (pcap_blocks, pcapng_blocks); these classes buffer them into a
// TPrivateFile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "private_file.h"

namespace kelvaro {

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
