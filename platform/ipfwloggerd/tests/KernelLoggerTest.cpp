// What the logger writes for the packets a kernel root's "log" rules hand it: the verbose
// levels, the release's file, the rule's log limit and its reset, and packets it cannot place.
#include "KernelLogger.h"

#include "IPFWSystem.h"
#include "PacketLog.h"
#include "TestRules.h"

#include "common/KernelVariables.h"

#include "base/Release.h"
#include "testsupport/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using kw::NameServices;
using kw::ipfwemu::StateStore;
using kw::ipfwemu::Table;
using kw::nft::LoggedPacket;
using kw::platform::KernelVariables;

namespace {

// A UDP datagram from 10.77.1.2:<port> to 10.77.1.1:5353.
std::vector<std::uint8_t> datagram(std::uint16_t port)
{
    // The port is stored high byte first, as network byte order requires.
    return { 0x45,
             0,
             0,
             29,
             0,
             1,
             0,
             0,
             64,
             17,
             0,
             0,
             10,
             77,
             1,
             2,
             10,
             77,
             1,
             1,
             static_cast<std::uint8_t>(port >> 8),
             static_cast<std::uint8_t>(port),
             0x14,
             0xe9,
             0,
             9,
             0,
             0,
             'x' };
}

// A UDP datagram from [2001:db8:1234:5678:9abc:def0:1234:5678]:<port> to the same network's
// address ending in 5679, port 5353: addresses as long as IPv6 writes them.
std::vector<std::uint8_t> datagram6(std::uint16_t port)
{
    std::vector<std::uint8_t> p = { 0x60, 0, 0, 0, 0, 9, 17, 64 };
    // Source first, then destination: the two addresses differ only in their last byte.
    for (const std::uint8_t last : { 0x78, 0x79 }) {
        const std::uint8_t address[16] = { 0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                                           0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, last };
        p.insert(p.end(), std::begin(address), std::end(address));
    }
    const std::uint8_t udp[9] = {
        static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0x14, 0xe9, 0, 9, 0, 0, 'x'
    };
    p.insert(p.end(), std::begin(udp), std::end(udp));
    return p;
}

// Each test starts from three rules at release 824 and verbose 2: 1000 logs with logamount 2 for
// port 5353, 1100 logs every UDP packet, and 1200 does not log.
class KernelLogger : public ::testing::Test {
protected:
    void SetUp() override
    {
        kw::setReleaseFlags(824);
        Table table = kw::ipfwemu::test::tableOf({ "add 1000 deny log logamount 2 udp from any to any 5353",
                                                   "add 1100 deny log udp from any to any",
                                                   "add 1200 deny udp from any to any" });
        for (const auto& r : table.rules()) {
            // The id and number pair is what a prefix must carry for logKernelPackets to accept
            // the packet.
            m_ids[r.rule.number] = r.id;
        }
        save(table);
        setVerbose(2);
    }

    // Restores the release because tests switch it row by row, so the change does not leak into
    // later tests.
    void TearDown() override { kw::setReleaseFlags(824); }

    // Overwrites the stored table with the given one, ignoring what was there.
    void save(const Table& table)
    {
        StateStore store;
        Table ignored;
        NameServices names;
        std::string error;
        ASSERT_TRUE(store.open(StateStore::Lock::Exclusive, ignored, names, error)) << error;
        ASSERT_TRUE(store.save(table, error)) << error;
    }

    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void.
    Table load()
    {
        StateStore store;
        Table table;
        NameServices names;
        std::string error;
        EXPECT_TRUE(store.open(StateStore::Lock::Shared, table, names, error)) << error;
        return table;
    }

    void setVerbose(std::int64_t value)
    {
        std::int64_t old = 0;
        std::string error;
        ASSERT_TRUE(KernelVariables::write(KernelVariables::kFirewallVerbose, value, old, error)) << error;
    }

    // Interface 7 is the one the namer in log maps to "kwa0"; the packet is marked incoming, so
    // only inInterface matters.
    LoggedPacket packet(std::uint32_t number, std::uint16_t port)
    {
        LoggedPacket p;
        p.prefix = kw::nft::logPrefixText({ number, m_ids[number], true });
        p.packet = datagram(port);
        p.inInterface = 7;
        return p;
    }

