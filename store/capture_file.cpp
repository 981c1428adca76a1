#include "capture_file.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include "error_line.h"
#include "link_layer.h"
#include "live_capture.h"
#include "private_file.h"

namespace kelvaro {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// Big enough that reading a file costs few system calls.
constexpr std::size_t kReadBufferBytes = 256 << 10;
// A live capture shows only datagrams longer than a bare IPv4 header (TSnifferThread's
// kMinReportedSize); a file's records follow the same rule, and keep their place's number.
constexpr std::size_t kMinShownSize = 20;

// pcap with nanosecond timestamps: live capture's timestamps are nanoseconds, and tcpdump,
// tshark and libpcap since 1.5 read this magic.
constexpr std::uint32_t kPcapMagicNano = 0xA1B23C4D;
constexpr std::uint16_t kPcapVersionMajor = 2;
constexpr std::uint16_t kPcapVersionMinor = 4;
// Each record is an IP datagram with no link header.
constexpr auto kFileLinkType = static_cast<std::uint32_t>(kLinkTypeRaw);
constexpr auto kSnapLength = static_cast<std::uint32_t>(kMaxSnapshotBytes);
constexpr std::size_t kRecordHeaderSize = 16;
// The format's seconds field is 32 bits, which libpcap and tcpdump read as signed: later
// seconds come back negative.
constexpr std::int64_t kLastSecond = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kWriteBufferBytes = 1 << 16;

using TSink = std::function<bool(const TFileDatagram&)>;

// libpcap's message, fit for one line of the view.
std::string FileErrorText(const char* text) {
    std::string line = OneLineText(text ? text : "");
    return line.empty() ? std::string("unreadable capture file") : line;
}

// Files hold any values; out of range saturates rather than wraps.
std::int64_t TimestampNs(const timeval& ts) {
    const auto seconds = static_cast<std::int64_t>(ts.tv_sec);
    const auto fraction = static_cast<std::int64_t>(ts.tv_usec);  // nanoseconds, as asked for
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(seconds, kNsPerSecond, &ns) ||
        __builtin_add_overflow(ns, fraction, &ns)) {
        return seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                           : std::numeric_limits<std::int64_t>::max();
    }
    return ns;
}

// Takes ownership of `file`.
int ReadOpened(FILE* file, const TSink& sink, std::string& errorText, const std::string& filter) {
    errorText.clear();
    char message[PCAP_ERRBUF_SIZE] = {};
    // Closed however the reading ends, a throwing sink included.
    const std::unique_ptr<pcap_t, decltype(&pcap_close)> pcap(
        pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, message),
        &pcap_close);
    if (!pcap) {
        std::fclose(file);  // still ours when libpcap refused it
        errorText = FileErrorText(message);
        return kFileFormatError;
    }
    const int linkType = pcap_datalink(pcap.get());
    // As a capture's filter, compiled for the file's link type; libpcap runs it over each
    // record as the kernel would over each frame.
    bpf_program program{};
    const bool filtered = !filter.empty();
    if (filter.size() > kMaxFilterBytes) {
        errorText = FilterTooLongText();
        return kFileFilterError;
    }
    if (filtered &&
        pcap_compile(pcap.get(), &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        errorText = FileErrorText(pcap_geterr(pcap.get()));
        return kFileFilterError;
    }
    const std::unique_ptr<bpf_program, decltype(&pcap_freecode)> code(filtered ? &program : nullptr,
                                                                      &pcap_freecode);
    std::uint64_t recordNumber = 0;
    int result = 0;
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        const int status = pcap_next_ex(pcap.get(), &header, &data);
        if (status == PCAP_ERROR_BREAK) {
            break;  // the end of the file
        }
        if (status != 1) {
            errorText = FileErrorText(pcap_geterr(pcap.get()));
            result = kFileFormatError;
            break;
        }
        ++recordNumber;
        if (filtered && pcap_offline_filter(&program, header, data) == 0) {
            continue;  // its number stays its place
        }
        const auto payload = IpPayloadOfFrame(linkType, {data, header->caplen});
        if (payload && payload->size() > kMinShownSize &&
            !sink({recordNumber, TimestampNs(header->ts), *payload})) {
            break;
        }
    }
    return result;
}

