// Two network namespaces joined by a veth pair, made for one test and deleted after it:
// "A" holds 198.18.0.1/24, the peer "B" holds 198.18.0.2/24; IPv6 is off on the pair until
// EnableIpv6 gives them 2001:db8::1/64 and 2001:db8::2/64. Needs root.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvaro::test {

inline constexpr char kAddressA[] = "198.18.0.1";
inline constexpr char kAddressB[] = "198.18.0.2";
inline constexpr char kIpv6AddressA[] = "2001:db8::1";
inline constexpr char kIpv6AddressB[] = "2001:db8::2";

class TNetnsPair {
public:
    TNetnsPair();
    ~TNetnsPair();
    TNetnsPair(const TNetnsPair&) = delete;
    TNetnsPair& operator=(const TNetnsPair&) = delete;

    bool Ok() const { return FOk; }
    // Turns IPv6 on for the pair and gives it its IPv6 addresses; true when it worked. Neighbour
    // discovery and multicast reports come with it.
    bool EnableIpv6() const;
    // Moves the calling thread (and the threads it starts from now on) into A.
    void EnterA() const;
    // Runs a command inside A or B; true when it exited with 0.
    bool RunIn(bool peer, const std::string& command) const;
    // A raw socket that sends whole IPv4 datagrams from A or B.
    int RawSenderIn(bool peer) const;
    // A packet socket that sends whole Ethernet frames out of A's or B's end of the pair.
    int LinkSenderIn(bool peer) const;
    const std::string& VethA() const { return FVethA; }

private:
    std::string FNsA, FNsB, FVethA, FVethB;
    int FOriginal = -1;
    int FFdA = -1;
    int FFdB = -1;
    bool FOk = false;
};

// Runs a shell command; true when it exited with 0.
bool Shell(const std::string& command);

inline constexpr std::uint16_t kDontFragment = 0x4000;
inline constexpr std::uint16_t kMoreFragments = 0x2000;

// A complete IPv4 datagram (valid header checksum) with the given protocol and payload;
// `flagsAndOffset` is the header's flags and fragment offset (in 8-byte units) field.
std::vector<std::uint8_t> MakeIpv4(const char* source, const char* destination,
                                   std::uint8_t protocol, std::span<const std::uint8_t> payload,
                                   std::uint16_t id = 0x4242,
                                   std::uint16_t flagsAndOffset = kDontFragment);
// Sends `datagram` through a raw socket to its destination address; true when it went out.
bool SendRaw(int fd, std::span<const std::uint8_t> datagram);
// Sends a whole link-layer frame through a packet socket; true when it went out.
bool SendFrame(int fd, std::span<const std::uint8_t> frame);

}  // namespace kelvaro::test
