// The packets the kernel logs through NFLOG, turned into the packet filter's log words.
#include "PacketLog.h"

#include "base/Release.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using kw::nft::LogPrefix;
using kw::nft::packetLogWords;
using kw::nft::parseLogPrefix;

namespace {

constexpr std::uint8_t kTcp = 6, kUdp = 17, kIcmp = 1, kGre = 47;

// Reads as 4660 in decimal, the number that leads each IPv4 "(frag 4660:...)" suffix below.
constexpr std::uint16_t kId = 0x1234;

// An IPv4 packet from 10.0.1.5 to 10.0.1.1 with identification 0x1234. fragment is the flags
// and offset field; lengthChange is added to the right total length.
std::vector<std::uint8_t> packet(std::uint8_t protocol, const std::vector<std::uint8_t>& transport,
                                 std::uint16_t fragment = 0, const std::vector<std::uint8_t>& options = {},
                                 int lengthChange = 0)
{
    // Options must come in whole 4-byte words, since the header length is stored in 4-byte units:
    // the options { 1, 1, 1, 0 } give 24 bytes, stored as 6.
    const std::size_t headerLength = 20 + options.size();
    // Computed through int so a negative lengthChange can shrink the field. For example, 20 header
    // bytes plus the 8 of kPorts gives 28, and a change of -20 leaves 8, less than the header
    // itself.
    const std::size_t total =
        static_cast<std::size_t>(static_cast<int>(headerLength + transport.size()) + lengthChange);
    // The version sits in the high nibble and the header length in words in the low one, so a bare
    // header starts 0x45. Total length, identification and the flags-and-offset field are
    // big-endian. The checksum is left zero.
    std::vector<std::uint8_t> p = { static_cast<std::uint8_t>(0x40 | (headerLength / 4)),
                                    0,
                                    static_cast<std::uint8_t>(total >> 8),
                                    static_cast<std::uint8_t>(total),
                                    static_cast<std::uint8_t>(kId >> 8),
                                    static_cast<std::uint8_t>(kId),
                                    static_cast<std::uint8_t>(fragment >> 8),
                                    static_cast<std::uint8_t>(fragment),
                                    64,
                                    protocol,
                                    0,
                                    0,
                                    10,
                                    0,
                                    1,
                                    5,
                                    10,
                                    0,
                                    1,
                                    1 };
    // Options come straight after the fixed 20 bytes, so the transport bytes, and thus the ports,
    // start at headerLength.
    p.insert(p.end(), options.begin(), options.end());
    p.insert(p.end(), transport.begin(), transport.end());
    return p;
}

// These are the IPv6 next-header numbers for ICMPv6, hop-by-hop options, the fragment header and
// "no next header".
constexpr std::uint8_t kIcmpv6 = 58, kHopByHop = 0, kFragment = 44, kNoNext = 59;

// An IPv6 packet from 2001:db8::5 to 2001:db8::1, its extension headers (each given whole, its
// next-header byte filled in here) before the transport bytes; lengthChange is added to the
// right payload length.
std::vector<std::uint8_t> packet6(std::uint8_t protocol, const std::vector<std::uint8_t>& transport,
                                  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> extensions = {},
                                  int lengthChange = 0)
{
    std::vector<std::uint8_t> headers;
    for (std::size_t i = 0; i < extensions.size(); ++i) {
        auto& bytes = extensions[i].second;
        // Each header's first byte names the one after it, and the last names the transport
        // protocol. For { hop-by-hop, fragment } around TCP, the hop-by-hop header gets 44 and the
        // fragment header gets 6, while the fixed header's next-header byte gets 0.
        bytes[0] = i + 1 < extensions.size() ? extensions[i + 1].first : protocol;
        headers.insert(headers.end(), bytes.begin(), bytes.end());
    }
    // The IPv6 payload length excludes the 40-byte fixed header. kPorts alone gives 8, and a
    // change of -8 leaves 0, so the ports fall outside the payload.
    const std::size_t payload =
        static_cast<std::size_t>(static_cast<int>(headers.size() + transport.size()) + lengthChange);
    // The traffic class and flow label stay zero. Bytes 4-5 hold the payload length, byte 6 the
    // first next header, and byte 7 a hop limit of 64.
    std::vector<std::uint8_t> p = { 0x60, 0, 0, 0, static_cast<std::uint8_t>(payload >> 8),
                                    static_cast<std::uint8_t>(payload),
                                    extensions.empty() ? protocol : extensions.front().first, 64 };
    // The source address is written before the destination, and the two differ only in their last
    // byte.
    for (const std::uint8_t last : { 5, 1 }) {
        const std::uint8_t address[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last };
        p.insert(p.end(), std::begin(address), std::end(address));
    }
    p.insert(p.end(), headers.begin(), headers.end());
    p.insert(p.end(), transport.begin(), transport.end());
    return p;
}

// A fragment header: offset in 8-byte units, the more-fragments flag, identification 0x12345.
std::vector<std::uint8_t> fragmentHeader(std::uint16_t offset, bool more)
{
    // The offset sits above three low bits, the lowest being the more-fragments flag. Offset 185
    // with more set gives 1480 | 1 = 0x05c9.
    const auto field = static_cast<std::uint16_t>((offset << 3) | (more ? 1 : 0));
    // Byte 0 is left for packet6 to fill, and byte 1 is reserved. The 32-bit identification
    // 0x00012345 is 74565, as in the IPv6 "(frag 74565:...)" suffixes.
    return { 0, 0, static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field), 0, 0x01, 0x23, 0x45 };
}

