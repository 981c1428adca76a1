// Compiled by the tests with KELVARO_FORMAT_CASE set, never built into a program. Case 0 uses
// fitting formats and must compile; every other case is a line format that does not fit its
// arguments and must stop the compiler with the error the test names.
#include <cstdint>
#include <string>

#include "report_formats.h"

namespace formats = kelvaro::formats;
using formats::AppendFormatted;

void Write(std::string& out, std::uint64_t number, std::uint8_t ttl, const char* text, int sign) {
#if KELVARO_FORMAT_CASE == 0
    AppendFormatted(out, formats::kPacketIdLine, number, ttl);
    AppendFormatted(out, formats::kSourceLine, text, ttl);
    AppendFormatted(out, "%d%% %i", sign, number);
#elif KELVARO_FORMAT_CASE == 1  // one argument short
    AppendFormatted(out, formats::kPacketIdLine, number);
#elif KELVARO_FORMAT_CASE == 2  // one argument too many
    AppendFormatted(out, formats::kIcmpLine, text, number);
#elif KELVARO_FORMAT_CASE == 3  // the address and the port swapped
    AppendFormatted(out, formats::kSourceLine, ttl, text);
#elif KELVARO_FORMAT_CASE == 4  // a text for the size
    AppendFormatted(out, formats::kPacketSizeLine, text, text);
#elif KELVARO_FORMAT_CASE == 5  // a signed number for %u
    AppendFormatted(out, formats::kPacketIdLine, number, sign);
#elif KELVARO_FORMAT_CASE == 6  // a truth value is not a number
    AppendFormatted(out, formats::kPacketIdLine, number, true);
#elif KELVARO_FORMAT_CASE == 7  // zero padding: printf would print what the writer cannot
    AppendFormatted(out, "TTL: %03u", ttl);
#elif KELVARO_FORMAT_CASE == 8  // a conversion outside the subset
    AppendFormatted(out, "TTL: %x", ttl);
#else
#error "KELVARO_FORMAT_CASE names no case"
#endif
    (void)number;
    (void)ttl;
    (void)text;
    (void)sign;
}
