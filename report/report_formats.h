// The line formats of a packet report, kept together and apart from the code that fills them,
// so that the report's wording can be changed in one place. Each is a printf-style format that
// TLineFormat checks against the arguments of its call when the program is compiled; the
// builder appends the line end its caller asks for.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelvaro::formats {

// 78 characters: the width of a full dump row without its line end, plus one.
inline constexpr char kSeparatorLine[] =
    "==============================================================================";
// No line of a report is wider: a view wide enough shows each of its lines on one row.
inline constexpr std::size_t kWidestReportLine = sizeof kSeparatorLine - 1;
// The packet number is 64-bit: a long capture passes 2^31 datagrams.
inline constexpr char kPacketIdLine[] = "Packet ID: %-5" PRIu64 " TTL: %u";
inline constexpr char kPacketSizeLine[] = "Packet size: %-5zu bytes type: %s";
inline constexpr char kIcmpLine[] = "ICMP Type: %s";
inline constexpr char kSourceLine[] = "Source IP      : %15s: %u";
inline constexpr char kDestinationLine[] = "Destination IP : %15s: %u";
inline constexpr char kDumpHeaderLine[] =
    "------------------------------ Packet dump -----------------------------------";
// What the kernel dropped since the capture's previous such line ("datagram" or "datagrams");
// from the second line on, also what it dropped since the capture began, since the lines count
// apart while the status row counts the whole.
inline constexpr char kKernelDropsLine[] = "Dropped by the kernel: %" PRIu64 " %s";
inline constexpr char kKernelDropsWithTotalLine[] =
    "Dropped by the kernel: %" PRIu64 " %s, %" PRIu64 " in all";
// Whether `line` is one of those two: a capture keeps them among its datagrams, with the drops
// they tell, and a reader of it shows them as they are.
constexpr bool IsKernelDropsLine(std::string_view line) {
    const std::string_view format = kKernelDropsLine;
    return line.starts_with(format.substr(0, format.find('%')));
}

// The printf subset a line format may use: %d %i %u %s and %%, with an optional '-' flag, a
// width and the length modifiers hh h l ll j z t. Anything else is refused when compiling,
// because the writer below would print it differently from printf.
namespace detail {

// A format that does not fit its arguments calls one of these from the consteval constructor;
// the call is not a constant expression, so the compiler stops there and names the function.
inline void FormatNeedsMoreArgumentsThanGiven() {}
inline void FormatHasFewerConversionsThanArguments() {}
inline void ConversionNeedsANumberArgument() {}
inline void ConversionNeedsATextArgument() {}
inline void UnsignedConversionGivenASignedArgument() {}
inline void UnsupportedConversionInFormat() {}

enum class EArgKind { Unsigned, Signed, Text, Other };

template <class T>
constexpr EArgKind ArgKind() {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*> ||
                  std::is_same_v<D, std::string_view> || std::is_same_v<D, std::string>) {
        return EArgKind::Text;
    } else if constexpr (std::is_same_v<D, bool> || std::is_same_v<D, char> ||
                         std::is_same_v<D, wchar_t> || std::is_same_v<D, char8_t> ||
                         std::is_same_v<D, char16_t> || std::is_same_v<D, char32_t>) {
        // A character or a truth value given for a number is a slip, not a number.
        return EArgKind::Other;
    } else if constexpr (std::is_integral_v<D>) {
        return std::is_signed_v<D> ? EArgKind::Signed : EArgKind::Unsigned;
    } else {
        return EArgKind::Other;
    }
}

constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool IsLengthModifier(std::string_view m) {
    return m.empty() || m == "hh" || m == "h" || m == "l" || m == "ll" || m == "j" || m == "z" ||
           m == "t";
}

}  // namespace detail

// A line format whose conversions have been checked against the argument types `Args`, in the
// manner of std::format_string; it also keeps where each literal piece lies, so the writer
// does not parse the format again for every datagram.
template <class... Args>
class TLineFormat {
public:
    struct TPiece {
        std::size_t literalBegin = 0;  // the literal text before the field
        std::size_t literalEnd = 0;
        std::size_t width = 0;
        bool leftAlign = false;
    };

    template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
    consteval TLineFormat(const S& format) : FText(format) {
        constexpr std::array<detail::EArgKind, sizeof...(Args)> kinds = {
            detail::ArgKind<Args>()...};
        std::size_t field = 0;
        std::size_t literalBegin = 0;
        std::size_t escapes = 0;
        const std::size_t size = FText.size();
        for (std::size_t i = 0; i < size; ++i) {
            if (FText[i] != '%') {
                continue;
            }
            if (i + 1 < size && FText[i + 1] == '%') {
                FEscapedPercent = true;
                ++escapes;
                ++i;
                continue;
            }
            TPiece piece;
            piece.literalBegin = literalBegin;
            piece.literalEnd = i;
            ++i;
            if (i < size && FText[i] == '-') {
                piece.leftAlign = true;
                ++i;
            }
            // A leading zero would be printf's zero-padding flag, which the writer lacks.
            if (i < size && FText[i] == '0') {
                detail::UnsupportedConversionInFormat();
            }
            for (; i < size && detail::IsDigit(FText[i]); ++i) {
                piece.width = piece.width * 10 + static_cast<std::size_t>(FText[i] - '0');
            }
            // The length modifier only says how wide the argument is; the writer takes the
            // width from the argument's own type, so any standard modifier prints the same.
            const std::size_t modifierBegin = i;
            for (; i < size && std::string_view("hljzt").find(FText[i]) != std::string_view::npos;
                 ++i) {
            }
            if (i >= size ||
                !detail::IsLengthModifier(FText.substr(modifierBegin, i - modifierBegin))) {
                detail::UnsupportedConversionInFormat();
            }
            if (field >= sizeof...(Args)) {
                detail::FormatNeedsMoreArgumentsThanGiven();
            }
            const detail::EArgKind kind = kinds[field < kinds.size() ? field : 0];
            CheckConversion(FText[i], kind);
            FPieces[field < FPieces.size() ? field : 0] = piece;
            ++field;
            literalBegin = i + 1;
        }
        if (field < sizeof...(Args)) {
            detail::FormatHasFewerConversionsThanArguments();
        }
        FTailBegin = literalBegin;
        FLiteralSize = size - FTailBegin - escapes;
        for (std::size_t f = 0; f < FPieces.size(); ++f) {
            FLiteralSize += FPieces[f].literalEnd - FPieces[f].literalBegin;
        }
    }