// A length byte of 0 makes the header exactly 8 bytes: its next-header byte, the length byte, then
// one padding option of type 1 carrying four zero bytes.
const std::vector<std::uint8_t> kHopByHopOptions = { 0, 0, 1, 4, 0, 0, 0, 0 };

// Source port 1234, destination port 80, then filler.
const std::vector<std::uint8_t> kPorts = { 0x04, 0xd2, 0x00, 0x50, 0, 0, 0, 0 };

// The fixture exists only for TearDown, because the tests below change the process-wide release
// flags.
class PacketLog : public ::testing::Test {
protected:
    // Restores 824 after each test, so the release flags of the last row run do not carry over
    // into later tests.
    void TearDown() override { kw::setReleaseFlags(824); }
};

} // namespace

// The prefix prints as its two numbers followed by "in" or "out", and parsing must give back an
// equal LogPrefix. The second number goes beyond 32 bits here.
TEST(LogPrefixText, ReadsBackWhatTheCompilerWrites)
{
    const LogPrefix in { 100, 7, true };
    const LogPrefix out { 65534, 123456789012ull, false };
    EXPECT_EQ(kw::nft::logPrefixText(in), "100 7 in");
    EXPECT_EQ(kw::nft::logPrefixText(out), "65534 123456789012 out");
    EXPECT_EQ(parseLogPrefix("100 7 in"), in);
    EXPECT_EQ(parseLogPrefix("65534 123456789012 out"), out);
    // Rejected are: missing fields, an unknown direction word, any leading, trailing or doubled
    // space, a first number of 0 or 65536, a sign on the second number, non-digits, and a second
    // number too large to hold.
    for (const char* bad : { "", "100", "100 7", "100 7 sideways", "100 7 in ", " 100 7 in", "0 7 in", "65536 7 in",
                             "100 -7 in", "100 +7 in", "1x 7 in", "100  7 in", "100 99999999999999999999 in" }) {
        EXPECT_FALSE(parseLogPrefix(bad).has_value()) << '"' << bad << '"';
    }
}

