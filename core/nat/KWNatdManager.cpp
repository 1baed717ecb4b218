/*
 * Sets up and tears down IP sharing with natd and ipfw. startIPSharing runs a fixed chain: it
 * enables forwarding, adds gateway addresses, writes the natd config, starts natd and checks that
 * it lives, then adds divert rule 1001 and one allow rule 1500 per local gateway. stopIPSharing
 * deletes both rule numbers, then signals each natd process found in a ps listing and waits for it
 * to end. Each tool is run with an argument list rather than through a shell, and interface names
 * and addresses are checked before they reach it. ipSharingRuleLines builds the same rules as
 * rule-file text, and the singleton's replaceable sleeper makes the pauses before checks and
 * rules.
 */
#include "KWNatdManager.h"

#include "base/AtomicFile.h"
#include "base/CommandRunner.h"
#include "base/Log.h"
#include "base/Release.h"
#include "base/SystemRoot.h"
#include "config/ErrorNotification.h"
#include "config/KeepwallPrefs.h"
#include "config/SettingsKeys.h"
#include "network/KWDynamicStore.h"
#include "rules/ConfigurationText.h"
#include "rules/SettingTypeError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <thread>

namespace kw {

namespace {

constexpr const char* kIpfw = "/sbin/ipfw";
constexpr const char* kSysctl = "/usr/sbin/sysctl";
constexpr const char* kNatd = "/usr/sbin/natd";
constexpr const char* kPs = "/bin/ps";
// The text looked for in each ps line to pick out natd processes, kept apart from the path used to
// launch natd.
constexpr const char* kNatdProgramText = "/usr/sbin/natd";
// The add and delete calls share these numbers, so removeDivertFilter's delete by number takes
// away every rule added under it.
constexpr const char* kDivertRuleNumber = "1001";
constexpr const char* kAllowRuleNumber = "1500";
// How long a stop waits for natd to end (it renews nothing once signalled, so it ends at once).
constexpr auto kNatdEndWait = std::chrono::seconds(5);

// inet_pton with AF_INET returns 1 only for four dotted decimal parts, so "10.0.1" fails;
// networkIPForGateway is reached only after this passes.
bool isDottedIPv4(const std::string& address)
{
    in_addr parsed {};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

// An interface name reaches ipfw, ifconfig and route as one argument, so no text in it can
// start a command; a leading "-" would still be read as an option, and an empty name means
// nothing.
bool isUsableInterfaceName(const std::string& name)
{
    return !name.empty() && name.front() != '-';
}

// In a rule file a name is one word of its line: no blank, no line break, no comment sign.
bool isRuleFileWord(const std::string& word)
{
    // Rejects "#", every byte up to and including the blank (tab, line breaks, control bytes) and
    // DEL; bytes above 0x7f pass through the unsigned cast. An empty word passes, so callers pair
    // this with isUsableInterfaceName.
    return std::none_of(word.begin(), word.end(),
                        [](char ch) { return ch == '#' || static_cast<unsigned char>(ch) <= ' ' || ch == '\x7f'; });
}

// Walks setting, NAT config, gateways array. A missing step or a non-array gives the shared empty
// static, so callers loop zero times instead of testing for null, and the returned reference stays
// valid.
const Value::Array& gatewaysOf(const Value* setting)
{
    static const Value::Array kNone;
    const Value* nat = setting ? setting->get(keys::kNatConfig) : nullptr;
    const Value* gateways = nat ? nat->get(keys::kGateways) : nullptr;
    const Value::Array* list = gateways ? gateways->array() : nullptr;
    return list ? *list : kNone;
}

// Splits at every single space, so a run of spaces leaves empty pieces: "  412 /usr/sbin/natd"
// gives "", "", "412", "/usr/sbin/natd". The result always has at least one piece.
std::vector<std::string> splitAtSpaces(std::string_view line)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t space = line.find(' ', start);
        pieces.emplace_back(
            line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) {
            return pieces;
        }
        start = space + 1;
    }
}

} // namespace

