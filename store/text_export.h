// A view's text saved to a file: the very text Copy all gives, written report by report so that
// a capture of any length is saved in a few MiB of memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "datagram_store.h"

namespace kelvaro {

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

}  // namespace kelvaro
