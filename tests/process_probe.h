#pragma once
// What a test can see of its own process: open descriptors, threads, resident memory.
#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

#include "deadline_wait.h"

namespace kelvaro::test {

// Sanitizers keep memory of their own per thread and per allocation (shadow state, quarantine),
// so resident-memory figures only mean something without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline std::size_t CountEntries(const char* directory) {
    std::size_t count = 0;
    if (DIR* dir = opendir(directory)) {
        while (readdir(dir)) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

inline std::size_t OpenDescriptors() {
    return CountEntries("/proc/self/fd");
}

// A thread that has been joined can stay listed for a moment while the kernel finishes its exit,
// so this waits (up to a second) for the count to come down to `expected`.
inline std::size_t ThreadCountSettled(std::size_t expected) {
    std::size_t count = 0;
    WaitUntil(
        [&] {
            count = CountEntries("/proc/self/task");
            return count <= expected;
        },
        std::chrono::seconds(1));
    return count;
}

inline std::size_t ThreadCount() {
    return CountEntries("/proc/self/task");
}

// Resident set size in KiB, from /proc/self/status.
inline std::size_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            std::size_t kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

}  // namespace kelvaro::test
