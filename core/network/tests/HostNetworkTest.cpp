// The network environment of a root that takes it from the machine: the machine's interfaces as
// network preferences and dynamic store (a table of set-ups), and the whole path read from the
// kernel of a network namespace the test makes, with interfaces it knows.
#include "network/HostNetwork.h"
#include "TempRoot.h"
#include "network/KWDynamicStore.h"
#include "network/NetworkKeys.h"
#include "network/PlatformSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kw::HostAddress;
using kw::HostInterface;
using kw::HostNetwork;
using kw::Value;

// What the editors see of one service.
struct Seen {
    std::string id;
    std::string name;
    std::string device;
    std::string type;
    std::string method; // "" when absent
    std::vector<std::string> addresses;
};

// Walks Sets/0/Network/Service for the service ids and looks each one up under NetworkServices. A
// missing set or service list gives an empty result. Each listed id is expected to have a service
// with Interface and IPv4 dictionaries. Ids come in the dictionary's key order, which the rows
// below expect as name order.
std::vector<Seen> servicesOf(const Value& prefs)
{
    std::vector<Seen> seen;
    // Each level is fetched only if the one above exists, so a partial tree yields null instead of
    // a lookup on a missing value.
    const Value* set = prefs.get("Sets") ? prefs.get("Sets")->get("0") : nullptr;
    const Value* ids = set && set->get("Network") ? set->get("Network")->get("Service") : nullptr;
    if (ids == nullptr || !ids->isDictionary()) {
        return seen;
    }
    for (const auto& [id, ignored] : *ids->dictionary()) {
        const Value* s = prefs.get("NetworkServices")->get(id);
        Seen one { id, kw::stringValueOf(s->get("UserDefinedName")),
                   kw::stringValueOf(s->get("Interface")->get("DeviceName")),
                   kw::stringValueOf(s->get("Interface")->get("Type")),
                   kw::stringValueOf(s->get("IPv4")->get("ConfigMethod")),
                   {} };
        if (const Value* a = s->get("IPv4")->get("Addresses")) {
            for (const auto& v : *a->array()) {
                one.addresses.push_back(v.stringValue());
            }
        }
        seen.push_back(one);
    }
    return seen;
}

// "(none)" stands for a store without the global IPv4 key, so every row can compare against one
// string.
std::string primaryOf(const Value& store)
{
    const Value* ipv4 = store.get(kw::netkeys::kGlobalIPv4Key);
    return ipv4 ? kw::stringValueOf(ipv4->get("PrimaryService")) : "(none)";
}

TEST(HostNetwork, InterfacesBecomeOneLocationOfServices)
{
    // Each address pair is the address and whether it is permanent. The first flag is set only on
    // lo, the second only on ppp0.
    const HostInterface lo { "lo", true, false, { { "127.0.0.1", true } } };
    const HostInterface eth { "eth0", false, false, { { "192.168.1.20", false }, { "192.168.1.5", true } } };
    const HostInterface wlan { "wlan0", false, false, { { "10.0.0.7", false } } };
    const HostInterface ppp { "ppp0", false, true, { { "100.64.1.2", true } } };
    const HostInterface bare { "eth1", false, false, {} };
    struct Row {
        const char* what;
        HostNetwork network;
        std::vector<std::string> ids;
        std::string primary;
    };
    // Loopback never becomes a service, and a default route through it leaves no primary. An
    // interface without addresses (eth1) still gets a service.
    const Row rows[] = {
        { "nothing but loopback", { { lo }, std::nullopt }, {}, "(none)" },
        { "default route on eth0", { { lo, eth, wlan }, "eth0" }, { "eth0", "wlan0" }, "eth0" },
        { "no default route", { { lo, eth, wlan }, std::nullopt }, { "eth0", "wlan0" }, "(none)" },
        { "default route on loopback", { { lo, eth }, "lo" }, { "eth0" }, "(none)" },
        { "default route on ppp0", { { ppp, bare, lo }, "ppp0" }, { "eth1", "ppp0" }, "ppp0" },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const Value prefs = kw::hostNetworkPreferences(r.network);
        // Every network gives one set, "0", named Automatic, whatever its interfaces.
        EXPECT_EQ(kw::stringValueOf(prefs.get("CurrentSet")), "/Sets/0");
        EXPECT_EQ(kw::stringValueOf(prefs.get("Sets")->get("0")->get("UserDefinedName")), "Automatic");
        std::vector<std::string> ids;
        for (const Seen& s : servicesOf(prefs)) {
            ids.push_back(s.id);
        }
        EXPECT_EQ(ids, r.ids);
        const Value store = kw::hostDynamicStore(r.network);
        EXPECT_EQ(kw::stringValueOf(store.get("Setup:")->get("CurrentSet")), "/Sets/0");
        EXPECT_EQ(primaryOf(store), r.primary);
    }

    // What each kind of interface gives.
    const auto seen = servicesOf(kw::hostNetworkPreferences({ { eth, wlan, ppp, bare }, std::nullopt }));
    ASSERT_EQ(seen.size(), 4u);
    const Seen& e = seen[0]; // eth0: a permanent address makes it manual; it comes first
    EXPECT_EQ(e.name, "eth0");
    EXPECT_EQ(e.device, "eth0");
    EXPECT_EQ(e.type, "Ethernet");
    EXPECT_EQ(e.method, "Manual");
    EXPECT_EQ(e.addresses, (std::vector<std::string> { "192.168.1.5", "192.168.1.20" }));
    EXPECT_EQ(seen[1].id, "eth1");
    // With no addresses at all, no ConfigMethod is written, so it reads as the empty string.
    EXPECT_EQ(seen[1].method, "");
    EXPECT_TRUE(seen[1].addresses.empty());
    EXPECT_EQ(seen[2].id, "ppp0");
    EXPECT_EQ(seen[2].type, "PPP");
    EXPECT_EQ(seen[3].id, "wlan0");
    EXPECT_EQ(seen[3].method, "DHCP"); // leased addresses only
}

