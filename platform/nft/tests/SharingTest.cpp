// IP sharing on a kernel root, with real packets: a "host" namespace under Keepwall's control
// between a "peer" namespace (the outside, on the host's en0) and a "LAN" namespace (on en1).
// The real wallctl stores a setting that shares en0 and starts and stops sharing; natd, ipfw,
// sysctl, ifconfig and route of the root drive the host namespace. Traffic goes only between
// the three namespaces, which are removed when the test ends, whatever its outcome.
#include "KernelNetwork.h"
#include "NamespaceSupport.h"
#include "NftNat.h"
#include "common/NatdConfiguration.h"
#include "testsupport/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kw::nft::netns;

constexpr const char* kHostOutside = "10.78.1.1";
constexpr const char* kPeerAddress = "10.78.1.2";
constexpr const char* kHostInside = "10.78.2.1";
constexpr const char* kLanAddress = "10.78.2.2";
// The port the peer listens on in lanToPeer; the setting's rule 60000 allows it, so a connection
// to it succeeds only when the host forwards and translates.
constexpr int kPeerPort = 7000;
constexpr int kBlockedPort = 7001; // the setting's rules deny it, sharing or not
// The LAN server listens here; the peer reaches it only by connecting to kPublicPort on the host's
// outside address, which natd's redirect_port sends on to kLanAddress at this port.
constexpr int kLanServerPort = 8000;
constexpr int kPublicPort = 8080; // redirected to the LAN server

// The stored settings wallctl receives: one expert setting whose rules allow everything but
// the blocked port, and whose IP sharing uses en0 outside, with the host's LAN address on en1
// and a port map from the public port to the LAN server.
std::string sharingSettings()
{
    const std::string natd = "interface en0\nuse_sockets yes\nsame_ports yes\nredirect_port tcp " +
                             std::string(kLanAddress) + ":" + std::to_string(kLanServerPort) + " " +
                             std::to_string(kPublicPort) + "\n";
    // Rule 1400 comes before rule 60000, so a TCP packet to port 7001 meets the deny first; every
    // other packet reaches the final allow. The sharing rules wallctl adds, such as the divert via
    // en0, are checked in the kernel listing later.
    const std::string rules = "add 1000 allow ip from any to any via lo*\n"
                              "add 1400 deny tcp from any to any " +
                              std::to_string(kBlockedPort) +
                              "\n"
                              "add 60000 allow ip from any to any\n";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                       "<key>CURRENT_SETTING</key><string>S</string>\n"
                       "<key>STORED_SETTINGS</key><dict><key>S</key><dict>\n"
                       "<key>SETTING_NAME</key><string>Sharing</string>\n"
                       "<key>CONFIG_MODE</key><string>2</string>\n"
                       "<key>EXPERT_CONFIG_EDIT</key><integer>1</integer>\n"
                       "<key>EXPERT_CONFIG_TEXT</key><string>") +
           rules + "</string>\n<key>NATD_EXPERT_TEXT</key><string>" + natd +
           "</string>\n"
           "<key>INTERFACE_LIST</key><array/>\n"
           "<key>NAT_CONFIG</key><dict>\n"
           "<key>NATD_INTERFACENAME</key><string>en0</string>\n"
           "<key>NATD_STARTUP</key><integer>0</integer>\n"
           "<key>GATEWAYS</key><array>\n"
           "<dict><key>NAT_GATEWAY_IP</key><string>Default Gateway</string>"
           "<key>NAT_INTERFACE</key><string>en0</string>"
           "<key>NAT_GATEWAY_EXTERNAL</key><integer>1</integer>"
           "<key>NAT_ALLOW_LOCAL</key><integer>0</integer></dict>\n"
           "<dict><key>NAT_GATEWAY_IP</key><string>" +
           kHostInside +
           "</string>"
           "<key>NAT_INTERFACE</key><string>en1</string>"
           "<key>NAT_GATEWAY_EXTERNAL</key><integer>0</integer>"
           "<key>NAT_ALLOW_LOCAL</key><integer>1</integer></dict>\n"
           "</array></dict>\n"
           "</dict></dict>\n</dict>\n</plist>\n";
}

