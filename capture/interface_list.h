// The machine's IPv4 addresses, one entry per address, as the interface list offers them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvaro {

struct TInterfaceAddress {
    std::string address;      // dotted IPv4
    std::string description;  // the interface's name
    std::string gateway;      // of the interface's default route, or "0.0.0.0"
    bool loopback = false;
};

using TInterfaceSource = std::function<std::vector<TInterfaceAddress>()>;

// Every IPv4 address of every interface, in the kernel's interface order.
std::vector<TInterfaceAddress> QueryInterfaceAddresses();

// The device that owns `address` (dotted IPv4, as inet_pton reads it; never a host name).
// Nothing when the text is no IPv4 address or no interface holds it (errno EADDRNOTAVAIL), or
// when the interfaces cannot be listed (errno from getifaddrs).
std::optional<std::string> InterfaceOfAddress(const std::string& address);

// The default gateway of each interface named in `routeTable` (the text of /proc/net/route).
std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(
    const std::string& routeTable);

// The entries to offer: real interfaces first, loopback last, so the first is worth capturing on.
std::vector<std::string> InterfaceEntries(const std::vector<TInterfaceAddress>& addresses);

std::string FormatInterfaceEntry(const TInterfaceAddress& address);

// The address an entry stands for: its text up to the first blank.
std::string AddressOfEntry(const std::string& entry);

}  // namespace kelvaro
