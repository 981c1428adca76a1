// The captures kept in the cache folder: one folder each, holding its pcapng segments, its index
// and a small state file; a window that holds a capture keeps a lock on it, so a capture whose
// lock is free and whose state says it is still being written was left by a window that ended
// without closing (a crash, a kill, a power loss).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvaro {

inline constexpr char kSegmentPrefix[] = "segment-";
inline constexpr char kSegmentSuffix[] = ".pcapng";
inline constexpr char kIndexName[] = "index";
inline constexpr char kStateName[] = "state";
inline constexpr char kLockName[] = "lock";

// What a capture's state file says.
struct TCaptureState {
    std::int64_t startedNs = 0;
    // Kept when closed (a capture, a stream); otherwise removed (a copy of an opened file).
    bool kept = false;
    // Closed by its window.
    bool closed = false;
    // Closed with an index of `entries` records that all point into the segments; otherwise the
    // index is made anew from the segments before the capture is shown again.
    bool indexed = false;
    std::uint64_t entries = 0;
    // Datagrams still held.
    std::uint64_t datagrams = 0;
    // The datagrams that left the store to keep the cache within its budget, and the first
    // entry of the index still held (those before it left with them).
    std::uint64_t dropped = 0;
    std::uint64_t first = 0;
    // What the kernel dropped while it ran, as the view's lines told.
    std::uint64_t kernelDropped = 0;
};

// A capture kept in the cache, as the recent list shows it.
struct TKeptCapture {
    std::string folder;
    TCaptureState state;
    // Bytes its files take on disk.
    std::uint64_t bytes = 0;
    // Left by a window that ended without closing it; its counts are those of its last state.
    bool interrupted = false;
};

// The cache folder the program keeps its captures in (made user-only when missing), or empty
// when there is no home for one; `override` (a folder) when given.
std::string CacheFolder(const std::string& override = {});

// A new, empty folder for a capture that starts now (0700), with its state written and its lock
// taken (`lockFd`); empty, and errno set, when it cannot be made.
std::string NewCaptureFolder(const std::string& cacheFolder, const TCaptureState& state,
                             int& lockFd);
std::string SegmentPath(const std::string& folder, std::uint32_t segment);
// The capture's segment numbers, in order.
std::vector<std::uint32_t> SegmentNumbers(const std::string& folder);

// Reads and writes (whole, under its name only once written) a capture's state file.
std::optional<TCaptureState> ReadCaptureState(const std::string& folder);
int WriteCaptureState(const std::string& folder, const TCaptureState& state);

// Takes the capture's lock for this process, without waiting: the descriptor, or -1 when
// another window holds it (or it cannot be taken). Closing the descriptor releases it.
int LockCapture(const std::string& folder);

// Removes the capture's folder and everything in it. 0 or errno.
int RemoveCapture(const std::string& folder);

// The captures in the cache that no window holds, newest first, those left by a window that
// ended without closing them before the rest. Captures that are nothing worth keeping (no
// datagrams, a copy of an opened file) are removed on the way.
std::vector<TKeptCapture> KeptCaptures(const std::string& cacheFolder);

// Bytes every file in the cache folder takes on disk.
std::uint64_t CacheBytes(const std::string& cacheFolder);
// The cache's budget when none is set: a share of the space free on its file system now.
std::uint64_t DefaultCacheBudget(const std::string& cacheFolder);
// Removes the oldest captures no window holds, except `keep`, until the cache takes at most
// `budget` bytes; the number of captures removed.
std::size_t KeepCacheWithin(const std::string& cacheFolder, std::uint64_t budget,
                            const std::string& keep = {});

// What the view says when the store fails with `error`: the system's words, and for a disk or
// quota that is full, where the captures are kept and what makes room.
std::string StoreFailureText(int error, const std::string& cacheFolder);
// The view's line when the oldest `datagrams` of a running capture left the store to keep the
// cache within `budget` bytes.
std::string BudgetDropText(std::uint64_t datagrams, std::uint64_t budget);
// A size in bytes as people read it: "512 B", "1.5 KiB", "20.0 GiB".
std::string SizeText(std::uint64_t bytes);

// A size as the user writes it for --keep: a number with an optional K, M, G or T (powers of
// 1024), or a share of the free space such as "20%"; nullopt when it is neither.
std::optional<std::uint64_t> ParseCacheBudget(const std::string& text,
                                              const std::string& cacheFolder);

}  // namespace kelvaro
