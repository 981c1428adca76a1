// Waiting for a condition nothing signals (a thread's state, a file, another process): it is
// asked again after each pause until it holds or the deadline passes. Where an event exists,
// wait on that instead (TTestHost::WaitFor, or event_wait.h's WaitFor for the GUI's events).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kelvaro::test {

inline constexpr std::chrono::milliseconds kPollPause{2};

// Asks `done` until it holds (true) or `limit` passes (false), calling `pause` in between.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      const std::function<void()>& pause) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pause();
    }
    return true;
}

// The same, sleeping a moment between the questions.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return WaitUntil(done, limit, [] { std::this_thread::sleep_for(kPollPause); });
}

}  // namespace kelvaro::test
