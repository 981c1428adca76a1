/*
 * Builds the interface list from getifaddrs and the two route tables under /proc/net, and turns
 * what a user typed back into a device name. QueryInterfaceAddresses lists the IPv4 addresses
 * first; AppendIpv6OnlyInterfaces then adds the devices that list does not name yet, so their
 * order matters. InterfaceToCapture tries its text as an address and goes on to names only when
 * errno is EADDRNOTAVAIL, which makes errno part of the lookups' result. Nothing is kept between
 * calls: each query reads the system anew.
 */
#include "interface_list.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace kelvaro {
namespace {

constexpr char kRouteTablePath[] = "/proc/net/route";
constexpr char kIpv6RouteTablePath[] = "/proc/net/ipv6_route";
constexpr char kNoGateway[] = "0.0.0.0";
constexpr char kNoIpv6Gateway[] = "::";
// A link-local address means something only on its own link, so its text names the link
// (RFC 4007's zone index).
constexpr char kZoneSeparator = '%';
// /proc/net/ipv6_route: addresses as 32 hex digits, prefix lengths and flags in hex.
constexpr std::size_t kIpv6HexDigits = 32;

// A file that cannot be opened gives an empty text. The parsers then find no routes, and the
// entries keep their placeholder gateways.
std::string ReadFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string DeviceOf(const char* label) {
    // A secondary address may carry a label such as "eth0:1".
    std::string name = label;
    // Without a colon find gives npos, and substr then keeps the whole name.
    return name.substr(0, name.find(':'));
}

// The list is freed as a whole from its head, so no entry may be used once the owning pointer is
// gone.
struct TFreeInterfaceList {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Calls `visit(entry)` for every address of `family`, in one walk of the kernel's list, until it
// returns false. False, with errno set, when the list cannot be read.
template <typename TVisit>
bool ForEachAddress(int family, TVisit&& visit) {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return false;
    }
    const std::unique_ptr<ifaddrs, TFreeInterfaceList> list(raw);
    for (const ifaddrs* it = list.get(); it; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the
        // family.
        if (!it->ifa_addr || it->ifa_addr->sa_family != family) {
            continue;
        }
        if (!visit(*it)) {
            break;
        }
    }
    return true;
}

// The cast holds only for entries whose family is AF_INET, as Ipv6Of's does only for AF_INET6;
// callers filter by family first.
in_addr Ipv4Of(const ifaddrs& entry) {
    return reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr;
}

in6_addr Ipv6Of(const ifaddrs& entry) {
    return reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr)->sin6_addr;
}

std::string Ipv6Text(const in6_addr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address, text, sizeof text);
    return text;
}

// 32 hex digits as /proc/net/ipv6_route prints an address.
std::optional<in6_addr> ParseHexIpv6(const std::string& hex) {
    // The exact length keeps the reads below inside the string: the last of the 16 bytes comes
    // from digits 30 and 31.
    if (hex.size() != kIpv6HexDigits) {
        return std::nullopt;
    }
    in6_addr address{};
    for (std::size_t i = 0; i < sizeof address.s6_addr; ++i) {
        unsigned byte = 0;
        // At most two digits are read each time, so "fe80" at the start gives the bytes fe and 80.
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &byte) != 1) {
            return std::nullopt;
        }
        address.s6_addr[i] = static_cast<std::uint8_t>(byte);
    }
    return address;
}

// The one address an interface without IPv4 is offered by: its first global address, else its
// first link-local one with the link's name.
std::optional<std::string> PreferredIpv6Address(const std::vector<const ifaddrs*>& candidates) {
    // Two passes, so that a global address wins even when the kernel lists a link-local one before
    // it: fe80::1 followed by 2001:db8::5 gives 2001:db8::5. The first pass takes whatever is not
    // loopback, multicast or link-local, unique local addresses included. A device with nothing
    // but ::1 gets no result.
    for (const bool wantLinkLocal : {false, true}) {
        for (const ifaddrs* entry : candidates) {
            const in6_addr address = Ipv6Of(*entry);
            if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_MULTICAST(&address) ||
                IN6_IS_ADDR_LINKLOCAL(&address) != wantLinkLocal) {
                continue;
            }
            std::string text = Ipv6Text(address);
            if (wantLinkLocal) {
                text += kZoneSeparator + DeviceOf(entry->ifa_name);
            }
            return text;
        }
    }
    return std::nullopt;
}

