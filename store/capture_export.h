// A view's datagrams saved to a capture file, as "Сохранить…" writes them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "datagram_store.h"
#include "private_file.h"

namespace kelvaro {

enum class TCaptureFormat { kPcap, kPcapng };

// The format a file name asks for: pcapng for a name ending in ".pcapng" (any case), pcap
// otherwise.
TCaptureFormat CaptureFormatOfName(const std::string& path);

// Writes a pcapng file of raw IP datagrams (IPv4 and IPv6) with nanosecond timestamps: one section,
// one interface, an enhanced packet block per datagram. Nothing appears under the name until Commit
// succeeds (TPrivateFile: user-only, named only when whole). Every call returns 0 or an errno
// value; after a failure, later calls return the same value.
class TPcapngWriter {
public:
    int Open(const std::string& path);
    // Datagrams longer than the interface's snapshot length are cut to it, their length kept; a
    // timestamp before 1970 does not fit the format (EOVERFLOW).
    int Write(std::int64_t timestampNs, std::span<const std::uint8_t> datagram);
    int Commit();

private:
    int Flush();
    int Fail(int error);

    TPrivateFile FFile;
    int FError = 0;
    std::vector<std::uint8_t> FBuffer;
};

// Writes the datagrams among entries [0, entryCount) of `store`, in order, with their kernel
// timestamps, to a capture file of `format` at `path` (user-only, named only when whole).
// `progress(entriesDone, entryCount)` is called on the calling thread as it goes. Returns 0, an
// errno value, or ECANCELED once `cancel` is seen set; on any failure no file is left. Any thread;
// the store may be appended to meanwhile.
int ExportCapture(const TDatagramStore& store, std::size_t entryCount, const std::string& path,
                  TCaptureFormat format, const std::atomic<bool>& cancel,
                  const std::function<void(std::size_t done, std::size_t total)>& progress);

}  // namespace kelvaro
