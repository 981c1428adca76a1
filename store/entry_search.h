// Searching the text of many store entries for the first one, in a given order, that holds a
// match: each entry's text is built into a buffer that is used again, tested and forgotten, on
// as many threads as asked, so that a search that finds nothing over millions of entries takes
// about as long as building their text once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "datagram_store.h"

namespace kelvaro {

// Finds an ASCII text in bytes, ignoring the case of ASCII letters, as a case-blind search of
// Unicode text does for ASCII: reports are ASCII, so this is the whole answer for them.
class TAsciiFinder {
public:
    enum class TAnswer { kFound, kNotFound, kNotAscii };

    // `needle`: ASCII, not empty.
    explicit TAsciiFinder(std::string_view needle);
    // Whether `text` holds the needle. kNotAscii: not as ASCII, and `text` has other bytes, which
    // in some scripts match ASCII letters ignoring case (the Kelvin sign is a 'k'): the caller
    // decides those by the rules of Unicode.
    TAnswer Find(std::string_view text) const;

private:
    bool MatchesAt(const unsigned char* at) const;

    std::string FNeedle;  // lower case
};

// The bytes a hex search looks for: two hex digits per byte, at least two bytes, blanks between
// them ("45 00 00 64"); nothing for any other text, which is searched as text.
std::optional<std::vector<std::uint8_t>> HexSearchBytes(std::string_view text);

// Where `needle` (not empty) is in `bytes` from `from` on, or SIZE_MAX.
std::size_t FindBytes(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> needle,
                      std::size_t from = 0);

// A search over entries [0, count) of a document, which stand for the store entries
// `base + entry`, or `shown[entry]` when the document is filtered. The order is given as runs,
// each a range of entries searched forwards or backwards; runs are cut into chunks that the
// threads take in order, and the first chunk (in that order) with a match gives the answer.
class TEntrySearch {
public:
    // Whether an entry's text (lines joined by '\n') holds a match. Called on several threads
    // at once.
    using TTest = std::function<bool(std::string_view text)>;
    // Whether a datagram's bytes hold a match: when given, it decides for datagrams instead of
    // their text, and no text is built for them.
    using TBytesTest = std::function<bool(std::span<const std::uint8_t> datagram)>;
    struct TRun {
        std::size_t first = 0;  // entries [first, last)
        std::size_t last = 0;
        bool backward = false;
    };
    // Entries searched by one take: about a read block of small datagrams.
    static constexpr std::size_t kChunkEntries = 4096;

    TEntrySearch(const TDatagramStore& store, std::size_t base, std::vector<std::size_t> shown,
                 TTest test, const std::vector<TRun>& runs, TBytesTest bytesTest = {});
    // Stops the threads first.
    ~TEntrySearch();
    TEntrySearch(const TEntrySearch&) = delete;
    TEntrySearch& operator=(const TEntrySearch&) = delete;

    std::size_t Chunks() const { return FChunks.size(); }
    // Searches chunk `chunk` on the caller's thread: the store index of the match it gives (the
    // first entry matching when searching forwards, the last backwards), or SIZE_MAX.
    std::size_t SearchChunk(std::size_t chunk);

    // Searches chunks [firstChunk, Chunks()) on `threads` threads; `finished` is called on the
    // last of them to end, unless stopped first. Result() then has the answer.
    void Start(std::size_t firstChunk, unsigned threads, std::function<void()> finished);
    // Cancels the threads at the next entry and waits for them.
    void Stop();
    // Once finished (or stopped): the store index of the first match in search order, SIZE_MAX
    // when there is none (or the search was stopped). Waits for the threads.
    std::size_t Result();

private:
    struct TChunk {
        std::size_t first = 0;
        std::size_t last = 0;
        bool backward = false;
    };
    // Searches one chunk; stops early when `abandon` says so (checked per entry).
    std::size_t Search(const TChunk& chunk, std::string& text,
                       const std::function<bool()>& abandon) const;
    void Work();
    void Join();
    std::size_t StoreIndex(std::size_t entry) const {
        return FShown.empty() ? FBase + entry : FShown[entry];
    }

    const TDatagramStore& FStore;
    std::size_t FBase = 0;
    std::vector<std::size_t> FShown;
    TTest FTest;
    TBytesTest FBytesTest;
    std::vector<TChunk> FChunks;
    // Each chunk's answer, written by the thread that searched it.
    std::vector<std::size_t> FFound;
    std::string FText;  // the caller's thread's buffer
    std::atomic<std::size_t> FNextChunk{0};
    // The first chunk known to hold a match: no chunk after it need be searched.
    std::atomic<std::size_t> FBestChunk{SIZE_MAX};
    std::atomic<bool> FCancel{false};
    std::atomic<unsigned> FRunning{0};
    std::function<void()> FFinished;
    std::vector<std::thread> FThreads;
};

}  // namespace kelvaro
