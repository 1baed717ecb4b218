/*
 * Builds the text of packet log lines from a rule's log prefix and the raw captured IP packet.
 * logPrefixText and parseLogPrefix write and read the prefix "<number> <id> in|out" that is
 * attached to logging rules. packetLogWords chooses readIPv4 or readIPv6 by the version nibble.
 * Each reader fills a PacketFacts with the addresses, protocol, fragment fields and captured
 * transport bytes. packetLogWords then formats the protocol, the endpoints (with ports when the
 * first transport bytes are present), the direction, the interface and fragment notes.
 */
#include "PacketLog.h"

#include "base/DottedQuad.h"
#include "base/Release.h"

#include <arpa/inet.h>
#include <charconv>

namespace kw::nft {

namespace {

constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoIcmpv6 = 58;
constexpr std::size_t kMinimumHeader = 20;
constexpr std::size_t kIPv6Header = 40;
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragmentHeader = 44;
constexpr std::uint8_t kAuthentication = 51;
constexpr std::uint8_t kDestinationOptions = 60;
constexpr int kMaxExtensionHeaders = 8;
constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kOffsetMask = 0x1fff;

// Big-endian read; callers check that at + 1 lies inside the span.
std::uint16_t word16(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t word32(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return (std::uint32_t { word16(bytes, at) } << 16) | word16(bytes, at + 2);
}

// Accepts only plain digits filling the whole text, so "12x", "+5", "" and values that overflow T
// give nothing, while "007" gives 7.
template <typename T> std::optional<T> decimal(std::string_view text)
{
    T value {};
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::string logPrefixText(const LogPrefix& prefix)
{
    // Number 100, id 7, incoming gives "100 7 in", the form parseLogPrefix reads back.
    return std::to_string(prefix.number) + ' ' + std::to_string(prefix.id) + (prefix.incoming ? " in" : " out");
}

std::optional<LogPrefix> parseLogPrefix(std::string_view text)
{
    const auto first = text.find(' ');
    // Everything after the second space is the direction, so "1 2 in x" fails because its
    // direction is "in x".
    const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto number = decimal<std::uint32_t>(text.substr(0, first));
    const auto id = decimal<std::uint64_t>(text.substr(first + 1, second - first - 1));
    const std::string_view direction = text.substr(second + 1);
    // The rule number must lie in 1..65535, so "0 5 in" is refused.
    if (!number || *number == 0 || *number > 65535 || !id || (direction != "in" && direction != "out")) {
        return std::nullopt;
    }
    return LogPrefix { *number, *id, direction == "in" };
}

namespace {

// What a log line tells of a packet, read from its IPv4 or IPv6 header.
struct PacketFacts {
    std::uint8_t protocol = 0;
    std::string source;      // the address as the line writes it
    std::string destination;
    std::span<const std::uint8_t> transport; // what follows the headers and was captured
    std::uint32_t id = 0;
    std::size_t totalLength = 0;
    std::uint16_t offset = 0; // in 8-byte units
    bool moreFragments = false;
    bool ipv6 = false;
};

std::optional<PacketFacts> readIPv4(std::span<const std::uint8_t> packet)
{
    if (packet.size() < kMinimumHeader) {
        return std::nullopt;
    }
    // The low nibble counts 32-bit words, so the usual 5 gives 20 bytes.
    const std::size_t headerLength = std::size_t { packet[0] & 0x0fu } * 4;
    const std::size_t totalLength = word16(packet, 2);
    if (headerLength < kMinimumHeader || headerLength > packet.size() || totalLength < headerLength) {
        return std::nullopt;
    }
    PacketFacts f;
    // A capture may be cut short, and bytes past the packet's own length are padding.
    f.transport = packet.subspan(headerLength, std::min(packet.size(), totalLength) - headerLength);
    const std::uint16_t fragmentField = word16(packet, 6);
    // The offset is the low 13 bits in 8-byte units, and the more-fragments flag is a separate bit
    // of the same word.
    f.offset = fragmentField & kOffsetMask;
    f.moreFragments = (fragmentField & kMoreFragments) != 0;
    f.id = word16(packet, 4);
    f.totalLength = totalLength;
    f.protocol = packet[9];
    appendDottedQuad(f.source, word32(packet, 12));
    appendDottedQuad(f.destination, word32(packet, 16));
    return f;
}

// An IPv6 address in brackets, so that the port after it reads apart from its own colons.
std::string bracketedIPv6(std::span<const std::uint8_t> bytes)
{
    // The zeroed buffer gives "[]" if inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return std::string("[") + text + "]";
}

std::optional<PacketFacts> readIPv6(std::span<const std::uint8_t> packet)
{
    if (packet.size() < kIPv6Header) {
        return std::nullopt;
    }
    PacketFacts f;
    f.ipv6 = true;
    // The payload length excludes the 40-byte fixed header, so it is added back.
    f.totalLength = kIPv6Header + word16(packet, 4);
    f.source = bracketedIPv6(packet.subspan(8, 16));
    f.destination = bracketedIPv6(packet.subspan(24, 16));
    const std::span<const std::uint8_t> captured = packet.subspan(0, std::min(packet.size(), f.totalLength));
    // The extension headers the kernel may leave before the transport header; the walk stops
    // where the capture ends, at a header it does not know, or after a bounded number.
    std::uint8_t next = packet[6];
    std::size_t at = kIPv6Header;
    for (int headers = 0; headers < kMaxExtensionHeaders; ++headers) {
        if (next == kHopByHop || next == kRouting || next == kDestinationOptions) {
            if (at + 2 > captured.size()) {
                break;
            }
            const std::uint8_t following = captured[at];
            // This length byte counts 8-byte units beyond the first 8, so 0 means 8 bytes and 1
            // means 16.
            at += (std::size_t { captured[at + 1] } + 1) * 8;
            next = following;
        } else if (next == kFragmentHeader) {
            if (at + 8 > captured.size()) {
                break;
            }
            const std::uint16_t field = word16(captured, at + 2);
            // The offset occupies the high 13 bits, the M flag the lowest bit, and the
            // identification is 32 bits wide, unlike IPv4's 16.
            f.offset = static_cast<std::uint16_t>(field >> 3);
            f.moreFragments = (field & 1) != 0;
            f.id = word32(captured, at + 4);
            next = captured[at];
            at += 8;
        } else if (next == kAuthentication) {
            if (at + 2 > captured.size()) {
                break;
            }
            const std::uint8_t following = captured[at];
            // The authentication header's length counts 4-byte units minus 2, so a value of 4
            // means 24 bytes.
            at += (std::size_t { captured[at + 1] } + 2) * 4;
            next = following;
        } else {
            break;
        }
    }
    f.protocol = next;
    // A length can carry at past the capture; the transport is then empty, and no ports are
    // printed.
    f.transport = at <= captured.size() ? captured.subspan(at) : std::span<const std::uint8_t>();
    return f;
}

} // namespace

std::optional<std::string> packetLogWords(const LogPrefix& prefix, std::string_view action,
                                          std::span<const std::uint8_t> packet, std::string_view interface)
{
    if (packet.empty()) {
        return std::nullopt;
    }
    const int version = packet[0] >> 4;
    // Any version other than 4 or 6, or a header too short for its version, gives no line.
    const auto facts = version == 4 ? readIPv4(packet) : version == 6 ? readIPv6(packet) : std::nullopt;
    if (!facts) {
        return std::nullopt;
    }
    const PacketFacts& f = *facts;
    // Only the first fragment carries the transport header, so ports and ICMP type are read from
    // nothing else.
    const bool laterFragment = f.offset != 0;

    std::string words = std::to_string(prefix.number);
    words += ' ';
    words += action;
    words += ' ';
    const auto endpoint = [&](const std::string& address, std::optional<std::uint16_t> port) {
        words += address;
        if (port) {
            words += ':' + std::to_string(*port);
        }
    };
    // Both 16-bit ports must have been captured before either is printed.
    const bool hasPorts = !laterFragment && f.transport.size() >= 4;
    const std::uint8_t icmp = f.ipv6 ? kProtoIcmpv6 : kProtoIcmp;
    if (f.protocol == kProtoTcp || f.protocol == kProtoUdp) {
        words += f.protocol == kProtoTcp ? "TCP " : "UDP ";
        endpoint(f.source, hasPorts ? std::optional(word16(f.transport, 0)) : std::nullopt);
        words += ' ';
        endpoint(f.destination, hasPorts ? std::optional(word16(f.transport, 2)) : std::nullopt);
    } else {
        if (f.protocol == icmp) {
            words += f.ipv6 ? "ICMPv6" : "ICMP";
            if (!laterFragment && f.transport.size() >= 2) {
                // Type and code, written as type.code, for example ICMP:8.0.
                words += ':' + std::to_string(f.transport[0]) + '.' + std::to_string(f.transport[1]);
            }
            words += ' ';
        } else {
            // Other protocols appear by number, for example P:47.
            words += "P:" + std::to_string(f.protocol) + ' ';
        }
        endpoint(f.source, std::nullopt);
        words += ' ';
        endpoint(f.destination, std::nullopt);
    }
    words += prefix.incoming ? " in via " : " out via ";
    words += interface.empty() ? std::string_view("?") : interface;
    // With KWRunningOnTiger, every fragment, first or later, is noted, for example " (frag
    // 4660:1500@185+)" with + while more follow; otherwise only later fragments get " Fragment =
    // 185".
    if (KWRunningOnTiger) {
        if (laterFragment || f.moreFragments) {
            words += " (frag " + std::to_string(f.id) + ':' + std::to_string(f.totalLength) + '@' +
                     std::to_string(f.offset) + (f.moreFragments ? "+)" : ")");
        }
    } else if (laterFragment) {
        words += " Fragment = " + std::to_string(f.offset);
    }
    return words;
}

} // namespace kw::nft
