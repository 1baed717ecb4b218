#include "PacketLog.h"

#include "base/DottedQuad.h"
#include "base/Release.h"

#include <charconv>

namespace kw::nft {

namespace {

constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::size_t kMinimumHeader = 20;
constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kOffsetMask = 0x1fff;

std::uint16_t word16(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t word32(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return (std::uint32_t { word16(bytes, at) } << 16) | word16(bytes, at + 2);
}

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
    return std::to_string(prefix.number) + ' ' + std::to_string(prefix.id) + (prefix.incoming ? " in" : " out");
}

std::optional<LogPrefix> parseLogPrefix(std::string_view text)
{
    const auto first = text.find(' ');
    const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto number = decimal<std::uint32_t>(text.substr(0, first));
    const auto id = decimal<std::uint64_t>(text.substr(first + 1, second - first - 1));
    const std::string_view direction = text.substr(second + 1);
    if (!number || *number == 0 || *number > 65535 || !id || (direction != "in" && direction != "out")) {
        return std::nullopt;
    }
    return LogPrefix { *number, *id, direction == "in" };
}

std::optional<std::string> packetLogWords(const LogPrefix& prefix, std::string_view action,
                                          std::span<const std::uint8_t> packet, std::string_view interface)
{
    if (packet.size() < kMinimumHeader || (packet[0] >> 4) != 4) {
        return std::nullopt;
    }
    const std::size_t headerLength = std::size_t { packet[0] & 0x0fu } * 4;
    const std::size_t totalLength = word16(packet, 2);
    if (headerLength < kMinimumHeader || headerLength > packet.size() || totalLength < headerLength) {
        return std::nullopt;
    }
    // What follows the header and was captured; a capture may be cut short, and bytes past the
    // packet's own length are padding.
    const std::span<const std::uint8_t> transport =
        packet.subspan(headerLength, std::min(packet.size(), totalLength) - headerLength);
    const std::uint16_t fragmentField = word16(packet, 6);
    const std::uint16_t offset = fragmentField & kOffsetMask;
    const bool moreFragments = (fragmentField & kMoreFragments) != 0;
    const bool laterFragment = offset != 0;
    const std::uint8_t protocol = packet[9];

    std::string words = std::to_string(prefix.number);
    words += ' ';
    words += action;
    words += ' ';
    const auto endpoint = [&](std::size_t addressAt, std::optional<std::uint16_t> port) {
        appendDottedQuad(words, word32(packet, addressAt));
        if (port) {
            words += ':' + std::to_string(*port);
        }
    };
    const bool hasPorts = !laterFragment && transport.size() >= 4;
    switch (protocol) {
    case kProtoTcp:
    case kProtoUdp:
        words += protocol == kProtoTcp ? "TCP " : "UDP ";
        endpoint(12, hasPorts ? std::optional(word16(transport, 0)) : std::nullopt);
        words += ' ';
        endpoint(16, hasPorts ? std::optional(word16(transport, 2)) : std::nullopt);
        break;
    case kProtoIcmp:
        if (!laterFragment && transport.size() >= 2) {
            words += "ICMP:" + std::to_string(transport[0]) + '.' + std::to_string(transport[1]) + ' ';
        } else {
            words += "ICMP ";
        }
        endpoint(12, std::nullopt);
        words += ' ';
        endpoint(16, std::nullopt);
        break;
    default:
        words += "P:" + std::to_string(protocol) + ' ';
        endpoint(12, std::nullopt);
        words += ' ';
        endpoint(16, std::nullopt);
        break;
    }
    words += prefix.incoming ? " in via " : " out via ";
    words += interface.empty() ? std::string_view("?") : interface;
    if (KWRunningOnTiger) {
        if (laterFragment || moreFragments) {
            words += " (frag " + std::to_string(word16(packet, 4)) + ':' + std::to_string(totalLength) + '@' +
                     std::to_string(offset) + (moreFragments ? "+)" : ")");
        }
    } else if (laterFragment) {
        words += " Fragment = " + std::to_string(offset);
    }
    return words;
}

} // namespace kw::nft
