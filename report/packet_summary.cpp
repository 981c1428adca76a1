/*
 * Reads one received IP datagram into a TPacketSummary and turns that summary into short texts:
 * the two endpoints, the protocol and a line of details. SummarizePacket picks the IP version, and
 * the reader for that version fills in addresses, protocol and fragment state before handing the
 * transport header to ReadTransport. The Summary functions work from the summary alone, so the
 * datagram need not outlive the first step. Bytes that are absent leave fields unset or texts
 * empty, and the truncated flag tells the text side to say so. There is no shared mutable state.
 */
#include "packet_summary.h"

#include <array>
#include <cstdio>

#include "header_readers.h"
#include "ipv6_header.h"
#include "packet_report.h"

namespace kelvaro {
namespace {

// TCP (RFC 9293): ports, sequence and acknowledgement numbers, the data offset in 32-bit words
// with the flags after it, the window.
namespace tcp {
inline constexpr std::size_t kSequenceOffset = 4;
inline constexpr std::size_t kAcknowledgementOffset = 8;
// One 16-bit word holds both: the data offset in the top four bits and the flags in the low nine.
// For 0x5018 the offset is 5 words (20 bytes) and the flags are 0x018, PSH and ACK.
inline constexpr std::size_t kOffsetAndFlags = 12;
inline constexpr std::size_t kWindowOffset = 14;
inline constexpr std::size_t kMinHeaderSize = 20;
inline constexpr unsigned kDataOffsetShift = 12;
// Nine bits, one for each entry of kFlagNames; the reserved bits between the flags and the data
// offset are dropped.
inline constexpr std::uint16_t kFlagsMask = 0x01FF;
inline constexpr std::uint16_t kAck = 0x10;
inline constexpr unsigned kWordBytes = 4;
// From the lowest bit up: FIN, SYN, RST, PSH, ACK, URG, ECE, CWR, and AE (once NS).
inline constexpr const char* kFlagNames[] = {"FIN", "SYN", "RST", "PSH", "ACK",
                                             "URG", "ECE", "CWR", "AE"};
}  // namespace tcp

// UDP (RFC 768): ports, then the length of header and payload.
namespace udp {
inline constexpr std::size_t kLengthOffset = 4;
inline constexpr std::size_t kHeaderSize = 8;
}  // namespace udp

// ICMP (RFC 792) and ICMPv6 (RFC 4443): type, code; an echo's identifier and sequence number; a
// neighbour message's target (RFC 4861) after four reserved bytes; Packet Too Big's MTU.
namespace icmp {
inline constexpr std::size_t kCodeOffset = 1;
inline constexpr std::size_t kEchoIdOffset = 4;
inline constexpr std::size_t kEchoSequenceOffset = 6;
inline constexpr std::size_t kTargetOffset = 8;
// The same four bytes that an echo uses for its identifier and sequence number, which is why
// ReadTransport treats Packet Too Big separately.
inline constexpr std::size_t kMtuOffset = 4;
inline constexpr std::uint8_t kEchoReply = 0;
inline constexpr std::uint8_t kEchoRequest = 8;
inline constexpr std::uint8_t kDestinationUnreachable = 3;
inline constexpr std::uint8_t kRedirect = 5;
inline constexpr std::uint8_t kTimeExceeded = 11;
inline constexpr std::uint8_t kV6DestinationUnreachable = 1;
inline constexpr std::uint8_t kV6PacketTooBig = 2;
inline constexpr std::uint8_t kV6TimeExceeded = 3;
inline constexpr std::uint8_t kV6ParameterProblem = 4;
inline constexpr std::uint8_t kV6EchoRequest = 128;
inline constexpr std::uint8_t kV6EchoReply = 129;
inline constexpr std::uint8_t kV6NeighborSolicitation = 135;
inline constexpr std::uint8_t kV6NeighborAdvertisement = 136;
inline constexpr std::uint8_t kV6Redirect = 137;
}  // namespace icmp

// The bit just above the 13-bit fragment offset in the same 16-bit field.
inline constexpr std::uint16_t kIpv4MoreFragments = 0x2000;
inline constexpr unsigned kIpv4FragmentUnit = 8;
inline constexpr unsigned kIhlWordBytes = 4;
inline constexpr std::uint8_t kLowNibble = 0x0F;
// Fifteen characters for the longest dotted address, four groups of three digits with three dots,
// plus the terminating NUL.
inline constexpr std::size_t kIpv4AddressTextCapacity = 16;

// One row of a number-to-text table. NameOf searches the rows in turn, so they need not be sorted
// or free of gaps, but a repeated value would only ever show its first name.
struct TName {
    std::uint8_t value;
    const char* name;
};

constexpr TName kIcmpTypes[] = {
    {0, "Echo reply"},           {3, "Destination unreachable"},
    {4, "Source quench"},        {5, "Redirect"},
    {8, "Echo request"},         {9, "Router advertisement"},
    {10, "Router solicitation"}, {11, "Time exceeded"},
    {12, "Parameter problem"},   {13, "Timestamp request"},
    {14, "Timestamp reply"},
};
// What a code means depends on the message type, so each type with named codes has its own table:
// 1 is a host unreachable here but "for the host" in a redirect.
constexpr TName kIcmpUnreachableCodes[] = {
    {0, "Network unreachable"},
    {1, "Host unreachable"},
    {2, "Protocol unreachable"},
    {3, "Port unreachable"},
    {4, "Fragmentation needed"},
    {5, "Source route failed"},
    {6, "Destination network unknown"},
    {7, "Destination host unknown"},
    {8, "Source host isolated"},
    {9, "Network administratively prohibited"},
    {10, "Host administratively prohibited"},
    {11, "Network unreachable for TOS"},
    {12, "Host unreachable for TOS"},
    {13, "Communication administratively prohibited"},
    {14, "Host precedence violation"},
    {15, "Precedence cutoff in effect"},
};
constexpr TName kIcmpRedirectCodes[] = {
    {0, "for the network"},
    {1, "for the host"},
    {2, "for the type of service and network"},
    {3, "for the type of service and host"},
};
constexpr TName kIcmpTimeExceededCodes[] = {
    {0, "TTL exceeded in transit"},
    {1, "Fragment reassembly time exceeded"},
};
// Kept apart from kIcmpTypes because the two protocols number their messages differently: type 3
// is "Destination unreachable" in ICMP and "Time exceeded" here.
constexpr TName kIcmpv6Types[] = {
    {1, "Destination unreachable"},
    {2, "Packet too big"},
    {3, "Time exceeded"},
    {4, "Parameter problem"},
    {128, "Echo request"},
    {129, "Echo reply"},
    {130, "Multicast listener query"},
    {131, "Multicast listener report"},
    {132, "Multicast listener done"},
    {133, "Router solicitation"},
    {134, "Router advertisement"},
    {135, "Neighbor solicitation"},
    {136, "Neighbor advertisement"},
    {137, "Redirect"},
    {143, "Multicast listener report v2"},
};
constexpr TName kIcmpv6UnreachableCodes[] = {
    {0, "No route to destination"},
    {1, "Administratively prohibited"},
    {2, "Beyond scope of source address"},
    {3, "Address unreachable"},
    {4, "Port unreachable"},
    {5, "Source address failed policy"},
    {6, "Reject route to destination"},
};
constexpr TName kIcmpv6TimeExceededCodes[] = {
    {0, "Hop limit exceeded in transit"},
    {1, "Fragment reassembly time exceeded"},
};
constexpr TName kIcmpv6ParameterCodes[] = {
    {0, "Erroneous header field"},
    {1, "Unrecognized next header"},
    {2, "Unrecognized IPv6 option"},
};

// Returns null for a value that is not in the table, so callers must have a fallback; here they
// print the bare number. The array size is deduced, so a table can grow without other changes.
template <std::size_t N>
const char* NameOf(const TName (&names)[N], std::uint8_t value) {
    for (const TName& name : names) {
        if (name.value == value) {
            return name.name;
        }
    }
    return nullptr;
}

// Gives an empty string when the four address bytes are not all there. The address is read
// big-endian, so its first byte on the wire is the top one and is printed first.
std::string Ipv4Text(std::span<const std::uint8_t> datagram, std::size_t offset) {
    const auto address = ReadBe32(datagram, offset);
    if (!address) {
        return {};
    }
    char text[kIpv4AddressTextCapacity];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", *address >> 24, (*address >> 16) & 0xFFu,
                  (*address >> 8) & 0xFFu, *address & 0xFFu);
    return text;
}

std::string Ipv6Text(std::span<const std::uint8_t> datagram, std::size_t offset) {
    // The offset is compared first because the subtraction is unsigned and would wrap to a huge
    // value for an offset past the end, letting the subspan below run out of bounds.
    if (offset > datagram.size() || datagram.size() - offset < ipv6::kAddressSize) {
        return {};
    }
    char text[ipv6::kAddressTextCapacity];
    const std::size_t length =
        ipv6::FormatAddress(datagram.subspan(offset).first<ipv6::kAddressSize>(), text);
    return std::string(text, length);
}

// The transport header at `offset`, whose payload the IP header says ends at `end`.
void ReadTransport(TPacketSummary& summary, std::span<const std::uint8_t> datagram,
                   std::size_t offset, std::size_t end) {
    // Measured to the end the IP header declares, not to the last captured byte, so a TCP payload
    // length stays right for a datagram that was cut short. An offset at or past the end gives 0
    // rather than wrapping.
    const std::size_t payload = end > offset ? end - offset : 0;
    if (summary.transport == TTransport::kTcp || summary.transport == TTransport::kUdp) {
        // Each port is stored as read, so it stays unset when its bytes are absent. The ports come
        // before the checks below, so a TCP header cut after its first four bytes still shows
        // them.
        summary.sourcePort = ReadBe16(datagram, offset);
        summary.destinationPort = ReadBe16(datagram, offset + 2);
    }
    if (summary.transport == TTransport::kTcp) {
        const auto offsetAndFlags = ReadBe16(datagram, offset + tcp::kOffsetAndFlags);
        const auto window = ReadBe16(datagram, offset + tcp::kWindowOffset);
        // The window is the last field read, so once it is present the sequence and
        // acknowledgement numbers before it are too. That is what allows the unchecked
        // dereferences below; keep this test ahead of them.
        if (!offsetAndFlags || !window) {
            summary.truncated = true;
            return;
        }
        summary.transportRead = true;
        summary.sequence = *ReadBe32(datagram, offset + tcp::kSequenceOffset);
        summary.acknowledgement = *ReadBe32(datagram, offset + tcp::kAcknowledgementOffset);
        summary.tcpFlags = *offsetAndFlags & tcp::kFlagsMask;
        summary.window = *window;
        const std::size_t header = (*offsetAndFlags >> tcp::kDataOffsetShift) * tcp::kWordBytes;
        // A data offset below 5 words, or one reaching past the declared end, leaves the payload
        // length unset and no Len is shown. With 40 bytes after the IP header and an offset of 5
        // words, the length is 40 - 20 = 20.
        if (header >= tcp::kMinHeaderSize && header <= payload) {
            summary.payloadLength = static_cast<std::uint32_t>(payload - header);
        }
    } else if (summary.transport == TTransport::kUdp) {
        const auto length = ReadBe16(datagram, offset + udp::kLengthOffset);
        if (!length) {
            summary.truncated = true;
        } else if (*length >= udp::kHeaderSize) {
            summary.payloadLength = *length - static_cast<std::uint32_t>(udp::kHeaderSize);
        }
    } else if (summary.transport == TTransport::kIcmp || summary.transport == TTransport::kIcmpv6) {
        summary.icmpType = ReadU8(datagram, offset);
        summary.icmpCode = ReadU8(datagram, offset + icmp::kCodeOffset);
        // Combined with the earlier value so that a truncation the caller has already found is not
        // lost.
        summary.truncated = summary.truncated || !summary.icmpCode;
        // Read for every ICMP type, though only IcmpInfo's echo branch prints them; absent bytes
        // count as 0.
        summary.echoId = ReadBe16(datagram, offset + icmp::kEchoIdOffset).value_or(0);
        summary.echoSequence = ReadBe16(datagram, offset + icmp::kEchoSequenceOffset).value_or(0);
        if (summary.transport == TTransport::kIcmpv6 &&
            (summary.icmpType == icmp::kV6NeighborSolicitation ||
             summary.icmpType == icmp::kV6NeighborAdvertisement ||
             summary.icmpType == icmp::kV6Redirect)) {
            summary.icmpTarget = Ipv6Text(datagram, offset + icmp::kTargetOffset);
        }
        // For Packet Too Big these bytes are the MTU, so the echo fields are cleared and
        // payloadLength carries the MTU instead. IcmpInfo relies on this; anything else that reads
        // payloadLength must check the type first.
        if (summary.transport == TTransport::kIcmpv6 && summary.icmpType == icmp::kV6PacketTooBig) {
            summary.echoId = 0;
            summary.echoSequence = 0;
            summary.payloadLength = ReadBe32(datagram, offset + icmp::kMtuOffset);
        }
    }
}

// The ICMP number counts only in IPv4 and the ICMPv6 number only in IPv6. The wrong pairing
// becomes kOther, so its bytes are not parsed and SummaryProtocol shows the number.
TTransport TransportOf(std::uint8_t protocol, bool ipv6) {
    switch (protocol) {
        case ipv4::kProtocolTcp:
            return TTransport::kTcp;
        case ipv4::kProtocolUdp:
            return TTransport::kUdp;
        case ipv4::kProtocolIcmp:
            return ipv6 ? TTransport::kOther : TTransport::kIcmp;
        case ipv6::kIcmpv6:
            return ipv6 ? TTransport::kIcmpv6 : TTransport::kOther;
        default:
            return TTransport::kOther;
    }
}

void SummarizeIpv4(TPacketSummary& summary, std::span<const std::uint8_t> datagram) {
    const auto versionIhl = ReadU8(datagram, ipv4::kVersionIhlOffset);
    const auto totalLength = ReadBe16(datagram, ipv4::kTotalLengthOffset);
    const auto flagsFragment = ReadBe16(datagram, ipv4::kFlagsFragmentOffset);
    const auto protocol = ReadU8(datagram, ipv4::kProtocolOffset);
    summary.sourceAddress = Ipv4Text(datagram, ipv4::kSourceAddressOffset);
    summary.destinationAddress = Ipv4Text(datagram, ipv4::kDestinationAddressOffset);
    // The low nibble counts 4-byte words: 5 gives the minimum 20-byte header, 15 the maximum of
    // 60. An empty datagram gives 0, which fails the minimum size check below.
    const std::size_t header = versionIhl ? (*versionIhl & kLowNibble) * kIhlWordBytes : 0;
    if (!protocol || !flagsFragment || !totalLength || header < ipv4::kMinHeaderSize ||
        header > datagram.size()) {
        summary.truncated = true;
        // The protocol number is kept even when the rest of the header is unusable, so
        // SummaryProtocol can still show it. The transport is not set on this path.
        if (protocol) {
            summary.protocol = *protocol;
        }
        return;
    }
    summary.protocol = *protocol;
    summary.transport = TransportOf(*protocol, false);
    // The field counts 8-byte units: 0x20B9 has the more-fragments bit set and an offset of 185 *
    // 8 = 1480 bytes. The largest, 8191 * 8 = 65528, still fits in 16 bits.
    summary.fragmentOffset = static_cast<std::uint16_t>(
        (*flagsFragment & ipv4::kFragmentOffsetMask) * kIpv4FragmentUnit);
    summary.moreFragments = (*flagsFragment & kIpv4MoreFragments) != 0;
    summary.fragmented = summary.fragmentOffset != 0 || summary.moreFragments;
    // The captured bytes may hold link padding after the datagram, or end before it.
    const std::size_t end = std::min<std::size_t>(*totalLength, datagram.size());
    summary.truncated = *totalLength > datagram.size();
    // Only the first fragment starts with a transport header; in a later one the same bytes are
    // payload and would be misread as ports. The span is cut at `end` to keep link padding out,
    // while the declared total length is passed for the payload size.
    if (summary.fragmentOffset == 0 && header < end) {
        ReadTransport(summary, datagram.first(end), header, *totalLength);
    } else if (summary.fragmentOffset == 0 && summary.transport != TTransport::kOther) {
        summary.truncated = true;
    }
}

void SummarizeIpv6(TPacketSummary& summary, std::span<const std::uint8_t> datagram) {
    summary.ipv6 = true;
    summary.sourceAddress = Ipv6Text(datagram, ipv6::kSourceAddressOffset);
    summary.destinationAddress = Ipv6Text(datagram, ipv6::kDestinationAddressOffset);
    constexpr std::size_t kPayloadLengthOffset = 4;
    const auto payloadLength = ReadBe16(datagram, kPayloadLengthOffset);
    const ipv6::TUpperLayer upper = ipv6::FindUpperLayer(datagram);
    summary.protocol = upper.protocol;
    // Without a whole fixed header neither the declared length nor the fragment state is used. The
    // addresses and protocol set above remain.
    if (datagram.size() < ipv6::kFixedHeaderSize || !payloadLength) {
        summary.truncated = true;
        return;
    }
    summary.transport = TransportOf(upper.protocol, true);
    summary.fragmented = upper.fragmentOffset.has_value();
    summary.fragmentOffset = upper.fragmentOffset.value_or(0);
    summary.moreFragments = upper.moreFragments;
    // A jumbogram's payload length is 0 (RFC 2675): its bytes say how long it is.
    const std::size_t end =
        *payloadLength == 0 ? datagram.size() : ipv6::kFixedHeaderSize + *payloadLength;
    // Must be set before ReadTransport, which can add a truncation but does not clear one.
    summary.truncated = end > datagram.size();
    // The offset is where the upper layer header starts after any extension headers. When there is
    // none, the branch below reports a truncation only for a datagram that should have held a
    // known transport header, not for a later fragment.
    if (upper.offset) {
        ReadTransport(summary, datagram.first(std::min(end, datagram.size())), *upper.offset, end);
    } else if (summary.fragmentOffset == 0 && summary.transport != TTransport::kOther) {
        summary.truncated = true;
    }
}

// With no port, as for ICMP, the address stands alone. The brackets around an IPv6 address keep
// its own colons apart from the one before the port.
std::string Endpoint(const TPacketSummary& summary, const std::string& address,
                     const std::optional<std::uint16_t>& port) {
    if (!port) {
        return address;
    }
    const std::string host = summary.ipv6 ? "[" + address + "]" : address;
    return host + ":" + std::to_string(*port);
}

// Empty unless both ports were read, so half a pair is not shown.
std::string PortsText(const TPacketSummary& summary) {
    if (!summary.sourcePort || !summary.destinationPort) {
        return {};
    }
    return std::to_string(*summary.sourcePort) + " \u2192 " +
           std::to_string(*summary.destinationPort);
}

std::string TcpInfo(const TPacketSummary& summary) {
    std::string info = PortsText(summary);
    // The header was cut short, so the ports, if any, are all there is; SummaryInfo adds the
    // truncation note.
    if (!summary.transportRead) {
        return info;
    }
    info += " " + TcpFlagsText(summary.tcpFlags) + " Seq=" + std::to_string(summary.sequence);
    // The acknowledgement number has a meaning only when the ACK flag is set, so the first SYN of
    // a connection shows none.
    if (summary.tcpFlags & tcp::kAck) {
        info += " Ack=" + std::to_string(summary.acknowledgement);
    }
    info += " Win=" + std::to_string(summary.window);
    if (summary.payloadLength) {
        info += " Len=" + std::to_string(*summary.payloadLength);
    }
    return info;
}

// Falls back to the number when the name is null: code 3 of a redirect gives " (for the type of
// service and host)", an unlisted 9 gives " (code 9)".
std::string CodeText(const char* name, std::uint8_t code) {
    return name ? std::string(" (") + name + ")" : " (code " + std::to_string(code) + ")";
}

std::string IcmpInfo(const TPacketSummary& summary) {
    if (!summary.icmpType) {
        return {};
    }
    const std::uint8_t type = *summary.icmpType;
    const std::uint8_t code = summary.icmpCode.value_or(0);
    const bool v6 = summary.transport == TTransport::kIcmpv6;
    const char* name = v6 ? NameOf(kIcmpv6Types, type) : NameOf(kIcmpTypes, type);
    std::string info = name ? name : "Type " + std::to_string(type);
    const bool echo = v6 ? type == icmp::kV6EchoRequest || type == icmp::kV6EchoReply
                         : type == icmp::kEchoRequest || type == icmp::kEchoReply;
    // Echoes return here, before the code is looked at, and show the identifier and sequence that
    // pair a reply with its request. The longest text is 20 characters, well within the buffer.
    if (echo) {
        char ids[40];
        std::snprintf(ids, sizeof ids, " id=0x%04x seq=%u", summary.echoId,
                      static_cast<unsigned>(summary.echoSequence));
        return info + ids;
    }
    // Past this point the code was really read; without this return the substituted 0 would be
    // shown as a named code such as "Network unreachable".
    if (!summary.icmpCode) {
        return info;
    }
    if (!v6 && type == icmp::kDestinationUnreachable) {
        info += CodeText(NameOf(kIcmpUnreachableCodes, code), code);
    } else if (!v6 && type == icmp::kRedirect) {
        info += CodeText(NameOf(kIcmpRedirectCodes, code), code);
    } else if (!v6 && type == icmp::kTimeExceeded) {
        info += CodeText(NameOf(kIcmpTimeExceededCodes, code), code);
    } else if (v6 && type == icmp::kV6DestinationUnreachable) {
        info += CodeText(NameOf(kIcmpv6UnreachableCodes, code), code);
    } else if (v6 && type == icmp::kV6TimeExceeded) {
        info += CodeText(NameOf(kIcmpv6TimeExceededCodes, code), code);
    } else if (v6 && type == icmp::kV6ParameterProblem) {
        info += CodeText(NameOf(kIcmpv6ParameterCodes, code), code);
    } else if (v6 && type == icmp::kV6PacketTooBig && summary.payloadLength) {
        info += " MTU=" + std::to_string(*summary.payloadLength);
    } else if (code != 0 || !name) {
        info += " code " + std::to_string(code);
    }
    // Set only for ICMPv6 neighbour messages and redirects, and empty if the 16 address bytes were
    // not all present.
    if (!summary.icmpTarget.empty()) {
        info += (type == icmp::kV6Redirect ? " to " : " for ") + summary.icmpTarget;
    }
    return info;
}

}  // namespace

