// Datagrams per second over the last minute, from a running total read now and then.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace kelvaro {

class TRateHistory {
public:
    static constexpr std::size_t kSeconds = 60;

    // Records the running total as it stood at `second` (whole seconds on a monotonic clock).
    // A second ends at the first reading of a later one: what came in up to then counts for it,
    // and seconds that passed without a reading count nothing.
    void Record(std::int64_t second, std::uint64_t total) {
        if (FSecond && second > *FSecond) {
            Push(total - std::min(total, FTotalAtStart));
            const std::int64_t skipped = std::min<std::int64_t>(second - *FSecond - 1, kSeconds);
            for (std::int64_t i = 0; i < skipped; ++i) {
                Push(0);
            }
        }
        if (!FSecond || second > *FSecond) {
            FSecond = second;
            FTotalAtStart = total;
        }
    }

    // The finished seconds, oldest first.
    const std::deque<std::uint64_t>& PerSecond() const { return FPerSecond; }
    // The last finished second's count.
    std::uint64_t Current() const { return FPerSecond.empty() ? 0 : FPerSecond.back(); }
    std::uint64_t Peak() const {
        std::uint64_t peak = 0;
        for (const std::uint64_t count : FPerSecond) {
            peak = count > peak ? count : peak;
        }
        return peak;
    }

    void Reset() { *this = {}; }

private:
    void Push(std::uint64_t count) {
        FPerSecond.push_back(count);
        if (FPerSecond.size() > kSeconds) {
            FPerSecond.pop_front();
        }
    }

    std::deque<std::uint64_t> FPerSecond;
    std::optional<std::int64_t> FSecond;
    std::uint64_t FTotalAtStart = 0;
};

}  // namespace kelvaro
