// Saving a whole capture as pcapng by copying its segments: one file of one section, written
// at the disk's pace.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "datagram_store.h"

namespace kelvaro {

// Writes `segments` one after the other to `path` (user-only, named only when whole), each after
// the first without its section's header, copied inside the kernel where the file systems allow
// it. `progress(bytesDone, bytesTotal)` is called on the calling thread as it goes. Returns 0, an errno value, or ECANCELED once `cancel` is
// seen set; on any failure no file is left. The segments must stay open meanwhile.
int CopySegments(const std::vector<TSegmentSpan>& segments, const std::string& path,
                 const std::atomic<bool>& cancel,
                 const std::function<void(std::size_t done, std::size_t total)>& progress);

}  // namespace kelvaro
