// Real packets through the kernel backend: a "host" namespace under Keepwall's control and a
// "peer" namespace joined to it by a veth pair. Traffic goes only between the two; both are
// removed when the test ends, whatever its outcome.
#include "NamespaceSupport.h"
#include "testsupport/TempRoot.h"

#include "IPFWTable.h"
#include "NftCompiler.h"
#include "syntax/NameServices.h"

#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using kw::nfttest::withoutCounts;

using namespace kw::nft::netns;

constexpr const char* kHostAddress = "10.77.1.1";
constexpr const char* kPeerAddress = "10.77.1.2";
constexpr const char* kHostAddress6 = "2001:db8:77:1::1";
constexpr const char* kPeerAddress6 = "2001:db8:77:1::2";

class KernelBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        switch (m_bed.make("kwt", "kwa0", kHostAddress, "kwb0", kPeerAddress, kHostAddress6, kPeerAddress6)) {
        case HostPeerBed::Outcome::Unavailable:
            GTEST_SKIP() << "needs root and network namespaces (ip netns add)";
        case HostPeerBed::Outcome::Failed:
            FAIL() << "cannot build the namespace test bed";
        case HostPeerBed::Outcome::Made:
            break;
        }
        m_host = m_bed.host();
        m_peer = m_bed.peer();
        if (const auto failure = makeKernelRoot(m_root.path(), m_host)) {
            FAIL() << *failure;
        }
    }

    void TearDown() override { m_bed.remove(); }

    std::string ipfw(const std::string& args, int& status)
    {
        return capture("KEEPWALL_ROOT=" + m_root.path() + " " + m_root.path() + "/sbin/ipfw " + args, status);
    }

    void writeRules(const std::string& text)
    {
        std::filesystem::create_directories(m_root.path() + "/etc");
        std::ofstream(m_root.path() + "/etc/kw.rules") << text;
    }

    // Our table as nft lists it in the host namespace.
    std::string ourTable(int& status)
    {
        return capture("ip netns exec " + m_host + " nft list table inet keepwall", status);
    }

    // Loads the rules the state file holds whole, as one nft -f of their compiled text, and
    // hands back the table nft lists then: what a full load of those rules makes.
    void loadStateWhole(std::string& listing)
    {
        std::ifstream stateFile(m_root.path() + "/var/db/kw-platform/ipfw.state");
        std::stringstream state;
        state << stateFile.rdbuf();
        kw::ipfwemu::Table table;
        kw::NameServices names;
        std::string error;
        ASSERT_TRUE(table.deserialize(state.str(), names, error)) << error;
        std::vector<kw::nft::KernelRule> rules;
        for (const auto& r : table.rules()) {
            rules.push_back({ r.id, &r.rule });
        }
        const std::string scriptPath = m_root.path() + "/full.nft";
        std::ofstream(scriptPath) << kw::nft::compileRuleset(rules, {});
        int status = 0;
        const std::string out = capture("ip netns exec " + m_host + " nft -f " + scriptPath, status);
        ASSERT_EQ(status, 0) << out;
        listing = ourTable(status);
        ASSERT_EQ(status, 0) << listing;
    }

    // The kernel's table is the one a whole load of the table file makes (counts aside).
    void expectAsLoadedWhole()
    {
        int status = 0;
        const std::string held = ourTable(status);
        ASSERT_EQ(status, 0) << held;
        std::string whole;
        ASSERT_NO_FATAL_FAILURE(loadStateWhole(whole));
        EXPECT_EQ(withoutCounts(held), withoutCounts(whole));
    }

    // An activation of /etc/kw.rules that says how it reached the kernel.
    std::string tracedActivation(int& status)
    {
        return capture("KEEPWALL_IPFW_TRACE=1 KEEPWALL_ROOT=" + m_root.path() + " " + m_root.path() +
                           "/sbin/ipfw -q /etc/kw.rules",
                       status);
    }

    bool tcpConnects(int port, bool& refused) { return tcpConnectsTo(kHostAddress, port, refused); }

    // A connection from the peer to the host's address (IPv4 or IPv6) and port, where the host
    // listens.
    bool tcpConnectsTo(const std::string& hostAddress, int port, bool& refused)
    {
        const AnyEndpoint at = anyEndpoint(hostAddress, port);
        const int listener = socketIn(m_host, SOCK_STREAM, 0, at.family());
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        EXPECT_EQ(::bind(listener, at.address(), at.length), 0) << hostAddress;
        ::listen(listener, 4);
        const int client = socketIn(m_peer, SOCK_STREAM | SOCK_NONBLOCK, 0, at.family());
        ::connect(client, at.address(), at.length);
        pollfd p { client, POLLOUT, 0 };
        int error = ETIMEDOUT;
        if (::poll(&p, 1, kWaitMs) == 1) {
            socklen_t len = sizeof error;
            ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &len);
        }
        ::close(client);
        ::close(listener);
        refused = error == ECONNREFUSED;
        return error == 0;
    }

    // Sends one echo request from the peer; true when the host answers.
    bool pingAnswered()
    {
        const int fd = socketIn(m_peer, SOCK_RAW, IPPROTO_ICMP);
        icmphdr echo {};
        echo.type = ICMP_ECHO;
        echo.un.echo.id = htons(0x4b57);
        std::uint32_t sum = 0;
        const auto* words = reinterpret_cast<const std::uint16_t*>(&echo);
        for (std::size_t i = 0; i < sizeof echo / 2; ++i) {
            sum += words[i];
        }
        sum = (sum & 0xffff) + (sum >> 16);
        echo.checksum = static_cast<std::uint16_t>(~(sum + (sum >> 16)));
        const sockaddr_in to = endpoint(kHostAddress, 0);
        ::sendto(fd, &echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        bool answered = false;
        for (int tries = 0; tries < 4 && !answered && readable(fd); ++tries) {
            unsigned char buf[256];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            const std::size_t header = n > 0 ? static_cast<std::size_t>(buf[0] & 0x0f) * 4 : 0;
            answered = n > 0 && static_cast<std::size_t>(n) > header && buf[header] == ICMP_ECHOREPLY;
        }
        ::close(fd);
        return answered;
    }

    // Sends one ICMPv6 echo request from the namespace to the address; true when the answer
    // comes back.
    bool ping6Answered(const std::string& from, const char* to)
    {
        const int fd = socketIn(from, SOCK_RAW, IPPROTO_ICMPV6, AF_INET6);
        // Type 128, code 0, checksum (the kernel fills it in for ICMPv6), identifier, sequence.
        const unsigned char echo[8] = { 128, 0, 0, 0, 0x4b, 0x57, 0, 1 };
        const AnyEndpoint at = anyEndpoint(to, 0);
        ::sendto(fd, echo, sizeof echo, 0, at.address(), at.length);
        bool answered = false;
        // The socket sees every ICMPv6 message (neighbour discovery too): a bounded number of reads.
        for (int tries = 0; tries < 8 && !answered && readable(fd); ++tries) {
            unsigned char buf[256];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            answered = n >= 8 && buf[0] == 129 && buf[4] == 0x4b && buf[5] == 0x57;
        }
        ::close(fd);
        return answered;
    }

    // One datagram from the peer's address and port to the host's (both IPv4 or both IPv6).
    void sendDatagram(const std::string& fromAddress, int fromPort, const std::string& toAddress, int toPort)
    {
        const AnyEndpoint from = anyEndpoint(fromAddress, fromPort);
        const AnyEndpoint to = anyEndpoint(toAddress, toPort);
        const int fd = socketIn(m_peer, SOCK_DGRAM, 0, from.family());
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        EXPECT_EQ(::bind(fd, from.address(), from.length), 0) << fromAddress;
        EXPECT_EQ(::sendto(fd, "x", 1, 0, to.address(), to.length), 1) << toAddress;
        ::close(fd);
    }

    // The error a datagram from the peer to the host's address and port comes back with (the
    // host's ICMP answer), or 0 when none comes.
    int datagramError(const std::string& toAddress, int toPort)
    {
        const AnyEndpoint to = anyEndpoint(toAddress, toPort);
        const int fd = socketIn(m_peer, SOCK_DGRAM, 0, to.family());
        int error = 0;
        if (::connect(fd, to.address(), to.length) == 0 && ::send(fd, "x", 1, 0) == 1 && readable(fd)) {
            char c = 0;
            error = ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 ? errno : 0;
        }
        ::close(fd);
        return error;
    }

    // The host sends a datagram to the peer, which answers it; true when the answer arrives.
    bool udpAnswerComesBack()
    {
        const int peer = socketIn(m_peer, SOCK_DGRAM, 0);
        const sockaddr_in peerAt = endpoint(kPeerAddress, 5300);
        ::bind(peer, reinterpret_cast<const sockaddr*>(&peerAt), sizeof peerAt);
        const int host = socketIn(m_host, SOCK_DGRAM, 0);
        ::sendto(host, "q", 1, 0, reinterpret_cast<const sockaddr*>(&peerAt), sizeof peerAt);
        bool back = false;
        if (readable(peer)) {
            char c = 0;
            sockaddr_in from {};
            socklen_t len = sizeof from;
            ::recvfrom(peer, &c, 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
            ::sendto(peer, "a", 1, 0, reinterpret_cast<const sockaddr*>(&from), len);
            back = readable(host);
        }
        ::close(peer);
        ::close(host);
        return back;
    }

    // The packet count the listing shows for a rule number, or -1.
    long long listedPackets(const std::string& listing, const std::string& number)
    {
        std::istringstream in(listing);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(number + " ", 0) == 0) {
                return std::stoll(line.substr(number.size() + 1));
            }
        }
        return -1;
    }

    bool hostHasOurTable()
    {
        int status = 0;
        return capture("ip netns exec " + m_host + " nft list tables", status).find("table inet keepwall") !=
               std::string::npos;
    }

    HostPeerBed m_bed;
    kw::testing::TempRoot m_root;
    std::string m_host;
    std::string m_peer;
};

