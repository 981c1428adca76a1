// What went wrong, and the one-line texts it is told with: every error line the program shows is
// made here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kelvaro {

// `text` fit for one line of the view: control characters (below blank, and DEL) dropped, since
// they would break the line or act on a terminal the text is pasted into. Library messages may
// quote names that hold any byte, so every outside text passes through here.
std::string OneLineText(std::string_view text);

// The line shown for a failure: "Ошибка: " and the reason, made one line.
std::string ErrorLine(std::string_view reason);

// The system's text for an errno value, without trailing control characters, blanks and full
// stops. Thread-safe.
std::string SystemErrorText(int code);

// The reason a refused filter expression's line gives: what it is about, in the window's words,
// then why (libpcap's message, the capture helper's, or FilterTooLongReason).
std::string FilterRefusedText(std::string_view why);
// Why an expression over the longest one taken is refused, in the window's words.
std::string FilterTooLongReason(std::size_t maxBytes);

enum class TFailureKind : std::uint8_t {
    kNone,
    // A system call failed: `code` is its errno value.
    kSystem,
    // A library or another program said why: `text` is its message (libpcap's, the helper's).
    kMessage,
    // The capture data is not pcap or pcapng as the formats allow: `text` says how.
    kDamaged,
    // The filter expression was refused: `text` says why. It is the expression's fault, whatever
    // source it was meant for, so its line names none.
    kFilter,
};

// Why a capture, a reading or a file operation failed, and what it was about.
struct TFailure {
    TFailureKind kind = TFailureKind::kNone;
    int code = 0;
    std::string text;
    // The file or stream the failure is about, as its line names it; empty: none named (standard
    // input, a capture).
    std::string source;

    explicit operator bool() const { return kind != TFailureKind::kNone; }
    friend bool operator==(const TFailure&, const TFailure&) = default;
    bool Is(TFailureKind other) const { return kind == other; }

    static TFailure System(int code, std::string source = {}) {
        return code == 0 ? TFailure{}
                         : TFailure{TFailureKind::kSystem, code, {}, std::move(source)};
    }
    static TFailure Message(std::string text, std::string source = {}) {
        return {TFailureKind::kMessage, 0, std::move(text), std::move(source)};
    }
    static TFailure Damaged(std::string text, std::string source = {}) {
        return {TFailureKind::kDamaged, 0, std::move(text), std::move(source)};
    }
    static TFailure Filter(std::string why) {
        return {TFailureKind::kFilter, 0, std::move(why), {}};
    }
};

// The reason alone, without "Ошибка: " and without the source's name.
std::string FailureReason(const TFailure& failure);
// The line shown for a failure: ErrorLine of the source's name, ": " and the reason; the reason
// alone when no source is named or the filter expression was refused.
std::string FailureLine(const TFailure& failure);

// `pattern` with each "{}" replaced by the next of `values`: the program's texts keep their
// words in one piece whatever language puts the values where.
std::string FilledText(std::string_view pattern, std::initializer_list<std::string> values);

}  // namespace kelvaro
