/*
 * Builds message text in two separate ways: ErrorLine prefixes what OneLineText has stripped of
 * control bytes, and FilledText puts values into a pattern as they come.
 */
#include "error_line.h"

#include <algorithm>
#include <iterator>

namespace kelvaro {
namespace {

constexpr char kErrorPrefix[] = "Ошибка: ";
constexpr unsigned char kFirstPrintable = ' ';
constexpr unsigned char kDelete = 0x7F;

bool IsControl(char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up would compare as below blank and be dropped.
    const auto byte = static_cast<unsigned char>(c);
    return byte < kFirstPrintable || byte == kDelete;
}

}  // namespace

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
    // Only the rest of the pattern is searched, so a "{}" inside a value stays; "{} of {}" with
    // just "3" gives "3 of {}".
    for (std::size_t slot = pattern.find(kSlot);
         slot != std::string_view::npos && value != values.end(); slot = pattern.find(kSlot)) {
        text.append(pattern.substr(0, slot)).append(*value++);
        pattern.remove_prefix(slot + kSlot.size());
    }
    return text.append(pattern);
}

}  // namespace kelvaro
