// The machine's addresses as the interface list offers them: one entry per IPv4 address, and one
// for each interface that has IPv6 addresses only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvaro {

struct TInterfaceAddress {
    std::string address;      // dotted IPv4, or IPv6 text (a link-local one as "fe80::1%eth0")
    std::string description;  // the interface's name
    std::string gateway;      // of the interface's default route, or "0.0.0.0" ("::" for IPv6)
    bool loopback = false;
};

using TInterfaceSource = std::function<std::vector<TInterfaceAddress>()>;

// Every IPv4 address of every interface, in the kernel's interface order; then, for each
// interface without one, its first global IPv6 address, else its first link-local one.
std::vector<TInterfaceAddress> QueryInterfaceAddresses();

// The device that owns `address` (dotted IPv4 or IPv6 text as inet_pton reads it, an IPv6 one
// optionally with "%device"; never a host name). Nothing when the text is no address or no
// interface holds it (errno EADDRNOTAVAIL), or when the interfaces cannot be listed (errno from
// getifaddrs).
std::optional<std::string> InterfaceOfAddress(const std::string& address);

// The device to capture for `text`: the one that owns it as an address (InterfaceOfAddress), or
// the interface that it names. Nothing with errno EADDRNOTAVAIL when it is neither, or with errno
// from getifaddrs when the interfaces cannot be listed.
std::optional<std::string> InterfaceToCapture(const std::string& text);

// What is told when `text` is neither an address of this machine nor an interface's name.
std::string NoSuchInterfaceText(const std::string& text);

// The default gateway of each interface named in `routeTable` (the text of /proc/net/route).
std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(
    const std::string& routeTable);

// The next hop of each interface's IPv6 default route named in `routeTable` (the text of
// /proc/net/ipv6_route).
std::vector<std::pair<std::string, std::string>> ParseDefaultIpv6Gateways(
    const std::string& routeTable);

// The entries to offer: real interfaces first, loopback last, so the first is worth capturing on.
std::vector<std::string> InterfaceEntries(const std::vector<TInterfaceAddress>& addresses);

std::string FormatInterfaceEntry(const TInterfaceAddress& address);

// The address an entry stands for: its text up to the first blank.
std::string AddressOfEntry(const std::string& entry);

}  // namespace kelvaro
