// Waiting in GUI tests: the event loop spins while a condition is awaited, so queued signals,
// timers and the view's draining all run meanwhile.
#pragma once

#include <QElapsedTimer>
#include <QTest>

#include <functional>

namespace kelvaro::test {

// Spins the event loop until `done` holds (true) or `limitMs` passes (false).
inline bool WaitFor(const std::function<bool()>& done, int limitMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QTest::qWait(5);
    }
    return true;
}

}  // namespace kelvaro::test
