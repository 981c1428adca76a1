// The display filter's job, shared by the window's sources that start, end and free it.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "display_filter.h"
#include "main_window.h"
#include "report_document.h"

namespace kelvaro {

// The display filter's worker and what it hands back. The compiling process is ended through
// `stopFd`, an eventfd written to cancel.
struct TfrmMain::TDisplayFilterJob {
    std::thread thread;
    std::atomic<bool> cancel{false};
    std::atomic<std::size_t> done{0};
    // Set by the worker as it ends: the progress timer looks at it too, so the end is taken
    // even should the worker's queued call come late.
    std::atomic<bool> finished{false};
    std::size_t total = 0;
    int stopFd = -1;
    std::string expression;
    TDisplayFilter filter;
    std::vector<std::size_t> shown;
    // What the view and the list take in, each its own, made on the worker from `shown`.
    TShownIndex index;
    std::vector<std::size_t> listShown;
    std::size_t listTexts = 0;  // text entries among listShown
    TFailure failure;

    ~TDisplayFilterJob() {
        if (stopFd >= 0) {
            ::close(stopFd);
        }
    }
};

}  // namespace kelvaro
