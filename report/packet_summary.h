// One line per datagram, for a list of millions: where it came from and went, its protocol, and
// what it says in a few words (TCP flags, sequence and window; UDP length; ICMP and ICMPv6 type
// and code by name; fragments; "truncated" where the bytes end before the headers do). A pure
// function over the datagram's bytes, as the report builder is, through the same bounds-checked
// readers; any bytes of any length are taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kelvaro {

// The transport of a datagram, as far as its bytes tell.
enum class TTransport : std::uint8_t { kNone, kTcp, kUdp, kIcmp, kIcmpv6, kOther };

// The decoded fields a summary shows; the columns' texts are made from them.
struct TPacketSummary {
    bool ipv6 = false;
    TTransport transport = TTransport::kNone;
    std::uint8_t protocol = 0;  // IPv4's protocol, or where IPv6's header chain leads
    std::string sourceAddress;
    std::string destinationAddress;
    std::optional<std::uint16_t> sourcePort;  // TCP and UDP, when their ports are there
    std::optional<std::uint16_t> destinationPort;
    // TCP: its header was whole, and these were read from it.
    bool transportRead = false;
    std::uint16_t tcpFlags = 0;  // the nine flag bits, FIN the lowest
    std::uint32_t sequence = 0;
    std::uint32_t acknowledgement = 0;
    std::uint16_t window = 0;
    // TCP and UDP: the payload's length as the headers give it.
    std::optional<std::uint32_t> payloadLength;
    // ICMP and ICMPv6
    std::optional<std::uint8_t> icmpType;
    std::optional<std::uint8_t> icmpCode;
    std::uint16_t echoId = 0;
    std::uint16_t echoSequence = 0;
    std::string icmpTarget;  // a neighbour solicitation's or advertisement's target address
    // IPv4 fragments (and IPv6 ones, from the fragment header)
    bool fragmented = false;
    std::uint16_t fragmentOffset = 0;  // in bytes
    bool moreFragments = false;
    // The bytes end before a header they announce does.
    bool truncated = false;
};

TPacketSummary SummarizePacket(std::span<const std::uint8_t> datagram);

// The columns: "198.18.0.2:5000" ("[2001:db8::2]:5000" for IPv6), an address alone where there
// are no ports.
std::string SummarySource(const TPacketSummary& summary);
std::string SummaryDestination(const TPacketSummary& summary);
// "TCP", "UDP", "ICMP", "ICMPv6", or the IP version and protocol number ("IPv4 253").
std::string SummaryProtocol(const TPacketSummary& summary);
// "40000 → 443 [SYN, ACK] Seq=1 Ack=2 Win=64240 Len=0", "Echo request id=0x0001 seq=7",
// "Destination unreachable (Port unreachable)", "Fragment offset=1480, MF", ...
std::string SummaryInfo(const TPacketSummary& summary);
// The flags as "[SYN, ACK]", lowest bit first; empty without any.
std::string TcpFlagsText(std::uint16_t flags);

}  // namespace kelvaro
