// The form of a Russian noun that follows a count: "1 пакет", "2 пакета", "5 пакетов".
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvaro {

// The three forms a Russian noun takes after a number.
struct TRussianNounForms {
    std::string_view one;   // 1, 21, 101: "пакет"
    std::string_view few;   // 2–4, 22–24: "пакета"
    std::string_view many;  // 0, 5–20, 25–30, 111–114: "пакетов"
};

inline constexpr TRussianNounForms kPacketForms{"пакет", "пакета", "пакетов"};

// The form that follows `count`. The last two digits decide: 11–14 take the "many" form
// whatever their last digit, otherwise the last digit does.
constexpr std::string_view RussianPlural(std::uint64_t count, const TRussianNounForms& forms) {
    constexpr std::uint64_t kTeensFirst = 11;
    constexpr std::uint64_t kTeensLast = 14;
    const std::uint64_t lastTwo = count % 100;
    const std::uint64_t last = count % 10;
    if (lastTwo >= kTeensFirst && lastTwo <= kTeensLast) {
        return forms.many;
    }
    if (last == 1) {
        return forms.one;
    }
    if (last >= 2 && last <= 4) {
        return forms.few;
    }
    return forms.many;
}

}  // namespace kelvaro
