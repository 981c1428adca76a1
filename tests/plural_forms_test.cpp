/*
 * Checks which of three Russian word forms follows a number, by comparing RussianPlural with a
 * table of counts and expected forms.
 */
#include "plural_forms.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace kelvaro {
namespace {

TEST(RussianPlural, PacketAfterCount) {
    struct TCase {
        std::uint64_t count;
        std::string_view form;
    };
    // The last digit picks the form, except that endings 11 to 14 take the same form as 0: 21
    // gives "пакет", but 111 gives "пакетов".
    const TCase cases[] = {
        {0, "пакетов"},          {1, "пакет"},    {2, "пакета"},    {3, "пакета"},
        {4, "пакета"},           {5, "пакетов"},  {10, "пакетов"},  {11, "пакетов"},
        {12, "пакетов"},         {14, "пакетов"}, {15, "пакетов"},  {20, "пакетов"},
        {21, "пакет"},           {22, "пакета"},  {24, "пакета"},   {25, "пакетов"},
        {101, "пакет"},          {104, "пакета"}, {111, "пакетов"}, {112, "пакетов"},
        {114, "пакетов"},        {121, "пакет"},  {1001, "пакет"},  {1011, "пакетов"},
        {UINT64_MAX, "пакетов"},  // 18446744073709551615: ends in 15
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(RussianPlural(c.count, kPacketForms), c.form) << c.count;
    }
}

}  // namespace
}  // namespace kelvaro