// The release flags decide how fragments are written. With 824 they become "(frag id:total
// length@offset)", with "+" when more fragments follow; with 743, only a nonzero offset adds
// "Fragment = offset".
TEST_F(PacketLog, WordsForEachKindOfPacket)
{
    struct Row {
        const char* name;
        double release;
        LogPrefix prefix;
        const char* action;
        std::vector<std::uint8_t> bytes;
        const char* interface;
        const char* expected; // nullptr: no line
    };
    std::vector<std::uint8_t> shortHeader = packet(kTcp, {});
    // 19 bytes is one short of the smallest IPv4 header.
    shortHeader.resize(19);
    std::vector<std::uint8_t> ipv6 = packet(kTcp, kPorts);
    // The same 28 bytes, marked as version 6 and expected to give no line.
    ipv6[0] = 0x65;
    std::vector<std::uint8_t> headerTooLong = packet(kTcp, kPorts);
    headerTooLong[0] = 0x4f; // 60 bytes of header in a 28-byte packet
    std::vector<std::uint8_t> headerTooShort = packet(kTcp, kPorts);
    // A header length of 4 words is 16 bytes, below the 20-byte minimum.
    headerTooShort[0] = 0x44;
    const LogPrefix in { 100, 1, true };
    const LogPrefix out { 2000, 9, false };
    // IPv4 ports appear as address:port and IPv6 addresses in brackets. ICMP gives type.code, an
    // unnamed protocol gives P:number, and an empty interface prints "?". 0x2000 is the
    // more-fragments flag at offset 0, so the ports stay; 0x4000, the don't-fragment flag alone,
    // adds no suffix. The fragment length is the whole packet: 20 + 8 = 28 for IPv4, and 40 + 8 +
    // 8 = 56 for IPv6.
    const Row rows[] = {
        { "tcp in", 824, in, "Deny", packet(kTcp, kPorts), "kwa0",
          "100 Deny TCP 10.0.1.5:1234 10.0.1.1:80 in via kwa0" },
        { "udp out", 824, out, "Accept", packet(kUdp, kPorts), "eth0",
          "2000 Accept UDP 10.0.1.5:1234 10.0.1.1:80 out via eth0" },
        { "ip options before the ports", 824, in, "Reset", packet(kTcp, kPorts, 0, { 1, 1, 1, 0 }), "en0",
          "100 Reset TCP 10.0.1.5:1234 10.0.1.1:80 in via en0" },
        { "icmp echo", 824, in, "Deny", packet(kIcmp, { 8, 0, 0, 0 }), "kwa0",
          "100 Deny ICMP:8.0 10.0.1.5 10.0.1.1 in via kwa0" },
        { "icmp unreachable", 743, out, "Unreach", packet(kIcmp, { 3, 13, 0, 0 }), "en1",
          "2000 Unreach ICMP:3.13 10.0.1.5 10.0.1.1 out via en1" },
        { "unknown protocol", 824, in, "Count", packet(kGre, kPorts), "kwa0",
          "100 Count P:47 10.0.1.5 10.0.1.1 in via kwa0" },
        { "later fragment on 10.4", 824, in, "Deny", packet(kTcp, kPorts, 185), "kwa0",
          "100 Deny TCP 10.0.1.5 10.0.1.1 in via kwa0 (frag 4660:28@185)" },
        { "middle fragment on 10.4", 824, in, "Deny",
          packet(kIcmp, { 8, 0, 0, 0 }, static_cast<std::uint16_t>(0x2000 | 185)), "kwa0",
          "100 Deny ICMP 10.0.1.5 10.0.1.1 in via kwa0 (frag 4660:24@185+)" },
        { "first fragment on 10.4 keeps its ports", 824, in, "Deny", packet(kUdp, kPorts, 0x2000), "kwa0",
          "100 Deny UDP 10.0.1.5:1234 10.0.1.1:80 in via kwa0 (frag 4660:28@0+)" },
        { "later fragment before 10.4", 743, in, "Deny", packet(kUdp, kPorts, 185), "en0",
          "100 Deny UDP 10.0.1.5 10.0.1.1 in via en0 Fragment = 185" },
        { "first fragment before 10.4", 743, in, "Deny", packet(kUdp, kPorts, 0x2000), "en0",
          "100 Deny UDP 10.0.1.5:1234 10.0.1.1:80 in via en0" },
        { "don't-fragment flag only", 824, in, "Deny", packet(kTcp, kPorts, 0x4000), "kwa0",
          "100 Deny TCP 10.0.1.5:1234 10.0.1.1:80 in via kwa0" },
        { "tcp cut before its ports", 824, in, "Deny", packet(kTcp, { 0x04, 0xd2 }), "kwa0",
          "100 Deny TCP 10.0.1.5 10.0.1.1 in via kwa0" },
        { "capture longer than the packet", 824, in, "Deny", packet(kIcmp, { 8, 0 }, 0, {}, -2), "kwa0",
          "100 Deny ICMP 10.0.1.5 10.0.1.1 in via kwa0" },
        { "unknown interface", 824, in, "Deny", packet(kTcp, kPorts), "",
          "100 Deny TCP 10.0.1.5:1234 10.0.1.1:80 in via ?" },
        { "no bytes", 824, in, "Deny", {}, "kwa0", nullptr },
        { "header cut short", 824, in, "Deny", shortHeader, "kwa0", nullptr },
        { "IPv4 bytes marked version 6", 824, in, "Deny", ipv6, "kwa0", nullptr },
        { "header length beyond the bytes", 824, in, "Deny", headerTooLong, "kwa0", nullptr },
        { "header length below 20", 824, in, "Deny", headerTooShort, "kwa0", nullptr },
        { "total length below the header", 824, in, "Deny", packet(kTcp, kPorts, 0, {}, -20), "kwa0", nullptr },
        { "IPv6 tcp in", 824, in, "Deny", packet6(kTcp, kPorts), "kwa0",
          "100 Deny TCP [2001:db8::5]:1234 [2001:db8::1]:80 in via kwa0" },
        { "IPv6 udp out", 743, out, "Accept", packet6(kUdp, kPorts), "eth0",
          "2000 Accept UDP [2001:db8::5]:1234 [2001:db8::1]:80 out via eth0" },
        { "IPv6 ports after a hop-by-hop header", 824, in, "Deny",
          packet6(kUdp, kPorts, { { kHopByHop, kHopByHopOptions } }), "kwa0",
          "100 Deny UDP [2001:db8::5]:1234 [2001:db8::1]:80 in via kwa0" },
        { "ICMPv6 echo request", 824, in, "Deny", packet6(kIcmpv6, { 128, 0, 0, 0 }), "kwa0",
          "100 Deny ICMPv6:128.0 [2001:db8::5] [2001:db8::1] in via kwa0" },
        { "ICMPv4 number inside IPv6", 824, in, "Count", packet6(kIcmp, { 8, 0, 0, 0 }), "kwa0",
          "100 Count P:1 [2001:db8::5] [2001:db8::1] in via kwa0" },
        { "IPv6 no next header", 824, in, "Deny", packet6(kNoNext, {}), "kwa0",
          "100 Deny P:59 [2001:db8::5] [2001:db8::1] in via kwa0" },
        { "IPv6 first fragment on 10.4", 824, in, "Deny",
          packet6(kUdp, kPorts, { { kFragment, fragmentHeader(0, true) } }), "kwa0",
          "100 Deny UDP [2001:db8::5]:1234 [2001:db8::1]:80 in via kwa0 (frag 74565:56@0+)" },
        { "IPv6 later fragment on 10.4", 824, in, "Deny",
          packet6(kUdp, kPorts, { { kFragment, fragmentHeader(185, false) } }), "kwa0",
          "100 Deny UDP [2001:db8::5] [2001:db8::1] in via kwa0 (frag 74565:56@185)" },
        { "IPv6 later fragment before 10.4", 743, in, "Deny",
          packet6(kTcp, kPorts, { { kFragment, fragmentHeader(185, true) } }), "en0",
          "100 Deny TCP [2001:db8::5] [2001:db8::1] in via en0 Fragment = 185" },
        { "IPv6 ports beyond the payload length", 824, in, "Deny", packet6(kTcp, kPorts, {}, -8), "kwa0",
          "100 Deny TCP [2001:db8::5] [2001:db8::1] in via kwa0" },
        { "IPv6 extension header beyond the capture", 824, in, "Deny",
          packet6(kTcp, {}, { { kHopByHop, { 0, 8, 0, 0, 0, 0, 0, 0 } } }), "kwa0",
          "100 Deny TCP [2001:db8::5] [2001:db8::1] in via kwa0" },
        { "IPv6 header cut short", 824, in, "Deny", [] { auto p = packet6(kTcp, kPorts); p.resize(39); return p; }(),
          "kwa0", nullptr },
        { "version 5", 824, in, "Deny", [] { auto p = packet6(kTcp, kPorts); p[0] = 0x50; return p; }(), "kwa0",
          nullptr },
    };
    // Each row sets its own release flags before formatting, because the wording of fragments
    // depends on them.
    for (const auto& row : rows) {
        kw::setReleaseFlags(row.release);
        const auto words = packetLogWords(row.prefix, row.action, row.bytes, row.interface);
        if (row.expected == nullptr) {
            // A row expecting no line fails if any words come back, and the stray text is shown.
            EXPECT_FALSE(words.has_value()) << row.name << ": " << words.value_or("");
        } else {
            // value_or turns a missing line into "(none)", so the failure message shows it next to
            // the expected text.
            EXPECT_EQ(words.value_or("(none)"), row.expected) << row.name;
        }
    }
}