// Parses natd text under the name /etc/natd.conf. A parse error is recorded as a non-fatal failure
// with its message, and the configuration is still returned, so a table row goes on to its own
// checks.
kw::platform::NatdConfiguration natdConfiguration(const std::string& text)
{
    kw::platform::NatdConfiguration config;
    std::string error;
    EXPECT_TRUE(config.readText(text, "/etc/natd.conf", error)) << error;
    return config;
}

// The rules of one chain of a compiled translation.
std::string chainOf(const std::string& script, const std::string& chain)
{
    // The body starts after the first ";\n" that follows the chain's opening line, which skips the
    // hook line. It ends before the chain's closing "\t}\n". A chain holding only its hook line
    // therefore yields "", as the rows without a redirect expect for prerouting.
    const auto start = script.find("\tchain " + chain + " {\n");
    if (start == std::string::npos) {
        // This marker differs from the "" of an empty chain, so a test can tell a chain that is
        // missing from one that has no rules.
        return "<no chain>";
    }
    const auto body = script.find(";\n", start) + 2;
    return script.substr(body, script.find("\t}\n", body) - body);
}

// Each row compiles one natd text and compares two chains. The source translation is a masquerade
// on en0, or an snat to alias_address when that is set; unregistered_only limits it to the three
// private ranges. A redirect_port becomes a dnat in prerouting. Port ranges map one to one, and
// several targets take turns through numgen.
TEST(NatTranslation, CompilesNatdsKeywords)
{
    // An empty prerouting string means the chain exists with only its hook line; only
    // deny_incoming adds an incoming chain.
    struct Row {
        const char* config;
        const char* prerouting;  // rules after the hook line
        const char* postrouting; // the source translation
    };
    const Row rows[] = {
        { "interface en0\nuse_sockets yes\nsame_ports yes\ndynamic yes\n", "", "\t\toifname \"en0\" masquerade\n" },
        { "interface en0\nalias_address 192.0.2.7\n", "", "\t\toifname \"en0\" snat ip to 192.0.2.7\n" },
        { "interface en0\nunregistered_only yes\n", "",
          "\t\toifname \"en0\" ip saddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 } masquerade\n" },
        { "interface en0\nredirect_port tcp 10.0.1.5:80 8080\n",
          "\t\tiifname \"en0\" fib daddr type local meta l4proto tcp th dport 8080 dnat ip to 10.0.1.5:80\n",
          "\t\toifname \"en0\" masquerade\n" },
        { "interface en0\nalias_address 192.0.2.7\nredirect_port udp 10.0.1.5:2000-2001 2000-2001\n",
          "\t\tiifname \"en0\" ip daddr 192.0.2.7 meta l4proto udp th dport 2000-2001 dnat ip to 10.0.1.5\n",
          "\t\toifname \"en0\" snat ip to 192.0.2.7\n" },
        { "interface en0\nredirect_port tcp 10.0.1.5:80-81 192.0.2.9:8080-8081 198.51.100.4:1000-1001\n",
          "\t\tiifname \"en0\" ip saddr 198.51.100.4 ip daddr 192.0.2.9 meta l4proto tcp th sport 1000-1001 th dport "
          "8080-8081 dnat ip to 10.0.1.5 : th dport map { 8080 : 80, 8081 : 81 }\n",
          "\t\toifname \"en0\" masquerade\n" },
        { "interface en0\nredirect_port tcp 10.0.1.5:80,10.0.1.6:81 8080\n",
          "\t\tiifname \"en0\" fib daddr type local meta l4proto tcp th dport 8080 dnat ip to numgen inc mod 2 map { 0 "
          ": 10.0.1.5 . 80, 1 : 10.0.1.6 . 81 }\n",
          "\t\toifname \"en0\" masquerade\n" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.config);
        const auto config = natdConfiguration(row.config);
        // A refusal must be absent before compiling. The message after << is evaluated only when
        // the assertion fails, which is exactly when the optional holds a value.
        ASSERT_FALSE(kw::nft::translationRefusal(config).has_value()) << *kw::nft::translationRefusal(config);
        // With true as the second argument the script carries "flags owner"; the deny_incoming
        // case below passes false and gets no such flag.
        const std::string script = kw::nft::compileTranslation(config.instances.front(), true);
        // rfind from position 0 is a prefix check. The script first adds, then deletes, then
        // defines keepwall-nat, so loading it replaces any table of that name, even one that did
        // not exist before.
        EXPECT_EQ(script.rfind("add table ip keepwall-nat\ndelete table ip keepwall-nat\ntable ip keepwall-nat {\n"
                               "\tflags owner\n",
                               0),
                  0u)
            << script;
        EXPECT_EQ(chainOf(script, "prerouting"), row.prerouting);
        EXPECT_EQ(chainOf(script, "postrouting"), row.postrouting);
        EXPECT_EQ(chainOf(script, "incoming"), "<no chain>");
    }
    // deny_incoming drops new connections arriving on en0 unless they were destination-translated,
    // so ports that a redirect_port opens still come in.
    const auto denying = natdConfiguration("interface en0\ndeny_incoming yes\n");
    EXPECT_EQ(chainOf(kw::nft::compileTranslation(denying.instances.front(), false), "incoming"),
              "\t\tiifname \"en0\" ct state new ct status & dnat == 0 drop\n");
    EXPECT_EQ(kw::nft::compileTranslation(denying.instances.front(), false).find("flags owner"), std::string::npos);
}

