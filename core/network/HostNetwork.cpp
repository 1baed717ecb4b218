/*
 * Reads the machine's interfaces, their IPv4 addresses and the IPv4 default route from the kernel
 * over rtnetlink, and turns the result into the network preferences and the dynamic store
 * documents that the rest of the program reads. readHostNetwork runs three dumps in a fixed order
 * (links, then addresses, then routes) over one shared Dump state, because addresses and routes
 * name their interface only by kernel index, and that index is recorded while links are dumped.
 * addHostAddress sends a single RTM_NEWADDR request and waits for the kernel's acknowledgement.
 * Without libmnl, reading and adding fail with an error text.
 */
#include "HostNetwork.h"

#include "NetworkKeys.h"
#include "PlatformSettings.h"
#include "base/SystemRoot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#if KW_HAVE_LIBMNL
#include <net/if.h> // before the kernel headers, which then leave its names alone

#include "NetlinkDump.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#endif

namespace kw {

namespace {

// The only location the host documents hold; both documents name it as the current set, so
// "/Sets/0" in the dynamic store and the set key in the preferences agree.
constexpr const char* kHostSetID = "0";
constexpr const char* kHostSetName = "Automatic";

#if KW_HAVE_LIBMNL

// Calls fn for each attribute of the message after its fixed header.
template <typename Fn> void forEachAttribute(const nlmsghdr* message, std::size_t headerSize, Fn fn)
{
    // Attributes start headerSize bytes into the payload; mnl_attr_ok checks each one against the
    // bytes left up to the payload tail, so a truncated attribute ends the walk instead of being
    // read past the message.
    const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
    for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, headerSize));
         mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
        fn(attr);
    }
}

// State shared by the three dumps. The place in interfaces is stored, not a pointer, because a
// later push_back may reallocate the vector.
struct Dump {
    HostNetwork* network = nullptr;
    std::vector<std::pair<int, std::size_t>> indexes; // kernel index -> place in interfaces
    // Stays 0 until a default route with an output interface is seen; 0 is never a kernel
    // interface index.
    int defaultIndex = 0;

    // Linear search; null for an index that no accepted link message recorded.
    HostInterface* byIndex(int index)
    {
        for (const auto& [i, at] : indexes) {
            if (i == index) {
                return &network->interfaces[at];
            }
        }
        return nullptr;
    }
};

int onLink(const nlmsghdr* message, void* data)
{
    auto* dump = static_cast<Dump*>(data);
    const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
    HostInterface interface;
    forEachAttribute(message, sizeof(*info), [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
            interface.name = mnl_attr_get_str(attr);
        }
    });
    // An interface without a valid name is skipped, so its index is never recorded and byIndex
    // later drops its addresses and default route too.
    if (interface.name.empty()) {
        return MNL_CB_OK;
    }
    interface.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0 || info->ifi_type == ARPHRD_LOOPBACK;
    interface.ppp = info->ifi_type == ARPHRD_PPP;
    // The place is taken before the push, so it is the new element's position: with two interfaces
    // already read, the third gets place 2.
    dump->indexes.emplace_back(info->ifi_index, dump->network->interfaces.size());
    dump->network->interfaces.push_back(std::move(interface));
    return MNL_CB_OK;
}

int onAddress(const nlmsghdr* message, void* data)
{
    auto* dump = static_cast<Dump*>(data);
    const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
    if (info->ifa_family != AF_INET) {
        return MNL_CB_OK;
    }
    // The header's flags are only 8 bits; an IFA_FLAGS attribute, when present, carries the full
    // 32 bits and replaces them.
    std::uint32_t flags = info->ifa_flags;
    const void* local = nullptr;
    const void* address = nullptr;
    forEachAttribute(message, sizeof(*info), [&](const nlattr* attr) {
        const int type = mnl_attr_get_type(attr);
        // Only 4-byte payloads are taken, the size of an IPv4 address; anything else is ignored.
        if ((type == IFA_LOCAL || type == IFA_ADDRESS) && mnl_attr_get_payload_len(attr) == 4) {
            (type == IFA_LOCAL ? local : address) = mnl_attr_get_payload(attr);
        } else if (type == IFA_FLAGS && mnl_attr_get_payload_len(attr) == 4) {
            flags = mnl_attr_get_u32(attr);
        }
    });
    // On a point-to-point link IFA_ADDRESS is the far end; IFA_LOCAL is ours either way.
    const void* own = local != nullptr ? local : address;
    HostInterface* interface = dump->byIndex(static_cast<int>(info->ifa_index));
    char text[INET_ADDRSTRLEN] = {};
    // The address is dropped when it has no local or address attribute, its interface is unknown,
    // or it cannot be printed.
    if (own == nullptr || interface == nullptr || ::inet_ntop(AF_INET, own, text, sizeof text) == nullptr) {
        return MNL_CB_OK;
    }
    // Addresses leased with a lifetime lack IFA_F_PERMANENT; hostNetworkPreferences uses this flag
    // to choose between Manual and DHCP.
    interface->addresses.push_back({ text, (flags & IFA_F_PERMANENT) != 0 });
    return MNL_CB_OK;
}