    bool log(const std::vector<LoggedPacket>& packets)
    {
        std::string error;
        const bool ok = kw::ipfwlogger::logKernelPackets(
            packets, 0, [](std::uint32_t index) { return index == 7 ? std::string("kwa0") : std::string(); }, error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // A file that does not exist reads as empty, which the verbose-0 rows rely on.
    std::string file(const char* path)
    {
        std::ifstream in(m_root.path() + path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::size_t count(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        // Searching again from at + 1 also counts overlapping matches.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    kw::testing::TempRoot m_root;
    std::map<std::uint32_t, std::uint64_t> m_ids;
};

} // namespace

TEST_F(KernelLogger, WritesTheReleasesLineAtVerboseOneAndTwoOnly)
{
    struct Row {
        double release;
        std::int64_t verbose;
        const char* file;
        const char* expected; // nullptr: no file written
    };
    // Release 743 writes to system.log with the mach_kernel prefix, and 824 writes to ipfw.log;
    // verbose 0 writes no file.
    const Row rows[] = {
        { 824, 2, "/var/log/ipfw.log", " ipfw:  1100 Deny UDP 10.77.1.2:40000 10.77.1.1:5353 in via kwa0\n" },
        { 824, 1, "/var/log/ipfw.log", " ipfw:  1100 Deny UDP 10.77.1.2:40000 10.77.1.1:5353 in via kwa0\n" },
        { 743, 1, "/var/log/system.log",
          " mach_kernel: ipfw: 1100 Deny UDP 10.77.1.2:40000 10.77.1.1:5353 in via kwa0\n" },
        { 824, 0, "/var/log/ipfw.log", nullptr },
        { 743, 0, "/var/log/system.log", nullptr },
    };
    for (const auto& row : rows) {
        kw::setReleaseFlags(row.release);
        setVerbose(row.verbose);
        // Removed so each row's single-line check sees only its own line.
        std::filesystem::remove(m_root.path() + row.file);
        log({ packet(1100, 40000) });
        const std::string text = file(row.file);
        if (row.expected == nullptr) {
            EXPECT_EQ(text, "") << row.release << " verbose " << row.verbose;
        } else {
            EXPECT_NE(text.find(row.expected), std::string::npos) << text;
            EXPECT_EQ(count(text, "\n"), 1u) << text;
        }
    }
    const Table after = load();
    // rules()[1] is rule 1100: the three rows at verbose 1 or 2 counted, and the two at 0 did not.
    EXPECT_EQ(after.rules()[1].logged, 3u) << "lines are counted only while logging is on";
}

TEST_F(KernelLogger, PacketsThatCannotBePlacedWriteNothing)
{
    LoggedPacket gone = packet(1100, 40000);
    // No rule has id 999.
    gone.prefix = "1100 999 in"; // the rule left the table
    LoggedPacket renumbered = packet(1100, 40000);
    // Rule 1100's id with number 1000, as if the rule had been renumbered.
    renumbered.prefix = kw::nft::logPrefixText({ 1000, m_ids[1100], true });
    // Rule 1200 has no log option.
    LoggedPacket unlogged = packet(1200, 40000);
    LoggedPacket garbage = packet(1100, 40000);
    garbage.prefix = "drop everything";
    LoggedPacket cut = packet(1100, 40000);
    // Truncated so the header cannot be read and no words come out.
    cut.packet.resize(12);
    log({ gone, renumbered, unlogged, garbage, cut });
    EXPECT_EQ(file("/var/log/ipfw.log"), "");
    const Table after = load();
    for (const auto& r : after.rules()) {
        EXPECT_EQ(r.logged, 0u) << r.rule.number;
    }
}

TEST_F(KernelLogger, LogamountStopsTheLinesUntilResetlog)
{
    // The first batch reaches the limit and adds the limit line; in the second, 40002 is dropped
    // while rule 1100 still logs.
    log({ packet(1000, 40000), packet(1000, 40001) });
    log({ packet(1000, 40002), packet(1100, 40003) });
    std::string text = file("/var/log/ipfw.log");
    EXPECT_EQ(count(text, " 1000 Deny UDP "), 2u) << text;
    EXPECT_EQ(count(text, "ipfw:  limit 2 reached on entry 1000\n"), 1u) << text;
    EXPECT_EQ(text.find("40002"), std::string::npos) << text;
    EXPECT_NE(text.find(" 1100 Deny UDP 10.77.1.2:40003 "), std::string::npos) << "other rules log on";

    Table table = load();
    // Clearing the count lets the next packet of rule 1000 log again, giving three lines in all.
    ASSERT_TRUE(table.zero(1000)); // what "ipfw zero 1000" and "resetlog 1000" clear
    save(table);
    log({ packet(1000, 40004) });
    text = file("/var/log/ipfw.log");
    EXPECT_EQ(count(text, " 1000 Deny UDP "), 3u) << text;
}

// On 10.4 a line is cut as the kernel's message was; an IPv6 line, which that kernel never
// wrote, keeps every field however long its addresses.
TEST_F(KernelLogger, IPv6LinesKeepEveryField)
{
    struct Row {
        double release;
        const char* file;
        const char* expected;
    };
    const Row rows[] = {
        { 824, "/var/log/ipfw.log",
          " ipfw:  1100 Deny UDP [2001:db8:1234:5678:9abc:def0:1234:5678]:40000 "
          "[2001:db8:1234:5678:9abc:def0:1234:5679]:5353 in via kwa0\n" },
        { 743, "/var/log/system.log",
          " mach_kernel: ipfw: 1100 Deny UDP [2001:db8:1234:5678:9abc:def0:1234:5678]:40000 "
          "[2001:db8:1234:5678:9abc:def0:1234:5679]:5353 in via kwa0\n" },
    };
    for (const auto& row : rows) {
        kw::setReleaseFlags(row.release);
        // Same rule and interface as the IPv4 case, with an IPv6 datagram in place of the packet.
        LoggedPacket p = packet(1100, 40000);
        p.packet = datagram6(40000);
        log({ p });
        const std::string text = file(row.file);
        // The whole line, both addresses included, must appear at each release.
        EXPECT_NE(text.find(row.expected), std::string::npos) << text;
    }
}
