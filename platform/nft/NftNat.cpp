/*
 * Turns a natd configuration into nft scripts and keeps the kernel state natd depends on.
 * translationRefusal screens the configuration first, and compileTranslation then builds one
 * script that recreates natd's own table, with redirectRule writing one destination-translation
 * rule per redirect. The divert helpers name and declare a lease set and chain per divert port
 * inside the filter table, and leaseDivertPort renews or empties that set through NftKernel,
 * optionally under the rule table's file lock. rememberForwarding and restoreForwarding keep the
 * forwarding switch's earlier value in a record file under the state folder, so that it can be put
 * back later.
 */
#include "NftNat.h"

#include "NftKernel.h"

#include "base/AtomicFile.h"
#include "base/PlistValue.h"
#include "common/KernelVariables.h"
#include "common/PlatformRoot.h"
#include "common/ProcessTable.h"
#include "common/StateFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kw::nft {

namespace {

// The three private IPv4 ranges; with unregisteredOnly, only sources inside them are translated on
// the way out.
constexpr const char* kPrivateNetworks = "{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 }";
// The file exists only between rememberForwarding and restoreForwarding, and its presence stops a
// second remember from overwriting the first recorded value.
constexpr const char* kForwardingRecord = "/forwarding.before";
// The lock ipfw holds on its rule table while it changes it (beside "ipfw.state").
constexpr const char* kRuleTableLock = "/ipfw.state.lock";

std::string natTable()
{
    return std::string(kNatTableFamily) + " " + kNatTableName;
}

std::string filterTable()
{
    return std::string(kTableFamily) + " " + kTableName;
}

std::string quoted(const std::string& name)
{
    return "\"" + name + "\"";
}

// A count of 0 or 1 gives the single port; first 8000 with count 3 gives "8000-8002", an inclusive
// nft range.
std::string portsText(const platform::PortRange& p)
{
    return p.count <= 1 ? std::to_string(p.first)
                        : std::to_string(p.first) + "-" + std::to_string(p.first + p.count - 1);
}

bool isAnyAddress(const std::string& address)
{
    return address.empty() || address == "0.0.0.0";
}

// The destination translation of one redirect_port, as one rule.
std::string redirectRule(const platform::NatdInstance& instance, const platform::PortRedirect& r)
{
    std::string m = "\t\tiifname " + quoted(instance.interfaceName);
    if (!isAnyAddress(r.remoteAddress)) {
        m += " ip saddr " + r.remoteAddress;
    }
    // The public address: the redirect's own, natd's alias address, or any address of the host
    // (natd's default alias is its interface's address, which may change under "dynamic").
    const std::string& publicAddress = !r.aliasAddress.empty() ? r.aliasAddress : instance.aliasAddress;
    if (!isAnyAddress(publicAddress)) {
        m += " ip daddr " + publicAddress;
    } else {
        // Matching any local destination keeps the rule correct when the interface's address
        // changes.
        m += " fib daddr type local";
    }
    m += " meta l4proto " + r.protocol;
    if (r.remotePorts) {
        // A remote port range restricts the peer's source port, which is th sport on the incoming
        // packet.
        m += " th sport " + portsText(*r.remotePorts);
    }
    m += " th dport " + portsText(r.aliasPorts);
    if (r.targets.size() > 1) {
        // Several targets share one public port in turn.
        m += " dnat ip to numgen inc mod " + std::to_string(r.targets.size()) + " map {";
        for (std::size_t k = 0; k < r.targets.size(); ++k) {
            m += (k ? ", " : " ") + std::to_string(k) + " : " + r.targets[k].first + " . " +
                 std::to_string(r.targets[k].second.first);
        }
        return m + " }\n";
    }
    const auto& [address, ports] = r.targets.front();
    // When the target range starts at the public port, the rule leaves the destination port
    // untouched, which maps a range port for port without a map.
    if (ports.first == r.aliasPorts.first) {
        return m + " dnat ip to " + address + "\n"; // the port stays as it came
    }
    if (ports.count == 1) {
        return m + " dnat ip to " + address + ":" + std::to_string(ports.first) + "\n";
    }
    // A range onto another range of the same size: each public port onto its counterpart.
    m += " dnat ip to " + address + " : th dport map {";
    for (int k = 0; k < ports.count; ++k) {
        m += (k ? ", " : " ") + std::to_string(r.aliasPorts.first + k) + " : " + std::to_string(ports.first + k);
    }
    return m + " }\n";
}

} // namespace

// Checks the features in a fixed order and returns the first one found, so a configuration with
// several unsupported features gets a single reason. Only one instance with an interface, plain
// port redirects and no split or global divert port passes.
std::optional<std::string> translationRefusal(const platform::NatdConfiguration& config)
{
    const auto cannot = [](const std::string& what) {
        return std::optional<std::string>("the kernel backend cannot enforce " + what);
    };
    if (config.instances.size() != 1) {
        return cannot("several natd instances");
    }
    if (config.globalPort) {
        return cannot("a global divert port (globalport)");
    }
    if (config.punchFirewall) {
        return cannot("punch_fw");
    }
    const platform::NatdInstance& i = config.instances.front();
    if (i.interfaceName.empty()) {
        return cannot("translation without an interface (the kernel translates what leaves one)");
    }
    if (i.inPort || i.outPort) {
        return cannot("separate incoming and outgoing divert ports (inport, outport)");
    }
    if (i.reverse) {
        return cannot("reverse");
    }
    if (i.proxyOnly || !i.proxyRules.empty()) {
        return cannot("proxy_rule or proxy_only");
    }
    if (!i.targetAddress.empty()) {
        return cannot("target_address");
    }
    if (!i.addressRedirects.empty()) {
        return cannot("redirect_address");
    }
    if (!i.protoRedirects.empty()) {
        return cannot("redirect_proto");
    }
    return std::nullopt;
}

