// Shared by the benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace kelvaro::bench {

// A UDP datagram of `size` bytes, 198.18.0.1:12345 -> 198.18.0.2:53, its payload from `random`.
inline std::vector<std::uint8_t> UdpDatagram(std::size_t size, std::mt19937& random) {
    std::vector<std::uint8_t> d(size);
    for (auto& b : d) {
        b = static_cast<std::uint8_t>(random());
    }
    const std::uint8_t header[] = {0x45,
                                   0,
                                   static_cast<std::uint8_t>(size >> 8),
                                   static_cast<std::uint8_t>(size),
                                   0x12,
                                   0x34,
                                   0x40,
                                   0,
                                   64,
                                   17,
                                   0,
                                   0,
                                   198,
                                   18,
                                   0,
                                   1,
                                   198,
                                   18,
                                   0,
                                   2,
                                   0x30,
                                   0x39,
                                   0x00,
                                   0x35};
    std::memcpy(d.data(), header, sizeof header);
    d[24] = static_cast<std::uint8_t>((size - 20) >> 8);
    d[25] = static_cast<std::uint8_t>(size - 20);
    return d;
}

}  // namespace kelvaro::bench
