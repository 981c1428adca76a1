// A view's datagrams in and out of files: a capture file read in as a capture reaches the view,
// the datagrams saved as a capture file, the reports saved as text. Each runs on a worker, with
// progress and a cancel flag, and leaves no file behind when it fails or is cancelled.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "capture_channel.h"
#include "datagram_store.h"
#include "error_line.h"

namespace kelvaro {

// Reads the capture file at `path` and hands its datagrams to `channel` in batches, as a capture
// hands them over: numbered by their record's place in the file, the capture-filter expression
// `filter` (libpcap's syntax; empty: none) and the channel's port filter applied, every record
// counted as received or filtered out by the port filter. The batch that holds the first packet
// record starts the content (TEntryBatch::StartsContent): the file replaces what the view showed
// only once it has one (or once it is read whole, when it has none), and a file that fails or is
// cancelled before it (missing, not a capture, damaged from its header on, a refused expression)
// leaves the view as it was, with the failure's line after it.
// A failure ends the datagrams with its line, which names the file (a refused expression's names
// none: it is the expression's fault).
// `progress(bytesRead, fileSize)` is called on the calling thread as it goes; `lastRecord` is the
// number of the last record read. Returns the failure; none when it stopped early, once `cancel`
// is set or the channel takes nothing more.
TFailure ImportCapture(const std::string& path, const std::string& filter, TCaptureChannel& channel,
                       const std::atomic<bool>& cancel,
                       const std::function<void(std::size_t done, std::size_t total)>& progress,
                       std::uint64_t& lastRecord);

enum class TCaptureFormat { kPcap, kPcapng };

// The format a file name asks for: pcapng for a name ending in ".pcapng" (any case), pcap
// otherwise.
TCaptureFormat CaptureFormatOfName(const std::string& path);

// Writes the datagrams among entries [0, entryCount) of `store`, in order, with their kernel
// timestamps, to a capture file of `format` at `path` (user-only, named only when whole). A
// timestamp the format cannot hold (before 1970; in pcap also after 2038-01-19 03:14:07 UTC) is
// written as the nearest one it can; `clampedTimes` is set to the number of such datagrams in
// the saved file (0 when nothing was saved). `progress(entriesDone, entryCount)` is called on the
// calling thread as it goes. Returns 0, an errno value, or ECANCELED once `cancel` is seen set; on
// any failure no file is left. Any thread; the store may be appended to meanwhile.
int ExportCapture(const TDatagramStore& store, std::size_t entryCount, const std::string& path,
                  TCaptureFormat format, const std::atomic<bool>& cancel,
                  const std::function<void(std::size_t done, std::size_t total)>& progress,
                  std::size_t& clampedTimes);
// The same over the store entries `entries`, in the order given (what a display filter shows);
// `progress` counts them.
int ExportCapture(const TDatagramStore& store, std::span<const std::size_t> entries,
                  const std::string& path, TCaptureFormat format, const std::atomic<bool>& cancel,
                  const std::function<void(std::size_t done, std::size_t total)>& progress,
                  std::size_t& clampedTimes);

// Writes the text of entries [0, entryCount) of `store` (as TReportDocument::WriteText gives it)
// to `path`, replacing any file of that name. Nothing appears under the name until the whole text
// is written and synced: it goes to an unnamed file in the target's directory (or a hidden
// temporary one where the file system cannot make unnamed files), mode 0600, which is then
// named. A failure or a cancel leaves the directory as it was.
//
// `progress(entriesDone, entryCount)` is called now and then on the calling thread, a few
// hundred times at most. Returns 0, an errno value (ENOSPC, EFBIG, EACCES, …), or ECANCELED once
// `cancel` is seen set. Any thread; the store may be appended to meanwhile.
int ExportText(const TDatagramStore& store, std::size_t entryCount, const std::string& path,
               const std::atomic<bool>& cancel,
               const std::function<void(std::size_t done, std::size_t total)>& progress);
// The same over the store entries `entries`, in the order given (what a display filter shows).
int ExportText(const TDatagramStore& store, std::span<const std::size_t> entries,
               const std::string& path, const std::atomic<bool>& cancel,
               const std::function<void(std::size_t done, std::size_t total)>& progress);

}  // namespace kelvaro
