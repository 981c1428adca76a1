/*
 * Finds the first store entry, in a chosen order, whose text or bytes pass a test, and holds the
 * ASCII and hex matching helpers beside it. The constructor cuts the runs into chunks in search
 * order. SearchChunk searches one on the caller's thread, while Start launches workers that take
 * chunks from a shared counter. Each chunk's answer goes into its own slot of FFound, and
 * FBestChunk lets workers drop chunks that can no longer win. Result joins the workers before it
 * reads the slots, so it has to come before any Stop, which discards the answer.
 */
#include "entry_search.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <string.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "report_document.h"

namespace kelvaro {
namespace {

constexpr unsigned char kCaseBit = 0x20;
// A hex search of one byte would be a text search for two digits: text is what is meant.
constexpr std::size_t kLeastHexSearchBytes = 2;

bool IsAsciiLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

unsigned char AsciiLower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | kCaseBit) : c;
}

bool HasHighBytes(const unsigned char* from, const unsigned char* to) {
    return std::any_of(from, to, [](unsigned char c) { return c >= 0x80; });
}

}  // namespace

// The needle is lowered once here, so MatchesAt has only the text's bytes left to lower.
TAsciiFinder::TAsciiFinder(std::string_view needle) : FNeedle(needle) {
    for (char& c : FNeedle) {
        c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
    }
}

// Reads as many bytes as the needle has without a bounds check: the caller makes sure that they
// lie within the text.
bool TAsciiFinder::MatchesAt(const unsigned char* at) const {
    for (std::size_t k = 0; k < FNeedle.size(); ++k) {
        if (AsciiLower(at[k]) != static_cast<unsigned char>(FNeedle[k])) {
            return false;
        }
    }
    return true;
}

TAsciiFinder::TAnswer TAsciiFinder::Find(std::string_view text) const {
    const std::size_t m = FNeedle.size();
    const std::size_t n = text.size();
    const auto* h = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    bool high = false;
    if (m > 0 && n >= m) {
#if defined(__SSE2__)
        // Candidates are where the first and the last byte of the needle both fit, sixteen
        // places at a time; a letter fits either case (the case bit set on both sides).
        const auto first = static_cast<unsigned char>(FNeedle.front());
        const auto last = static_cast<unsigned char>(FNeedle.back());
        // The case bit is set only for letters. On a needle byte such as '_' (0x5F) it would turn
        // the text's byte into 0x7F, and the place would never become a candidate.
        const __m128i firstCase = _mm_set1_epi8(IsAsciiLetter(first) ? kCaseBit : 0);
        const __m128i lastCase = _mm_set1_epi8(IsAsciiLetter(last) ? kCaseBit : 0);
        const __m128i firstWanted = _mm_set1_epi8(static_cast<char>(first));
        const __m128i lastWanted = _mm_set1_epi8(static_cast<char>(last));
        __m128i seen = _mm_setzero_si128();
        constexpr std::size_t kLanes = 16;
        // The second load ends at i + m - 1 + 16, which must not pass n. With m = 3 and n = 20 one
        // round runs (18 <= 20), and the loop below tests the places 16 and 17.
        for (; i + m - 1 + kLanes <= n; i += kLanes) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
            seen = _mm_or_si128(seen, a);
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, firstCase), firstWanted),
                              _mm_cmpeq_epi8(_mm_or_si128(b, lastCase), lastWanted))));
            while (mask != 0) {
                if (MatchesAt(h + i + static_cast<std::size_t>(std::countr_zero(mask)))) {
                    return TAnswer::kFound;
                }
                // Clears the lowest set bit, so candidates are tried from left to right: 0b10100
                // becomes 0b10000.
                mask &= mask - 1;
            }
        }
        // The mask gathers the top bit of each byte, which is set just for bytes from 0x80 up.
        high = _mm_movemask_epi8(seen) != 0;
#endif
        for (std::size_t at = i; at + m <= n; ++at) {
            if (MatchesAt(h + at)) {
                return TAnswer::kFound;
            }
        }
    }
    // Bytes [0, i) were seen above.
    return high || HasHighBytes(h + i, h + n) ? TAnswer::kNotAscii : TAnswer::kNotFound;
}

std::optional<std::vector<std::uint8_t>> HexSearchBytes(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        c = static_cast<char>(c | kCaseBit);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::vector<std::uint8_t> bytes;
    std::size_t i = text.find_first_not_of(' ');
    while (i != std::string_view::npos) {
        // The length is tested first, so a single digit left at the end is refused before text[i +
        // 1] is read.
        if (i + 2 > text.size() || digit(text[i]) < 0 || digit(text[i + 1]) < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
        i += 2;
        if (i == text.size()) {
            break;
        }
        // Pairs must be set apart by blanks: "45 00" gives 0x45 and 0x00, while "4500" is refused
        // at its third character.
        if (text[i] != ' ') {
            return std::nullopt;
        }
        i = text.find_first_not_of(' ', i);  // npos: blanks at the end
    }
    if (bytes.size() < kLeastHexSearchBytes) {
        return std::nullopt;
    }
    return bytes;
}

std::size_t FindBytes(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> needle,
                      std::size_t from) {
    // `from` is compared with the size before the subtraction, which would otherwise wrap round.
    if (needle.empty() || from > bytes.size() || bytes.size() - from < needle.size()) {
        return SIZE_MAX;
    }
    const void* found =
        memmem(bytes.data() + from, bytes.size() - from, needle.data(), needle.size());
    // The place is counted from the start of `bytes`, not from `from`.
    return found ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes.data())
                 : SIZE_MAX;
}

