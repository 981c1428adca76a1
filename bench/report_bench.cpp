// The report builder's speed, alone and against tcpdump formatting the same packets.
//
//   build/bench/report_bench                 Google Benchmark figures per datagram size, IPv4
//                                            (BM_Report) and IPv6 (BM_Report6)
//   build/bench/report_bench --vs-tcpdump    the same packets through tcpdump -n -X -r
//   build/bench/report_bench --ipv6-ratio    IPv6 against IPv4 at the same sizes, in alternating
//                                            batches (the best batch of each: a shared, busy
//                                            machine slows both alike)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "packet_report.h"

namespace {

using kelvaro::AppendPacketReport;
using kelvaro::bench::Udp6Datagram;
using kelvaro::bench::UdpDatagram;

void BM_Report(benchmark::State& state) {
    std::mt19937 random(1);
    const auto datagram = UdpDatagram(static_cast<std::size_t>(state.range(0)), random);
    std::string report;
    std::uint64_t number = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        report.clear();
        AppendPacketReport(report, datagram, ++number, -1);
        bytes += report.size();
        benchmark::DoNotOptimize(report.data());
    }
    state.counters["reports/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Report)->Arg(64)->Arg(576)->Arg(1500);

// IPv6 at the same sizes: the extension chain walk and the longer addresses on top of the same
// dump. The goal is at least 0.9 times BM_Report's rate at each size.
void BM_Report6(benchmark::State& state) {
    std::mt19937 random(1);
    const auto datagram = Udp6Datagram(static_cast<std::size_t>(state.range(0)), random);
    std::string report;
    std::uint64_t number = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        report.clear();
        AppendPacketReport(report, datagram, ++number, -1);
        bytes += report.size();
        benchmark::DoNotOptimize(report.data());
    }
    state.counters["reports/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Report6)->Arg(64)->Arg(576)->Arg(1500);

// The same packets, given to tcpdump as a pcap of raw IPv4 and to the builder in memory.
int CompareWithTcpdump() {
    constexpr std::size_t kPackets = 200000;
    constexpr int kRounds = 3;
    const std::size_t sizes[] = {64, 576, 1500, 100, 40};
    std::mt19937 random(7);
    std::vector<std::vector<std::uint8_t>> packets;
    std::size_t totalBytes = 0;
    for (std::size_t i = 0; i < kPackets; ++i) {
        packets.push_back(UdpDatagram(sizes[i % std::size(sizes)], random));
        totalBytes += packets.back().size();
    }

    const std::string path = "/tmp/kelvaro-bench-" + std::to_string(getpid()) + ".pcap";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::perror("pcap");
        return 1;
    }
    constexpr std::uint32_t kLinkTypeRaw = 101;
    const std::uint32_t fileHeader[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, kLinkTypeRaw};
    std::fwrite(fileHeader, sizeof fileHeader, 1, file);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto size = static_cast<std::uint32_t>(packets[i].size());
        const std::uint32_t record[] = {static_cast<std::uint32_t>(1700000000 + i / 1000),
                                        static_cast<std::uint32_t>(i % 1000 * 1000), size, size};
        std::fwrite(record, sizeof record, 1, file);
        std::fwrite(packets[i].data(), 1, size, file);
    }
    std::fclose(file);

    using Clock = std::chrono::steady_clock;
    double tcpdumpBest = 1e30;
    const std::string command = "tcpdump -n -X -r " + path + " >/dev/null 2>&1";
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "tcpdump failed: is it installed?\n");
            std::remove(path.c_str());
            return 1;
        }
        tcpdumpBest =
            std::min(tcpdumpBest, std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::remove(path.c_str());

    double builderBest = 1e30;
    std::string report;
    std::size_t outputBytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        outputBytes = 0;
        const auto start = Clock::now();
        std::uint64_t number = 0;
        for (const auto& p : packets) {
            report.clear();
            AppendPacketReport(report, p, ++number, -1);
            outputBytes += report.size();
        }
        benchmark::DoNotOptimize(report.data());
        builderBest =
            std::min(builderBest, std::chrono::duration<double>(Clock::now() - start).count());
    }

    const double tcpdumpRate = kPackets / tcpdumpBest;
    const double builderRate = kPackets / builderBest;
    std::printf("packets: %zu, mean size %.0f bytes (best of %d rounds each)\n", kPackets,
                static_cast<double>(totalBytes) / kPackets, kRounds);
    std::printf("tcpdump -n -X -r : %10.0f packets/s\n", tcpdumpRate);
    std::printf("report builder   : %10.0f packets/s, %.0f MB/s of report text\n", builderRate,
                static_cast<double>(outputBytes) / builderBest / 1e6);
    std::printf("ratio            : %10.1fx\n", builderRate / tcpdumpRate);
    return 0;
}

// IPv6 reports against IPv4 ones of the same size. Short batches of each, alternating, and the
// best batch of each kind: load from elsewhere hits both kinds alike and drops out of the best.
int CompareIpv6WithIpv4() {
    constexpr int kRounds = 400;
    constexpr int kBatch = 500;
    for (const std::size_t size : {64, 576, 1500}) {
        std::mt19937 random(1);
        const std::vector<std::uint8_t> datagrams[2] = {UdpDatagram(size, random),
                                                        Udp6Datagram(size, random)};
        double bestNs[2] = {1e30, 1e30};
        std::string report;
        std::uint64_t number = 0;
        for (int round = 0; round < kRounds; ++round) {
            for (int kind = 0; kind < 2; ++kind) {
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < kBatch; ++i) {
                    report.clear();
                    AppendPacketReport(report, datagrams[kind], ++number, -1);
                    benchmark::DoNotOptimize(report.data());
                }
                const double ns = std::chrono::duration<double, std::nano>(
                                      std::chrono::steady_clock::now() - start)
                                      .count() /
                                  kBatch;
                bestNs[kind] = std::min(bestNs[kind], ns);
            }
        }
        std::printf("%5zu bytes: IPv4 %6.0f ns, IPv6 %6.0f ns a report; IPv6 rate %.2fx IPv4's\n",
                    size, bestNs[0], bestNs[1], bestNs[0] / bestNs[1]);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--vs-tcpdump") == 0) {
        return CompareWithTcpdump();
    }
    if (argc > 1 && std::strcmp(argv[1], "--ipv6-ratio") == 0) {
        return CompareIpv6WithIpv4();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
