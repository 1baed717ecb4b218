// Changes and queries the emulated routing table like route(8):
//   route [-n] [-q] add [-host | -net] <dest>[/bits] <gateway> [-netmask <mask>] [-interface]
//   route [-n] [-q] delete [-host | -net] <dest>[/bits]
//   route [-n] get <address>
// "default" names the default route. With -interface the gateway is an address of the
// interface that reaches the destination directly ("add -host 10.0.2.1 -interface 127.0.0.1"
// routes that address through the loopback interface).
//
// On a root whose kernel is the machine's nftables the routing table is the network
// namespace's main table: "get" reads it, and "add" and "delete" change it through iproute2's
// "ip" (started without a shell, one argument per word).
#include "base/DottedQuad.h"
#include "common/Addresses.h"
#include "common/NetworkInterfaces.h"
#include "common/PlatformRoot.h"
#include "common/RoutingTable.h"

#include "KernelBackend.h"
#include "KernelNetwork.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace kw::platform;

namespace {

constexpr int kUsage = 64; // EX_USAGE, as the real tool exits on a malformed command line

// Prints the optional reason through complain, then the synopsis on standard error, and returns
// 64, so every caller can end with "return usage(...)".
int usage(const std::string& why = {})
{
    if (!why.empty()) {
        complain(why);
    }
    std::fprintf(stderr,
                 "usage: route [-nq] add|delete [-host|-net] destination [gateway] [-netmask mask] [-interface]\n"
                 "       route [-n] get destination\n");
    return kUsage;
}

// The words of add, delete or get before they are resolved into a Route. An unset host means
// neither -host nor -net was given, and resolveDestination treats that case differently for
// "default" and for a plain address.
struct Spec {
    std::optional<bool> host; // -host / -net
    std::string destinationText;
    std::string gatewayText;
    std::optional<std::uint32_t> netmask;
    bool direct = false;
};

// Modifiers may stand anywhere among the words. The first bare word is the destination, the second
// the gateway, and a third is an error. Only add passes needGateway, so delete and get accept a
// gateway word and never use it.
bool parseSpec(const std::vector<std::string>& w, bool needGateway, Spec& s, std::string& why)
{
    for (size_t k = 0; k < w.size(); ++k) {
        const std::string& a = w[k];
        if (a == "-host") {
            s.host = true;
        } else if (a == "-net") {
            s.host = false;
        } else if (a == "-interface" || a == "-iface") {
            s.direct = true;
        } else if (a == "-netmask") {
            if (k + 1 >= w.size()) {
                why = "-netmask: missing value";
                return false;
            }
            // The pre-increment consumes the mask word, so the loop does not read it again as a
            // destination.
            s.netmask = parseNetmask(w[++k]);
            if (!s.netmask) {
                why = "bad netmask: " + w[k];
                return false;
            }
        } else if (!a.empty() && a[0] == '-') {
            why = "unknown modifier " + a;
            return false;
        } else if (s.destinationText.empty()) {
            s.destinationText = a;
        } else if (s.gatewayText.empty()) {
            s.gatewayText = a;
        } else {
            why = "too many arguments: " + a;
            return false;
        }
    }
    if (s.destinationText.empty()) {
        why = "no destination given";
        return false;
    }
    if (needGateway && s.gatewayText.empty()) {
        why = "no gateway given";
        return false;
    }
    return true;
}

// why is filled in before any check, so every early false return already carries the message. It
// is cleared only on success.
bool resolveDestination(const Spec& s, Route& r, std::string& why)
{
    std::string text = s.destinationText;
    why = "bad address: " + s.destinationText;
    if (text == "default") {
        if (s.host.value_or(false)) {
            return false;
        }
        r.destination = 0;
        r.prefixLength = 0;
        return true;
    }
    std::optional<int> prefix;
    // An explicit /bits (0 to 32) takes precedence over -netmask. The suffix is cut off before the
    // address itself is parsed.
    if (const auto slash = text.find('/'); slash != std::string::npos) {
        const auto bits = parseDecimal(text.substr(slash + 1), 0, 32);
        if (!bits) {
            return false;
        }
        prefix = static_cast<int>(*bits);
        text.erase(slash);
    } else if (s.netmask) {
        prefix = prefixLength(*s.netmask);
    }
    const auto a = parseIPv4(text);
    if (!a) {
        return false;
    }
    if (!prefix) {
        // A network without a mask takes its class's mask; anything else is one host.
        const bool net = !s.host.value_or(true);
        prefix = !net ? 32 : ((*a >> 31) == 0 ? 8 : ((*a >> 30) == 2 ? 16 : 24));
    }
    if (s.host.value_or(false) && *prefix != 32) {
        return false;
    }
    r.prefixLength = *prefix;
    r.destination = *a & netmaskForPrefix(*prefix);
    why.clear();
    return true;
}

std::string destinationText(const Route& r)
{
    return r.prefixLength == 0 ? std::string("default")
                               : kw::dottedQuad(r.destination) + "/" + std::to_string(r.prefixLength);
}

// Routes match on destination and prefix alone, never on the gateway. Because of this, delete
// finds a route whatever its gateway, and add refuses a second route to the same network.
bool sameDestination(const Route& a, const Route& b)
{
    return a.destination == b.destination && a.prefixLength == b.prefixLength;
}

// Whether the route can join the table, the same for both tables: its gateway's interface
// (with -interface the gateway is an address of the interface; otherwise it must lie on a
// network an interface reaches directly), and no route to the same destination yet.
bool admitRoute(Route& r, const std::vector<NetworkInterface>& interfaces, const std::vector<Route>& routes,
                std::string& failure)
{
    const NetworkInterface* via = NetworkInterfaces::owning(interfaces, r.gateway, !r.direct);
    if (via == nullptr) {
        failure = "Network is unreachable";
        return false;
    }
    // Storing the interface name here is a side effect of admission. It becomes the "dev" argument
    // in addToKernel and is saved in the emulated table.
    r.interfaceName = via->name;
    if (std::any_of(routes.begin(), routes.end(), [&](const Route& o) { return sameDestination(o, r); })) {
        failure = "File exists";
        return false;
    }
    return true;
}

// Admission runs against the live interfaces and main table, so both tables refuse the same
// routes. An admission refusal lands in failure, while a load or command problem lands in error,
// and add tells the two apart by checking failure.
bool addToKernel(Route& r, std::string& failure, std::string& error)
{
    std::vector<NetworkInterface> interfaces;
    std::vector<Route> routes;
    if (!kw::nft::loadKernelInterfaces(interfaces, error) || !kw::nft::loadKernelRoutes(routes, error) ||
        !admitRoute(r, interfaces, routes, failure)) {
        return false;
    }
    // The output of "ip" is discarded; only whether the command succeeded matters.
    std::string ignored;
    std::vector<std::string> args { "-4", "route", "add", destinationText(r) };
    // A direct route gets no "via", so the route is placed on the interface alone.
    if (!r.direct) {
        args.insert(args.end(), { "via", kw::dottedQuad(r.gateway) });
    }
    args.insert(args.end(), { "dev", r.interfaceName });
    return kw::nft::runIpCommand(args, ignored, error);
}

// The admission check and the push both happen inside the callback, against the vector that
// RoutingTable::update hands over. On refusal the callback returns false without touching that
// vector.
bool addToEmulated(Route& r, std::string& failure, std::string& error)
{
    return RoutingTable::update(
        [&](std::vector<Route>& routes, std::string& err) {
            std::vector<NetworkInterface> interfaces;
            if (!NetworkInterfaces::load(interfaces, err) || !admitRoute(r, interfaces, routes, failure)) {
                return false;
            }
            routes.push_back(r);
            return true;
        },
        error);
}

// The destination and gateway are checked before the root check, so a malformed address is
// reported as such even to a user who is not root. Every failure after parsing exits 1.
int add(const Spec& s, bool quiet, bool kernel)
{
    Route r;
    std::string why;
    if (!resolveDestination(s, r, why)) {
        complain(why);
        return 1;
    }
    const auto gateway = parseIPv4(s.gatewayText);
    if (!gateway) {
        complain("bad address: " + s.gatewayText);
        return 1;
    }
    r.gateway = *gateway;
    r.direct = s.direct;
    if (!isSuperUser()) {
        complain("must be root to alter routing table");
        return 1;
    }
    std::string error;
    std::string failure;
    const bool ok = kernel ? addToKernel(r, failure, error) : addToEmulated(r, failure, error);
    if (!ok) {
        // A refused admission gives a message on standard error and also an "add ...: gateway ...:
        // reason" line on standard output. A load or write problem gives only the error text.
        if (!failure.empty()) {
            complain("writing to routing socket: " + failure);
            std::printf("add %s: gateway %s: %s\n", r.describe().c_str(), s.gatewayText.c_str(), failure.c_str());
        } else {
            complain(error);
        }
        return 1;
    }
    if (!quiet) {
        std::printf("add %s: gateway %s\n", r.describe().c_str(), s.gatewayText.c_str());
    }
    return 0;
}

// missing is set only after the table has loaded. When no route has the same destination and
// prefix, the function returns false without running "ip".
bool removeFromKernel(const Route& r, bool& missing, std::string& error)
{
    std::vector<Route> routes;
    if (!kw::nft::loadKernelRoutes(routes, error)) {
        return false;
    }
    missing = std::none_of(routes.begin(), routes.end(), [&](const Route& o) { return sameDestination(o, r); });
    std::string ignored;
    return !missing && kw::nft::runIpCommand({ "-4", "route", "del", destinationText(r) }, ignored, error);
}

// The callback never fills its error parameter. A missing route is reported only through missing
// and the false return.
bool removeFromEmulated(const Route& r, bool& missing, std::string& error)
{
    return RoutingTable::update(
        [&](std::vector<Route>& routes, std::string&) {
            const auto it =
                std::find_if(routes.begin(), routes.end(), [&](const Route& o) { return sameDestination(o, r); });
            if (it == routes.end()) {
                missing = true;
                return false;
            }
            routes.erase(it);
            return true;
        },
        error);
}

// Follows the same order of checks as add. Any gateway word given after the destination plays no
// part here.
int remove(const Spec& s, bool quiet, bool kernel)
{
    Route r;
    std::string why;
    if (!resolveDestination(s, r, why)) {
        complain(why);
        return 1;
    }
    if (!isSuperUser()) {
        complain("must be root to alter routing table");
        return 1;
    }
    std::string error;
    bool missing = false;
    const bool ok = kernel ? removeFromKernel(r, missing, error) : removeFromEmulated(r, missing, error);
    if (!ok) {
        if (missing) {
            complain("writing to routing socket: No such process");
            std::printf("delete %s: not in table\n", r.describe().c_str());
        } else {
            complain(error);
        }
        return 1;
    }
    if (!quiet) {
        std::printf("delete %s\n", r.describe().c_str());
    }
    return 0;
}

// The destination is parsed as one plain address: "/bits", -host, -net and -netmask play no part
// here. "default" is looked up as 0.0.0.0.
int get(const Spec& s, bool kernel)
{
    const auto a = s.destinationText == "default" ? std::optional<std::uint32_t>(0) : parseIPv4(s.destinationText);
    if (!a) {
        complain("bad address: " + s.destinationText);
        return 1;
    }
    std::vector<Route> routes;
    std::string error;
    if (!(kernel ? kw::nft::loadKernelRoutes(routes, error) : RoutingTable::load(routes, error))) {
        complain(error);
        return 1;
    }
    // The route reported is the one RoutingTable::lookup picks for the address; when none is
    // picked, get answers like route(8) does for an absent route.
    const Route* r = RoutingTable::lookup(routes, *a);
    if (r == nullptr) {
        complain("writing to routing socket: No such process");
        return 1;
    }
    std::printf("   route to: %s\n", s.destinationText.c_str());
    // A prefix of 0 is printed as "default" and not as 0.0.0.0.
    std::printf("destination: %s\n", r->prefixLength == 0 ? "default" : kw::dottedQuad(r->destination).c_str());
    // The mask line is left out whenever isHost is true.
    if (!r->isHost()) {
        std::printf("       mask: %s\n",
                    r->prefixLength == 0 ? "default" : kw::dottedQuad(netmaskForPrefix(r->prefixLength)).c_str());
    }
    if (!r->direct) {
        std::printf("    gateway: %s\n", kw::dottedQuad(r->gateway).c_str());
    }
    std::printf("  interface: %s\n", r->interfaceName.c_str());
    std::printf("      flags: <UP,%s%sDONE,STATIC>\n", r->direct ? "" : "GATEWAY,", r->isHost() ? "HOST," : "");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setProgramName("route");
    bool quiet = false;
    int i = 1;
    // Option words end at the first word that does not begin with '-', which is taken as the
    // command. The letters n, v, d and t are accepted and have no effect.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string opt = argv[i];
        for (size_t k = 1; k < opt.size(); ++k) {
            if (opt[k] == 'q') {
                quiet = true;
            } else if (opt[k] != 'n' && opt[k] != 'v' && opt[k] != 'd' && opt[k] != 't') {
                return usage(std::string("illegal option -- ") + opt[k]);
            }
        }
    }
    if (i >= argc) {
        return usage();
    }
    const std::string command = argv[i];
    // Everything after the command goes to parseSpec, whatever it is.
    const std::vector<std::string> words(argv + i + 1, argv + argc);
    Spec spec;
    std::string why;
    if (command == "add") {
        if (!parseSpec(words, true, spec, why)) {
            return usage(why);
        }
    } else if (command == "delete" || command == "get") {
        if (!parseSpec(words, false, spec, why)) {
            return usage(why);
        }
    } else {
        return usage(command + ": unknown command");
    }
    // The whole command line is checked before the root is established, so a usage error exits 64
    // without touching any root or backend.
    if (!establishRoot("/sbin/route")) {
        return 1;
    }
    kw::nft::KernelBackend backend;
    // The backend is loaded and its namespace entered before any table is read. isKernel then
    // picks the "ip" and main-table functions over the emulated RoutingTable.
    if (!kw::nft::loadKernelBackend(backend, why) || !kw::nft::enterNamespace(backend, why)) {
        complain(why);
        return 1;
    }
    if (command == "add") {
        return add(spec, quiet, backend.isKernel());
    }
    if (command == "delete") {
        return remove(spec, quiet, backend.isKernel());
    }
    // Only "get" is left at this point, because parsing already refused every other command.
    return get(spec, backend.isKernel());
}
