// A view's datagrams saved to a pcap file, as "Сохранить…" writes them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "datagram_store.h"

namespace kelvaro {

// Writes the datagrams among entries [0, entryCount) of `store`, in order, with their kernel
// timestamps, to a pcap file at `path` (TCaptureFileWriter: user-only, named only when whole).
// `progress(entriesDone, entryCount)` is called on the calling thread as it goes. Returns 0, an
// errno value, or ECANCELED once `cancel` is seen set; on any failure no file is left. Any thread;
// the store may be appended to meanwhile.
int ExportCapture(const TDatagramStore& store, std::size_t entryCount, const std::string& path,
                  const std::atomic<bool>& cancel,
                  const std::function<void(std::size_t done, std::size_t total)>& progress);

}  // namespace kelvaro