KWNatdManager& KWNatdManager::sharedInstance()
{
    // A function-local static is built once, on the first call, and later calls return the same
    // object.
    static KWNatdManager manager;
    return manager;
}

KWNatdManager::KWNatdManager()
{
    // Installs the real sleep, so m_sleep is never empty when the start and allow-rule pauses call
    // it.
    setSleeper(nullptr);
}

void KWNatdManager::setSleeper(Sleeper sleeper)
{
    // A null sleeper restores std::this_thread::sleep_for; any other callable replaces every pause
    // this class makes through m_sleep.
    if (sleeper) {
        m_sleep = std::move(sleeper);
    } else {
        m_sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    }
}

std::optional<std::int64_t> KWNatdManager::firstNumInList(const std::vector<std::string>& list)
{
    // Returns the first piece for which leadingInteger gives a positive value. Pieces giving zero
    // or less, and an all-failing list, are passed over.
    for (const auto& piece : list) {
        if (const std::int64_t n = leadingInteger(piece); n > 0) {
            return n;
        }
    }
    return std::nullopt;
}

// Keeps lines that contain the natd path and no "grep", then takes the first positive number of
// each as its pid. Each line yields at most one pid, and a final line break ends the loop without
// an empty line.
std::vector<std::int64_t> KWNatdManager::natdPIDsFromListing(std::string_view listing)
{
    std::vector<std::int64_t> pids;
    size_t start = 0;
    while (start < listing.size()) {
        const size_t end = listing.find('\n', start);
        const std::string_view line =
            listing.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The start moves on before either continue, so a skipped line can never be read again.
        start = end == std::string_view::npos ? listing.size() : end + 1;
        if (line.find(kNatdProgramText) == std::string_view::npos) {
            continue;
        }
        if (line.size() <= 2 || line.find("grep") != std::string_view::npos) {
            continue;
        }
        if (const auto pid = firstNumInList(splitAtSpaces(line))) {
            pids.push_back(*pid);
        }
    }
    return pids;
}

std::optional<std::vector<std::int64_t>> KWNatdManager::natdPIDs() const
{
    // The listing is filtered here rather than by a grep in a pipeline: no shell is needed.
    std::string listing;
    // "ww" keeps long command lines uncut so the natd path stays visible, and "pid,command" puts
    // the pid first. A -1 means ps could not be run, which nullopt keeps apart from an empty "no
    // natd" list.
    if (runCommandWithOutput(kPs, { "-awwwx", "-o", "pid,command" }, listing) == -1) {
        logLine("Error opening pipe");
        return std::nullopt;
    }
    return natdPIDsFromListing(listing);
}

bool KWNatdManager::natdIsRunning() const
{
    // A failed listing counts as not running.
    const auto pids = natdPIDs();
    return pids && !pids->empty();
}

std::string KWNatdManager::networkIPForGateway(const std::string& gateway)
{
    std::string parts[3];
    size_t start = 0;
    for (auto& part : parts) {
        const size_t dot = gateway.find('.', start);
        part =
            gateway.substr(std::min(start, gateway.size()), dot == std::string::npos ? std::string::npos : dot - start);
        start = dot == std::string::npos ? gateway.size() : dot + 1;
    }
    return parts[0] + "." + parts[1] + "." + parts[2] + ".0/24";
}

bool KWNatdManager::checkSystemStatus(int status)
{
    // Decodes a wait status. Zero low bits mean a normal exit with the code in bits 8 and up: 256
    // logs "exited with status 1". 127 is left unlogged, and any other value is read as a signal
    // number.
    const int low = status & 0x7f;
    if (low == 0) {
        if (const int code = status >> 8; code > 0) {
            logf("IPFWManager: Tool exited with status %d", code);
        }
    } else if (low != 127) {
        logf("IPFWManager: Tool terminated from signal %d", low);
    }
    // Always true, so a tool that exits with an error is only logged and the caller's chain goes
    // on.
    return true;
}

