/*
 * Buffers pcap and pcapng records in memory and passes them to a private file in large pieces. In
 * both writers Open queues the format's header, Write appends a record and flushes once the buffer
 * reaches its threshold, and Commit flushes the rest before committing the file. A failure
 * abandons the file and stays in FError, which later Write and Commit calls return until Open
 * resets it.
 */
#include "capture_writers.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "format_numbers.h"
#include "pcap_blocks.h"
#include "pcapng_blocks.h"

namespace kelvaro {
namespace {

// Bytes gathered before each write: few system calls, little memory.
constexpr std::size_t kPcapWriteBufferBytes = 1 << 16;
constexpr std::size_t kPcapngWriteBufferBytes = 1 << 20;

}  // namespace

TCaptureFileWriter::~TCaptureFileWriter() {
    Abandon();
}

int TCaptureFileWriter::Open(const std::string& path) {
    Abandon();
    FError = 0;
    FClampedTimes = 0;
    if (const int error = FFile.Open(path)) {
        return Fail(error);
    }
    FBuffer.clear();
    // The reservation is no limit: up to 65,535 bytes can be waiting when a record is appended,
    // and a large datagram then makes the vector grow.
    FBuffer.reserve(kPcapWriteBufferBytes + format::pcap::kRecordHeaderSize);
    pcap::AppendFileHeader(FBuffer);
    return 0;
}

int TCaptureFileWriter::Write(std::int64_t timestampNs, std::span<const std::uint8_t> datagram) {
    if (FError) {
        return FError;
    }
    if (FFile.Fd() < 0) {
        // Returned without going through Fail, so FError stays 0.
        return EBADF;
    }
    if (datagram.size() > UINT32_MAX) {
        return Fail(EOVERFLOW);
    }
    // One record out of range (a stream's writer chooses its times) must not cost the others.
    if (pcap::AppendRecord(FBuffer, timestampNs, datagram)) {
        ++FClampedTimes;
    }
    if (FBuffer.size() >= kPcapWriteBufferBytes) {
        return Flush();
    }
    return 0;
}

int TCaptureFileWriter::Commit() {
    if (FError) {
        return FError;
    }
    if (FFile.Fd() < 0) {
        return EBADF;
    }
    // Writes what never reached the threshold. With no datagrams that is the header alone, so an
    // empty export still gives a file.
    if (const int error = Flush()) {
        return error;
    }
    if (const int error = FFile.Commit()) {
        return Fail(error);
    }
    return 0;
}

int TCaptureFileWriter::Flush() {
    if (const int error = FFile.Write(FBuffer)) {
        return Fail(error);
    }
    FBuffer.clear();
    return 0;
}

int TCaptureFileWriter::Fail(int error) {
    Abandon();
    FError = error;
    return error;
}

// Drops the buffered bytes along with the file, so nothing from it can reach the next one opened.
void TCaptureFileWriter::Abandon() {
    FFile.Abandon();
    FBuffer.clear();
}

int TPcapngWriter::Fail(int error) {
    FError = error;
    FFile.Abandon();
    return error;
}

int TPcapngWriter::Open(const std::string& path) {
    FError = 0;
    FClampedTimes = 0;
    FBuffer.clear();
    if (const int error = FFile.Open(path)) {
        return Fail(error);
    }
    FBuffer.reserve(kPcapngWriteBufferBytes + kMaxSnapLength);
    pcapng::AppendSectionHeader(FBuffer);
    pcapng::AppendRawIpInterface(FBuffer);
    return 0;
}

int TPcapngWriter::Write(std::int64_t timestampNs, std::span<const std::uint8_t> datagram) {
    if (FError) {
        return FError;
    }
    if (FFile.Fd() < 0) {
        return EBADF;
    }
    if (datagram.size() > UINT32_MAX) {
        return Fail(EOVERFLOW);
    }
    // The format's times are unsigned: one record before 1970 must not cost the others.
    if (timestampNs < 0) {
        ++FClampedTimes;
    }
    // A time of -5 is written as 0 and counted once; 0 itself is written unchanged and not
    // counted.
    pcapng::AppendEnhancedPacket(FBuffer, std::max<std::int64_t>(timestampNs, 0), datagram);
    return FBuffer.size() >= kPcapngWriteBufferBytes ? Flush() : 0;
}

int TPcapngWriter::Flush() {
    // Nothing is waiting when the last Write has just flushed, as happens when a record brings the
    // buffer to 1,048,576 bytes or more.
    if (FBuffer.empty()) {
        return 0;
    }
    if (const int error = FFile.Write(std::span<const std::uint8_t>(FBuffer))) {
        return Fail(error);
    }
    FBuffer.clear();
    return 0;
}

int TPcapngWriter::Commit() {
    if (FError) {
        return FError;
    }
    if (FFile.Fd() < 0) {
        return EBADF;
    }
    // Must come before the file's Commit, or the buffered tail would be missing from the named
    // file.
    if (const int error = Flush()) {
        return error;
    }
    if (const int error = FFile.Commit()) {
        return Fail(error);
    }
    return 0;
}

}  // namespace kelvaro