void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

}  // namespace

int ReadCaptureFile(const std::string& path, const TSink& sink, std::string& errorText,
                    const std::string& filter) {
    // Only a regular file: opening a FIFO waits for a writer, and reading a FIFO or a terminal
    // waits for bytes, with nothing that could wake the wait. The name is looked at first, so that
    // a FIFO is never opened at all; the file opened is looked at again, as the name may have
    // changed meanwhile (O_NONBLOCK keeps that open from waiting).
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return errno;
    }
    if (const int error = RegularFileError(status.st_mode); error != 0) {
        return error;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = fstat(fd, &status) != 0 ? errno : RegularFileError(status.st_mode);
    if (error == 0 && fcntl(fd, F_SETFL, 0) != 0) {
        error = errno;
    }
    FILE* file = error == 0 ? fdopen(fd, "rb") : nullptr;
    if (!file) {
        error = error != 0 ? error : errno;
        close(fd);
        return error;
    }
    // Declared before the read: the stream uses it until ReadOpened closes it.
    std::vector<char> buffer(kReadBufferBytes);
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    // One thread reads the stream: its per-call locking was a tenth of reading a file.
    __fsetlocking(file, FSETLOCKING_BYCALLER);
    return ReadOpened(file, sink, errorText, filter);
}

int ReadCaptureImage(std::span<const std::uint8_t> image, const TSink& sink, std::string& errorText,
                     const std::string& filter) {
    // fmemopen wants a buffer even for no bytes, and a writable pointer even for reading.
    static std::uint8_t noBytes = 0;
    void* bytes = image.empty() ? &noBytes : const_cast<std::uint8_t*>(image.data());
    FILE* file = fmemopen(bytes, image.size(), "rb");
    if (!file) {
        return errno;
    }
    return ReadOpened(file, sink, errorText, filter);
}

TCaptureFileWriter::~TCaptureFileWriter() {
    Abandon();
}

int TCaptureFileWriter::Open(const std::string& path) {
    Abandon();
    FError = 0;
    if (const int error = FFile.Open(path)) {
        return Fail(error);
    }
    FBuffer.clear();
    FBuffer.reserve(kWriteBufferBytes + kRecordHeaderSize);
    PutLe32(FBuffer, kPcapMagicNano);
    PutLe16(FBuffer, kPcapVersionMajor);
    PutLe16(FBuffer, kPcapVersionMinor);
    PutLe32(FBuffer, 0);  // time zone offset: timestamps are UTC
    PutLe32(FBuffer, 0);  // timestamp accuracy: unused by every reader
    PutLe32(FBuffer, kSnapLength);
    PutLe32(FBuffer, kFileLinkType);
    return 0;
}

int TCaptureFileWriter::Write(std::int64_t timestampNs, std::span<const std::uint8_t> datagram) {
    if (FError) {
        return FError;
    }
    if (FFile.Fd() < 0) {
        return EBADF;
    }
    const std::int64_t seconds = timestampNs / kNsPerSecond;
    if (timestampNs < 0 || seconds > kLastSecond ||
        datagram.size() > std::numeric_limits<std::uint32_t>::max()) {
        return Fail(EOVERFLOW);
    }
    const auto captured =
        static_cast<std::uint32_t>(std::min<std::size_t>(datagram.size(), kSnapLength));
    PutLe32(FBuffer, static_cast<std::uint32_t>(seconds));
    PutLe32(FBuffer, static_cast<std::uint32_t>(timestampNs % kNsPerSecond));
    PutLe32(FBuffer, captured);
    PutLe32(FBuffer, static_cast<std::uint32_t>(datagram.size()));
    FBuffer.insert(FBuffer.end(), datagram.begin(), datagram.begin() + captured);
    if (FBuffer.size() >= kWriteBufferBytes) {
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

void TCaptureFileWriter::Abandon() {
    FFile.Abandon();
    FBuffer.clear();
}

}  // namespace kelvaro