// Uses the same version test as the packet report, so both read a datagram the same way. Anything
// not recognised as IPv6, an empty datagram included, goes through the IPv4 reader.
TPacketSummary SummarizePacket(std::span<const std::uint8_t> datagram) {
    TPacketSummary summary;
    if (IsIpv6Datagram(datagram)) {
        SummarizeIpv6(summary, datagram);
    } else {
        SummarizeIpv4(summary, datagram);
    }
    return summary;
}

std::string SummarySource(const TPacketSummary& summary) {
    return Endpoint(summary, summary.sourceAddress, summary.sourcePort);
}

std::string SummaryDestination(const TPacketSummary& summary) {
    return Endpoint(summary, summary.destinationAddress, summary.destinationPort);
}

std::string SummaryProtocol(const TPacketSummary& summary) {
    switch (summary.transport) {
        case TTransport::kTcp:
            return "TCP";
        case TTransport::kUdp:
            return "UDP";
        case TTransport::kIcmp:
            return "ICMP";
        case TTransport::kIcmpv6:
            return "ICMPv6";
        // With no transport read or an unhandled one, the IP version and protocol number are
        // shown, such as "IPv4 47".
        case TTransport::kNone:
        case TTransport::kOther:
            break;
    }
    return (summary.ipv6 ? "IPv6 " : "IPv4 ") + std::to_string(summary.protocol);
}

