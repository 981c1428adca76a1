#pragma once

#include <string>
#include <string_view>

namespace kelvaro {

// The system's text for an errno value, without trailing control characters, blanks and full
// stops. Thread-safe.
std::string SystemErrorText(int code);

// The line shown in the view for a failed system call (ErrorLine with the system's text).
std::string ErrorReport(int code);
// The same line for a failure told by a library's own message (ErrorLine).
std::string ErrorReportText(std::string_view text);

// The line that follows a refused capture: the command that gives this user the right to capture
// through the capture helper at `helperPath`. An installed helper (group kelvaro, mode 0750) that
// this user may not run asks for membership of that group; any other gets the capability itself,
// with a warning that then every user may capture and the commands that keep it to the user's
// group.
std::string CaptureRightsRemedy(const std::string& helperPath);

}  // namespace kelvaro
