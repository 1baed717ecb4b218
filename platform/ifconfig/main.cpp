// Lists and configures the emulated network interfaces like ifconfig(8):
//   ifconfig [-a | -u | -d]           lists interfaces (all, up only, down only)
//   ifconfig -l                       names the interfaces on one line
//   ifconfig <if>                     lists one interface
//   ifconfig <if> [inet] <addr> [netmask <mask>] [broadcast <addr>] [<dest>] [alias | -alias | delete] [up | down]
//   ifconfig <if> up | down
// Without "alias" the address replaces the interface's first address; with it, it is added
// (an address the interface already has gets the new mask).
//
// On a root whose kernel is the machine's nftables the interfaces are the network namespace's
// own: the listings show them as the kernel has them, and changes go through iproute2's "ip"
// (started without a shell, one argument per word).
#include "base/DottedQuad.h"
#include "common/Addresses.h"
#include "common/NetworkInterfaces.h"
#include "common/PlatformRoot.h"

#include "KernelBackend.h"
#include "KernelNetwork.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace kw::platform;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: ifconfig [-a | -u | -d | -l]\n"
                         "       ifconfig interface [inet] address [netmask mask] [broadcast addr] [dest]"
                         " [alias | -alias | delete] [up | down]\n");
    return 1;
}

// An unset field means the word was not given. up has three states: unset leaves the link as it
// is, unless an address is given.
struct Request {
    std::optional<std::uint32_t> address;
    std::optional<std::uint32_t> netmask;
    std::optional<std::uint32_t> broadcast;
    std::optional<std::uint32_t> destination;
    bool alias = false;
    bool remove = false;
    std::optional<bool> up;
};

bool parseRequest(const std::vector<std::string>& words, Request& r)
{
    size_t k = 0;
    if (k < words.size() && words[k] == "inet") {
        ++k;
    }
    // Moves k onto the value so that the loop's ++k steps past it. At the last word it complains
    // and returns null.
    const auto needValue = [&](const std::string& word) -> const std::string* {
        if (k + 1 >= words.size()) {
            complain(word + ": missing value");
            return nullptr;
        }
        return &words[++k];
    };
    for (; k < words.size(); ++k) {
        const std::string& w = words[k];
        if (w == "alias" || w == "add") {
            r.alias = true;
        } else if (w == "-alias" || w == "delete" || w == "remove") {
            r.remove = true;
        } else if (w == "up") {
            r.up = true;
        } else if (w == "down") {
            r.up = false;
        } else if (w == "netmask") {
            const std::string* v = needValue(w);
            if (v == nullptr) {
                return false;
            }
            r.netmask = parseNetmask(*v);
            if (!r.netmask) {
                complain(*v + ": bad value");
                return false;
            }
        } else if (w == "broadcast") {
            const std::string* v = needValue(w);
            if (v == nullptr) {
                return false;
            }
            r.broadcast = parseIPv4(*v);
            if (!r.broadcast) {
                complain(*v + ": bad value");
                return false;
            }
        } else if (w == "mtu" || w == "inet6" || w == "ether" || w == "lladdr") {
            complain(w + ": not supported here");
            return false;
        } else {
            const auto a = parseIPv4(w);
            if (!a) {
                complain(w + ": bad value");
                return false;
            }
            if (!r.address) {
                r.address = a;
            } else if (!r.destination) {
                r.destination = a;
            } else {
                complain(w + ": bad value");
                return false;
            }
        }
    }
    if (r.alias && r.remove) {
        complain("alias and -alias given together");
        return false;
    }
    if ((r.alias || r.remove || r.netmask || r.broadcast) && !r.address) {
        complain("no address given");
        return false;
    }
    return true;
}

std::uint32_t classfulMask(std::uint32_t a)
{
    if ((a >> 31) == 0) {
        return 0xff000000u;
    }
    if ((a >> 30) == 2) {
        return 0xffff0000u;
    }
    return 0xffffff00u;
}