// Runs the command through the shell with its output discarded and returns system()'s raw status,
// so only zero means success.
int shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A root that asks for the machine's network, read inside a namespace the test makes: its
// interfaces are known, whatever the machine running the test has.
class HostNetworkRoot : public ::testing::Test {
protected:
    // Skips rather than fails when the test is not root or ip cannot build the namespace or its
    // links. The process id in the namespace name keeps two concurrent test processes from sharing
    // a namespace.
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to make a network namespace";
        }
        m_ns = "kwn-" + std::to_string(::getpid());
        if (shell("ip netns add " + m_ns) != 0) {
            GTEST_SKIP() << "cannot make a network namespace (ip netns add)";
        }
        // Set as soon as the namespace exists, so TearDown deletes it even when a later step
        // skips.
        m_made = true;
        const std::string ip = "ip -n " + m_ns + " ";
        // Two ends of one veth pair, both inside: one address by hand, one leased.
        const bool ok = shell(ip + "link add kwe0 type veth peer name kwf0") == 0 &&
                        shell(ip + "addr add 10.79.1.2/24 dev kwe0") == 0 &&
                        shell(ip + "addr add 10.79.2.5/24 dev kwf0 valid_lft 300 preferred_lft 300") == 0 &&
                        shell(ip + "link set kwe0 up") == 0 && shell(ip + "link set kwf0 up") == 0 &&
                        shell(ip + "route add default via 10.79.1.1 dev kwe0") == 0;
        if (!ok) {
            GTEST_SKIP() << "cannot make interfaces in the namespace";
        }
        // A sandbox preference file that must not be read.
        m_root.writeFile("/Library/Preferences/SystemConfiguration/preferences.plist",
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CurrentSet</key>"
                         "<string>/Sets/9</string></dict></plist>");
        // The kernel line names this namespace, and "network host" makes the root take its network
        // from the machine.
        m_root.writeFile("/var/db/kw-platform/platform.conf", "kernel nftables:" + m_ns + "\nnetwork host\n");
    }

    // Leaves first, so the thread is back in its own namespace before the namespace is deleted.
    void TearDown() override
    {
        leave();
        if (m_made) {
            shell("ip netns del " + m_ns);
        }
    }

    // The test's own thread reads the namespace's kernel until leave().
    bool enter()
    {
        // A handle on the thread's own namespace, kept open so leave() can switch back.
        m_self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        // ip netns add makes this file under /var/run/netns, and setns can join the namespace
        // through it.
        const int target = ::open(("/var/run/netns/" + m_ns).c_str(), O_RDONLY | O_CLOEXEC);
        // setns with CLONE_NEWNET moves only the calling thread, so every read after this runs on
        // this thread.
        const bool ok = m_self >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) {
            ::close(target);
        }
        return ok;
    }
    void leave()
    {
        if (m_self >= 0) {
            if (::setns(m_self, CLONE_NEWNET) != 0) {
                std::abort(); // never run on in a foreign namespace
            }
            ::close(m_self);
            m_self = -1;
        }
    }

    kw::testing::TempRoot m_root;
    std::string m_ns;
    bool m_made = false;
    // -1 whenever the thread is home, which makes leave() a no-op then, so TearDown can always
    // call it.
    int m_self = -1;
};