const char* const kQuickSetting = "-f flush\n"
                                  "add 100 check-state\n"
                                  "add 1000 allow tcp from any to me 22 in via kwa0 setup\n"
                                  "add 1100 reset tcp from any to me 23 in\n"
                                  "add 1200 allow udp from me to any out keep-state\n"
                                  "add 1300 deny udp from any to any in\n"
                                  "add 1400 deny icmp from any to me in icmptypes 8\n";

TEST_F(KernelBackendTest, EnforcesTheRulesOnRealPackets)
{
    bool refused = false;
    ASSERT_TRUE(pingAnswered()) << "the test bed does not pass packets before any rule";
    writeRules(kQuickSetting);
    int status = 0;
    std::string out = ipfw("-q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(hostHasOurTable());

    EXPECT_TRUE(tcpConnects(22, refused)) << "ssh from the peer";
    EXPECT_FALSE(tcpConnects(23, refused));
    EXPECT_TRUE(refused) << "telnet is answered with a reset";
    EXPECT_FALSE(pingAnswered());
    EXPECT_FALSE(pingAnswered());
    EXPECT_TRUE(udpAnswerComesBack()) << "answers to the host's own datagrams pass through keep-state";

    out = ipfw("-at list", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(listedPackets(out, "01400"), 2) << out;
    EXPECT_EQ(listedPackets(out, "01100"), 1) << out;
    EXPECT_GE(listedPackets(out, "01200"), 2) << out; // the datagram out and its answer
    EXPECT_EQ(listedPackets(out, "01300"), 0) << out;

    out = ipfw("-q zero 1400", status);
    ASSERT_EQ(status, 0) << out;
    out = ipfw("-at list", status);
    EXPECT_EQ(listedPackets(out, "01400"), 0) << out;
    EXPECT_EQ(listedPackets(out, "01100"), 1) << out;
}

TEST_F(KernelBackendTest, BadFileLeavesTheRulesInForceAndFlushOpensTheHost)
{
    writeRules(kQuickSetting);
    int status = 0;
    std::string out = ipfw("-q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    writeRules("-f flush\nadd 100 allow ip from any to any\nadd 200 tee 8668 ip from any to any via kwa0\n");
    out = ipfw("-q /etc/kw.rules", status);
    EXPECT_EQ(status, 64);
    EXPECT_NE(out.find("ipfw: Line 3: the kernel backend cannot enforce tee"), std::string::npos) << out;
    EXPECT_FALSE(pingAnswered()) << "the earlier rules still deny echo requests";
    out = ipfw("-at list", status);
    EXPECT_NE(listedPackets(out, "01400"), -1) << out;

    out = ipfw("-f flush", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_FALSE(hostHasOurTable());
    EXPECT_TRUE(pingAnswered());
}

// A setting of one rule of each kind a change must keep counting (state, reset, skipto, deny,
// icmptypes, keep-state), for the tests that change one of its rules.
constexpr const char* kChangeSetting = "-f flush\n"
                                       "add 100 check-state\n"
                                       "add 1100 reset tcp from any to me 23 in\n"
                                       "add 1200 skipto 1300 ip from any to any\n"
                                       "add 1300 deny udp from any to any 9 in\n"
                                       "add 1400 deny icmp from any to me in icmptypes 8\n"
                                       "add 1500 allow udp from me to any out keep-state\n";

// Activating a setting that differs from the loaded one in one rule changes only that rule:
// the other rules keep counting where they were (their chains untouched), the changed rule
// starts from zero, and the table is what a full load of the same rules makes. A change the
// difference cannot express (a new skipto target) loads the whole table, still keeping counts.
TEST_F(KernelBackendTest, ChangingOneRuleKeepsTheOtherRulesCounting)
{
    const std::string setting = kChangeSetting;
    writeRules(setting);
    int status = 0;
    std::string out = ipfw("-q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    bool refused = false;
    EXPECT_FALSE(tcpConnects(23, refused));
    EXPECT_FALSE(pingAnswered());
    sendDatagram(kPeerAddress, 4000, kHostAddress, 9);
    EXPECT_FALSE(pingAnswered()); // the datagram has passed the host's rules by now
    out = ipfw("-at list", status);
    ASSERT_EQ(listedPackets(out, "01300"), 1) << out;
    const std::string firstChain = "ip netns exec " + m_host + " nft -a list chain inet keepwall in_0";
    const std::string before = capture(firstChain, status);

    writeRules(std::regex_replace(setting, std::regex("any 9 in"), "any 19 in"));
    out = ipfw("-q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(capture(firstChain, status), before) << "the chain without a change is left as it was";
    EXPECT_FALSE(pingAnswered());
    out = ipfw("-at list", status);
    const struct {
        const char* number;
        long long packets;
    } counts[] = { { "01100", 1 }, { "01400", 3 }, { "01300", 0 } };
    for (const auto& c : counts) {
        EXPECT_EQ(listedPackets(out, c.number), c.packets) << c.number << "\n" << out;
    }

    // The same rules loaded whole, from the state the command left.
    expectAsLoadedWhole();

    // A new skipto target: the whole table is loaded again, and the kept rules' counts with it.
    out = ipfw("-q /etc/kw.rules", status); // the loaded table again, counting from its counts
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(ipfw("-q zero 1400", status), "");
    EXPECT_FALSE(pingAnswered());
    writeRules(setting + "add 1450 skipto 1500 ip from any to any in\n");
    out = ipfw("-q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    out = ipfw("-at list", status);
    EXPECT_EQ(listedPackets(out, "01400"), 1) << out;
    EXPECT_EQ(listedPackets(out, "01300"), 0) << "a changed rule starts from zero\n" << out;
}

// A long table runs in blocks (a rule that allows accepts where it stands): the same packets
// pass and the same are refused, and a change of one rule leaves the other blocks as they were.
TEST_F(KernelBackendTest, LongTableInBlocksKeepsItsMeaningAndChangesOneBlock)
{
    const auto setting = [](int changedPort) {
        std::string text = "-f flush\nadd 100 check-state\n";
        for (int i = 0; i < 300; ++i) {
            const int port = i == 150 ? changedPort : 20000 + i;
            text += "add " + std::to_string(1000 + i * 10) + " deny tcp from any to any " + std::to_string(port) +
                    " in\n";
        }
        return text + "add 9000 allow tcp from any to me 22 in via kwa0 setup\n"
                      "add 9100 allow udp from me to any out keep-state\n"
                      "add 9200 deny ip from any to any in\n";
    };
    writeRules(setting(20150));
    int status = 0;
    std::string out = ipfw("-q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    const std::string segment = capture("ip netns exec " + m_host + " nft list chain inet keepwall in_0", status);
    ASSERT_NE(segment.find("jump in_0_0"), std::string::npos) << segment;

    const auto checkMeaning = [&]() {
        bool refused = false;
        EXPECT_TRUE(tcpConnects(22, refused)) << "allowed in a late block";
        EXPECT_FALSE(tcpConnects(23, refused));
        EXPECT_FALSE(refused) << "dropped by the last rule, not answered";
        EXPECT_FALSE(pingAnswered());
        EXPECT_TRUE(udpAnswerComesBack()) << "answers pass through keep-state";
    };
    checkMeaning();
    const std::string firstBlock = "ip netns exec " + m_host + " nft -a list chain inet keepwall in_0_0";
    const std::string before = capture(firstBlock, status);

    writeRules(setting(20999));
    out = ipfw("-q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(capture(firstBlock, status), before) << "a block without a change is left as it was";
    checkMeaning();
    out = ipfw("-at list", status);
    EXPECT_EQ(listedPackets(out, "09000"), 2) << "counted over the change\n" << out;
}

// An activation of a long table that differs from the one in force by a line or two takes the
// quick way: only those lines are read and compiled, the kernel's table ends as a full load of
// the same rules makes it, and the other rules keep counting. Whatever puts the record of the last
// activation in doubt (it is damaged, or another program changed the kernel since) sends the
// activation the whole way, with the same end.
TEST_F(KernelBackendTest, QuickActivationEndsAsAFullLoadWould)
{
    const auto setting = [](int changedPort) {
        std::string text = "-f flush\nadd 100 check-state\n";
        for (int i = 0; i < 300; ++i) {
            const int port = i == 150 ? changedPort : 20000 + i;
            text +=
                "add " + std::to_string(1000 + i * 10) + " deny tcp from any to any " + std::to_string(port) + " in\n";
        }
        return text + "add 9000 allow tcp from any to me 22 in via kwa0 setup\n"
                      "add 9100 allow udp from me to any out keep-state\n"
                      "add 9200 deny ip from any to any in\n";
    };
    const std::string base = setting(20150);
    const auto without = [&](const std::string& number) {
        return std::regex_replace(base, std::regex("add " + number + " [^\n]*\n"), "");
    };
    std::string reordered = without("1010");
    reordered.insert(reordered.find("add 1000 "), "add 1010 deny tcp from any to any 20001 in\n");
    const std::string record = m_root.path() + "/var/db/kw-platform/nft.activation";
    const struct {
        const char* what;
        std::string rules;
        std::string disturbance; // a shell command run before the activation
        bool quick;
    } steps[] = {
        { "a changed line", setting(20999), "", true },
        { "an added line",
          std::regex_replace(base, std::regex("add 9000 "), "add 8000 deny udp from any to any 53 in\nadd 9000 "), "",
          true },
        { "a removed line", without("1500"), "", true },
        { "a removed line that started a block", without("1220"), "", true },
        { "a reordered block", reordered, "", true },
        { "a damaged record", setting(20999), "truncate -s -1 " + record, false },
        { "another program's change", setting(20999),
          "ip netns exec " + m_host + " nft add rule inet keepwall in_0_0 counter", false },
    };
    const std::string folder = m_root.path() + "/var/db/kw-platform";
    // The hidden files beside the table file and the records: files being written, or replaced ones.
    const auto hiddenFiles = [&]() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".ipfw.state.", 0) == 0 || name.rfind(".nft.activation.", 0) == 0 ||
                name.rfind(".nft.loaded.", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The rules in force, loaded the whole way, and a packet counted by a rule no step changes.
        // Replaced files left behind when the machine stopped go with the whole load.
        writeRules(base);
        std::ofstream(folder + "/.ipfw.state.Stale0") << "a table file replaced before a crash\n";
        std::ofstream(folder + "/.nft.loaded.Stale1") << "a record replaced before a crash\n";
        int status = 0;
        std::string out = ipfw("-q flush", status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(hiddenFiles(), std::vector<std::string> {});
        out = ipfw("-q /etc/kw.rules", status);
        ASSERT_EQ(status, 0) << out;
        ASSERT_TRUE(std::filesystem::exists(record));
        bool refused = false;
        EXPECT_TRUE(tcpConnects(22, refused));
        if (!step.disturbance.empty()) {
            ASSERT_EQ(shell(step.disturbance), 0) << step.disturbance;
        }

        writeRules(step.rules);
        out = tracedActivation(status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(out.find("activation: quick") != std::string::npos, step.quick) << out;
        // The whole load's record names the table file it wrote.
        EXPECT_EQ(out.find("the table file as recorded") != std::string::npos, step.quick) << out;
        EXPECT_TRUE(std::filesystem::exists(record)) << "the next activation starts from this one";
        // The files the activation replaced are removed by its helper, after the command.
        for (int i = 0; i < 500 && !hiddenFiles().empty(); ++i) {
            ::usleep(10000);
        }
        EXPECT_EQ(hiddenFiles(), std::vector<std::string> {});
        out = ipfw("-at list", status);
        EXPECT_EQ(listedPackets(out, "09000"), 1) << "counted over the change\n" << out;
        EXPECT_TRUE(tcpConnects(22, refused));
        EXPECT_FALSE(tcpConnects(23, refused));
        expectAsLoadedWhole();
    }

    // Activations in a row: each takes the table file the one before wrote as that one recorded
    // it, without reading its rules again.
    writeRules(base);
    int status = 0;
    std::string out = ipfw("-q flush", status);
    ASSERT_EQ(status, 0) << out;
    out = ipfw("-q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    for (const std::string& rules : { setting(20999), base, without("1500"), setting(20998) }) {
        writeRules(rules);
        out = tracedActivation(status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_NE(out.find("activation: quick"), std::string::npos) << out;
        EXPECT_NE(out.find("the table file as recorded"), std::string::npos) << out;
    }
    bool refused = false;
    EXPECT_TRUE(tcpConnects(22, refused));
    expectAsLoadedWhole();
}

// The backend keeps what it loaded with the ruleset generation its commit made, and sends the
// next change from that without reading the kernel's table back. A change another program made
// in between (here: one of our chains emptied, which the next change does not touch) moves the
// generation on, so the backend reads the kernel again and ends with the table a full load of
// the same rules makes.
TEST_F(KernelBackendTest, ChangeByAnotherProgramIsNotTakenForTheLoadedTable)
{
    const std::string setting = kChangeSetting;
    writeRules(setting);
    int status = 0;
    std::string out = ipfw("-q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_TRUE(std::filesystem::exists(m_root.path() + "/var/db/kw-platform/nft.loaded"));
    out = capture("ip netns exec " + m_host + " nft flush chain inet keepwall in_1 2>&1", status);
    ASSERT_EQ(status, 0) << out;

    writeRules(std::regex_replace(setting, std::regex("me 23 in"), "me 24 in"));
    out = ipfw("-q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    const std::string changed = ourTable(status);
    EXPECT_NE(changed.find("dport 9 "), std::string::npos) << "the emptied chain is filled again\n" << changed;
    expectAsLoadedWhole();
}

// Zeroing counters leaves the rules as they are: the loaded table stays known, and the change
// after it is still sent from the record (which only a change from a known table keeps).
TEST_F(KernelBackendTest, ZeroingKeepsTheLoadedTableKnown)
{
    const std::string setting = "-f flush\n"
                                "add 1100 reset tcp from any to me 23 in\n"
                                "add 1400 deny icmp from any to me in icmptypes 8\n"
                                "add 1500 allow udp from me to any out keep-state\n";
    const std::string record = m_root.path() + "/var/db/kw-platform/nft.loaded";
    writeRules(setting);
    int status = 0;
    std::string out = ipfw("-q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_FALSE(pingAnswered());
    for (const char* zero : { "-q zero 1400", "-q zero" }) {
        SCOPED_TRACE(zero);
        out = ipfw(zero, status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_TRUE(std::filesystem::exists(record));
    }
    writeRules(std::regex_replace(setting, std::regex("me 23 in"), "me 24 in"));
    out = ipfw("-q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(std::filesystem::exists(record));
    out = ipfw("-at list", status);
    EXPECT_EQ(listedPackets(out, "01400"), 0) << out;
}

TEST_F(KernelBackendTest, ForwardingSwitchIsTheNamespaces)
{
    int status = 0;
    const std::string out =
        capture("KEEPWALL_ROOT=" + m_root.path() + " " + m_root.path() + "/usr/sbin/sysctl -w net.inet.ip.forwarding=1",
                status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(capture("ip netns exec " + m_host + " cat /proc/sys/net/ipv4/ip_forward", status), "1\n");
    EXPECT_EQ(capture("ip netns exec " + m_peer + " cat /proc/sys/net/ipv4/ip_forward", status), "0\n");
}

// Every corpus rule the grammar and the backend accept loads into the kernel.
TEST_F(KernelBackendTest, CorpusRulesLoadIntoTheKernel)
{
    const std::filesystem::path corpus = KEEPWALL_CORPUS_DIR;
    if (!std::filesystem::is_directory(corpus)) {
        GTEST_SKIP() << "no corpus at " << corpus;
    }
    int loaded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (entry.path().filename().string().rfind("rules-", 0) != 0) {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            const auto at = line.find("add ");
            if (at == std::string::npos) {
                continue;
            }
            std::string rule = line.substr(at);
            std::erase(rule, '\'');
            std::erase(rule, '"');
            writeRules("-f flush\n" + rule + "\n");
            int status = 0;
            const std::string out = ipfw("-q /etc/kw.rules", status);
            // Refused by the grammar (64 with its message) or by the backend (its message); never
            // a kernel failure.
            EXPECT_NE(status, 71) << rule << "\n" << out;
            if (status == 0) {
                ++loaded;
            }
        }
    }
    EXPECT_GT(loaded, 0);
}

} // namespace

// The logger daemon on the kernel root: the packets of "log" rules reach the release's log file
// through NFLOG, and the real wallctl switches logging and archives them.
#include "logarchive/KWLogManager.h"

#include <csignal>

namespace {

constexpr int kPeerPort = 40000;
constexpr int kLoggedPort = 5353;

class KernelLogTest : public KernelBackendTest {
protected:
    void TearDown() override
    {
        stopLogger();
        KernelBackendTest::TearDown();
    }

    // Runs a command of the root with the configured release.
    std::string inRoot(const std::string& command, int& status)
    {
        return capture("KEEPWALL_RELEASE=" + m_release + " KEEPWALL_ROOT=" + m_root.path() + " " + command, status);
    }

    std::string wallctl(const std::string& word, int& status)
    {
        return inRoot(std::string(WALLCTL_PATH) + " " + word, status);
    }

    pid_t loggerPid()
    {
        std::ifstream in(m_root.path() + "/var/run/ipfwlogger.pid");
        long pid = 0;
        return in >> pid ? static_cast<pid_t>(pid) : 0;
    }

    // Ends the logger this test's root started, and waits (bounded) until it is gone.
    void stopLogger()
    {
        const pid_t pid = loggerPid();
        if (pid <= 0 || ::kill(pid, SIGTERM) != 0) {
            return;
        }
        for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) {
            ::usleep(20000);
        }
    }

    // One datagram from the peer's port to the host's port.
    void sendDatagram(int fromPort, int toPort)
    {
        KernelBackendTest::sendDatagram(kPeerAddress, fromPort, kHostAddress, toPort);
    }

    std::string logText()
    {
        std::ifstream in(m_root.path() + m_logFile);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits (at most three seconds) until the log holds the text; false when it never does.
    bool waitForLog(const std::string& text)
    {
        for (int i = 0; i < 150; ++i) {
            if (logText().find(text) != std::string::npos) {
                return true;
            }
            ::usleep(20000);
        }
        return false;
    }

    static std::size_t occurrences(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    void loadRules(const std::string& rules)
    {
        writeRules("-f flush\n" + rules);
        int status = 0;
        const std::string out = inRoot(m_root.path() + "/sbin/ipfw -q /etc/kw.rules", status);
        ASSERT_EQ(status, 0) << out;
    }

    void useRelease(const std::string& release)
    {
        m_release = release;
        m_logFile = release == "10.4" ? "/var/log/ipfw.log" : "/var/log/system.log";
    }

    std::string m_release = "10.4";
    std::string m_logFile = "/var/log/ipfw.log";
};

} // namespace

// A refused datagram from the peer, logged by a "log" deny rule, lands in the archive with its
// rule, addresses and ports after "wallctl showlog", on both kinds of release.
TEST_F(KernelLogTest, RefusedPacketReachesTheArchiveThroughShowlog)
{
    for (const char* release : { "10.4", "10.3" }) {
        SCOPED_TRACE(release);
        stopLogger();
        useRelease(release);
        int status = 0;
        std::string out = wallctl("enable-log", status);
        ASSERT_EQ(status, 0) << out;
        ASSERT_NE(loggerPid(), 0) << "enable-log leaves the kernel's log read";
        loadRules("add 1000 deny log udp from any to me " + std::to_string(kLoggedPort) + " in\n");

        sendDatagram(kPeerPort, kLoggedPort);
        const std::string words = "1000 Deny UDP 10.77.1.2:40000 10.77.1.1:5353 in via kwa0";
        ASSERT_TRUE(waitForLog(words)) << logText();
        EXPECT_NE(logText().find(release == std::string("10.4") ? " ipfw:  " + words : " mach_kernel: ipfw: " + words),
                  std::string::npos)
            << logText();

        std::filesystem::remove(m_root.path() + kw::KWLogManager::kLogDBPath);
        out = wallctl("showlog", status);
        ASSERT_EQ(status, 0) << out;
        kw::KWLogManager archive;
        ASSERT_TRUE(archive.openDatabase());
        const auto rows = archive.fetchArchiveForQuery(std::nullopt);
        archive.closeDatabase();
        ASSERT_EQ(rows.size(), 1u);
        auto row = rows[0];
        EXPECT_EQ(row["rule_no"], "1000");
        EXPECT_EQ(row["action"], "Deny");
        EXPECT_EQ(row["proto"], "UDP");
        EXPECT_EQ(row["src_host"], kPeerAddress);
        EXPECT_EQ(row["src_port"], "40000");
        EXPECT_EQ(row["dst_host"], kHostAddress);
        EXPECT_EQ(row["dst_port"], "5353");
        EXPECT_EQ(row["dir"], "in");
        EXPECT_EQ(row["interface"], "kwa0");
    }
}

// disable-log stops the lines (the logger keeps running), enable-log brings them back.
TEST_F(KernelLogTest, EnableAndDisableLogSwitchWhatIsWritten)
{
    int status = 0;
    std::string out = wallctl("enable-log", status);
    ASSERT_EQ(status, 0) << out;
    loadRules("add 1000 deny log udp from any to me " + std::to_string(kLoggedPort) + " in\n");
    sendDatagram(kPeerPort, kLoggedPort);
    ASSERT_TRUE(waitForLog("10.77.1.2:40000 10.77.1.1:5353 in via kwa0")) << logText();

    out = wallctl("disable-log", status);
    ASSERT_EQ(status, 0) << out;
    const pid_t logger = loggerPid();
    EXPECT_NE(logger, 0) << "switching off never stops the logger";
    sendDatagram(kPeerPort + 1, kLoggedPort);
    // The logger reads the switch when a packet reaches it; give it the packet before logging is
    // switched back on (no line can show that it was passed over).
    ::usleep(500000);

    out = wallctl("enable-log", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(loggerPid(), logger) << "no second logger";
    sendDatagram(kPeerPort + 2, kLoggedPort);
    ASSERT_TRUE(waitForLog("10.77.1.2:40002 10.77.1.1:5353")) << logText();
    EXPECT_EQ(logText().find("10.77.1.2:40001"), std::string::npos) << logText();
}

// A rule's lines stop at its logamount, with the kernel's notice, until its count is reset.
TEST_F(KernelLogTest, LogLimitStopsLinesUntilReset)
{
    int status = 0;
    std::string out = wallctl("enable-log", status);
    ASSERT_EQ(status, 0) << out;
    loadRules("add 1000 deny log logamount 2 udp from any to me " + std::to_string(kLoggedPort) +
              " in\nadd 1100 deny log udp from any to any in\n");
    for (int i = 0; i < 4; ++i) {
        sendDatagram(kPeerPort + i, kLoggedPort);
    }
    // The other rule's packet comes after them: once it is written, they were all handled.
    sendDatagram(kPeerPort, kLoggedPort + 1);
    ASSERT_TRUE(waitForLog("1100 Deny UDP 10.77.1.2:40000 10.77.1.1:5354")) << logText();
    std::string text = logText();
    EXPECT_EQ(occurrences(text, " 1000 Deny UDP "), 2u) << text;
    EXPECT_EQ(occurrences(text, "limit 2 reached on entry 1000"), 1u) << text;

    out = inRoot(m_root.path() + "/sbin/ipfw resetlog 1000", status);
    ASSERT_EQ(status, 0) << out;
    sendDatagram(kPeerPort + 9, kLoggedPort);
    ASSERT_TRUE(waitForLog("1000 Deny UDP 10.77.1.2:40009")) << logText();
    EXPECT_EQ(occurrences(logText(), " 1000 Deny UDP "), 3u) << logText();
}

// Without its namespace the logger does not start: it says why and fails, never hangs.
TEST_F(KernelLogTest, LoggerRefusesWithoutItsNamespace)
{
    shell("ip netns del " + m_host);
    int status = 0;
    const std::string out = inRoot("timeout 20 " + m_root.path() + "/usr/libexec/ipfwloggerd", status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("ipfwloggerd: kernel logging is unavailable: network namespace " + m_host), std::string::npos)
        << out;
    EXPECT_EQ(loggerPid(), 0);
}

// A second reader of the group is refused while the first runs.
TEST_F(KernelLogTest, SecondLoggerIsRefused)
{
    int status = 0;
    std::string out = inRoot(m_root.path() + "/usr/libexec/ipfwloggerd", status);
    ASSERT_EQ(status, 0) << out;
    out = inRoot("timeout 20 " + m_root.path() + "/usr/libexec/ipfwloggerd", status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("already running"), std::string::npos) << out;
}

// The packets of a connection a logging keep-state rule let through are logged as its own, both
// ways, as the emulated kernel logs every match of the rule.
TEST_F(KernelLogTest, KeepStateRuleLogsItsConnection)
{
    int status = 0;
    std::string out = wallctl("enable-log", status);
    ASSERT_EQ(status, 0) << out;
    loadRules("add 100 check-state\nadd 1000 allow log tcp from any to me 22 in keep-state\n"
              "add 2000 deny tcp from any to any\n");
    bool refused = false;
    ASSERT_TRUE(tcpConnects(22, refused)) << "the connection passes through keep-state";
    EXPECT_TRUE(waitForLog(" 10.77.1.1:22 in via kwa0")) << logText();
    EXPECT_TRUE(waitForLog("1000 Accept TCP 10.77.1.1:22 10.77.1.2:")) << logText();
    EXPECT_NE(logText().find("out via kwa0"), std::string::npos) << logText();
}

// A running logger does not keep a deleted namespace alive: it notices, says so and ends.
TEST_F(KernelLogTest, LoggerEndsWhenItsNamespaceIsDeleted)
{
    int status = 0;
    const std::string out = inRoot(m_root.path() + "/usr/libexec/ipfwloggerd", status);
    ASSERT_EQ(status, 0) << out;
    const pid_t logger = loggerPid();
    ASSERT_NE(logger, 0);
    shell("ip netns del " + m_host);
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) { // at most ten seconds
        ended = ::kill(logger, 0) != 0;
        if (!ended) {
            ::usleep(20000);
        }
    }
    EXPECT_TRUE(ended) << "the logger still runs";
    std::ifstream in(m_root.path() + "/var/log/system.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("ipfwloggerd[" + std::to_string(logger) + "]: network namespace " + m_host + " is gone"),
              std::string::npos)
        << text.str();
    EXPECT_EQ(loggerPid(), 0) << "the pid file is removed";
}

// IPv6 under the same setting: every rule that names no IPv4 address filters IPv6 packets too,
// while the ICMPv6 messages that keep the link working always pass.
namespace {

const char* const kDenyAllButSsh = "-f flush\n"
                                   "add 100 check-state\n"
                                   "add 1000 allow tcp from any to me 22 in keep-state\n"
                                   "add 1100 allow 58 from me to any out\n"
                                   "add 60000 deny ip from any to any\n";

} // namespace

TEST_F(KernelBackendTest, DenyAllKeepsIPv6ClosedButTheAllowedPort)
{
    bool refused = false;
    ASSERT_TRUE(ping6Answered(m_peer, kHostAddress6)) << "the test bed does not pass IPv6 before any rule";
    writeRules(kDenyAllButSsh);
    int status = 0;
    std::string out = ipfw("-q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    // Forget the neighbours, so each side has to find the other again under the rules.
    shell("ip -n " + m_host + " -6 neigh flush all");
    shell("ip -n " + m_peer + " -6 neigh flush all");

    for (const char* address : { kHostAddress6, kHostAddress }) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(tcpConnectsTo(address, 22, refused)) << "the allowed port answers, through keep-state";
        EXPECT_FALSE(tcpConnectsTo(address, 23, refused));
        EXPECT_FALSE(refused) << "other ports are dropped";
    }
    EXPECT_FALSE(ping6Answered(m_peer, kHostAddress6)) << "an echo request is not among the messages that pass";
    EXPECT_TRUE(ping6Answered(m_host, kPeerAddress6)) << "the echo reply to an allowed request passes";

    out = ipfw("-f flush", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(tcpConnectsTo(kHostAddress6, 23, refused)) << "flush opens IPv6 too";
}

// Which rule counts a datagram of each family; the listing shows one sum over both.
TEST_F(KernelBackendTest, RulesCountBothFamiliesUnlessTheyNameIPv4Addresses)
{
    struct Case {
        const char* name;
        const char* rules;
        int ipv4Datagrams;
        int ipv6Datagrams;
        long long first;  // packets listed for rule 1000
        long long second; // packets listed for rule 1100
    };
    const Case cases[] = {
        { "a rule's counter sums both families", "add 1000 count udp from any to me 5300 in\n"
                                                 "add 1100 deny udp from any to any in\n",
          2, 3, 5, 5 },
        { "an IPv4 address keeps the rule to IPv4", "add 1000 deny udp from 10.77.1.0/24 to any in\n"
                                                    "add 1100 deny udp from any to any in\n",
          1, 2, 1, 2 },
        { "every IPv6 address is not an IPv4 network", "add 1000 deny udp from not 10.77.1.0/24 to any in\n"
                                                       "add 1100 deny udp from any to any in\n",
          1, 2, 2, 1 },
        { "me is a local address of either family", "add 1000 deny udp from any to me 5300 in\n"
                                                    "add 1100 count udp from any to any in\n",
          1, 1, 2, 0 },
        { "not me matches neither family's local address", "add 1000 deny udp from any to not me in\n"
                                                            "add 1100 deny udp from any to any in\n",
          2, 1, 0, 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rule 10 answers a datagram of each family on a port of its own: once the answers are
        // back, the kernel has handled every datagram sent before them.
        writeRules(std::string("-f flush\nadd 10 unreach port udp from any to any 5399 in\n") + c.rules);
        int status = 0;
        std::string out = ipfw("-q /etc/kw.rules", status);
        ASSERT_EQ(status, 0) << out;
        // Rule 10 stays loaded from the case before, counting on: each case counts from zero.
        out = ipfw("-q zero", status);
        ASSERT_EQ(status, 0) << out;
        for (int i = 0; i < c.ipv4Datagrams; ++i) {
            sendDatagram(kPeerAddress, 41000 + i, kHostAddress, 5300);
        }
        for (int i = 0; i < c.ipv6Datagrams; ++i) {
            sendDatagram(kPeerAddress6, 42000 + i, kHostAddress6, 5300);
        }
        EXPECT_EQ(datagramError(kHostAddress, 5399), ECONNREFUSED);
        EXPECT_EQ(datagramError(kHostAddress6, 5399), ECONNREFUSED);
        out = ipfw("-a list", status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(listedPackets(out, "01000"), c.first) << out;
        EXPECT_EQ(listedPackets(out, "01100"), c.second) << out;
        EXPECT_EQ(listedPackets(out, "00010"), 2) << out;
    }
}

// "icmp" and "icmptypes" mean ICMPv4: such a rule leaves an ICMPv6 echo alone.
TEST_F(KernelBackendTest, IcmpRulesKeepToICMPv4)
{
    for (const char* rule :
         { "add 1000 deny icmp from any to any in", "add 1000 deny icmp from any to me icmptypes 8" }) {
        SCOPED_TRACE(rule);
        writeRules(std::string("-f flush\n") + rule + "\n");
        int status = 0;
        const std::string out = ipfw("-q /etc/kw.rules", status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_FALSE(pingAnswered());
        EXPECT_TRUE(ping6Answered(m_peer, kHostAddress6));
    }
}

// An unreach rule answers each family with its own ICMP message.
TEST_F(KernelBackendTest, UnreachAnswersEachFamily)
{
    struct Case {
        const char* rule;
        const char* address;
        int error; // what the peer's socket is told
    };
    const Case cases[] = {
        { "add 1000 unreach port udp from any to any 5300 in", kHostAddress, ECONNREFUSED },
        { "add 1000 unreach port udp from any to any 5300 in", kHostAddress6, ECONNREFUSED },
        { "add 1000 unreach filter-prohib udp from any to any 5300 in", kHostAddress, EHOSTUNREACH },
        { "add 1000 unreach filter-prohib udp from any to any 5300 in", kHostAddress6, EACCES },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " to " + c.address);
        writeRules(std::string("-f flush\n") + c.rule + "\n");
        int status = 0;
        const std::string out = ipfw("-q /etc/kw.rules", status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(datagramError(c.address, 5300), c.error);
    }
}

// A logged deny of an IPv6 packet is written with its bracketed addresses and reaches the
// archive with the address whole in the host columns.
TEST_F(KernelLogTest, RefusedIPv6PacketReachesTheArchive)
{
    int status = 0;
    std::string out = wallctl("enable-log", status);
    ASSERT_EQ(status, 0) << out;
    loadRules("add 1000 deny log udp from any to me " + std::to_string(kLoggedPort) + " in\n");

    KernelBackendTest::sendDatagram(kPeerAddress6, kPeerPort, kHostAddress6, kLoggedPort);
    const std::string words = "1000 Deny UDP [2001:db8:77:1::2]:40000 [2001:db8:77:1::1]:5353 in via kwa0";
    ASSERT_TRUE(waitForLog(" ipfw:  " + words)) << logText();

    std::filesystem::remove(m_root.path() + kw::KWLogManager::kLogDBPath);
    out = wallctl("showlog", status);
    ASSERT_EQ(status, 0) << out;
    kw::KWLogManager archive;
    ASSERT_TRUE(archive.openDatabase());
    const auto rows = archive.fetchArchiveForQuery(std::nullopt);
    archive.closeDatabase();
    ASSERT_EQ(rows.size(), 1u);
    auto row = rows[0];
    EXPECT_EQ(row["rule_no"], "1000");
    EXPECT_EQ(row["action"], "Deny");
    EXPECT_EQ(row["proto"], "UDP");
    EXPECT_EQ(row["src_host"], kPeerAddress6);
    EXPECT_EQ(row["src_port"], "40000");
    EXPECT_EQ(row["dst_host"], kHostAddress6);
    EXPECT_EQ(row["dst_port"], "5353");
    EXPECT_EQ(row["dir"], "in");
    EXPECT_EQ(row["interface"], "kwa0");
}