TEntrySearch::TEntrySearch(const TDatagramStore& store, std::size_t base,
                           std::vector<std::size_t> shown, TTest test,
                           const std::vector<TRun>& runs, TBytesTest bytesTest)
    : FStore(store),
      FBase(base),
      FShown(std::move(shown)),
      FTest(std::move(test)),
      FBytesTest(std::move(bytesTest)) {
    for (const TRun& run : runs) {
        // Search computes chunk.last - 1, so no empty chunk may be made.
        if (run.first >= run.last) {
            continue;
        }
        const std::size_t count = run.last - run.first;
        for (std::size_t done = 0; done < count; done += kChunkEntries) {
            const std::size_t size = std::min(kChunkEntries, count - done);
            // A backward run is cut from its end: [0, 10000) gives [5904, 10000), [1808, 5904) and
            // [0, 1808).
            const std::size_t first = run.backward ? run.last - done - size : run.first + done;
            FChunks.push_back({first, first + size, run.backward});
        }
    }
    FFound.assign(FChunks.size(), SIZE_MAX);
}

TEntrySearch::~TEntrySearch() {
    Stop();
}

// Uses the shared buffer FText, so only one thread may call this at a time.
std::size_t TEntrySearch::SearchChunk(std::size_t chunk) {
    const std::size_t found = Search(FChunks[chunk], FText, [] { return false; });
    FFound[chunk] = found;
    return found;
}

std::size_t TEntrySearch::Search(const TChunk& chunk, std::string& text,
                                 const std::function<bool()>& abandon) const {
    std::size_t found = SIZE_MAX;
    // With a display filter, the store entries between those shown are read too (one read for
    // many) and passed over.
    std::size_t next = chunk.first;
    std::size_t from = StoreIndex(chunk.first);
    const std::size_t to = StoreIndex(chunk.last - 1) + 1;
    bool stopped = false;
    while (from < to && !stopped) {
        std::size_t visited = SIZE_MAX;
        FStore.ForEach(
            from, to,
            [&](std::size_t index, const TStoredEntry& entry, std::span<const std::uint8_t> bytes) {
                visited = index;
                if (abandon()) {
                    stopped = true;
                    return false;
                }
                // `next` and the visited indices both rise, so one pass pairs them. With 5, 9 and
                // 20 shown and 9 gone from the store, the visit to 20 first moves `next` past 9.
                while (next < chunk.last && StoreIndex(next) < index) {
                    ++next;  // left the store meanwhile
                }
                if (next >= chunk.last || StoreIndex(next) != index) {
                    return true;
                }
                ++next;
                bool match = false;
                if (FBytesTest && entry.kind != TStoredKind::kText) {
                    match = FBytesTest(bytes);
                } else {
                    text.clear();
                    TReportDocument::AppendEntryText(text, entry, bytes);
                    match = FTest(text);
                }
                if (match) {
                    found = index;
                    // Backwards, the last match of the chunk comes first.
                    stopped = !chunk.backward;
                    return chunk.backward;
                }
                return true;
            });
        // An entry that cannot be read shows as empty lines, which hold no match: the rest
        // goes on after it.
        from = visited == SIZE_MAX ? std::max(from + 1, FStore.First()) : visited + 1;
    }
    return found;
}

void TEntrySearch::Start(std::size_t firstChunk, unsigned threads, std::function<void()> finished) {
    // The old threads are joined before the fields they use are written again. Stop also raises
    // FCancel, so it is lowered only afterwards.
    Stop();
    FCancel = false;
    FNextChunk = firstChunk;
    FFinished = std::move(finished);
    threads = std::max(threads, 1u);
    // Set to the full count before any thread exists, so that one ending early is not taken for
    // the last.
    FRunning = threads;
    for (unsigned t = 0; t < threads; ++t) {
        FThreads.emplace_back([this] { Work(); });
    }
}

void TEntrySearch::Work() {
    std::string text;
    while (!FCancel.load(std::memory_order_relaxed)) {
        const std::size_t chunk = FNextChunk.fetch_add(1);
        // Chunk numbers only rise, so once one lies past the best, later ones do too and the
        // worker can end.
        if (chunk >= FChunks.size() || chunk > FBestChunk.load()) {
            break;
        }
        const std::size_t found = Search(FChunks[chunk], text, [this, chunk] {
            return FCancel.load(std::memory_order_relaxed) ||
                   FBestChunk.load(std::memory_order_relaxed) < chunk;
        });
        // An abandoned backward chunk may leave a match here that is not its last. It does not
        // count: either an earlier chunk has a match, or the search was cancelled.
        FFound[chunk] = found;
        if (found != SIZE_MAX) {
            std::size_t best = FBestChunk.load();
            // Keeps the lowest chunk: a failed exchange reloads `best`, and the loop ends once
            // another thread has stored a lower one.
            while (chunk < best && !FBestChunk.compare_exchange_weak(best, chunk)) {
            }
        }
    }
    // fetch_sub gives the value before the subtraction, so 1 marks the last worker. The callback
    // runs on that worker, which cannot join itself: Result and Stop must be called from another
    // thread.
    if (FRunning.fetch_sub(1) == 1 && !FCancel.load() && FFinished) {
        FFinished();
    }
}

void TEntrySearch::Join() {
    for (std::thread& thread : FThreads) {
        thread.join();
    }
    FThreads.clear();
}

void TEntrySearch::Stop() {
    FCancel = true;
    Join();
}

std::size_t TEntrySearch::Result() {
    Join();
    if (FCancel.load()) {
        return SIZE_MAX;
    }
    // The chunks searched on the caller's thread come first; then the first chunk found.
    for (std::size_t chunk = 0; chunk < FChunks.size(); ++chunk) {
        if (FFound[chunk] != SIZE_MAX) {
            return FFound[chunk];
        }
    }
    return SIZE_MAX;
}

}  // namespace kelvaro
