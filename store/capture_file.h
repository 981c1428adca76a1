// Capture files in and out: pcap and pcapng are read through libpcap, keeping the IPv4 and IPv6
// datagrams; pcap files of raw IP are written, atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kelvaro {

struct TFileDatagram {
    std::uint64_t recordNumber;  // the record's 1-based position in the file, whatever it carries
    std::int64_t timestampNs;    // since the epoch; saturated when the file's value does not fit
    // The IP datagram, cut short when the file's snapshot length cut the record. Valid only
    // during the call to the sink.
    std::span<const std::uint8_t> datagram;
};

// A damaged or unreadable file whose fault has no errno value; libpcap's message is the text.
inline constexpr int kFileFormatError = -2;

// Reads a pcap or pcapng file and hands each record that carries an IP datagram longer than 20
// bytes to `sink`, in order, as a live capture would show them; other records are skipped but
// still counted. Anything but a regular file is refused at once (RegularFileError's value),
// without waiting for it. `sink` returns false to stop early, which is not an
// error. Returns 0, an errno value (the file cannot be opened), or kFileFormatError with
// `errorText` set. Records before a damaged one have already gone to `sink`.
int ReadCaptureFile(const std::string& path, const std::function<bool(const TFileDatagram&)>& sink,
                    std::string& errorText);

// The same over a file's image in memory.
int ReadCaptureImage(std::span<const std::uint8_t> image,
                     const std::function<bool(const TFileDatagram&)>& sink, std::string& errorText);

// Writes a pcap file of raw IP datagrams (IPv4 and IPv6) with nanosecond timestamps. Nothing
// appears under the name until Commit succeeds: the records go to an unnamed file in the target's
// directory (or a hidden temporary one where the file system cannot make unnamed files), mode 0600,
// which Commit syncs and then names, replacing any file of that name. A failure or a destructor
// without Commit leaves no file behind. Every call returns 0 or an errno value; after a failure,
// later calls return the same value.
class TCaptureFileWriter {
public:
    TCaptureFileWriter() = default;
    ~TCaptureFileWriter();
    TCaptureFileWriter(const TCaptureFileWriter&) = delete;
    TCaptureFileWriter& operator=(const TCaptureFileWriter&) = delete;

    // Abandons a file opened before and not committed.
    int Open(const std::string& path);
    // Datagrams longer than the file's snapshot length are cut to it, their length kept; a
    // timestamp before 1970 or after 2038-01-19 03:14:07 UTC does not fit the format as libpcap
    // reads it (EOVERFLOW).
    int Write(std::int64_t timestampNs, std::span<const std::uint8_t> datagram);
    int Commit();

private:
    int Flush();
    int Fail(int error);
    void Abandon();

    int FFd = -1;
    int FError = 0;
    std::string FPath;
    std::string FTempPath;  // named temporary file, when the unnamed kind is not available
    std::vector<std::uint8_t> FBuffer;
};

}  // namespace kelvaro
