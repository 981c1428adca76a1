// Waiting in GUI tests: the event loop spins while a condition is awaited, so queued signals,
// timers and the view's draining all run meanwhile.
#pragma once

#include <QTest>

#include <chrono>
#include <functional>

#include "deadline_wait.h"

namespace kelvaro::test {

// Spins the event loop until `done` holds (true) or `limitMs` passes (false).
inline bool WaitFor(const std::function<bool()>& done, int limitMs = 5000) {
    constexpr int kEventSliceMs = 5;
    return WaitUntil(done, std::chrono::milliseconds(limitMs), [] { QTest::qWait(kEventSliceMs); });
}

}  // namespace kelvaro::test
