// Failures as gtest prints them: an assertion that expected none shows the line the user would
// have seen.
#pragma once

#include <ostream>

#include "error_line.h"

namespace kelvaro {

inline void PrintTo(const TFailure& failure, std::ostream* out) {
    *out << (failure ? FailureLine(failure) : "no failure");
}

}  // namespace kelvaro
