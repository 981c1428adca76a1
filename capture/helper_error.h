// How the capture helper tells why it failed: one line on its standard error, beside its pcapng
// stream and after the last of it, readable by a person in a terminal and parsed by the capture
// thread:
//
//     kelvaro-capture: error <N>: <text>
//
// N is an errno value, or kCaptureLibraryError (-1: the text is libpcap's) or kCaptureFilterError
// (-2: the filter expression was refused, the text says why); the text is one line, at most
// kMaxHelperErrorText bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvaro {

inline constexpr char kHelperErrorPrefix[] = "kelvaro-capture: error ";
inline constexpr std::size_t kMaxHelperErrorText = 512;
// Not a failure, and so no error line: said when the capture ended because standard input did,
// which from a script or over ssh without a terminal may happen at once.
inline constexpr char kHelperInputEndedLine[] =
    "kelvaro-capture: its input ended, capture stopped\n";

// The line for `code` and `text`, ending in a line feed; the text made one line and cut to
// kMaxHelperErrorText bytes (at a character's start).
std::string HelperErrorLine(int code, std::string_view text);

struct THelperError {
    int code = 0;
    std::string text;
};

// Looks for the helper's error line in what it wrote to standard error (the last one counts): true
// and `error` set when there is one. A line of that form with a number that is not one is no
// such line.
bool ParseHelperError(std::string_view errors, THelperError& error);

// The last line of `errors` that holds more than blanks, made one line; empty when there is none.
std::string LastErrorText(std::string_view errors);

}  // namespace kelvaro