bool KWNatdManager::enableIPForwarding()
{
    const int status = runCommand(kSysctl, { "-w", "net.inet.ip.forwarding=1" });
    // -1 means sysctl could not be run at all, and errno from that failure is reported.
    if (status == -1) {
        sendKWErrorNotification(errno, "Error enabling IP forwarding");
        return false;
    }
    return checkSystemStatus(status);
}

bool KWNatdManager::addDivertFilterOnInterface(const std::string& interfaceName)
{
    if (!isUsableInterfaceName(interfaceName)) {
        sendKWErrorNotification(0, "Error adding divert filter: \"" + interfaceName + "\" is not an interface name");
        return false;
    }
    const int status = runCommand(
        kIpfw, { "add", kDivertRuleNumber, "divert", "natd", "all", "from", "any", "to", "any", "via", interfaceName });
    if (status == -1) {
        sendKWErrorNotification(errno, "Error adding divert filter");
        return false;
    }
    return checkSystemStatus(status);
}

bool KWNatdManager::addAllowFilterForNetwork(const std::string& network, const std::string& interfaceName)
{
    // The global flag picks between two rule forms: one with keep-state and normal output, and one
    // quiet (-q) without keep-state.
    const int status = KWRunningOnJaguar ? runCommand(kIpfw, { "add", kAllowRuleNumber, "allow", "all", "from", network,
                                                               "to", "any", "keep-state", "via", interfaceName })
                                         : runCommand(kIpfw, { "-q", "add", kAllowRuleNumber, "allow", "all", "from",
                                                               network, "to", "any", "via", interfaceName });
    if (status == -1) {
        // Only logged; addAllowLANFiltersForSetting logs again and moves to the next gateway.
        logf("Error %d adding allow LAN filter", errno);
        return false;
    }
    return checkSystemStatus(status);
}

bool KWNatdManager::removeDivertFilter()
{
    // The outcome of the divert delete is only logged, while the allow delete alone decides the
    // result. Deleting an absent number makes ipfw exit non-zero, which checkSystemStatus just
    // logs.
    if (const int status = runCommand(kIpfw, { "-q", "delete", kDivertRuleNumber }); status != -1) {
        checkSystemStatus(status);
    }
    const int status = runCommand(kIpfw, { "-q", "delete", kAllowRuleNumber });
    if (status == -1) {
        return false;
    }
    return checkSystemStatus(status);
}

