// A block's or record's fixed fields as the program writes them, stored little-endian: each
// straight where it goes in the block (StoreLittleEndian), or gathered in order into an array of
// their exact size, which then goes onto the output in one insert instead of a byte at a time.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace kelvaro::format {

// Stores `value` little-endian at `at`, which has room for it: a field written straight where it
// goes. A block made a field at a time so (the capture helper's, once per datagram) is not first
// gathered in an array and then copied, whose wider reads of narrower writes just made stall the
// processor.
template <typename T>
void StoreLittleEndian(std::uint8_t* at, T value) {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (std::endian::native == std::endian::big && sizeof(T) == 2) {
        value = __builtin_bswap16(value);
    } else if constexpr (std::endian::native == std::endian::big && sizeof(T) == 4) {
        value = __builtin_bswap32(value);
    } else if constexpr (std::endian::native == std::endian::big && sizeof(T) == 8) {
        value = __builtin_bswap64(value);
    }
    std::memcpy(at, &value, sizeof value);
}

template <std::size_t kSize>
class TLittleEndianFields {
public:
    TLittleEndianFields& U16(std::uint16_t value) { return Store(value); }
    TLittleEndianFields& U32(std::uint32_t value) { return Store(value); }
    TLittleEndianFields& U64(std::uint64_t value) { return Store(value); }

    // Zero bytes: a reserved field or padding.
    TLittleEndianFields& Zeros(std::size_t count) {
        FOffset += std::min(count, kSize - FOffset);
        return *this;
    }

    // Appends what is stored so far.
    void AppendTo(std::vector<std::uint8_t>& out) const {
        out.insert(out.end(), FBytes.begin(),
                   FBytes.begin() + static_cast<std::ptrdiff_t>(FOffset));
    }

private:
    template <typename T>
    TLittleEndianFields& Store(T value) {
        if (kSize - FOffset < sizeof value) {
            return *this;  // more fields than the array holds: a writer's slip, never past it
        }
        StoreLittleEndian(FBytes.data() + FOffset, value);
        FOffset += sizeof value;
        return *this;
    }

    std::array<std::uint8_t, kSize> FBytes{};
    std::size_t FOffset = 0;
};

}  // namespace kelvaro::format
