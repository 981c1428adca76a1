// Shared by the benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kelvaro::bench {

// Anonymous resident memory in KiB: the heap and stacks, not the pages of files the program
// reads (the datagram store's file is the kernel's page cache, given back under pressure).
inline std::size_t RssAnonKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    std::size_t value = 0;
    while (status >> key) {
        if (key == "RssAnon:") {
            status >> value;
            return value;
        }
    }
    return 0;
}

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