TEST_F(HostNetworkRoot, SettingsNameTheMachinesInterfaces)
{
    // Checked before entering: the answer comes from the root's configuration, not from the
    // kernel.
    ASSERT_TRUE(kw::usesHostNetwork());
    ASSERT_TRUE(enter());
    const auto location = kw::KWDynamicStore::currentLocation();
    EXPECT_EQ(location.setID(), "0");
    EXPECT_EQ(location.name(), "Automatic");
    std::vector<std::string> devices;
    for (const auto& s : location.services()) {
        devices.push_back(s.deviceName().value_or("(none)"));
    }
    // lo is left out. The two veth ends become the services, in name order.
    EXPECT_EQ(devices, (std::vector<std::string> { "kwe0", "kwf0" }));

    const auto primary = kw::KWDynamicStore::currentService();
    ASSERT_TRUE(primary.has_value());
    // The namespace's default route goes through kwe0, which makes it the primary service.
    EXPECT_EQ(primary->deviceName(), "kwe0");
    EXPECT_TRUE(primary->hasStaticAddress());
    EXPECT_EQ(primary->IPAddresses(), (std::vector<std::string> { "10.79.1.2" }));
    const kw::KWService leased("kwf0");
    EXPECT_FALSE(leased.hasStaticAddress());
    EXPECT_EQ(leased.configMethod(), "DHCP");
    EXPECT_EQ(leased.IPAddresses(), (std::vector<std::string> { "10.79.2.5" }));
    EXPECT_FALSE(kw::KWService("lo").attributes()) << "loopback is no service";

    // Read afresh: with the default route gone, no network is up.
    ASSERT_EQ(shell("ip route del default"), 0);
    EXPECT_FALSE(kw::KWDynamicStore::currentService().has_value());
    leave();
}

// The alias address IP sharing gives an interface on the machine's own root, added in the
// test's namespace: beside the interface's address, and again without harm.
TEST_F(HostNetworkRoot, AddsAnAliasAddressBesideTheOthers)
{
    ASSERT_TRUE(enter());
    std::string error;
    ASSERT_TRUE(kw::addHostAddress("kwe0", "10.79.3.1", 24, error)) << error;
    // Adding the same address a second time must still report success.
    EXPECT_TRUE(kw::addHostAddress("kwe0", "10.79.3.1", 24, error)) << error;
    // An unknown interface and an address with only three parts must both fail.
    EXPECT_FALSE(kw::addHostAddress("kwnone0", "10.79.3.1", 24, error));
    EXPECT_FALSE(kw::addHostAddress("kwe0", "10.79.3", 24, error));
    HostNetwork network;
    ASSERT_TRUE(kw::readHostNetwork(network, error)) << error;
    // The interfaces are read inside the namespace; what follows only inspects the copy, so the
    // thread goes home first.
    leave();
    std::vector<std::string> addresses;
    for (const auto& i : network.interfaces) {
        if (i.name == "kwe0") {
            for (const auto& a : i.addresses) {
                addresses.push_back(a.address + (a.permanent ? " permanent" : ""));
            }
        }
    }
    // The alias appears once and as permanent, after the interface's own address, although it was
    // added twice.
    EXPECT_EQ(addresses, (std::vector<std::string> { "10.79.1.2 permanent", "10.79.3.1 permanent" }));
}

TEST(HostNetworkChoice, OnlyTheMachineRootOrTheLineAsksForTheMachinesNetwork)
{
    kw::testing::TempRoot root;
    // TempRoot with no configuration file is a sandbox root, so it does not take the machine's
    // network.
    EXPECT_FALSE(kw::usesHostNetwork()) << "a sandbox root without configuration";
    struct Row {
        const char* configuration;
        bool host;
    };
    // Only the last "network" line counts, and it counts only when its value is host. A later
    // "network preferences" overrides host, a commented-out line counts for nothing, and a
    // trailing "# ..." comment is dropped. The kernel line has no effect on this answer.
    for (const Row r : { Row { "kernel nftables\n", false }, Row { "network host\n", true },
                         Row { "kernel nftables:x\nnetwork host # the machine's\n", true },
                         Row { "network host\nnetwork preferences\n", false }, Row { "# network host\n", false } }) {
        root.writeFile("/var/db/kw-platform/platform.conf", r.configuration);
        EXPECT_EQ(kw::usesHostNetwork(), r.host) << r.configuration;
    }
    // A sandbox root without the line keeps its preference files: no dynamic store file here.
    root.writeFile("/var/db/kw-platform/platform.conf", "kernel nftables\n");
    // With the preference files kept and none written, the current location has an empty set id.
    EXPECT_EQ(kw::KWDynamicStore::currentLocation().setID(), "");
}

TEST(PlatformSettings, WhichRootsDriveTheRealKernel)
{
    kw::testing::TempRoot root;
    EXPECT_FALSE(kw::drivesRealKernel()) << "a sandbox root without configuration is emulated";
    struct Row {
        const char* configuration;
        bool kernel;
    };
    // "nftables" followed by "emulated" gives false because the last kernel line wins. A file with
    // only "network host" has no kernel line, so the sandbox fallback decides and answers false.
    for (const Row r : { Row { "kernel emulated\n", false }, Row { "kernel nftables\n", true },
                         Row { "kernel nftables:kw-host # lab\n", true },
                         Row { "kernel nftables\nkernel emulated\n", false }, Row { "network host\n", false } }) {
        root.writeFile(kw::kPlatformConfigurationPath, r.configuration);
        EXPECT_EQ(kw::drivesRealKernel(), r.kernel) << r.configuration;
    }
}

} // namespace
