/*
 * Answers questions about locations, services and live network state. On a root that uses the
 * machine's network, every question reads the kernel afresh through HostNetwork and searches the
 * documents built from it; otherwise values come from KWPreferences and from the dynamic store XML
 * file under the system root. KWLocation and KWService fetch their attributes dictionary on first
 * use and keep it, including when it is absent. The current location and the current service are
 * found through the dynamic store's "Setup:" and global IPv4 keys. addAddress adds alias addresses
 * with ifconfig and route, or over rtnetlink on Linux's own root.
 */
#include "KWDynamicStore.h"

#include "HostNetwork.h"
#include "NetworkKeys.h"
#include "base/AtomicFile.h"
#include "base/CommandRunner.h"
#include "base/Log.h"
#include "base/SystemRoot.h"
#include "config/ErrorNotification.h"
#include "config/KWPreferences.h"

#include <arpa/inet.h>

namespace kw {

namespace {

// The value at a "/"-separated path of a document; none for the empty path.
const Value* valueAtPath(const Value& document, const std::string& path)
{
    // Empty parts are skipped, so "/Sets/0" and "Sets//0" reach the same node; the walk ends with
    // null at the first missing key, and a path of only slashes gives null.
    const Value* node = &document;
    bool any = false;
    std::size_t pos = 0;
    while (node != nullptr && pos <= path.size()) {
        const auto slash = path.find('/', pos);
        const std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (!part.empty()) {
            node = node->get(part);
            any = true;
        }
        if (slash == std::string::npos) {
            break;
        }
        pos = slash + 1;
    }
    return any ? node : nullptr;
}

// The machine's setup read afresh, as the network preferences or the dynamic store; none when
// the kernel cannot be asked.
std::optional<HostNetwork> hostNetwork()
{
    HostNetwork network;
    std::string error;
    if (!readHostNetwork(network, error)) {
        return std::nullopt;
    }
    return network;
}

// The network preferences value at a path, read from a freshly opened document (on a root that
// uses the machine's network, from the machine's interfaces as they are now).
std::optional<Value> networkPreferencesValue(const std::string& path)
{
    // The host branch rebuilds the whole preferences document from a fresh kernel read on every
    // call.
    if (usesHostNetwork()) {
        const auto network = hostNetwork();
        const Value prefs = network ? hostNetworkPreferences(*network) : Value();
        if (const Value* v = valueAtPath(prefs, path)) {
            return *v;
        }
        return std::nullopt;
    }
    KWPreferences prefs(std::nullopt);
    if (const Value* v = prefs.valueForPath(path)) {
        return *v;
    }
    return std::nullopt;
}

// An absent value is cached as None, so a missing dictionary is not read again on each call, and
// is returned as null.
const Value* cachedAttributes(std::optional<Value>& cache, const std::string& path)
{
    if (!cache) {
        cache = networkPreferencesValue(path).value_or(Value());
    }
    return cache->isNone() ? nullptr : &*cache;
}

// None when the dictionary is null, the key is missing or its value is not a string.
std::optional<std::string> stringAt(const Value* dict, const char* key)
{
    const Value* v = dict ? dict->get(key) : nullptr;
    if (v == nullptr || !v->isString()) {
        return std::nullopt;
    }
    return *v->string();
}

bool isDottedIPv4(const std::string& address)
{
    in_addr parsed {};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

} // namespace

// ---- KWLocation ----

KWLocation KWLocation::currentLocation()
{
    // A current set of "/Sets/0" gives location "0"; a value without a slash is used whole, and a
    // missing "Setup:" entry gives an empty id.
    const auto setup = KWDynamicStore::sharedInstance().valueForKeyPath(netkeys::kSetupKey);
    std::string path = setup ? stringValueOf(setup->get(netkeys::kSCPrefCurrentSet)) : std::string();
    const auto slash = path.find_last_of('/');
    return KWLocation(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::string KWLocation::locationPath() const
{
    return std::string("/") + netkeys::kSCPrefSets + "/" + m_setID;
}

const Value* KWLocation::attributes() const
{
    return cachedAttributes(m_attributes, locationPath());
}

std::optional<std::string> KWLocation::name() const
{
    return stringAt(attributes(), netkeys::kSCPropUserDefinedName);
}

std::vector<KWService> KWLocation::services() const
{
    std::vector<KWService> result;
    // Read afresh on each call, not through the attributes cache; only the service identifiers are
    // used.
    const auto services = networkPreferencesValue(locationPath() + "/Network/Service");
    if (services && services->isDictionary()) {
        for (const auto& [id, ignored] : *services->dictionary()) {
            result.emplace_back(id);
        }
    }
    return result;
}

// ---- KWService ----

std::optional<KWService> KWService::currentService()
{
    const auto state = KWDynamicStore::sharedInstance().valueForKeyPath(netkeys::kGlobalIPv4Key);
    // Without a global IPv4 entry (on the host, no default route) there is no current service.
    if (!state) {
        return std::nullopt;
    }
    return KWService(stringValueOf(state->get(netkeys::kSCDynamicStorePropNetPrimaryService)));
}

std::string KWService::servicePath() const
{
    return std::string("/") + netkeys::kSCPrefNetworkServices + "/" + m_serviceID;
}

const Value* KWService::attributes() const
{
    return cachedAttributes(m_attributes, servicePath());
}

std::optional<std::string> KWService::name() const
{
    return stringAt(attributes(), netkeys::kSCPropUserDefinedName);
}

const Value* KWService::ipv4Info() const
{
    const Value* a = attributes();
    return a ? a->get(netkeys::kSCEntNetIPv4) : nullptr;
}

const Value* KWService::interfaceInfo() const
{
    const Value* a = attributes();
    return a ? a->get(netkeys::kSCEntNetInterface) : nullptr;
}

std::optional<std::vector<std::string>> KWService::IPAddresses() const
{
    const Value* info = ipv4Info();
    const Value* addresses = info ? info->get(netkeys::kSCPropNetIPv4Addresses) : nullptr;
    if (addresses == nullptr || !addresses->isArray()) {
        return std::nullopt;
    }
    std::vector<std::string> result;
    for (const auto& a : *addresses->array()) {
        result.push_back(a.stringValue());
    }
    return result;
}

std::optional<std::string> KWService::configMethod() const
{
    return stringAt(ipv4Info(), netkeys::kSCPropNetIPv4ConfigMethod);
}

bool KWService::hasStaticAddress() const
{
    return configMethod() == netkeys::kSCValNetIPv4ConfigMethodManual;
}

std::optional<std::string> KWService::interfaceType() const
{
    return stringAt(interfaceInfo(), netkeys::kSCPropNetInterfaceType);
}

bool KWService::isPPP() const
{
    return interfaceType() == netkeys::kSCValNetInterfaceTypePPP;
}

std::optional<std::string> KWService::deviceName() const
{
    // PPP services report "ppp0" whatever device name is stored.
    if (isPPP()) {
        return "ppp0";
    }
    return stringAt(interfaceInfo(), netkeys::kSCPropNetInterfaceDeviceName);
}

// ---- KWDynamicStore ----

KWDynamicStore& KWDynamicStore::sharedInstance()
{
    static KWDynamicStore store;
    return store;
}

std::optional<Value> KWDynamicStore::valueForKeyPath(const std::string& key) const
{
    if (usesHostNetwork()) {
        const auto network = hostNetwork();
        const Value store = network ? hostDynamicStore(*network) : Value();
        const Value* v = store.get(key);
        return v != nullptr ? std::optional<Value>(*v) : std::nullopt;
    }
    std::string bytes;
    // A store file that cannot be read or parsed, or lacks the key, gives none.
    if (!readFile(SystemRoot::path(netkeys::kDynamicStorePath), bytes)) {
        return std::nullopt;
    }
    const auto store = valueFromXml(bytes);
    const Value* v = store ? store->get(key) : nullptr;
    if (v == nullptr) {
        return std::nullopt;
    }
    return *v;
}

bool KWDynamicStore::addAddress(const std::string& address, const std::string& interfaceName)
{
    // A refused address is reported through the notification, and the call still answers true.
    if (!isDottedIPv4(address)) {
        sendKWErrorNotification(0, "Refusing to add the address \"" + address + "\" to " + interfaceName +
                                       ": not a dotted IPv4 address");
        return true;
    }
#if defined(__linux__)
    if (!SystemRoot::isSandbox()) {
        // On the machine's own root /sbin/ifconfig is the distribution's, which knows no "alias"
        // and would replace the interface's address before refusing the word: the kernel is
        // asked directly. Linux routes its own addresses locally, so no host route is needed.
        std::string error;
        if (!addHostAddress(interfaceName, address, 24, error)) {
            logLine("KWDynamicStore: " + error);
        }
        return true;
    }
#endif
    // The outcomes of ifconfig and route are not checked; the answer is true either way.
    runCommand("/sbin/ifconfig", { interfaceName, "inet", address, "netmask", "255.255.255.0", "alias", "up" });
    runCommand("/sbin/route", { "add", "-host", address, "-interface", "127.0.0.1" });
    return true;
}

} // namespace kw
