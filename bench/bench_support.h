// Shared by the benchmarks.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kelvaro::bench {

// A field of /proc/self/status in KiB ("RssAnon:", "VmHWM:"); 0 when it is not there.
inline std::size_t StatusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    std::size_t value = 0;
    while (status >> key) {
        if (key == field) {
            status >> value;
            return value;
        }
    }
    return 0;
}

// Anonymous resident memory in KiB: the heap and stacks, not the pages of files the program
// reads (the datagram store's file is the kernel's page cache, given back under pressure).
inline std::size_t RssAnonKiB() {
    return StatusKiB("RssAnon:");
}

// Processor seconds, user and system, of RUSAGE_SELF (the process) or RUSAGE_THREAD (the caller).
inline double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

// The same for IPv6 (size at least 48): a UDP datagram between two global addresses, one with a
// zero run, with random bytes after the UDP header.
inline std::vector<std::uint8_t> Udp6Datagram(std::size_t size, std::mt19937& random) {
    std::vector<std::uint8_t> d(size);
    for (auto& b : d) {
        b = static_cast<std::uint8_t>(random());
    }
    const std::size_t payload = size - 40;
    const std::uint8_t header[] = {0x60, 0, 0, 0, static_cast<std::uint8_t>(payload >> 8),
                                   static_cast<std::uint8_t>(payload), 17, 64,
                                   // 2001:db8:85a3::8a2e:370:7334
                                   0x20, 0x01, 0x0d, 0xb8, 0x85, 0xa3, 0, 0, 0, 0, 0x8a, 0x2e, 0x03,
                                   0x70, 0x73, 0x34,
                                   // 2001:db8:1:2:3:4:5:6
                                   0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6,
                                   // ports 12345 -> 53, length
                                   0x30, 0x39, 0x00, 0x35, static_cast<std::uint8_t>(payload >> 8),
                                   static_cast<std::uint8_t>(payload)};
    std::memcpy(d.data(), header, sizeof header);
    return d;
}

}  // namespace kelvaro::bench
