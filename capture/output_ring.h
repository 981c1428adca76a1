// The capture helper's output: blocks wait here, in one mapping that never moves, until they are
// handed to the reader. To a pipe whose reader copies out what it reads (the window's capture
// thread), the pipe is given the ring's own pages (vmsplice) instead of a copy of them: the pipe
// then allocates, fills and frees no page of its own, which otherwise costs the helper and its
// reader more than all the rest of moving a datagram between them. Bytes the pipe was given are
// written over only once the pipe says its reader has taken them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvaro {

class TOutputRing {
public:
    enum class TSink : std::uint8_t {
        kWrite,  // write(): a pipe, a FIFO, a file or a terminal
        kSend,   // send() without waiting: a socket
        // vmsplice() of the ring's pages: only for a pipe whose every reader copies with read(),
        // never for one that splices or tees them on (the bytes would change under it).
        kLend,
    };

    // `capacity` bytes of memory, mapped once; Valid() says whether that worked.
    explicit TOutputRing(std::size_t capacity);
    ~TOutputRing();
    TOutputRing(const TOutputRing&) = delete;
    TOutputRing& operator=(const TOutputRing&) = delete;

    bool Valid() const { return FArena != nullptr; }
    void SetSink(int fd, TSink sink);
    TSink Sink() const { return FSink; }

    // `size` bytes of room after what waits, to be filled and then committed; empty when there
    // is none yet (what lies there has not been taken by the reader) or `size` is more than a
    // quarter of the ring. Asking again without a commit gives the same room or a later one.
    std::span<std::uint8_t> Room(std::size_t size);
    void Commit(std::size_t size);
    bool HasRoom(std::size_t size) { return !Room(size).empty(); }
    // Room, a copy of `bytes` and the commit; false (nothing appended) without room.
    bool Append(std::span<const std::uint8_t> bytes);

    // Bytes appended and not yet handed to the sink.
    std::size_t Pending() const { return static_cast<std::size_t>(FAppended - FSent); }

    // Hands what waits to the sink without waiting: 0 once all of it went, else the errno value
    // of the call that took no more (EAGAIN: the sink is full for now).
    int Send();

private:
    // The longest run of what waits that starts at its oldest byte.
    std::span<const std::uint8_t> FirstPending() const;
    // Asks the pipe how much of what it was lent its reader has taken.
    void RefreshTaken();

    std::uint8_t* FArena = nullptr;
    std::size_t FCapacity = 0;
    int FFd = -1;
    TSink FSink = TSink::kWrite;

    // Offsets into the arena: where the next bytes go, and where the oldest that wait lie. The
    // arena is filled from its start to where a block no longer fits (a lap), then again from its
    // start; what waits may run from the end of the last lap into this one.
    std::size_t FHead = 0;
    std::size_t FTail = 0;
    bool FTailInLastLap = false;
    // The stream's bytes so far: appended, handed to the sink, known to be taken by the reader.
    std::uint64_t FAppended = 0;
    std::uint64_t FSent = 0;
    std::uint64_t FTaken = 0;
    // The stream position of this lap's first byte; the last lap's, and where it ended.
    std::uint64_t FLapStart = 0;
    std::uint64_t FLastLapStart = 0;
    std::size_t FLastLapEnd = 0;
    bool FHasLastLap = false;
};

}  // namespace kelvaro
