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

constexpr std::uint16_t kId = 0x1234;

// An IPv4 packet from 10.0.1.5 to 10.0.1.1 with identification 0x1234. fragment is the flags
// and offset field; lengthChange is added to the right total length.
std::vector<std::uint8_t> packet(std::uint8_t protocol, const std::vector<std::uint8_t>& transport,
                                 std::uint16_t fragment = 0, const std::vector<std::uint8_t>& options = {},
                                 int lengthChange = 0)
{
    const std::size_t headerLength = 20 + options.size();
    const std::size_t total =
        static_cast<std::size_t>(static_cast<int>(headerLength + transport.size()) + lengthChange);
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
    p.insert(p.end(), options.begin(), options.end());
    p.insert(p.end(), transport.begin(), transport.end());
    return p;
}

// Source port 1234, destination port 80, then filler.
const std::vector<std::uint8_t> kPorts = { 0x04, 0xd2, 0x00, 0x50, 0, 0, 0, 0 };

class PacketLog : public ::testing::Test {
protected:
    void TearDown() override { kw::setReleaseFlags(824); }
};

} // namespace

TEST(LogPrefixText, ReadsBackWhatTheCompilerWrites)
{
    const LogPrefix in { 100, 7, true };
    const LogPrefix out { 65534, 123456789012ull, false };
    EXPECT_EQ(kw::nft::logPrefixText(in), "100 7 in");
    EXPECT_EQ(kw::nft::logPrefixText(out), "65534 123456789012 out");
    EXPECT_EQ(parseLogPrefix("100 7 in"), in);
    EXPECT_EQ(parseLogPrefix("65534 123456789012 out"), out);
    for (const char* bad : { "", "100", "100 7", "100 7 sideways", "100 7 in ", " 100 7 in", "0 7 in", "65536 7 in",
                             "100 -7 in", "100 +7 in", "1x 7 in", "100  7 in", "100 99999999999999999999 in" }) {
        EXPECT_FALSE(parseLogPrefix(bad).has_value()) << '"' << bad << '"';
    }
}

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
    shortHeader.resize(19);
    std::vector<std::uint8_t> ipv6 = packet(kTcp, kPorts);
    ipv6[0] = 0x65;
    std::vector<std::uint8_t> headerTooLong = packet(kTcp, kPorts);
    headerTooLong[0] = 0x4f; // 60 bytes of header in a 28-byte packet
    std::vector<std::uint8_t> headerTooShort = packet(kTcp, kPorts);
    headerTooShort[0] = 0x44;
    const LogPrefix in { 100, 1, true };
    const LogPrefix out { 2000, 9, false };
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
        { "not IPv4", 824, in, "Deny", ipv6, "kwa0", nullptr },
        { "header length beyond the bytes", 824, in, "Deny", headerTooLong, "kwa0", nullptr },
        { "header length below 20", 824, in, "Deny", headerTooShort, "kwa0", nullptr },
        { "total length below the header", 824, in, "Deny", packet(kTcp, kPorts, 0, {}, -20), "kwa0", nullptr },
    };
    for (const auto& row : rows) {
        kw::setReleaseFlags(row.release);
        const auto words = packetLogWords(row.prefix, row.action, row.bytes, row.interface);
        if (row.expected == nullptr) {
            EXPECT_FALSE(words.has_value()) << row.name << ": " << words.value_or("");
        } else {
            EXPECT_EQ(words.value_or("(none)"), row.expected) << row.name;
        }
    }
}

// Every cut of a packet, and every byte value in its first bytes, gives a line or none; never a
// read beyond the bytes (the sanitizer build checks that).
TEST_F(PacketLog, AnyBytesGiveALineOrNone)
{
    const std::vector<std::uint8_t> whole = packet(kTcp, kPorts, 0, { 1, 1, 1, 0 });
    for (std::size_t size = 0; size <= whole.size(); ++size) {
        const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        for (std::size_t at = 0; at < std::min<std::size_t>(size, 10); ++at) {
            for (int value : { 0x00, 0x45, 0x4f, 0x7f, 0xff }) {
                std::vector<std::uint8_t> bytes = cut;
                bytes[at] = static_cast<std::uint8_t>(value);
                const auto words = packetLogWords({ 1, 1, true }, "Deny", bytes, "x");
                if (words) {
                    EXPECT_EQ(words->rfind("1 Deny ", 0), 0u);
                }
            }
        }
    }
}
