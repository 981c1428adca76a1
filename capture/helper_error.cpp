#include "helper_error.h"

#include <charconv>
#include <utility>

#include "error_line.h"

namespace kelvaro {
namespace {

constexpr char kNumberEnd[] = ": ";
// The line's numbers for what has no errno value.
constexpr int kMessageNumber = -1;
constexpr int kFilterNumber = -2;
constexpr char kBlanks[] = " \t\r\f\v";

// True for a byte that continues a UTF-8 character: a cut must not fall before one.
bool IsContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The lines of `text`, last first, each without its line feed.
template <typename TOnLine>
bool FromTheEnd(std::string_view text, TOnLine&& onLine) {
    while (!text.empty()) {
        if (text.back() == '\n') {
            text.remove_suffix(1);
            continue;
        }
        const std::size_t start = text.rfind('\n');
        const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
        if (onLine(text.substr(from))) {
            return true;
        }
        text.remove_suffix(text.size() - from);
    }
    return false;
}

bool ParseLine(std::string_view line, TFailure& failure) {
    if (!line.starts_with(kHelperErrorPrefix)) {
        return false;
    }
    line.remove_prefix(sizeof kHelperErrorPrefix - 1);
    int code = 0;
    const auto [end, status] = std::from_chars(line.data(), line.data() + line.size(), code);
    if (status != std::errc() || end == line.data()) {
        return false;
    }
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    if (!line.starts_with(kNumberEnd)) {
        // "error 5:" with nothing after it is a line without a text.
        if (line != ":") {
            return false;
        }
        line = {};
    } else {
        line.remove_prefix(sizeof kNumberEnd - 1);
    }
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    std::string text = OneLineText(line);
    if (code > 0) {
        failure = {TFailureKind::kSystem, code, std::move(text), {}};
    } else if (code == kFilterNumber) {
        failure = TFailure::Filter(std::move(text));
    } else {
        // A library's message, a refused system call, or a number no helper writes: its text
        // is all there is to tell.
        failure = TFailure::Message(std::move(text));
    }
    return true;
}

}  // namespace

std::string HelperErrorLine(const TFailure& failure) {
    int code = kMessageNumber;
    if (failure.Is(TFailureKind::kSystem)) {
        code = failure.code;
    } else if (failure.Is(TFailureKind::kFilter)) {
        code = kFilterNumber;
    }
    std::string line = OneLineText(failure.text);
    if (line.size() > kMaxHelperErrorText) {
        std::size_t cut = kMaxHelperErrorText;
        while (cut > 0 && IsContinuation(line[cut])) {
            --cut;
        }
        line.resize(cut);
    }
    return kHelperErrorPrefix + std::to_string(code) + kNumberEnd + line + "\n";
}

bool ParseHelperError(std::string_view errors, TFailure& failure) {
    return FromTheEnd(errors,
                      [&failure](std::string_view line) { return ParseLine(line, failure); });
}

std::string LastErrorText(std::string_view errors) {
    std::string text;
    FromTheEnd(errors, [&text](std::string_view line) {
        text = OneLineText(line);
        const std::size_t first = text.find_first_not_of(kBlanks);
        if (first == std::string::npos) {
            text.clear();
            return false;
        }
        text.erase(0, first);
        text.erase(text.find_last_not_of(kBlanks) + 1);
        return true;
    });
    return text;
}

}  // namespace kelvaro