std::string compileTranslation(const platform::NatdInstance& instance, bool owned)
{
    const std::string table = natTable();
    const std::string iface = quoted(instance.interfaceName);
    // Adding before deleting makes the delete succeed whether or not the table exists; because the
    // script is one transaction, the old table is replaced atomically and never merged.
    std::string out = "add table " + table + "\ndelete table " + table + "\ntable " + table + " {\n";
    if (owned) {
        out += "\tflags owner\n";
    }
    out += "\tchain prerouting {\n\t\ttype nat hook prerouting priority dstnat; policy accept;\n";
    for (const auto& r : instance.redirects) {
        out += redirectRule(instance, r);
    }
    out += "\t}\n";
    if (instance.denyIncoming) {
        // What arrives unasked and is not redirected never reaches the host or the network.
        out += "\tchain incoming {\n\t\ttype filter hook prerouting priority dstnat + 10; policy accept;\n"
               "\t\tiifname " +
               iface + " ct state new ct status & dnat == 0 drop\n\t}\n";
    }
    out += "\tchain postrouting {\n\t\ttype nat hook postrouting priority srcnat; policy accept;\n\t\toifname " + iface;
    if (instance.unregisteredOnly) {
        out += std::string(" ip saddr ") + kPrivateNetworks;
    }
    // Masquerade follows the interface's current address, while snat pins the configured alias.
    out += instance.aliasAddress.empty() ? " masquerade\n" : " snat ip to " + instance.aliasAddress + "\n";
    out += "\t}\n}\n";
    return out;
}

std::string removeTranslationScript()
{
    // The same add-then-delete pair, so removal succeeds even when natd's table is absent.
    return "add table " + natTable() + "\ndelete table " + natTable() + "\n";
}

std::string divertChainName(int port)
{
    return "divert_" + std::to_string(port);
}

std::string divertLeaseSetName(int port)
{
    return "natd_" + std::to_string(port);
}

std::string divertDeclarations(int port, bool held)
{
    // The set's key is the packet's protocol family, the same for every packet here: the lease
    // is one element, present or not.
    std::string out = "\tset " + divertLeaseSetName(port) + " {\n\t\ttype nf_proto\n\t\tflags timeout\n";
    if (held) {
        out += "\t\telements = { ipv4 timeout " + std::to_string(kDivertLeaseSeconds) + "s }\n";
    }
    out += "\t}\n\tchain " + divertChainName(port) + " {\n\t\tmeta nfproto @" + divertLeaseSetName(port) +
           " return\n\t\tdrop\n\t}\n";
    return out;
}

std::set<int> divertPortsInUse()
{
    std::set<int> ports;
    // Registrations without an Instances array add nothing.
    for (const auto& entry : platform::ProcessRegistry::liveEntries("natd")) {
        if (const Value* list = entry.info.get("Instances"); list != nullptr && list->array() != nullptr) {
            for (const auto& instance : *list->array()) {
                ports.insert(static_cast<int>(integerValueOf(instance.get("DivertPort"))));
            }
        }
    }
    return ports;
}

bool leaseDivertPort(NftKernel& kernel, int port, bool held, bool underLock, std::string& error)
{
    platform::FileLock lock;
    // The lock lives until the function returns, covering both the query and the change.
    if (underLock &&
        !lock.acquire(platform::stateFolder() + kRuleTableLock, platform::FileLock::Mode::Exclusive, error)) {
        return false;
    }
    const std::string set = filterTable() + " " + divertLeaseSetName(port);
    std::string listing;
    std::string absent;
    // A failed listing means there is nothing to lease, so the reason is discarded into absent and
    // the call reports success.
    if (!kernel.query("list set " + set, listing, absent)) {
        return true; // no filter table, or no divert rule to this port in it
    }
    // Adding an element that exists keeps its old expiry: it is taken out and put back.
    const std::string element = " { ipv4 timeout " + std::to_string(kDivertLeaseSeconds) + "s }\n";
    // A held lease is added (creating it if missing), deleted and added again in one transaction,
    // so the timeout restarts at kDivertLeaseSeconds. An ended lease flushes the set, after which
    // the chain drops diverted packets.
    const std::string script =
        held ? "add element " + set + element + "delete element " + set + " { ipv4 }\n" + "add element " + set + element
             : "flush set " + set + "\n";
    return kernel.run(script, error);
}

bool rememberForwarding(std::string& error)
{
    const std::string path = platform::stateFolder() + kForwardingRecord;
    // An existing record keeps the earliest value, so repeated calls never overwrite it with a
    // value Keepwall itself set.
    if (::access(path.c_str(), F_OK) == 0) {
        return true;
    }
    bool on = false;
    if (!readIPv4Forwarding(on, error)) {
        return false;
    }
    if (!writeFileAtomically(path, on ? "1\n" : "0\n", 0644)) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool restoreForwarding(std::string& error)
{
    const std::string path = platform::stateFolder() + kForwardingRecord;
    std::string text;
    // With no record there is nothing to restore, and the call succeeds.
    if (!readFile(path, text)) {
        return true;
    }
    // Text starting with "1" restores forwarding as on; any other text restores it as off.
    const bool on = text.rfind('1', 0) == 0;
    if (!writeIPv4Forwarding(on, error)) {
        return false;
    }
    ::unlink(path.c_str());
    // sysctl shows the value it keeps under the root: it follows the switch back.
    std::int64_t before = 0;
    // The record is unlinked only after the namespace switch has been written, so a failed write
    // leaves it in place for a retry.
    return platform::KernelVariables::write(platform::KernelVariables::kForwarding, on ? 1 : 0, before, error);
}

} // namespace kw::nft