int onRoute(const nlmsghdr* message, void* data)
{
    auto* dump = static_cast<Dump*>(data);
    const auto* info = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    // Only IPv4 unicast routes with a zero-length destination, that is default routes, are
    // considered.
    if (info->rtm_family != AF_INET || info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) {
        return MNL_CB_OK;
    }
    // RTA_TABLE, when present, overrides the 8-bit rtm_table, which cannot hold table ids above
    // 255.
    std::uint32_t table = info->rtm_table;
    int oif = 0;
    forEachAttribute(message, sizeof(*info), [&](const nlattr* attr) {
        const int type = mnl_attr_get_type(attr);
        if (type == RTA_TABLE && mnl_attr_get_payload_len(attr) == 4) {
            table = mnl_attr_get_u32(attr);
        } else if (type == RTA_OIF && mnl_attr_get_payload_len(attr) == 4) {
            oif = static_cast<int>(mnl_attr_get_u32(attr));
        }
    });
    // The first main-table default route with an output interface wins; later ones are ignored, as
    // are routes without RTA_OIF.
    if (table == RT_TABLE_MAIN && oif != 0 && dump->defaultIndex == 0) {
        dump->defaultIndex = oif;
    }
    return MNL_CB_OK;
}

// One dump request of the given type and family, its answers handed to the callback.
bool dump(std::uint16_t type, std::uint8_t family, std::size_t headerSize, mnl_cb_t callback, Dump& state,
          std::string& error)
{
    // The same buffer holds the request and then, inside runNetlinkDump, each received batch of
    // answers.
    std::vector<char> buffer(32768);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = type;
    // ifinfomsg, ifaddrmsg and rtmsg all start with the family byte.
    auto* header = static_cast<unsigned char*>(mnl_nlmsg_put_extra_header(request, headerSize));
    // AF_UNSPEC for links asks for interfaces of every family; addresses and routes are asked for
    // IPv4 only.
    header[0] = family;
    std::string failure;
    if (!runNetlinkDump(NETLINK_ROUTE, buffer, callback, &state, failure)) {
        error = "rtnetlink: " + failure;
        return false;
    }
    return true;
}

#endif

} // namespace

bool usesHostNetwork()
{
    return !SystemRoot::isSandbox() || platformSetting("network") == "host";
}

bool readHostNetwork(HostNetwork& network, std::string& error)
{
    // Cleared first so that results of an earlier read never mix with this one.
    network = {};
#if KW_HAVE_LIBMNL
    Dump state;
    state.network = &network;
    // The && chain keeps the order and stops at the first failed dump; links must come first
    // because the address and route callbacks look interfaces up by index.
    const bool ok = dump(RTM_GETLINK, AF_UNSPEC, sizeof(ifinfomsg), &onLink, state, error) &&
                    dump(RTM_GETADDR, AF_INET, sizeof(ifaddrmsg), &onAddress, state, error) &&
                    dump(RTM_GETROUTE, AF_INET, sizeof(rtmsg), &onRoute, state, error);
    // The default interface stays unset when no default route was found or its index matches no
    // recorded interface.
    if (ok && state.defaultIndex != 0) {
        if (const HostInterface* i = state.byIndex(state.defaultIndex)) {
            network.defaultInterface = i->name;
        }
    }
    return ok;
#else
    error = "this build cannot read the machine's interfaces (libmnl was not found)";
    return false;
#endif
}

