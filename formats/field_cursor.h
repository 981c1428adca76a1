// A cursor over the bytes of one header, block or option value, read field by field in the byte
// order of the file or section they belong to. The bytes are hostile: a read past the end gives
// 0 and leaves the cursor at the end, marked Overrun(), never touching a byte beyond the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kelvaro::format {

class TFieldCursor {
public:
    // `swapped`: the bytes' order differs from this machine's.
    TFieldCursor(std::span<const std::uint8_t> bytes, bool swapped)
        : FBytes(bytes), FSwapped(swapped) {}

    std::uint8_t U8() { return Take<std::uint8_t>(); }
    std::uint16_t U16() { return Take<std::uint16_t>(); }
    std::uint32_t U32() { return Take<std::uint32_t>(); }
    std::uint64_t U64() { return Take<std::uint64_t>(); }

    // The next `count` bytes as they are; empty (and Overrun()) when fewer are left.
    std::span<const std::uint8_t> Bytes(std::size_t count) {
        if (!Has(count)) {
            return {};
        }
        const auto taken = FBytes.subspan(FOffset, count);
        FOffset += count;
        return taken;
    }

    void Skip(std::size_t count) { Bytes(count); }

    std::size_t Remaining() const { return FBytes.size() - FOffset; }
    // A read asked for more than was left.
    bool Overrun() const { return FOverrun; }
    bool Swapped() const { return FSwapped; }

private:
    bool Has(std::size_t count) {
        if (count <= Remaining()) {
            return true;
        }
        FOffset = FBytes.size();
        FOverrun = true;
        return false;
    }

    template <typename T>
    T Take() {
        const auto bytes = Bytes(sizeof(T));
        if (bytes.empty()) {
            return 0;
        }
        T value = 0;
        std::memcpy(&value, bytes.data(), sizeof value);
        if (FSwapped) {
            value = ByteSwapped(value);
        }
        return value;
    }

    static std::uint8_t ByteSwapped(std::uint8_t value) { return value; }
    static std::uint16_t ByteSwapped(std::uint16_t value) { return __builtin_bswap16(value); }
    static std::uint32_t ByteSwapped(std::uint32_t value) { return __builtin_bswap32(value); }
    static std::uint64_t ByteSwapped(std::uint64_t value) { return __builtin_bswap64(value); }

    std::span<const std::uint8_t> FBytes;
    std::size_t FOffset = 0;
    bool FSwapped = false;
    bool FOverrun = false;
};

}  // namespace kelvaro::format
