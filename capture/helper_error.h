// How the capture helper tells why it failed: one line on its standard error, beside its pcapng
// stream and after the last of it, readable by a person in a terminal and parsed by the capture
// thread:
//
//     kelvaro-capture: error <N>: <text>
//
// N is an errno value, -1 (a library's or the helper's own message: the text says it), -2 (the
// filter expression was refused, the text says why) or -3 (its sandbox refused a system call, the
// text names it); the text is one line, at most kMaxHelperErrorText bytes. These numbers are the
// line's alone: on either side of it the failure is a TFailure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvaro {

// error_line.h; declared only, so that the sandbox's handler takes the line's constants alone.
struct TFailure;

inline constexpr char kHelperErrorPrefix[] = "kelvaro-capture: error ";
// The start of the line for a system call the helper's sandbox refused; the call's number and
// kHelperRefusedCallEnd follow. Put together by its signal handler, which may not allocate.
inline constexpr char kHelperRefusedCallPrefix[] = "kelvaro-capture: error -3: system call ";
inline constexpr char kHelperRefusedCallEnd[] = " refused\n";
inline constexpr std::size_t kMaxHelperErrorText = 512;
// Not a failure, and so no error line: said when the capture ended because standard input did,
// which from a script or over ssh without a terminal may happen at once.
inline constexpr char kHelperInputEndedLine[] =
    "kelvaro-capture: its input ended, capture stopped\n";

// The line for `failure`, ending in a line feed: a system failure gives its errno value, a refused
// filter expression -2, anything else -1; its text made one line and cut to kMaxHelperErrorText
// bytes (at a character's start). The text goes as it is: a system failure without one of its
// own gets the system's text from the caller, or goes without.
std::string HelperErrorLine(const TFailure& failure);

// Looks for the helper's error line in what it wrote to standard error (the last one counts): true
// and `failure` set when there is one. A positive number is a system failure with that errno
// value, -2 a refused filter expression, any other a message (TFailureKind::kMessage); each keeps
// the line's text. A line of that form with a number that is not one is no such line.
bool ParseHelperError(std::string_view errors, TFailure& failure);

// The last line of `errors` that holds more than blanks, made one line; empty when there is none.
std::string LastErrorText(std::string_view errors);

}  // namespace kelvaro