// Changes only the given in-memory interface. With remove it erases the matching address or fails.
// Otherwise it builds a new entry and places it. An explicit up or down is applied last, so it
// overrides the automatic bring-up.
bool apply(NetworkInterface& i, const Request& r, std::string& error)
{
    if (r.address) {
        auto& list = i.addresses;
        const auto existing =
            std::find_if(list.begin(), list.end(), [&](const InterfaceAddress& a) { return a.address == *r.address; });
        if (r.remove) {
            if (existing == list.end()) {
                error = "ioctl (SIOCDIFADDR): Can't assign requested address";
                return false;
            }
            list.erase(existing);
        } else {
            InterfaceAddress a;
            a.address = *r.address;
            a.netmask =
                r.netmask
                    ? *r.netmask
                    : (existing != list.end()
                           ? existing->netmask
                           : (i.kind == NetworkInterface::Kind::PointToPoint ? 0xff000000u : classfulMask(*r.address)));
            if (i.kind == NetworkInterface::Kind::Ethernet) {
                a.broadcast = r.broadcast ? *r.broadcast : (a.address | ~a.netmask);
            } else if (r.broadcast) {
                error = "broadcast: not a broadcast interface";
                return false;
            }
            if (r.destination) {
                if (i.kind != NetworkInterface::Kind::PointToPoint) {
                    error = kw::dottedQuad(*r.destination) + ": bad value (not a point-to-point interface)";
                    return false;
                }
                a.destination = r.destination;
            }
            // An entry with the same address is replaced in place. alias, or an empty list,
            // appends. Otherwise the first address is overwritten.
            if (existing != list.end()) {
                *existing = a;
            } else if (r.alias || list.empty()) {
                list.push_back(a);
            } else {
                list.front() = a;
            }
            // Giving an address brings the interface up, as the real tool does.
            if (!r.up) {
                i.up = true;
            }
        }
    }
    if (r.up) {
        i.up = *r.up;
    }
    return true;
}

// On the kernel backend this reads the namespace's real interfaces; otherwise it reads the
// emulated list.
bool loadInterfaces(const kw::nft::KernelBackend& backend, std::vector<NetworkInterface>& interfaces,
                    std::string& error)
{
    return backend.isKernel() ? kw::nft::loadKernelInterfaces(interfaces, error)
                              : NetworkInterfaces::load(interfaces, error);
}

std::string withPrefix(std::uint32_t address, std::uint32_t netmask)
{
    return kw::dottedQuad(address) + "/" + std::to_string(prefixLength(netmask));
}

// The request on the namespace's interface: apply() works out the interface as the request
// leaves it, and ip's address and link commands take the kernel's interface there.
bool applyToKernel(const NetworkInterface& i, const Request& r, std::string& error)
{
    // The change is worked out on a copy, so an error from apply stops things before any ip
    // command runs.
    NetworkInterface after = i;
    if (!apply(after, r, error)) {
        return false;
    }
    std::string ignored;
    const auto run = [&](const std::vector<std::string>& args) { return kw::nft::runIpCommand(args, ignored, error); };
    const auto holds = [](const NetworkInterface& n, std::uint32_t address) {
        return std::any_of(n.addresses.begin(), n.addresses.end(),
                           [&](const InterfaceAddress& a) { return a.address == address; });
    };
    // Deletes every address the result no longer holds. That covers a removed address and the
    // first address that a request without alias overwrote.
    for (const InterfaceAddress& a : i.addresses) {
        if (!holds(after, a.address) &&
            !run({ "-4", "addr", "del", withPrefix(a.address, a.netmask), "dev", i.name })) {
            return false;
        }
    }
    if (r.address && !r.remove) {
        const auto given = std::find_if(after.addresses.begin(), after.addresses.end(),
                                        [&](const InterfaceAddress& a) { return a.address == *r.address; });
        // given always points at an entry, because apply placed r.address in after whenever remove
        // was not set. "replace" both adds a new address and updates an existing one.
        std::vector<std::string> args { "-4", "addr", "replace", withPrefix(given->address, given->netmask) };
        if (given->broadcast) {
            args.insert(args.end(), { "broadcast", kw::dottedQuad(*given->broadcast) });
        }
        if (given->destination) {
            args.insert(args.end(), { "peer", kw::dottedQuad(*given->destination) });
        }
        args.insert(args.end(), { "dev", i.name });
        if (!run(args)) {
            return false;
        }
    }
    // The link command runs when the state changed, and also whenever up or down was given
    // explicitly.
    if (after.up != i.up || r.up) {
        return run({ "link", "set", "dev", i.name, after.up ? "up" : "down" });
    }
    return true;
}

