#pragma once

#include <string>
#include <string_view>

#include "error_line.h"

namespace kelvaro {

// The line that follows a refused capture: the command that gives this user the right to capture
// through the capture helper at `helperPath`. An installed helper (group kelvaro, mode 0750) that
// this user may not run asks for membership of that group; any other gets the capability itself,
// with a warning that then every user may capture and the commands that keep it to the user's
// group.
std::string CaptureRightsRemedy(const std::string& helperPath);

}  // namespace kelvaro
