#include "output_ring.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvaro {

TOutputRing::TOutputRing(std::size_t capacity) {
    void* arena =
        mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (arena != MAP_FAILED) {
        FArena = static_cast<std::uint8_t*>(arena);
        FCapacity = capacity;
    }
}

TOutputRing::~TOutputRing() {
    // Pages a pipe still holds stay its own until its reader takes them.
    if (FArena) {
        munmap(FArena, FCapacity);
    }
}

void TOutputRing::SetSink(int fd, TSink sink) {
    FFd = fd;
    FSink = sink;
}

std::span<std::uint8_t> TOutputRing::Room(std::size_t size) {
    if (!FArena || size == 0 || size > FCapacity / 4) {
        return {};
    }
    if (FHead + size > FCapacity) {
        // What waits would run over more than two laps: far past any bound the caller keeps.
        if (FTailInLastLap) {
            return {};
        }
        FTailInLastLap = FTail != FHead;
        if (!FTailInLastLap) {
            FTail = 0;
        }
        FLastLapStart = FLapStart;
        FLastLapEnd = FHead;
        FHasLastLap = true;
        FLapStart = FAppended;
        FHead = 0;
    }
    if (FHasLastLap) {
        // The room holds the last lap's bytes up to its end, and before that lap's end only
        // older ones: all of them must be taken. What still waits is newer still, so it is
        // never within the room either.
        const std::uint64_t needed = FLastLapStart + std::min(FHead + size, FLastLapEnd);
        if (FTaken < needed) {
            RefreshTaken();
        }
        if (FTaken < needed) {
            return {};
        }
    }
    return {FArena + FHead, size};
}

void TOutputRing::Commit(std::size_t size) {
    // Within the room given, which Room keeps inside the arena.
    FHead += size;
    FAppended += size;
}

bool TOutputRing::Append(std::span<const std::uint8_t> bytes) {
    const std::span<std::uint8_t> room = Room(bytes.size());
    if (room.empty()) {
        return bytes.empty();
    }
    std::memcpy(room.data(), bytes.data(), bytes.size());
    Commit(bytes.size());
    return true;
}

std::span<const std::uint8_t> TOutputRing::FirstPending() const {
    const std::size_t end = FTailInLastLap ? FLastLapEnd : FHead;
    return {FArena + FTail, end - FTail};
}

int TOutputRing::Send() {
    while (Pending() > 0) {
        const std::span<const std::uint8_t> run = FirstPending();
        ssize_t done = -1;
        switch (FSink) {
            case TSink::kLend: {
                iovec pages{const_cast<std::uint8_t*>(run.data()), run.size()};
                done = vmsplice(FFd, &pages, 1, SPLICE_F_NONBLOCK);
                break;
            }
            case TSink::kSend:
                done = send(FFd, run.data(), run.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case TSink::kWrite:
                done = write(FFd, run.data(), run.size());
                break;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0) {
            return errno;
        }
        if (done == 0) {
            return EPIPE;  // takes nothing, and never will
        }
        const auto count = static_cast<std::size_t>(done);
        FSent += count;
        FTail += count;
        if (FTailInLastLap && FTail == FLastLapEnd) {
            FTail = 0;
            FTailInLastLap = false;
        }
        // A copy is taken as it is made.
        if (FSink != TSink::kLend) {
            FTaken = FSent;
        }
    }
    return 0;
}

void TOutputRing::RefreshTaken() {
    if (FSink != TSink::kLend) {
        FTaken = FSent;
        return;
    }
    // What the pipe holds is the newest of what it was lent (bytes of another writer on it
    // only make that seem more): the rest its reader has taken.
    int held = 0;
    if (ioctl(FFd, FIONREAD, &held) == 0 && held >= 0) {
        const auto queued = static_cast<std::uint64_t>(held);
        FTaken = std::max(FTaken, FSent > queued ? FSent - queued : 0);
    }
}

}  // namespace kelvaro