bool KWNatdManager::stopNatdServer()
{
    bool allSignalled = true;
    std::vector<pid_t> signalled;
    const auto pids = natdPIDs();
    for (const std::int64_t pid : pids.value_or(std::vector<std::int64_t> {})) {
        if (pid <= 0 || pid > INT_MAX) {
            continue; // never a process id: kill() would read it as a group or as "every process"
        }
        // SIGQUIT goes to each listed pid in turn. A failure other than ESRCH makes the result
        // false but does not stop the others.
        if (::kill(static_cast<pid_t>(pid), SIGQUIT) != 0) {
            if (errno == ESRCH) {
                continue; // it ended between the listing and the signal: stopped all the same
            }
            sendKWErrorNotification(-1, "Error quitting natd");
            allSignalled = false;
            continue;
        }
        signalled.push_back(static_cast<pid_t>(pid));
    }
    // natd takes its translation away and puts forwarding back as it ends: whoever asked for
    // the stop sees the machine as it will stay once this returns.
    const auto giveUp = std::chrono::steady_clock::now() + kNatdEndWait;
    // One deadline covers every pid, so the whole wait is about five seconds at most, not five per
    // process. kill with 0 only probes whether the process still exists. The result reports
    // signalling, not whether the processes ended.
    for (const pid_t pid : signalled) {
        while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return allSignalled;
}

bool KWNatdManager::writeConfigFileToPath(const std::string& path)
{
    static const std::string kFailure = "Error writing natd config file";
    KeepwallPrefs prefs;
    // With no current key an empty key is passed on unchanged to both lookups below.
    const std::string key = prefs.currentSettingsKey().value_or(std::string());
    std::string text;
    try {
        // A line break in a gateway or port-map field would add natd options of its own.
        if (const Value* setting = prefs.settingForKey(key)) {
            // Only the NAT part is copied out, so findUnsafeRuleText judges just the fields that
            // natdTextForSettingKey turns into natd text.
            Value sharingOnly;
            if (const Value* nat = setting->get(keys::kNatConfig)) {
                sharingOnly.set(keys::kNatConfig, *nat);
            }
            if (const auto unsafe = findUnsafeRuleText(sharingOnly)) {
                sendKWErrorNotification(0, kFailure + ": " + *unsafe);
                return false;
            }
        }
        text = prefs.natdTextForSettingKey(key);
    } catch (const SettingTypeError& e) {
        sendKWErrorNotification(0, kFailure + ": " + e.what());
        return false;
    }
    // The text goes under SystemRoot::path, replaced whole, with mode 0644.
    if (!writeFileAtomically(SystemRoot::path(path), text, 0644)) {
        sendKWErrorNotification(0, kFailure);
        return false;
    }
    return true;
}

bool KWNatdManager::startNatdServerWithConfigPath(const std::string& path)
{
    logf("Starting natd with config path:%s", path.c_str());
    const int status = runCommand(kNatd, { "-f", path });
    if (status == -1) {
        sendKWErrorNotification(errno, "Error starting natd server");
        return false;
    }
    checkSystemStatus(status);
    // natd keeps running in the background; one that ends at once must not be given the
    // divert rule, which would send the shared interface's packets nowhere.
    m_sleep(m_natdStartCheckDelay);
    if (!natdIsRunning()) {
        sendKWErrorNotification(0, "Error starting natd server: natd is not running");
        return false;
    }
    return true;
}

bool KWNatdManager::assureIPAddressesForSetting(const Value* setting)
{
    for (const Value& gateway : gatewaysOf(setting)) {
        const std::string address = stringValueOf(gateway.get(keys::kNatGatewayIp));
        // External gateways that still hold the default-gateway text get no address.
        if (integerValueOf(gateway.get(keys::kNatGatewayExternal)) != 0 && address == keys::kDefaultGatewayText) {
            continue;
        }
        const std::string interfaceName = stringValueOf(gateway.get(keys::kNatInterface));
        // A bad interface name skips that gateway with a notice, but the first failing addAddress
        // stops the loop. Addresses added before it stay in place.
        if (!isUsableInterfaceName(interfaceName)) {
            sendKWErrorNotification(0, "Refusing to add the address \"" + address + "\" to \"" + interfaceName +
                                           "\": not an interface name");
            continue;
        }
        if (!KWDynamicStore::sharedInstance().addAddress(address, interfaceName)) {
            return false;
        }
    }
    return true;
}

bool KWNatdManager::addAllowLANFiltersForSetting(const Value* setting)
{
    // Pauses for m_allowRulesDelay before any rule. The result is always true, since per-gateway
    // failures are only reported.
    m_sleep(m_allowRulesDelay);
    for (const Value& gateway : gatewaysOf(setting)) {
        // Only internal gateways whose allow-local value is positive get an allow rule.
        if (integerValueOf(gateway.get(keys::kNatGatewayExternal)) != 0 ||
            integerValueOf(gateway.get(keys::kNatAllowLocal)) <= 0) {
            continue;
        }
        const std::string address = stringValueOf(gateway.get(keys::kNatGatewayIp));
        const std::string interfaceName = stringValueOf(gateway.get(keys::kNatInterface));
        // Checked before the network text is built from the address.
        const char* problem = !isDottedIPv4(address)                  ? "not a dotted IPv4 address"
                              : !isUsableInterfaceName(interfaceName) ? "not an interface name"
                                                                      : nullptr;
        if (problem != nullptr) {
            sendKWErrorNotification(0, "Refusing to allow the network of \"" + address + "\" on \"" + interfaceName +
                                           "\": " + problem);
            continue;
        }
        const std::string network = networkIPForGateway(address);
        if (!addAllowFilterForNetwork(network, interfaceName)) {
            logf("Can't add filter to allow %s on %s", network.c_str(), interfaceName.c_str());
        }
    }
    return true;
}

bool KWNatdManager::addDivertFilterForSetting(const Value* setting)
{
    // An empty optional means the setting names no shared interface.
    const auto interfaceName = KeepwallPrefs::natdInterfaceNameFromSetting(setting);
    if (!interfaceName) {
        sendKWErrorNotification(0, "Error adding divert filter: the setting names no shared interface");
        return false;
    }
    return addDivertFilterOnInterface(*interfaceName);
}

bool KWNatdManager::startIPSharing()
{
    KeepwallPrefs prefs;
    const Value* setting = prefs.currentSetting();
    // The short-circuit stops at the first failing step. The config must exist before natd reads
    // it, and natd must live before the divert rule. Nothing done before a failure is undone, so
    // forwarding and added addresses stay.
    if (!enableIPForwarding() || !assureIPAddressesForSetting(setting) || !writeConfigFileToPath(kNatdConfigPath) ||
        !startNatdServerWithConfigPath(kNatdConfigPath) || !addDivertFilterForSetting(setting)) {
        return false;
    }
    // Allow-rule problems never change the result.
    addAllowLANFiltersForSetting(setting);
    return true;
}

bool KWNatdManager::addLocalNetFilters()
{
    KeepwallPrefs prefs;
    // Adds the allow rules again for the current setting, without the divert rule or natd.
    addAllowLANFiltersForSetting(prefs.currentSetting());
    return true;
}

bool KWNatdManager::reactivateIPSharingFilters()
{
    KeepwallPrefs prefs;
    const Value* setting = prefs.currentSetting();
    // Restores both kinds of rule but leaves natd and forwarding untouched.
    if (!addDivertFilterForSetting(setting)) {
        return false;
    }
    addAllowLANFiltersForSetting(setting);
    return true;
}

std::string KWNatdManager::ipSharingRuleLines(const Value* setting)
{
    const auto interfaceName = KeepwallPrefs::natdInterfaceNameFromSetting(setting);
    if (!interfaceName) {
        sendKWErrorNotification(0, "Error adding divert filter: the setting names no shared interface");
        return {};
    }
    // Names here become words of a text line, so isRuleFileWord is needed on top of the argument
    // check.
    if (!isUsableInterfaceName(*interfaceName) || !isRuleFileWord(*interfaceName)) {
        sendKWErrorNotification(0, "Error adding divert filter: \"" + *interfaceName + "\" is not an interface name");
        return {};
    }
    std::string lines =
        std::string("add ") + kDivertRuleNumber + " divert natd all from any to any via " + *interfaceName + "\n";
    for (const Value& gateway : gatewaysOf(setting)) {
        if (integerValueOf(gateway.get(keys::kNatGatewayExternal)) != 0 ||
            integerValueOf(gateway.get(keys::kNatAllowLocal)) <= 0) {
            continue;
        }
        const std::string address = stringValueOf(gateway.get(keys::kNatGatewayIp));
        const std::string name = stringValueOf(gateway.get(keys::kNatInterface));
        const char* problem = !isDottedIPv4(address)                                  ? "not a dotted IPv4 address"
                              : !isUsableInterfaceName(name) || !isRuleFileWord(name) ? "not an interface name"
                                                                                      : nullptr;
        if (problem != nullptr) {
            sendKWErrorNotification(0, "Refusing to allow the network of \"" + address + "\" on \"" + name +
                                           "\": " + problem);
            continue;
        }
        lines += std::string("add ") + kAllowRuleNumber + " allow all from " + networkIPForGateway(address) +
                 " to any" + (KWRunningOnJaguar ? " keep-state" : "") + " via " + name + "\n";
    }
    return lines;
}

bool KWNatdManager::stopIPSharing()
{
    // The rules go first, so that packets are no longer diverted to a natd that is quitting. Only
    // stopNatdServer decides the result.
    if (!removeDivertFilter()) {
        logLine("Could not remove divert filter");
    }
    return stopNatdServer();
}

} // namespace kw
