// Waiting in GUI tests: the event loop spins while a condition is awaited, so queued signals,
// timers and the view's draining all run meanwhile; and counting a widget's paints meanwhile.
#pragma once

#include <QEvent>
#include <QObject>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <functional>

#include "deadline_wait.h"

namespace kelvaro::test {

// Spins the event loop until `done` holds (true) or `limitMs` passes (false).
inline bool WaitFor(const std::function<bool()>& done, int limitMs = 5000) {
    constexpr int kEventSliceMs = 5;
    return WaitUntil(done, std::chrono::milliseconds(limitMs), [] { QTest::qWait(kEventSliceMs); });
}

// Counts the paint events a widget gets.
struct TPaintCounter : QObject {
    explicit TPaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
    int paints = 0;
};

}  // namespace kelvaro::test