// Each row is a natd text the kernel backend has no translation for. The refusal must start with
// the fixed phrase and name the refused feature; for in_port, the name it gives is "inport".
TEST(NatTranslation, RefusesWhatTheKernelCannotTranslate)
{
    const std::pair<const char*, const char*> rows[] = {
        { "alias_address 192.0.2.7\n", "translation without an interface" },
        { "interface en0\nredirect_proto 50 10.0.1.5\n", "redirect_proto" },
        { "interface en0\nredirect_address 10.0.1.5 192.0.2.8\n", "redirect_address" },
        { "interface en0\nproxy_rule port 80 server 10.0.1.9:3128\n", "proxy_rule" },
        { "interface en0\nreverse yes\n", "reverse" },
        { "interface en0\ntarget_address 10.0.1.5\n", "target_address" },
        { "interface en0\nin_port 8000\n", "inport" },
        { "interface en0\ninstance second\ninterface en1\nport 8669\n", "several natd instances" },
        { "interface en0\npunch_fw 5000:100\n", "punch_fw" },
    };
    // One row holds a second instance with its own interface and port, and is refused as several
    // natd instances rather than compiled as two.
    for (const auto& [config, message] : rows) {
        SCOPED_TRACE(config);
        const auto refusal = kw::nft::translationRefusal(natdConfiguration(config));
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->rfind("the kernel backend cannot enforce ", 0), 0u) << *refusal;
        EXPECT_NE(refusal->find(message), std::string::npos) << *refusal;
    }
}

