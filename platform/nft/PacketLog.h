#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kw::nft {

// What a "log" rule tells the logger along with each packet it sends to the NFLOG group: the
// rule's number, its id in the rule table (which holds its action and its log limit) and the
// pass it was logged in. As text, "<number> <id> in|out".
struct LogPrefix {
    std::uint32_t number = 0;
    std::uint64_t id = 0;
    bool incoming = true;

    bool operator==(const LogPrefix&) const = default;
};

std::string logPrefixText(const LogPrefix& prefix);
std::optional<LogPrefix> parseLogPrefix(std::string_view text);

// The words of a packet-filter log line for a packet the kernel logged, as the emulated kernel
// writes them after "ipfw: ": "<number> <action> <proto> <src> <dst> in|out via <interface>",
// e.g. "100 Deny TCP 10.0.1.5:1234 10.0.1.1:80 in via en0". The protocol is "TCP", "UDP",
// "ICMP:type.code" or "P:n"; a later fragment carries no ports (nor ICMP type) and ends with the
// fragment words of the configured release (" (frag id:length@offset)" on 10.4, with "+" when
// more fragments follow, else " Fragment = offset"; offsets in the header's 8-byte units).
// An IPv6 packet is written in the same form with its addresses in brackets, the protocol found
// after its extension headers, ICMPv6 as "ICMPv6:type.code" and the fragment words from its
// fragment header: "100 Deny TCP [2001:db8::2]:40001 [2001:db8::1]:22 in via en0".
// packet is the IPv4 or IPv6 packet from its header on, possibly cut short; ports or the ICMP
// type that lie beyond the captured bytes are left out. Nothing for bytes that hold no whole IPv4
// or IPv6 header.
std::optional<std::string> packetLogWords(const LogPrefix& prefix, std::string_view action,
                                          std::span<const std::uint8_t> packet, std::string_view interface);

} // namespace kw::nft
