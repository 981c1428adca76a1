#include "capture_file.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include "link_layer.h"

namespace kelvaro {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// Big enough that reading a file costs few system calls.
constexpr std::size_t kReadBufferBytes = 256 << 10;

// pcap with nanosecond timestamps: live capture's timestamps are nanoseconds, and tcpdump,
// tshark and libpcap since 1.5 read this magic.
constexpr std::uint32_t kPcapMagicNano = 0xA1B23C4D;
constexpr std::uint16_t kPcapVersionMajor = 2;
constexpr std::uint16_t kPcapVersionMinor = 4;
// libpcap's largest snapshot length: readers reject records longer than this.
constexpr std::uint32_t kSnapLength = 262144;
// LINKTYPE_RAW: each record is an IP datagram with no link header.
constexpr std::uint32_t kLinkTypeRaw = 101;
constexpr std::size_t kRecordHeaderSize = 16;
// The format's seconds field is 32 bits, which libpcap and tcpdump read as signed: later
// seconds come back negative.
constexpr std::int64_t kLastSecond = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kWriteBufferBytes = 1 << 16;
constexpr mode_t kFileMode = 0600;
// Attempts at a fresh name for the temporary link before giving up.
constexpr int kTempNameAttempts = 64;

using TSink = std::function<bool(const TFileDatagram&)>;

// libpcap's message, fit for one line of the view.
std::string CleanText(const char* text) {
    std::string clean;
    for (const char* c = text; *c; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        clean += byte < 0x20 || byte == 0x7F ? ' ' : *c;
    }
    while (!clean.empty() && clean.back() == ' ') {
        clean.pop_back();
    }
    return clean.empty() ? std::string("unreadable capture file") : clean;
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
int ReadOpened(FILE* file, const TSink& sink, std::string& errorText) {
    errorText.clear();
    char message[PCAP_ERRBUF_SIZE] = {};
    // Closed however the reading ends, a throwing sink included.
    const std::unique_ptr<pcap_t, decltype(&pcap_close)> pcap(
        pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, message),
        &pcap_close);
    if (!pcap) {
        std::fclose(file);  // still ours when libpcap refused it
        errorText = CleanText(message);
        return kFileFormatError;
    }
    const int linkType = pcap_datalink(pcap.get());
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
            errorText = CleanText(pcap_geterr(pcap.get()));
            result = kFileFormatError;
            break;
        }
        ++recordNumber;
        const auto payload = Ipv4PayloadOfFrame(linkType, {data, header->caplen});
        if (payload && !sink({recordNumber, TimestampNs(header->ts), *payload})) {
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

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A hidden name beside the target, unlikely to be taken; the caller retries on EEXIST.
std::string TempNameFor(const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t mix = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^
                              (static_cast<std::uint64_t>(getpid()) << 40) ^ ++counter;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(mix));
    return DirectoryOf(path) + "/." + BaseNameOf(path) + suffix;
}

// Gives the unnamed file `fd` the name `name`. /proc is the unprivileged way; without /proc
// only AT_EMPTY_PATH remains, which needs CAP_DAC_READ_SEARCH.
int LinkUnnamed(int fd, const std::string& name) {
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    const int error = errno;
    if (error == ENOENT && access("/proc/self/fd", F_OK) != 0) {
        return linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    }
    return error;
}

// Makes the rename itself survive a crash; the file is already in place, so a failure here is
// not reported.
void SyncDirectory(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// close(2) has released the descriptor even when it reports EINTR.
int CloseChecked(int fd) {
    if (close(fd) != 0 && errno != EINTR) {
        return errno;
    }
    return 0;
}

}  // namespace

int ReadCaptureFile(const std::string& path, const TSink& sink, std::string& errorText) {
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (!file) {
        return errno;
    }
    // A directory opens for reading; its fault is better told before libpcap reports a failed
    // read.
    struct stat status {};
    if (fstat(fileno(file), &status) != 0 || S_ISDIR(status.st_mode)) {
        const int error = S_ISDIR(status.st_mode) ? EISDIR : errno;
        std::fclose(file);
        return error;
    }
    // Declared before the read: the stream uses it until ReadOpened closes it.
    std::vector<char> buffer(kReadBufferBytes);
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    // One thread reads the stream: its per-call locking was a tenth of reading a file.
    __fsetlocking(file, FSETLOCKING_BYCALLER);
    return ReadOpened(file, sink, errorText);
}

int ReadCaptureImage(std::span<const std::uint8_t> image, const TSink& sink,
                     std::string& errorText) {
    // fmemopen wants a buffer even for no bytes, and a writable pointer even for reading.
    static std::uint8_t noBytes = 0;
    void* bytes = image.empty() ? &noBytes : const_cast<std::uint8_t*>(image.data());
    FILE* file = fmemopen(bytes, image.size(), "rb");
    if (!file) {
        return errno;
    }
    return ReadOpened(file, sink, errorText);
}

TCaptureFileWriter::~TCaptureFileWriter() {
    Abandon();
}

int TCaptureFileWriter::Open(const std::string& path) {
    Abandon();
    FError = 0;
    if (path.empty()) {
        return Fail(ENOENT);
    }
    if (BaseNameOf(path).empty()) {
        return Fail(EISDIR);
    }
    FPath = path;
    const std::string directory = DirectoryOf(path);
    FFd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
    if (FFd < 0) {
        // File systems without unnamed files: a hidden named one, removed on failure.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return Fail(errno);
        }
        std::string name = DirectoryOf(path) + "/." + BaseNameOf(path) + ".XXXXXX";
        FFd = mkostemp(name.data(), O_CLOEXEC);
        if (FFd < 0) {
            return Fail(errno);
        }
        FTempPath = name;
    }
    // The mode asked of open is narrowed by the umask; the file must be exactly user-only.
    if (fchmod(FFd, kFileMode) != 0) {
        return Fail(errno);
    }
    FBuffer.clear();
    FBuffer.reserve(kWriteBufferBytes + kRecordHeaderSize);
    PutLe32(FBuffer, kPcapMagicNano);
    PutLe16(FBuffer, kPcapVersionMajor);
    PutLe16(FBuffer, kPcapVersionMinor);
    PutLe32(FBuffer, 0);  // time zone offset: timestamps are UTC
    PutLe32(FBuffer, 0);  // timestamp accuracy: unused by every reader
    PutLe32(FBuffer, kSnapLength);
    PutLe32(FBuffer, kLinkTypeRaw);
    return 0;
}

