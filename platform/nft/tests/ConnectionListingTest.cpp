// The connections keep-state rules let through, listed from the kernel's connection tracking as
// the dynamic rules of "ipfw -at list", with real packets between a "host" namespace under
// Keepwall's control and a "peer" namespace. Both are removed when the test ends.
#include "monitor/IPFWListingParser.h"
#include "testsupport/TempRoot.h"

#include "ConntrackTable.h"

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
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* kHostAddress = "10.78.1.1";
constexpr const char* kPeerAddress = "10.78.1.2";
constexpr int kWaitMs = 1500;

int shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string capture(const std::string& command, int& status)
{
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int rc = ::pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A socket made in a named namespace; it stays there whichever namespace the test runs in.
int socketIn(const std::string& ns, int type)
{
    const int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
        fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (::setns(self, CLONE_NEWNET) != 0) {
            std::abort(); // never run on in a foreign namespace
        }
    }
    if (self >= 0) {
        ::close(self);
    }
    if (target >= 0) {
        ::close(target);
    }
    return fd;
}

sockaddr_in endpoint(const char* address, int port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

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
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to make network namespaces";
        }
        const std::string id = std::to_string(::getpid());
        m_host = "kwc-host-" + id;
        m_peer = "kwc-peer-" + id;
        if (shell("ip netns add " + m_host) != 0) {
            GTEST_SKIP() << "cannot make a network namespace (ip netns add)";
        }
        m_made = true;
        const bool ok = shell("ip netns add " + m_peer) == 0 &&
                        shell("ip -n " + m_host + " link add kwc0 type veth peer name kwd0 netns " + m_peer) == 0 &&
                        shell("ip -n " + m_host + " addr add " + kHostAddress + "/24 dev kwc0") == 0 &&
                        shell("ip -n " + m_peer + " addr add " + kPeerAddress + "/24 dev kwd0") == 0 &&
                        shell("ip -n " + m_host + " link set kwc0 up") == 0 &&
                        shell("ip -n " + m_peer + " link set kwd0 up") == 0;
        ASSERT_TRUE(ok) << "cannot build the namespace test bed";
        int status = 0;
        const std::string out = capture(
            std::string(KW_PLATFORM_BIN) + "/kw-sandbox --kernel nftables:" + m_host + " " + m_root.path(), status);
        ASSERT_EQ(status, 0) << out;
    }

    void TearDown() override
    {
        for (const int fd : m_sockets) {
            ::close(fd);
        }
        if (m_made) {
            shell("ip netns del " + m_host);
            shell("ip netns del " + m_peer);
        }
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
        const int listener = socketIn(m_host, SOCK_STREAM);
        m_sockets.push_back(listener);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in at = endpoint(kHostAddress, port);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 4) != 0) {
            return 0;
        }
        const int client = socketIn(m_peer, SOCK_STREAM | SOCK_NONBLOCK);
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

    kw::testing::TempRoot m_root;
    std::string m_host;
    std::string m_peer;
    bool m_made = false;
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

        // A new load replaces the rule ids: the old connections are no longer let through by
        // their state, so they are not listed.
        load(kStatefulRules);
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