std::optional<std::string> InterfaceOfIpv6Address(const std::string& text) {
    const std::size_t zoneStart = text.find(kZoneSeparator);
    const std::string addressText = text.substr(0, zoneStart);
    // No zone and an empty zone are kept apart: "fe80::1" matches on any device, while "fe80::1%"
    // is refused below. The zone is split off because inet_pton takes the bare address.
    const std::optional<std::string> zone =
        zoneStart == std::string::npos ? std::nullopt
                                       : std::optional<std::string>(text.substr(zoneStart + 1));
    in6_addr wanted{};
    if (inet_pton(AF_INET6, addressText.c_str(), &wanted) != 1 || (zone && zone->empty())) {
        errno = EADDRNOTAVAIL;
        return std::nullopt;
    }
    std::optional<std::string> device;
    const bool listed = ForEachAddress(AF_INET6, [&](const ifaddrs& owner) {
        const in6_addr candidate = Ipv6Of(owner);
        // The same link-local address may exist on several links; without a zone the first device
        // in the kernel's list is taken.
        if (std::memcmp(&candidate, &wanted, sizeof wanted) == 0 &&
            (!zone || *zone == DeviceOf(owner.ifa_name))) {
            device = DeviceOf(owner.ifa_name);
        }
        return !device;
    });
    // Set only when the list was read; otherwise the errno that getifaddrs left must reach the
    // caller.
    if (listed && !device) {
        errno = EADDRNOTAVAIL;
    }
    return device;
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
        // A base manipulator holds until the next one, so it is switched where the columns change:
        // destination, gateway and flags are hexadecimal, the three skipped columns decimal, and
        // the mask hexadecimal again.
        fields >> device >> std::hex >> destination >> gateway >> flags >> std::dec >> ignored >>
            ignored >> ignored >> std::hex >> mask;
        if (!fields || destination != 0 || mask != 0 || !(flags & RTF_GATEWAY) ||
            !(flags & RTF_UP)) {
            continue;
        }
        const bool known = std::any_of(gateways.begin(), gateways.end(),
                                       [&](const auto& g) { return g.first == device; });
        // The first default route listed for a device is kept; metrics are not compared.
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

std::vector<std::pair<std::string, std::string>> ParseDefaultIpv6Gateways(
    const std::string& routeTable) {
    std::vector<std::pair<std::string, std::string>> gateways;
    std::istringstream lines(routeTable);
    std::string line;
    // This table has no title line, so the first line is already a route.
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string destination, source, nextHop, device;
        unsigned destinationPrefix = 0, sourcePrefix = 0, metric = 0, references = 0, uses = 0,
                 flags = 0;
        // Hexadecimal stays in force for all the numbers after the destination; the addresses and
        // the device are read as strings, which it does not affect.
        fields >> destination >> std::hex >> destinationPrefix >> source >> sourcePrefix >>
            nextHop >> metric >> references >> uses >> flags >> device;
        const auto destinationAddress = ParseHexIpv6(destination);
        const auto hop = ParseHexIpv6(nextHop);
        // The order matters: both addresses are known to be parsed before they are dereferenced. A
        // line cut short leaves strings empty, and those do not parse either.
        if (!fields || !destinationAddress || !hop || destinationPrefix != 0 ||
            !IN6_IS_ADDR_UNSPECIFIED(&*destinationAddress) || IN6_IS_ADDR_UNSPECIFIED(&*hop) ||
            !(flags & RTF_GATEWAY) || !(flags & RTF_UP)) {
            continue;
        }
        const bool known = std::any_of(gateways.begin(), gateways.end(),
                                       [&](const auto& g) { return g.first == device; });
        if (!known) {
            gateways.emplace_back(device, Ipv6Text(*hop));
        }
    }
    return gateways;
}

namespace {

// One entry for each interface that has IPv6 addresses but no IPv4 one, in the kernel's order.
void AppendIpv6OnlyInterfaces(std::vector<TInterfaceAddress>& entries,
                              const std::vector<std::pair<std::string, std::string>>& gateways) {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return;
    }
    const std::unique_ptr<ifaddrs, TFreeInterfaceList> list(raw);
    // Names are collected before anything is appended, so the test against `entries` sees only
    // what the caller put there. A device with three IPv6 addresses is named once.
    std::vector<std::string> devices;
    for (const ifaddrs* it = list.get(); it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET6) {
            continue;
        }
        const std::string device = DeviceOf(it->ifa_name);
        const bool hasIpv4 = std::any_of(entries.begin(), entries.end(),
                                         [&](const auto& e) { return e.description == device; });
        if (!hasIpv4 && std::find(devices.begin(), devices.end(), device) == devices.end()) {
            devices.push_back(device);
        }
    }
    for (const std::string& device : devices) {
        // These pointers go into `list`, which therefore has to outlive the loop.
        std::vector<const ifaddrs*> candidates;
        bool loopback = false;
        for (const ifaddrs* it = list.get(); it; it = it->ifa_next) {
            if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET6 &&
                DeviceOf(it->ifa_name) == device) {
                candidates.push_back(it);
                loopback = loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
            }
        }
        const std::optional<std::string> address = PreferredIpv6Address(candidates);
        if (!address) {
            continue;
        }
        // "::" stands until a default route for the device is found; a device without one keeps
        // it.
        TInterfaceAddress entry{*address, device, kNoIpv6Gateway, loopback};
        for (const auto& [gatewayDevice, gateway] : gateways) {
            if (gatewayDevice == device) {
                entry.gateway = gateway;
                break;
            }
        }
        entries.push_back(std::move(entry));
    }
}

}  // namespace