// mode "-l" prints the names on one line, "-u" and "-d" filter by state, and any other mode lists
// every interface.
int list(const kw::nft::KernelBackend& backend, const std::string& mode)
{
    std::vector<NetworkInterface> interfaces;
    std::string error;
    if (!loadInterfaces(backend, interfaces, error)) {
        complain(error);
        return 1;
    }
    if (mode == "-l") {
        std::string line;
        for (const auto& i : interfaces) {
            line += (line.empty() ? "" : " ") + i.name;
        }
        std::printf("%s\n", line.c_str());
        return 0;
    }
    for (const auto& i : interfaces) {
        if ((mode == "-u" && !i.up) || (mode == "-d" && i.up)) {
            continue;
        }
        std::fputs(i.listing().c_str(), stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setProgramName("ifconfig");
    std::vector<std::string> args(argv + 1, argv + argc);
    // Options are checked before any root is looked for. A lone "-" passes this test and later
    // lists all interfaces, because it matches none of the filters.
    if (!args.empty() && args[0].size() > 1 && args[0][0] == '-') {
        const std::string& opt = args[0];
        if ((opt != "-a" && opt != "-u" && opt != "-d" && opt != "-l") || args.size() > 1) {
            return usage();
        }
    }
    if (!establishRoot("/sbin/ifconfig")) {
        return 1;
    }
    kw::nft::KernelBackend backend;
    std::string error;
    // The backend is loaded and the namespace entered before any interface is read or changed.
    if (!kw::nft::loadKernelBackend(backend, error) || !kw::nft::enterNamespace(backend, error)) {
        complain(error);
        return 1;
    }
    if (args.empty() || args[0][0] == '-') {
        return list(backend, args.empty() ? "-a" : args[0]);
    }
    const std::string name = args[0];
    const std::vector<std::string> words(args.begin() + 1, args.end());
    std::vector<NetworkInterface> interfaces;
    // This first load only finds the interface, for the existence check and the one-interface
    // listing.
    if (!loadInterfaces(backend, interfaces, error)) {
        complain(error);
        return 1;
    }
    const auto found =
        std::find_if(interfaces.begin(), interfaces.end(), [&](const NetworkInterface& i) { return i.name == name; });
    if (found == interfaces.end()) {
        complain("interface " + name + " does not exist");
        return 1;
    }
    if (words.empty()) {
        std::fputs(found->listing().c_str(), stdout);
        return 0;
    }
    Request request;
    if (!parseRequest(words, request)) {
        return 1;
    }
    // Rights are checked after parsing, so syntax errors are reported even without root rights.
    if (!isSuperUser()) {
        complain("ioctl (SIOCAIFADDR): Operation not permitted");
        return 1;
    }
    // On the kernel the change goes through ip commands and never touches the emulated list.
    if (backend.isKernel()) {
        if (!applyToKernel(*found, request, error)) {
            complain(error);
            return 1;
        }
        return 0;
    }
    const bool ok = NetworkInterfaces::update(
        [&](std::vector<NetworkInterface>& current, std::string& err) {
            // The name is looked up again in the list that update passes in, not through found,
            // which points into the earlier copy.
            const auto it =
                std::find_if(current.begin(), current.end(), [&](const NetworkInterface& i) { return i.name == name; });
            if (it == current.end()) {
                err = "interface " + name + " does not exist";
                return false;
            }
            return apply(*it, request, err);
        },
        error);
    if (!ok) {
        complain(error);
        return 1;
    }
    return 0;
}
