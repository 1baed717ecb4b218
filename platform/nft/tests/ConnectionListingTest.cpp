// The connections keep-state rules let through, listed from the kernel's connection tracking as
// the dynamic rules of "ipfw -at list", with real packets between a "host" namespace under
// Keepwall's control and a "peer" namespace. Both are removed when the test ends.
#include "monitor/IPFWListingParser.h"
#include "testsupport/TempRoot.h"

#include "ConntrackTable.h"
#include "NamespaceSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kw::nft::netns;

constexpr const char* kHostAddress = "10.78.1.1";
constexpr const char* kPeerAddress = "10.78.1.2";
std::uint16_t localPort(int fd)
{
    sockaddr_in a {};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

class ConnectionListingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        switch (m_bed.make("kwc", "kwc0", kHostAddress, "kwd0", kPeerAddress)) {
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

    void TearDown() override
    {
        for (const int fd : m_sockets) {
            ::close(fd);
        }
        m_bed.remove();
    }

    std::string ipfw(const std::string& args, int& status)
    {
        return capture("KEEPWALL_ROOT=" + m_root.path() + " " + m_root.path() + "/sbin/ipfw " + args, status);
    }

    void load(const std::string& rules)
    {
        std::filesystem::create_directories(m_root.path() + "/etc");
        std::ofstream(m_root.path() + "/etc/kw.rules") << rules;
        int status = 0;
        const std::string out = ipfw("-q /etc/kw.rules", status);
        ASSERT_EQ(status, 0) << out;
    }

    // Opens a TCP connection from the peer to the host's port and keeps both ends open until the
    // test ends; answers the peer's port, or 0 when the connection failed.
    std::uint16_t connectFromPeer(int port)
    {
        const int listener = socketIn(m_host, SOCK_STREAM, 0);
        m_sockets.push_back(listener);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in at = endpoint(kHostAddress, port);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 4) != 0) {
            return 0;
        }
        const int client = socketIn(m_peer, SOCK_STREAM | SOCK_NONBLOCK, 0);
        m_sockets.push_back(client);
        ::connect(client, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        pollfd p { client, POLLOUT, 0 };
        int error = ETIMEDOUT;
        if (::poll(&p, 1, kWaitMs) == 1) {
            socklen_t len = sizeof error;
            ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &len);
        }
        if (error != 0) {
            return 0;
        }
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        m_sockets.push_back(accepted);
        // A few bytes each way, so that counted connections count more than the handshake.
        ::send(client, "ping", 4, MSG_NOSIGNAL);
        char buf[8];
        if (accepted >= 0) {
            pollfd r { accepted, POLLIN, 0 };
            if (::poll(&r, 1, kWaitMs) == 1) {
                ::recv(accepted, buf, sizeof buf, 0);
                ::send(accepted, "pong", 4, MSG_NOSIGNAL);
            }
        }
        pollfd r { client, POLLIN, 0 };
        if (::poll(&r, 1, kWaitMs) == 1) {
            ::recv(client, buf, sizeof buf, 0);
        }
        return localPort(client);
    }

    HostPeerBed m_bed;
    kw::testing::TempRoot m_root;
    std::string m_host;
    std::string m_peer;
    std::vector<int> m_sockets;
};

const char* const kStatefulRules = "-f flush\n"
                                   "add 100 check-state\n"
                                   "add 1000 allow tcp from any to me 22 in keep-state\n"
                                   "add 2000 allow tcp from any to me 8080 in\n"
                                   "add 2100 allow tcp from me 8080 to any out\n"
                                   "add 65000 deny ip from any to any\n";

// With and without the kernel's per-connection accounting: the line is there either way, its
// counters are the kernel's when it counts and 0 when it does not.
TEST_F(ConnectionListingTest, KeepStateConnectionsAreListedAsDynamicRules)
{
    struct Case {
        const char* accounting;
        bool counted;
    };
    for (const Case c : { Case { "0", false }, Case { "1", true } }) {
        SCOPED_TRACE(std::string("nf_conntrack_acct=") + c.accounting);
        // Loading first brings connection tracking (and its switches) into the namespace; the
        // switch counts for connections made after it.
        load(kStatefulRules);
        ASSERT_EQ(shell("ip netns exec " + m_host + " sysctl -w net.netfilter.nf_conntrack_acct=" + c.accounting), 0);
        const std::uint16_t statefulPort = connectFromPeer(22);
        ASSERT_NE(statefulPort, 0) << "the keep-state rule lets the connection and its answers through";
        ASSERT_NE(connectFromPeer(8080), 0) << "stateless allow rules: a connection no dynamic rule lists";

        int status = 0;
        const std::string listing = ipfw("-at list", status);
        ASSERT_EQ(status, 0) << listing;
        const kw::ListingResult parsed = kw::IPFWListingParser().parseOutput(listing);
        // The monitor keeps the section's lines as they stand (the text after the last line
        // break included): one line per flow.
        std::vector<std::string> flows;
        for (const auto& l : parsed.dynamicFilters) {
            if (!l.empty()) {
                flows.push_back(l);
            }
        }
        ASSERT_EQ(flows.size(), 1u) << listing;
        EXPECT_NE(listing.find("## Dynamic rules (1):\n"), std::string::npos) << listing;
        const std::string& line = flows.front();
        const std::string flow = std::string("STATE tcp ") + kPeerAddress + " " + std::to_string(statefulPort) +
                                 " <-> " + kHostAddress + " 22";
        EXPECT_EQ(line.rfind("01000 ", 0), 0u) << line;
        EXPECT_NE(line.find(flow), std::string::npos) << line;

        unsigned long long packets = 0, bytes = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "01000 %llu %llu", &packets, &bytes), 2) << line;
        if (c.counted) {
            EXPECT_GE(packets, 5u) << line; // handshake and a few bytes each way
            EXPECT_GT(bytes, packets * 40) << line;
        } else {
            EXPECT_EQ(packets, 0u) << line;
            EXPECT_EQ(bytes, 0u) << line;
        }

        // Only the static rules asked for: no dynamic ones.
        const std::string one = ipfw("-at list 1000", status);
        EXPECT_EQ(one.find("## Dynamic rules"), std::string::npos) << one;

        // A new load of the same rules keeps the keep-state rule (its id, so its connections).
        load(kStatefulRules);
        const std::string kept = ipfw("-at list", status);
        EXPECT_NE(kept.find("## Dynamic rules (1):\n01000 "), std::string::npos) << kept;

        // A load that changes the rule replaces it: the old connections are no longer let
        // through by their state, so they are not listed.
        load(std::regex_replace(kStatefulRules, std::regex("to me 22 in keep-state"), "to me 22,23 in keep-state"));
        const std::string reloaded = ipfw("-at list", status);
        EXPECT_EQ(reloaded.find("## Dynamic rules"), std::string::npos) << reloaded;

        for (const int fd : m_sockets) {
            ::close(fd);
        }
        m_sockets.clear();
        ipfw("-f flush", status);
    }
}

TEST(ConnectionMarks, OnlyKeepStateMarksNameARule)
{
    struct Row {
        std::uint32_t mark;
        std::uint64_t id;
    };
    for (const Row r : { Row { 0, 0 }, Row { 0x7fffffff, 0 }, Row { 0x80000000, 0 }, Row { 0x80000001, 1 },
                         Row { 0x80012345, 0x12345 } }) {
        EXPECT_EQ(kw::nft::ruleIdOfMark(r.mark), r.id) << std::hex << r.mark;
    }
}

} // namespace