std::vector<TInterfaceAddress> QueryInterfaceAddresses() {
    const auto gateways = ParseDefaultGateways(ReadFile(kRouteTablePath));
    std::vector<TInterfaceAddress> result;
    // The visitor returns true each time, so the walk covers the whole list and an interface with
    // two IPv4 addresses gives two entries. If the list cannot be read, there are simply none.
    ForEachAddress(AF_INET, [&](const ifaddrs& owner) {
        const in_addr address = Ipv4Of(owner);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        TInterfaceAddress entry{text, DeviceOf(owner.ifa_name), kNoGateway,
                                (owner.ifa_flags & IFF_LOOPBACK) != 0};
        for (const auto& [device, gateway] : gateways) {
            // The description is the name without its label, so an address labelled "eth0:1" gets
            // the gateway of eth0.
            if (device == entry.description) {
                entry.gateway = gateway;
                break;
            }
        }
        result.push_back(std::move(entry));
        return true;
    });
    AppendIpv6OnlyInterfaces(result, ParseDefaultIpv6Gateways(ReadFile(kIpv6RouteTablePath)));
    return result;
}

std::optional<std::string> InterfaceOfAddress(const std::string& address) {
    // IPv6 text contains a colon and dotted IPv4 does not, so this picks the parser. A label such
    // as "eth0:1" goes the IPv6 way and fails there with EADDRNOTAVAIL.
    if (address.find(':') != std::string::npos) {
        return InterfaceOfIpv6Address(address);
    }
    in_addr wanted{};
    if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) {
        errno = EADDRNOTAVAIL;
        return std::nullopt;
    }
    std::optional<std::string> device;
    const bool listed = ForEachAddress(AF_INET, [&](const ifaddrs& owner) {
        if (Ipv4Of(owner).s_addr == wanted.s_addr) {
            device = DeviceOf(owner.ifa_name);
        }
        // Stops at the first owner, so an address held by two interfaces resolves to the one
        // listed first.
        return !device;
    });
    if (listed && !device) {
        errno = EADDRNOTAVAIL;
    }
    return device;
}

std::optional<std::string> InterfaceToCapture(const std::string& text) {
    // errno is looked at only when no device came back, as success does not set it. Any value but
    // EADDRNOTAVAIL means that the interfaces could not be listed, and the caller gets that error
    // instead of a complaint about the text.
    if (auto device = InterfaceOfAddress(text); device || errno != EADDRNOTAVAIL) {
        return device;
    }
    // As tcpdump's users type it. A name is one path component without blanks, as the kernel
    // takes them; anything else (a host name, a mistyped address) is told what is expected.
    const bool nameLike =
        !text.empty() && text.size() < IFNAMSIZ && text != "." && text != ".." &&
        std::none_of(text.begin(), text.end(), [](char c) {
            // Without the cast, bytes above 127 would be negative where char is signed and would
            // count as blanks.
            return c == '/' || c == ':' || c == '%' || static_cast<unsigned char>(c) <= ' ';
        });
    if (nameLike && if_nametoindex(text.c_str()) != 0) {
        return text;
    }
    // Set again because if_nametoindex may have left another value, and callers tell the cases
    // apart by this one.
    errno = EADDRNOTAVAIL;
    return std::nullopt;
}

std::string NoSuchInterfaceText(const std::string& text) {
    return "'" + text +
           "' is neither an address of this machine nor the name of one of its interfaces: give "
           "a local IPv4 or IPv6 address (such as 192.0.2.1) or an interface (such as eth0); "
           "'ip -brief address' lists them";
}

std::vector<std::string> InterfaceEntries(const std::vector<TInterfaceAddress>& addresses) {
    std::vector<TInterfaceAddress> ordered = addresses;
    // Works on a copy and keeps the order within both groups: lo, eth0, eth1 becomes eth0, eth1,
    // lo.
    std::stable_partition(ordered.begin(), ordered.end(),
                          [](const TInterfaceAddress& a) { return !a.loopback; });
    std::vector<std::string> entries;
    for (const auto& a : ordered) {
        entries.push_back(FormatInterfaceEntry(a));
    }
    return entries;
}

// The address comes first and is followed by a blank; AddressOfEntry depends on both, so a change
// to this layout has to keep them.
std::string FormatInterfaceEntry(const TInterfaceAddress& address) {
    return address.address + " - [" + address.description + "] Getaway: " + address.gateway;
}

std::string AddressOfEntry(const std::string& entry) {
    return entry.substr(0, entry.find(' '));
}

}  // namespace kelvaro