bool addHostAddress(const std::string& interfaceName, const std::string& address, int prefixLength, std::string& error)
{
#if KW_HAVE_LIBMNL
    in_addr parsed {};
    // A prefix length outside 0 to 32 is reported with the same "not an IPv4 address" text as a
    // bad address.
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1 || prefixLength < 0 || prefixLength > 32) {
        error = "not an IPv4 address: " + address;
        return false;
    }
    const unsigned index = ::if_nametoindex(interfaceName.c_str());
    if (index == 0) {
        error = interfaceName + ": " + std::strerror(errno);
        return false;
    }
    mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket == nullptr) {
        error = std::string("rtnetlink: ") + std::strerror(errno);
        return false;
    }
    std::vector<char> buffer(8192);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = RTM_NEWADDR;
    // NLM_F_ACK makes the kernel answer with success or an error; CREATE together with REPLACE
    // makes adding an address the interface already has succeed.
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
    // mnl_cb_run below accepts only the reply carrying this sequence number and the socket's port
    // id.
    const auto sequence = static_cast<unsigned>(std::time(nullptr));
    request->nlmsg_seq = sequence;
    auto* header = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
    header->ifa_family = AF_INET;
    header->ifa_prefixlen = static_cast<unsigned char>(prefixLength);
    // Marked permanent so that a later readHostNetwork reports the address as configured by hand.
    header->ifa_flags = IFA_F_PERMANENT;
    header->ifa_scope = RT_SCOPE_UNIVERSE;
    header->ifa_index = index;
    // Both attributes carry the same address, as on any link that is not point-to-point.
    mnl_attr_put(request, IFA_LOCAL, sizeof parsed, &parsed);
    mnl_attr_put(request, IFA_ADDRESS, sizeof parsed, &parsed);
    bool ok = mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) >= 0 &&
              mnl_socket_sendto(socket, request, request->nlmsg_len) >= 0;
    if (ok) {
        // One receive is enough for a single acknowledged request; with no callbacks mnl_cb_run
        // returns an error, with errno set from the kernel's error message, when the kernel
        // refused.
        const ssize_t n = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        ok = n >= 0 && mnl_cb_run(buffer.data(), static_cast<size_t>(n), sequence, mnl_socket_get_portid(socket),
                                  nullptr, nullptr) >= 0;
    }
    if (!ok) {
        // errno comes from whichever step failed: bind, send, receive or the kernel's answer.
        error = "adding " + address + " to " + interfaceName + ": " + std::strerror(errno);
    }
    mnl_socket_close(socket);
    return ok;
#else
    (void)interfaceName;
    (void)address;
    (void)prefixLength;
    error = "this build cannot change the machine's interfaces (libmnl was not found)";
    return false;
#endif
}

Value hostNetworkPreferences(const HostNetwork& network)
{
    Value services(Value::Dictionary {});
    Value setServices(Value::Dictionary {});
    for (const auto& i : network.interfaces) {
        if (i.loopback) {
            continue;
        }
        Value interface;
        interface.set(netkeys::kSCPropNetInterfaceDeviceName, Value(i.name));
        // Every interface that is not PPP is typed "Ethernet", wireless ones included.
        interface.set(netkeys::kSCPropNetInterfaceType, Value(i.ppp ? netkeys::kSCValNetInterfaceTypePPP : "Ethernet"));
        Value ipv4(Value::Dictionary {});
        if (!i.addresses.empty()) {
            Value::Array addresses;
            for (const bool permanent : { true, false }) {
                for (const auto& a : i.addresses) {
                    if (a.permanent == permanent) {
                        addresses.emplace_back(a.address);
                    }
                }
            }
            const bool manual =
                std::any_of(i.addresses.begin(), i.addresses.end(), [](const HostAddress& a) { return a.permanent; });
            ipv4.set(netkeys::kSCPropNetIPv4ConfigMethod,
                     Value(manual ? netkeys::kSCValNetIPv4ConfigMethodManual : "DHCP"));
            ipv4.set(netkeys::kSCPropNetIPv4Addresses, Value(std::move(addresses)));
        }
        Value service;
        service.set(netkeys::kSCPropUserDefinedName, Value(i.name));
        service.set(netkeys::kSCEntNetInterface, interface);
        service.set(netkeys::kSCEntNetIPv4, ipv4);
        services.set(i.name, service);
        // The set lists each service by identifier with an empty dictionary; KWLocation::services
        // reads only the keys.
        setServices.set(i.name, Value(Value::Dictionary {}));
    }
    Value setNetwork(Value::Dictionary {});
    setNetwork.set("Service", setServices);
    Value set;
    set.set(netkeys::kSCPropUserDefinedName, Value(kHostSetName));
    set.set("Network", setNetwork);
    Value sets;
    sets.set(kHostSetID, set);
    Value prefs;
    prefs.set(netkeys::kSCPrefSets, sets);
    prefs.set(netkeys::kSCPrefNetworkServices, services);
    // KWLocation::currentLocation takes the part after the last slash of this path, "0".
    prefs.set(netkeys::kSCPrefCurrentSet, Value(std::string("/") + netkeys::kSCPrefSets + "/" + kHostSetID));
    return prefs;
}

Value hostDynamicStore(const HostNetwork& network)
{
    Value setup;
    setup.set(netkeys::kSCPrefCurrentSet, Value(std::string("/") + netkeys::kSCPrefSets + "/" + kHostSetID));
    Value store;
    store.set(netkeys::kSetupKey, setup);
    if (network.defaultInterface) {
        const auto found = std::find_if(network.interfaces.begin(), network.interfaces.end(),
                                        [&](const HostInterface& i) { return i.name == *network.defaultInterface; });
        // A loopback default interface has no service in the preferences, so no primary service is
        // named.
        if (found != network.interfaces.end() && !found->loopback) {
            Value ipv4;
            ipv4.set(netkeys::kSCDynamicStorePropNetPrimaryService, Value(found->name));
            store.set(netkeys::kGlobalIPv4Key, ipv4);
        }
    }
    return store;
}

} // namespace kw
