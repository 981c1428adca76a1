// What libpcap says of a filter expression it refuses, for tests that expect its very words.
#pragma once

#include <pcap/pcap.h>

#include <string>

namespace kelvaro::test {

// libpcap's own message for `expression` compiled for `linkType` (a DLT_* value); empty when it
// compiles.
inline std::string CompileMessage(const std::string& expression, int linkType) {
    constexpr int kSnapshotBytes = 65535;
    pcap_t* dead = pcap_open_dead(linkType, kSnapshotBytes);
    bpf_program program{};
    std::string message;
    if (pcap_compile(dead, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        message = pcap_geterr(dead);
    } else {
        pcap_freecode(&program);
    }
    pcap_close(dead);
    return message;
}

}  // namespace kelvaro::test
