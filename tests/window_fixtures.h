// What the window tests share: fixed interface lists, a named child found, a datagram marked so a
// test can find its report, and libpcap's words for a refused filter.
#pragma once

#include <QString>
#include <QWidget>

#include <pcap/dlt.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compile_message.h"
#include "interface_list.h"
#include "main_window.h"
#include "report_check.h"

namespace kelvaro::test {

inline TInterfaceSource Fixed(std::vector<TInterfaceAddress> addresses) {
    return [addresses] { return addresses; };
}

inline const std::vector<TInterfaceAddress> kTwoInterfaces = {
    {"127.0.0.1", "lo", "0.0.0.0", true},
    {"198.18.0.1", "eth0", "198.18.0.254", false},
};

template <typename T>
T* Child(QWidget& window, const char* name) {
    T* child = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// A UDP datagram of `size` bytes with `marker` at the start of its third dump row (offset 32).
inline std::vector<std::uint8_t> MarkedDatagram(const std::string& marker, std::size_t size = 100) {
    std::vector<std::uint8_t> payload(size - 20, '.');
    std::copy(marker.begin(), marker.end(), payload.begin() + 12);
    return MakeIpv4(kAddressB, kAddressA, 17, payload);
}

// libpcap's own message for an expression it refuses on Ethernet (the test namespaces' link).
inline std::string CompileMessage(const std::string& expression) {
    return kelvaro::test::CompileMessage(expression, DLT_EN10MB);
}

// What a refused expression's line says before the reason, which is libpcap's or the helper's.
inline const std::string kRefused = "фильтр не принят: ";

}  // namespace kelvaro::test