std::string SummaryInfo(const TPacketSummary& summary) {
    std::string info;
    // Comes first because a later fragment has no transport header to describe, even though its
    // transport is known from the protocol number.
    if (summary.fragmentOffset != 0) {
        info = "Fragment offset=" + std::to_string(summary.fragmentOffset);
        if (summary.moreFragments) {
            info += ", MF";
        }
    } else if (summary.transport == TTransport::kTcp) {
        info = TcpInfo(summary);
    } else if (summary.transport == TTransport::kUdp) {
        info = PortsText(summary);
        if (summary.payloadLength) {
            info += " Len=" + std::to_string(*summary.payloadLength);
        }
    } else if (summary.transport == TTransport::kIcmp || summary.transport == TTransport::kIcmpv6) {
        info = IcmpInfo(summary);
    }
    // A first fragment keeps its transport details and gets the fragment note after them; when
    // there are none, the note stands alone without parentheses. Later fragments were dealt with
    // above.
    if (summary.fragmentOffset == 0 && summary.moreFragments) {
        info += info.empty() ? "Fragment offset=0, MF" : " (fragment offset=0, MF)";
    }
    // Added last so that it follows whatever could be read. With nothing before it the word stands
    // alone, without brackets.
    if (summary.truncated) {
        info += info.empty() ? "truncated" : " [truncated]";
    }
    return info;
}

// Names the set bits from the lowest up: 0x012 gives "[SYN, ACK]". Bits beyond the name table are
// ignored, and no named flag gives an empty string rather than "[]".
std::string TcpFlagsText(std::uint16_t flags) {
    std::string text;
    for (std::size_t bit = 0; bit < std::size(tcp::kFlagNames); ++bit) {
        if (flags & (1u << bit)) {
            text += text.empty() ? "[" : ", ";
            text += tcp::kFlagNames[bit];
        }
    }
    return text.empty() ? text : text + "]";
}

}  // namespace kelvaro