namespace {

// Cuts the packet at every length and sets each byte to a few telling values in turn.
void anyCutGivesALineOrNone(const std::vector<std::uint8_t>& whole)
{
    // The limit is inclusive, so the uncut packet is tried as well.
    for (std::size_t size = 0; size <= whole.size(); ++size) {
        const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        for (std::size_t at = 0; at < size; ++at) {
            // On the first byte, 0x45 and 0x4f read as IPv4 with the smallest and largest header
            // lengths. 0x00, 0x7f and 0xff push the lengths, offsets and protocols to their
            // extremes.
            for (int value : { 0x00, 0x45, 0x4f, 0x7f, 0xff }) {
                std::vector<std::uint8_t> bytes = cut;
                bytes[at] = static_cast<std::uint8_t>(value);
                // The prefix { 1, 1, true } and "Deny" fix the start of any line that comes back.
                const auto words = packetLogWords({ 1, 1, true }, "Deny", bytes, "x");
                if (words) {
                    // rfind from position 0 checks only for a match at the very start, so this
                    // asserts that the line begins with "1 Deny ".
                    EXPECT_EQ(words->rfind("1 Deny ", 0), 0u);
                }
            }
        }
    }
}

} // namespace

// Every cut of a packet, and every byte value in its bytes, gives a line or none; never a
// read beyond the bytes (the sanitizer build checks that).
TEST_F(PacketLog, AnyBytesGiveALineOrNone)
{
    // One IPv4 packet with options and one IPv6 packet with hop-by-hop and fragment headers, so
    // the cuts and byte changes reach every header the parser steps through.
    for (const std::vector<std::uint8_t>& whole :
         { packet(kTcp, kPorts, 0, { 1, 1, 1, 0 }),
           packet6(kTcp, kPorts, { { kHopByHop, kHopByHopOptions }, { kFragment, fragmentHeader(0, true) } }) }) {
        anyCutGivesALineOrNone(whole);
    }
}
