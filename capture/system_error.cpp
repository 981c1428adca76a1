#include "system_error.h"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace kelvaro {
namespace {

constexpr char kErrorPrefix[] = "Ошибка: ";
constexpr char kRemedyPrefix[] =
    "Нужны права на захват: sudo setcap cap_net_raw,cap_net_admin+eip ";

// The path as a shell word, so that the command can be pasted as it stands.
std::string ShellWord(const std::string& path) {
    const bool plain = !path.empty() && path.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789/._+-") == std::string::npos;
    if (plain) {
        return path;
    }
    std::string word = "'";
    for (const char c : path) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

// strerror_r comes in two shapes; overloads pick whichever this C library declares.
[[maybe_unused]] const char* StrerrorResult(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* StrerrorResult(const char* result, const char*) {
    return result;
}

}  // namespace

std::string SystemErrorText(int code) {
    char buffer[256] = {};
    const char* text = StrerrorResult(strerror_r(code, buffer, sizeof buffer), buffer);
    std::string result = text ? text : "Unknown error " + std::to_string(code);
    while (!result.empty()) {
        const unsigned char last = static_cast<unsigned char>(result.back());
        if (last > ' ' && last != '.') {
            break;
        }
        result.pop_back();
    }
    return result;
}

std::string ErrorReport(int code) {
    return kErrorPrefix + SystemErrorText(code);
}

std::string ErrorReportText(std::string_view text) {
    std::string line = kErrorPrefix;
    for (const char c : text) {
        // Only the line's own text: a control character would break it or act on a terminal.
        if (static_cast<unsigned char>(c) >= ' ' && c != 0x7F) {
            line += c;
        }
    }
    return line;
}

std::string CaptureRightsRemedy() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string program =
        length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("kelvaro");
    return kRemedyPrefix + ShellWord(program);
}

}  // namespace kelvaro