int TCaptureFileWriter::Write(std::int64_t timestampNs, std::span<const std::uint8_t> datagram) {
    if (FError) {
        return FError;
    }
    if (FFd < 0) {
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
    if (FFd < 0) {
        return EBADF;
    }
    if (const int error = Flush()) {
        return error;
    }
    if (fsync(FFd) != 0) {
        return Fail(errno);
    }
    // A temporary name first: linkat cannot replace an existing file, rename can, atomically.
    if (FTempPath.empty()) {
        int error = EEXIST;
        for (int attempt = 0; attempt < kTempNameAttempts && error == EEXIST; ++attempt) {
            std::string name = TempNameFor(FPath);
            error = LinkUnnamed(FFd, name);
            if (!error) {
                FTempPath = std::move(name);
            }
        }
        if (error) {
            return Fail(error);
        }
    }
    const int fd = FFd;
    FFd = -1;
    if (const int error = CloseChecked(fd)) {
        return Fail(error);
    }
    if (rename(FTempPath.c_str(), FPath.c_str()) != 0) {
        return Fail(errno);
    }
    FTempPath.clear();
    SyncDirectory(DirectoryOf(FPath));
    return 0;
}

int TCaptureFileWriter::Flush() {
    std::size_t done = 0;
    while (done < FBuffer.size()) {
        const ssize_t written = write(FFd, FBuffer.data() + done, FBuffer.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail(errno);
        }
        if (written == 0) {
            return Fail(EIO);
        }
        done += static_cast<std::size_t>(written);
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
    if (FFd >= 0) {
        close(FFd);
        FFd = -1;
    }
    if (!FTempPath.empty()) {
        unlink(FTempPath.c_str());
        FTempPath.clear();
    }
    FBuffer.clear();
}

}  // namespace kelvaro
