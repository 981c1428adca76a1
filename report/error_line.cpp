/*
 * Builds error lines from a failure's kind, code and text. FailureLine gets the reason from
 * FailureReason, puts the source's name in front where one applies, and hands the whole to
 * ErrorLine, whose pass through OneLineText strips control characters last. No state is kept
 * between calls.
 */
#include "error_line.h"

#include <cstring>

#include <algorithm>
#include <iterator>

namespace kelvaro {
namespace {

constexpr char kErrorPrefix[] = "Ошибка: ";
constexpr unsigned char kFirstPrintable = ' ';
constexpr unsigned char kDelete = 0x7F;
constexpr char kSourceSeparator[] = ": ";
constexpr char kFilterRefusedPrefix[] = "фильтр не принят: ";
constexpr char kFilterTooLongText[] = "выражение длиннее {} байт";

// The cast matters where plain char is signed: the bytes of Cyrillic UTF-8 text are 0x80 and up,
// would compare as negative and be dropped as control characters.
bool IsControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < kFirstPrintable || byte == kDelete;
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
    // The returned pointer is used, not the buffer: the GNU form may return a fixed string and
    // leave the buffer alone.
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

std::string FilterRefusedText(std::string_view why) {
    return kFilterRefusedPrefix + OneLineText(why);
}

std::string FilterTooLongReason(std::size_t maxBytes) {
    return FilledText(kFilterTooLongText, {std::to_string(maxBytes)});
}

std::string FailureReason(const TFailure& failure) {
    switch (failure.kind) {
        case TFailureKind::kNone:
            return {};
        case TFailureKind::kSystem:
            return SystemErrorText(failure.code);
        case TFailureKind::kFilter:
            return FilterRefusedText(failure.text);
        case TFailureKind::kMessage:
        case TFailureKind::kDamaged:
            break;
    }
    // The text goes out as it came, control characters included; ErrorLine drops them when
    // FailureLine builds the line.
    return failure.text;
}

std::string FailureLine(const TFailure& failure) {
    if (failure.source.empty() || failure.Is(TFailureKind::kFilter)) {
        return ErrorLine(FailureReason(failure));
    }
    return ErrorLine(failure.source + kSourceSeparator + FailureReason(failure));
}

std::string OneLineText(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    std::copy_if(text.begin(), text.end(), std::back_inserter(line),
                 [](char c) { return !IsControl(c); });
    return line;
}

std::string ErrorLine(std::string_view reason) {
    return kErrorPrefix + OneLineText(reason);
}

std::string FilledText(std::string_view pattern, std::initializer_list<std::string> values) {
    constexpr std::string_view kSlot = "{}";
    std::string text;
    const auto* value = values.begin();
    // Inserted values are not searched again, since the pattern moves past each slot: a value
    // holding "{}" stays as it is. Slots without a value remain in the text, and values without a
    // slot are left out.
    for (std::size_t slot = pattern.find(kSlot);
         slot != std::string_view::npos && value != values.end(); slot = pattern.find(kSlot)) {
        text.append(pattern.substr(0, slot)).append(*value++);
        pattern.remove_prefix(slot + kSlot.size());
    }
    return text.append(pattern);
}

}  // namespace kelvaro
