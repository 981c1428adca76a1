#pragma once

#include <string>
#include <string_view>

namespace kelvaro {

// The system's text for an errno value, without trailing control characters, blanks and full
// stops. Thread-safe.
std::string SystemErrorText(int code);

// The line shown in the view for a failed system call.
std::string ErrorReport(int code);
// The same line for a failure told by a library's own message (control characters dropped).
std::string ErrorReportText(std::string_view text);

// The line that follows a refused capture: how to give this program the rights it needs.
std::string CaptureRightsRemedy();

}  // namespace kelvaro