// Parses lines as "ip route" prints them. A line with "via" gives a route through a gateway
// (direct false); one without gives a directly attached route. Single addresses describe as
// "host", prefixes and default as "net". Unreachable routes and empty lines give false.
TEST(KernelNetwork, ReadsTheMainTablesRoutes)
{
    struct Row {
        const char* line;
        bool route;
        const char* describe;
        const char* interfaceName;
        bool direct;
    };
    const Row rows[] = {
        { "default via 10.0.0.1 dev en0 proto static", true, "net default", "en0", false },
        { "10.78.2.0/24 dev en1 proto kernel scope link src 10.78.2.1", true, "net 10.78.2.0/24", "en1", true },
        { "10.78.2.1 dev lo scope link", true, "host 10.78.2.1", "lo", true },
        { "192.168.7.0/24 via 10.0.0.9 dev en0", true, "net 192.168.7.0/24", "en0", false },
        { "unreachable 10.9.0.0/16", false, "", "", false },
        { "", false, "", "", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        kw::platform::Route r;
        // The route's fields are compared only when the parse should succeed; otherwise only the
        // false result is checked.
        ASSERT_EQ(kw::nft::parseRouteLine(row.line, r), row.route);
        if (row.route) {
            EXPECT_EQ(r.describe(), row.describe);
            EXPECT_EQ(r.interfaceName, row.interfaceName);
            EXPECT_EQ(r.direct, row.direct);
        }
    }
}

// What the server end saw of one connection attempt.
struct Connection {
    // True when the client's non-blocking connect finished with no socket error within kWaitMs; a
    // timeout or a refusal leaves it false.
    bool connected = false;
    // Stays empty unless the listener had a connection to accept; after translation it shows the
    // rewritten source, not the client's own address.
    std::string sourceSeen; // the client's address as the server saw it
};

// Builds three namespaces joined by two veth pairs, binds a temporary root's commands to the host
// namespace, then stores and activates the sharing setting. Each test thus starts with the filter
// active and sharing off. TearDown stops sharing, kills any natd left, and deletes all three
// namespaces.
class SharingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to make network namespaces";
        }
        // The process id in every name keeps the namespaces of concurrent test runs apart.
        const std::string id = std::to_string(::getpid());
        m_host = "kws-host-" + id;
        m_peer = "kws-peer-" + id;
        m_lan = "kws-lan-" + id;
        // The host namespace is made first. If even it fails the test is skipped, and m_made stays
        // false so TearDown deletes nothing.
        if (shell("ip netns add " + m_host) != 0) {
            GTEST_SKIP() << "cannot make a network namespace (ip netns add)";
        }
        m_made = true;
        // The host's ends carry the names stored settings use: en0 outside, en1 towards the LAN.
        // The peer has no route to the LAN: only translated traffic can be answered.
        const bool ok =
            shell("ip netns add " + m_peer) == 0 && shell("ip netns add " + m_lan) == 0 &&
            shell("ip -n " + m_host + " link add en0 type veth peer name kwp0 netns " + m_peer) == 0 &&
            shell("ip -n " + m_host + " link add en1 type veth peer name kwl0 netns " + m_lan) == 0 &&
            shell("ip -n " + m_host + " addr add " + kHostOutside + "/24 dev en0") == 0 &&
            shell("ip -n " + m_host + " addr add " + kHostInside + "/24 dev en1") == 0 &&
            shell("ip -n " + m_peer + " addr add " + kPeerAddress + "/24 dev kwp0") == 0 &&
            shell("ip -n " + m_lan + " addr add " + kLanAddress + "/24 dev kwl0") == 0 &&
            shell("ip -n " + m_host + " link set en0 up") == 0 && shell("ip -n " + m_host + " link set en1 up") == 0 &&
            shell("ip -n " + m_host + " link set lo up") == 0 && shell("ip -n " + m_peer + " link set kwp0 up") == 0 &&
            shell("ip -n " + m_lan + " link set kwl0 up") == 0 &&
            shell("ip -n " + m_lan + " route add default via " + kHostInside) == 0;
        // The && chain stops at the first failing step. TearDown still runs after the failed
        // assertion and deletes all three names, ignoring those that were never made.
        ASSERT_TRUE(ok) << "cannot build the namespace test bed";
        // Points the root's natd, ipfw, sysctl, ifconfig and route at the host namespace; a
        // returned message means the root could not be built.
        if (const auto failure = makeKernelRoot(m_root.path(), m_host)) {
            FAIL() << *failure;
        }
        std::ofstream(m_root.path() + "/settings.plist") << sharingSettings();
        int status = 0;
        // The settings file is handed to "wallctl store" through the serving helper, so wallctl
        // holds setting S before it is activated.
        const std::string stored = command(std::string(SERVE_CONFIG_PATH) + " --store " + m_root.path() +
                                               "/settings.plist -- " + WALLCTL_PATH + " store",
                                           status);
        ASSERT_EQ(status, 0) << stored;
        // Activation loads the setting's rules into the host namespace; sharing is started only by
        // the tests themselves.
        const std::string activated = wallctl("activate", status);
        ASSERT_EQ(status, 0) << activated;
    }

    void TearDown() override
    {
        // Nothing was made when SetUp skipped before the host namespace existed.
        if (!m_made) {
            return;
        }
        // natd ends with its namespace's table; the root's processes end first.
        int status = 0;
        // Sharing is stopped first, with its status ignored, so natd is asked to end before any
        // remaining one is killed.
        wallctl("sharing-stop", status);
        // Any natd still alive from the pid file is killed outright, so no process outlives the
        // namespaces deleted next.
        for (int pid : natdPids()) {
            ::kill(pid, SIGKILL);
        }
        shell("ip netns del " + m_host);
        shell("ip netns del " + m_peer);
        shell("ip netns del " + m_lan);
    }

    std::string command(const std::string& line, int& status)
    {
        // KEEPWALL_ROOT makes the tools act on this test's root instead of the real system.
        return capture("KEEPWALL_ROOT=" + m_root.path() + " " + line, status);
    }

    std::string wallctl(const std::string& args, int& status)
    {
        return command(std::string(WALLCTL_PATH) + " " + args, status);
    }

    // The answer wallctl writes last on its standard output and error ("RUNNING"), after what
    // the commands it ran printed.
    std::string answer(const std::string& args)
    {
        int status = 0;
        const std::string out = wallctl(args, status);
        // The search starts two characters from the end to pass over the final newline. For
        // "log\nRUNNING\n" (12 characters) it starts at index 10, finds the newline at 3 and
        // returns "RUNNING\n". Output with no earlier newline comes back whole.
        const auto start = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
        return start == std::string::npos ? out : out.substr(start + 1);
    }

    std::string inHost(const std::string& line)
    {
        int status = 0;
        // The exit status is ignored; callers judge only the printed text.
        return capture("ip netns exec " + m_host + " " + line, status);
    }

    // The NAT table's name differs from the filter's "table inet keepwall", so this check does not
    // see the filter's table.
    bool hostHasNatTable() { return inHost("nft list tables").find("table ip keepwall-nat") != std::string::npos; }

    std::vector<int> natdPids()
    {
        std::vector<int> pids;
        // A missing pid file reads as no numbers and gives an empty list.
        std::ifstream in(m_root.path() + "/var/run/natd.pid");
        for (int pid = 0; in >> pid;) {
            // Signal 0 only checks that the process exists, so stale or non-positive numbers in
            // the file are left out.
            if (pid > 0 && ::kill(pid, 0) == 0) {
                pids.push_back(pid);
            }
        }
        return pids;
    }

    // Waits (bounded) until natd's table is gone: natd ends on its signal in its own time.
    bool natTableGoes()
    {
        // 50 tries 100 ms apart wait at most about five seconds.
        for (int tries = 0; tries < 50; ++tries) {
            if (!hostHasNatTable()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // A TCP connection from the client namespace to an address and port; the server listens in
    // the server namespace on its own address and port and notes where the connection came from.
    Connection connectThrough(const std::string& clientNs, const char* target, int targetPort,
                              const std::string& serverNs, const char* serverAddress, int serverPort)
    {
        Connection result;
        // The listener is non-blocking so accept cannot hang; a connection is accepted only after
        // readable reports one pending.
        const int listener = socketIn(serverNs, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // SO_REUSEADDR, set just before, lets lanToPeer bind the same address and port again in
        // one test while the earlier connection is still closing.
        const sockaddr_in at = endpoint(serverAddress, serverPort);
        // A failed bind is recorded but does not stop the function, which then reports a
        // connection that did not connect.
        EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        ::listen(listener, 4);
        // The non-blocking connect returns at once, so its result is ignored. Poll waits up to
        // kWaitMs for writability, and SO_ERROR then gives the outcome. If the poll times out,
        // error stays ETIMEDOUT, as it does when packets are dropped.
        const int client = socketIn(clientNs, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const sockaddr_in to = endpoint(target, targetPort);
        ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p { client, POLLOUT, 0 };
        int error = ETIMEDOUT;
        if (::poll(&p, 1, kWaitMs) == 1) {
            socklen_t len = sizeof error;
            ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &len);
        }
        result.connected = error == 0;
        if (result.connected && readable(listener)) {
            sockaddr_in from {};
            socklen_t len = sizeof from;
            const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &len);
            if (accepted >= 0) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                // The address is the source after any translation: the host's outside address for
                // masqueraded LAN traffic.
                result.sourceSeen = text;
                ::close(accepted);
            }
        }
        ::close(client);
        ::close(listener);
        return result;
    }

    // The peer listens on its own address and port, so this connection uses no redirect and tests
    // only forwarding, filtering and source translation.
    Connection lanToPeer(int port) { return connectThrough(m_lan, kPeerAddress, port, m_peer, kPeerAddress, port); }

    kw::testing::TempRoot m_root;
    std::string m_host;
    std::string m_peer;
    std::string m_lan;
    // Set once the host namespace exists; TearDown cleans up only then.
    bool m_made = false;
};

TEST_F(SharingTest, SharingTranslatesRedirectsAndStopsCleanly)
{
    // Before sharing starts the host does not forward, so the LAN's connection attempt to the peer
    // never completes.
    EXPECT_FALSE(lanToPeer(kPeerPort).connected) << "the host forwards nothing before sharing starts";

    ASSERT_EQ(answer("sharing-start"), "RUNNING\n");
    EXPECT_EQ(answer("sharing-status"), "RUNNING\n");
    EXPECT_TRUE(hostHasNatTable());
    // Starting sharing turns on IPv4 forwarding in the host namespace; stopping it must restore 0
    // below.
    EXPECT_EQ(inHost("cat /proc/sys/net/ipv4/ip_forward"), "1\n");

    const Connection out1 = lanToPeer(kPeerPort);
    EXPECT_TRUE(out1.connected) << "the LAN reaches the peer through the host";
    EXPECT_EQ(out1.sourceSeen, kHostOutside) << "the peer sees the host's outside address";

    // Peer to host outside port 8080 goes to the LAN server's port 8000. The source is kept on the
    // way in, and the server answers through its default route via the host.
    const Connection in1 = connectThrough(m_peer, kHostOutside, kPublicPort, m_lan, kLanAddress, kLanServerPort);
    EXPECT_TRUE(in1.connected) << "the public port reaches the LAN server";
    EXPECT_EQ(in1.sourceSeen, kPeerAddress) << "the LAN server sees the peer itself";

    EXPECT_FALSE(lanToPeer(kBlockedPort).connected) << "the setting's deny rule still applies";

    // Activating again while natd runs flushes the rules and puts the sharing rules back.
    int activated = 0;
    // A second activation while natd runs must keep both translation and filtering, as the next
    // two connections check.
    const std::string again = wallctl("activate", activated);
    ASSERT_EQ(activated, 0) << again;
    EXPECT_EQ(lanToPeer(kPeerPort).sourceSeen, kHostOutside);
    EXPECT_FALSE(lanToPeer(kBlockedPort).connected);

    // The sharing rules are in the kernel: the divert rule counted the translated packets.
    int status = 0;
    std::string out = command(m_root.path() + "/sbin/ipfw -at list", status);
    // The divert rule on en0 and the keep-state allow for the LAN subnet are the rules sharing
    // adds to the setting's own.
    EXPECT_NE(out.find("divert 8668 ip from any to any via en0"), std::string::npos) << out;
    EXPECT_NE(out.find("allow ip from 10.78.2.0/24 to any via en1 keep-state"), std::string::npos) << out;

    // The real listings show the namespace: the LAN gateway address is on en1, routed locally.
    out = command(m_root.path() + "/sbin/ifconfig en1", status);
    // 0xffffff00 is the /24 netmask written in hex, as ifconfig prints it.
    EXPECT_NE(out.find(std::string("inet ") + kHostInside + " netmask 0xffffff00"), std::string::npos) << out;
    out = command(m_root.path() + "/sbin/route get " + kHostInside, status);
    // A route lookup for the host's own address goes through lo, as local addresses do in the
    // namespace.
    EXPECT_NE(out.find("interface: lo"), std::string::npos) << out;

    EXPECT_EQ(answer("sharing-stop"), "NOT RUNNING\n");
    // natd removes its table in its own time after the stop, hence the bounded wait; on failure
    // the whole ruleset is printed.
    EXPECT_TRUE(natTableGoes()) << inHost("nft list ruleset");
    EXPECT_EQ(inHost("cat /proc/sys/net/ipv4/ip_forward"), "0\n") << "forwarding is back as it was";
    // The sysctl name is queried through the root, so it reads the host namespace's forwarding
    // value, which matches the /proc check above.
    EXPECT_EQ(command(m_root.path() + "/usr/sbin/sysctl -n net.inet.ip.forwarding", status), "0\n");
    EXPECT_EQ(answer("sharing-status"), "NOT RUNNING\n");
    EXPECT_FALSE(lanToPeer(kPeerPort).connected);
    // Stopping sharing removes only the NAT table; the filter's own table stays.
    EXPECT_NE(inHost("nft list tables").find("table inet keepwall"), std::string::npos)
        << "the filter's own table stays";
}

// A natd that is killed takes its translation along; its lease on the divert port runs out, so
// the divert rule then drops what it would hand over, as the packet filter drops what it diverts
// to a port nobody reads, also across rule changes; the next natd opens it again.
TEST_F(SharingTest, NatdThatDiesLeavesNothingThrough)
{
    ASSERT_EQ(answer("sharing-start"), "RUNNING\n");
    const auto pids = natdPids();
    // Exactly one natd must be running, so the kill below ends the only translator.
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    // natd loads its table with "flags owner", and the kernel removes an owned table when its
    // owning process ends.
    EXPECT_TRUE(natTableGoes()) << "the kernel drops the table of a natd that died";

    // With a way back to the LAN, untranslated connections would work: they do only until the
    // lease ends, within its few seconds.
    ASSERT_EQ(shell("ip -n " + m_peer + " route add 10.78.2.0/24 via " + kHostOutside), 0);
    bool dropped = false;
    // Up to eight tries one second apart give the lease time to run out; the loop ends at the
    // first failed connection.
    for (int tries = 0; tries < 8 && !dropped; ++tries) {
        dropped = !lanToPeer(kPeerPort).connected;
        if (!dropped) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    EXPECT_TRUE(dropped) << "the divert rule still hands packets to a natd that died";
    int status = 0;
    // Adding a rule after the lease has ended must not give the dead natd a new lease.
    std::string out = command(m_root.path() + "/sbin/ipfw -q add 1300 count ip from any to any", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_FALSE(lanToPeer(kPeerPort).connected) << "a rule change gives no lease to a natd that died";

    // A new natd opens the divert port again, and its table and translation return.
    out = command(m_root.path() + "/usr/sbin/natd -f /etc/natd.conf", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(hostHasNatTable());
    const Connection again = lanToPeer(kPeerPort);
    EXPECT_TRUE(again.connected);
    EXPECT_EQ(again.sourceSeen, kHostOutside);

    // Across rule changes the running natd keeps its lease.
    out = command(m_root.path() + "/sbin/ipfw -q add 1310 count ip from any to any", status);
    ASSERT_EQ(status, 0) << out;
    // Waiting one second longer than the lease would let an unrenewed lease run out; a translated
    // connection afterwards shows the running natd keeps it across the rule change.
    std::this_thread::sleep_for(std::chrono::seconds(kw::nft::kDivertLeaseSeconds + 1));
    EXPECT_EQ(lanToPeer(kPeerPort).sourceSeen, kHostOutside);
}

// Every keyword natd translates on the kernel loads, in place of a table an earlier natd left;
// SIGTERM ends natd and its table.
TEST_F(SharingTest, NatdLoadsEveryTranslationItKnows)
{
    // A table and chain with natd's table name are left beforehand; natd's load must replace them,
    // which the check for "left-behind" confirms.
    ASSERT_EQ(shell("ip netns exec " + m_host + " nft add table ip keepwall-nat"), 0);
    ASSERT_EQ(shell("ip netns exec " + m_host + " nft add chain ip keepwall-nat left-behind"), 0);
    // One configuration uses every kernel-translatable keyword: alias snat, private sources only,
    // denied incoming, logging, and redirect_port with a single port, port ranges with a remote
    // source, a public address, and two round-robin targets.
    std::ofstream(m_root.path() + "/etc/natd-all.conf")
        << "interface en0\nalias_address " << kHostOutside
        << "\nunregistered_only yes\ndeny_incoming yes\nlog yes\n"
           "redirect_port tcp 10.78.2.2:80 8080\n"
           "redirect_port udp 10.78.2.2:2000-2001 3000-3001 10.78.1.2:53\n"
           "redirect_port tcp 10.78.2.2:9000-9001 10.78.1.1:9000-9001\n"
           "redirect_port tcp 10.78.2.2:80,10.78.2.3:81 8181\n";
    int status = 0;
    // natd must load without error; its table is then inspected as nft lists it.
    const std::string out = command(m_root.path() + "/usr/sbin/natd -f /etc/natd-all.conf", status);
    ASSERT_EQ(status, 0) << out;
    const std::string table = inHost("nft list table ip keepwall-nat");
    EXPECT_NE(table.find("snat to 10.78.1.1"), std::string::npos) << table;
    EXPECT_NE(table.find("ct status ! dnat drop"), std::string::npos) << table;
    EXPECT_NE(table.find("numgen inc mod 2"), std::string::npos) << table;
    EXPECT_EQ(table.find("left-behind"), std::string::npos) << table;
    const auto pids = natdPids();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGTERM);
    EXPECT_TRUE(natTableGoes());

    // The command-line form of a refused keyword exits with status 1 and prefixes its message with
    // "natd: ".
    const std::string refused =
        command(m_root.path() + "/usr/sbin/natd -interface en0 -redirect_proto '50 10.78.2.2'", status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(refused.find("natd: the kernel backend cannot enforce redirect_proto"), std::string::npos) << refused;
    const std::string missing = command(m_root.path() + "/usr/sbin/natd -interface en7", status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(missing.find("unknown interface name en7"), std::string::npos) << missing;
    // Neither refused start leaves a table, and the earlier one is gone after SIGTERM.
    EXPECT_FALSE(hostHasNatTable());
}

// ifconfig and route change and show the host namespace itself.
TEST_F(SharingTest, AliasesAndRoutesAreTheNamespaces)
{
    int status = 0;
    const std::string ifconfig = m_root.path() + "/sbin/ifconfig ";
    const std::string route = m_root.path() + "/sbin/route ";
    std::string out = command(ifconfig + "en1 inet 10.78.3.1 netmask 255.255.255.0 alias up", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(inHost("ip -4 addr show dev en1").find("inet 10.78.3.1/24"), std::string::npos);
    out = command(ifconfig + "en1", status);
    EXPECT_NE(out.find("inet 10.78.3.1 netmask 0xffffff00 broadcast 10.78.3.255"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("inet ") + kHostInside), std::string::npos) << "an alias keeps the first address";

    out = command(route + "add -host 10.78.3.1 -interface 127.0.0.1", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(inHost("ip -4 route show table main").find("10.78.3.1 dev lo"), std::string::npos);
    // Adding the same route again fails with status 1 and the "File exists" message.
    out = command(route + "add -host 10.78.3.1 -interface 127.0.0.1", status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("File exists"), std::string::npos) << out;
    out = command(route + "add -net 10.78.9.0/24 10.78.1.2", status);
    ASSERT_EQ(status, 0) << out;
    out = command(route + "get 10.78.9.7", status);
    EXPECT_NE(out.find("gateway: 10.78.1.2"), std::string::npos) << out;
    EXPECT_NE(out.find("interface: en0"), std::string::npos) << out;
    out = command(route + "add -net 10.78.8.0/24 10.99.0.1", status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Network is unreachable"), std::string::npos) << out;

    out = command(route + "delete -host 10.78.3.1", status);
    EXPECT_EQ(status, 0) << out;
    // A second delete of the same host route fails with "not in table"; likewise a second alias
    // removal below fails.
    out = command(route + "delete -host 10.78.3.1", status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("not in table"), std::string::npos) << out;
    out = command(ifconfig + "en1 10.78.3.1 -alias", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(inHost("ip -4 addr show dev en1").find("10.78.3.1"), std::string::npos);
    out = command(ifconfig + "en1 10.78.3.1 -alias", status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Can't assign requested address"), std::string::npos) << out;

    // A word that is no address is refused before anything runs; nothing reaches a shell.
    out = command(ifconfig + "en1 inet '10.78.3.1;touch injected' alias", status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("bad value"), std::string::npos) << out;
}

} // namespace
