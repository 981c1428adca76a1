#include "interface_list.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace kelvaro {
namespace {

constexpr char kRouteTablePath[] = "/proc/net/route";
constexpr char kNoGateway[] = "0.0.0.0";

std::string ReadFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string DeviceOf(const char* label) {
    // A secondary address may carry a label such as "eth0:1".
    std::string name = label;
    return name.substr(0, name.find(':'));
}

struct TFreeInterfaceList {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Calls `visit(address, entry)` for every IPv4 address, in one walk of the kernel's list, until it
// returns false. False, with errno set, when the list cannot be read.
template <typename TVisit>
bool ForEachIpv4Address(TVisit&& visit) {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return false;
    }
    const std::unique_ptr<ifaddrs, TFreeInterfaceList> list(raw);
    for (const ifaddrs* it = list.get(); it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const in_addr address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
        if (!visit(address, *it)) {
            break;
        }
    }
    return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(
    const std::string& routeTable) {
    std::vector<std::pair<std::string, std::string>> gateways;
    std::istringstream lines(routeTable);
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device;
        unsigned long destination = 0, gateway = 0, flags = 0, mask = 0, ignored = 0;
        fields >> device >> std::hex >> destination >> gateway >> flags >> std::dec >> ignored >>
            ignored >> ignored >> std::hex >> mask;
        if (!fields || destination != 0 || mask != 0 || !(flags & RTF_GATEWAY) ||
            !(flags & RTF_UP)) {
            continue;
        }
        const bool known = std::any_of(gateways.begin(), gateways.end(),
                                       [&](const auto& g) { return g.first == device; });
        if (known) {
            continue;
        }
        // The kernel prints the address as the number it stores, in network order.
        in_addr address{};
        address.s_addr = static_cast<in_addr_t>(gateway);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        gateways.emplace_back(device, text);
    }
    return gateways;
}

std::vector<TInterfaceAddress> QueryInterfaceAddresses() {
    const auto gateways = ParseDefaultGateways(ReadFile(kRouteTablePath));
    std::vector<TInterfaceAddress> result;
    ForEachIpv4Address([&](const in_addr& address, const ifaddrs& owner) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        TInterfaceAddress entry{text, DeviceOf(owner.ifa_name), kNoGateway,
                                (owner.ifa_flags & IFF_LOOPBACK) != 0};
        for (const auto& [device, gateway] : gateways) {
            if (device == entry.description) {
                entry.gateway = gateway;
                break;
            }
        }
        result.push_back(std::move(entry));
        return true;
    });
    return result;
}

std::optional<std::string> InterfaceOfAddress(const std::string& address) {
    in_addr wanted{};
    if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) {
        errno = EADDRNOTAVAIL;
        return std::nullopt;
    }
    std::optional<std::string> device;
    const bool listed = ForEachIpv4Address([&](const in_addr& candidate, const ifaddrs& owner) {
        if (candidate.s_addr == wanted.s_addr) {
            device = DeviceOf(owner.ifa_name);
        }
        return !device;
    });
    if (listed && !device) {
        errno = EADDRNOTAVAIL;
    }
    return device;
}

std::vector<std::string> InterfaceEntries(const std::vector<TInterfaceAddress>& addresses) {
    std::vector<TInterfaceAddress> ordered = addresses;
    std::stable_partition(ordered.begin(), ordered.end(),
                          [](const TInterfaceAddress& a) { return !a.loopback; });
    std::vector<std::string> entries;
    for (const auto& a : ordered) {
        entries.push_back(FormatInterfaceEntry(a));
    }
    return entries;
}

std::string FormatInterfaceEntry(const TInterfaceAddress& address) {
    return address.address + " - [" + address.description + "] Getaway: " + address.gateway;
}

std::string AddressOfEntry(const std::string& entry) {
    return entry.substr(0, entry.find(' '));
}

}  // namespace kelvaro
