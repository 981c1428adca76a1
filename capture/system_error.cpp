#include "system_error.h"

#include <cstring>

namespace kelvaro {
namespace {

constexpr char kErrorPrefix[] = "Ошибка: ";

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

}  // namespace kelvaro