    // A conversion the writer has, given an argument of the kind it prints.
    static consteval void CheckConversion(char conversion, detail::EArgKind kind) {
        switch (conversion) {
            case 'd':
            case 'i':
                if (kind != detail::EArgKind::Signed && kind != detail::EArgKind::Unsigned) {
                    detail::ConversionNeedsANumberArgument();
                }
                break;
            case 'u':
                if (kind == detail::EArgKind::Signed) {
                    detail::UnsignedConversionGivenASignedArgument();
                } else if (kind != detail::EArgKind::Unsigned) {
                    detail::ConversionNeedsANumberArgument();
                }
                break;
            case 's':
                if (kind != detail::EArgKind::Text) {
                    detail::ConversionNeedsATextArgument();
                }
                break;
            default:
                detail::UnsupportedConversionInFormat();
        }
    }

    std::string_view Text() const { return FText; }
    const TPiece& Piece(std::size_t field) const { return FPieces[field]; }
    std::size_t TailBegin() const { return FTailBegin; }
    bool EscapedPercent() const { return FEscapedPercent; }
    // The characters the literal pieces print, "%%" counted once.
    std::size_t LiteralSize() const { return FLiteralSize; }

private:
    std::string_view FText;
    std::array<TPiece, sizeof...(Args)> FPieces{};
    std::size_t FTailBegin = 0;
    std::size_t FLiteralSize = 0;
    bool FEscapedPercent = false;
};

namespace detail {

// A field's text: digits written in place, or a view of the argument's own text.
struct TFieldText {
    char digits[24];
    std::string_view text;
};

template <class T>
void MakeField(TFieldText& field, const T& value) {
    if constexpr (ArgKind<T>() == EArgKind::Text) {
        if constexpr (std::is_array_v<T>) {
            // A text in a buffer ends at its first NUL, or at the buffer's end if it has none.
            std::size_t n = 0;
            while (n < std::extent_v<T> && value[n] != '\0') {
                ++n;
            }
            field.text = std::string_view(value, n);
        } else if constexpr (std::is_pointer_v<T>) {
            field.text = value ? std::string_view(value) : std::string_view();
        } else {
            field.text = value;
        }
    } else {
        // std::to_chars: no locale and no allocation. snprintf with its locale handling was
        // most of the cost of a small report.
        const auto result = std::to_chars(field.digits, field.digits + sizeof field.digits, value);
        field.text =
            std::string_view(field.digits, static_cast<std::size_t>(result.ptr - field.digits));
    }
}

inline char* WriteLiteral(char* p, std::string_view text, bool escapedPercent) {
    if (!escapedPercent) {
        std::memcpy(p, text.data(), text.size());
        return p + text.size();
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        *p++ = text[i];
        if (text[i] == '%') {
            ++i;  // "%%" prints one
        }
    }
    return p;
}

inline char* WriteField(char* p, std::string_view text, std::size_t width, bool leftAlign) {
    const std::size_t padding = width > text.size() ? width - text.size() : 0;
    if (!leftAlign) {
        std::memset(p, ' ', padding);
        p += padding;
    }
    if (!text.empty()) {  // an empty view may hold a null pointer, which memcpy must not get
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    }
    if (leftAlign) {
        std::memset(p, ' ', padding);
        p += padding;
    }
    return p;
}

}  // namespace detail

// Appends `format` filled with `args`, without a line end. A format that does not fit the
// arguments does not compile. The line's size is known before writing, so `out` grows once.
template <class... Args>
void AppendFormatted(std::string& out, TLineFormat<std::type_identity_t<Args>...> format,
                     const Args&... args) {
    constexpr std::size_t kFields = sizeof...(Args);
    std::array<detail::TFieldText, kFields> fields;
    std::size_t n = 0;
    (detail::MakeField(fields[n++], args), ...);
    std::size_t size = format.LiteralSize();
    for (std::size_t i = 0; i < kFields; ++i) {
        size += std::max(fields[i].text.size(), format.Piece(i).width);
    }
    const std::size_t start = out.size();
    out.resize(start + size);
    char* p = out.data() + start;
    const std::string_view text = format.Text();
    for (std::size_t i = 0; i < kFields; ++i) {
        const auto& piece = format.Piece(i);
        p = detail::WriteLiteral(
            p, text.substr(piece.literalBegin, piece.literalEnd - piece.literalBegin),
            format.EscapedPercent());
        p = detail::WriteField(p, fields[i].text, piece.width, piece.leftAlign);
    }
    detail::WriteLiteral(p, text.substr(format.TailBegin()), format.EscapedPercent());
}

}  // namespace kelvaro::formats
