// The interface-entry address rule over any text: the address is a prefix with no blank, and
// an entry made from a blank-free address gives that address back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "interface_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string address = kelvaro::AddressOfEntry(text);
    if (text.compare(0, address.size(), address) != 0 || address.find(' ') != std::string::npos) {
        std::abort();
    }
    // Split the input into the entry's three parts at NUL bytes.
    const auto first = text.find('\0');
    const auto second = first == std::string::npos ? first : text.find('\0', first + 1);
    if (second == std::string::npos) {
        return 0;
    }
    kelvaro::TInterfaceAddress entry{text.substr(0, first),
                                     text.substr(first + 1, second - first - 1),
                                     text.substr(second + 1), false};
    if (entry.address.find(' ') == std::string::npos &&
        kelvaro::AddressOfEntry(kelvaro::FormatInterfaceEntry(entry)) != entry.address) {
        std::abort();
    }
    return 0;
}
