/*
 * Settles which root the packet filter works under, then builds every host path from it through
 * SystemRoot. It locks, reads and replaces the rule table file in that root's state folder. It
 * reads kernel variables and interface addresses from property lists kept there by other
 * components, and appends firewall log lines to the release's log file. establishRoot puts the
 * chosen root into the environment before the other functions build their paths. configureEngine
 * feeds those lookups into an Engine and gives it a log sink that calls writeFirewallLogLine.
 */
#include "IPFWSystem.h"

#include "common/Addresses.h"

#include "base/AtomicFile.h"
#include "base/HostName.h"
#include "base/PlistValue.h"
#include "base/Release.h"
#include "base/SystemRoot.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::ipfwemu {

namespace {

constexpr const char* kStateFolder = "/var/db/kw-platform";
constexpr const char* kInstalledPath = "/sbin/ipfw";

// True only for an existing directory; a failing stat, such as a missing path or no permission,
// gives false.
bool isFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Another stand-in's state file (sysctl, ifconfig), read under its lock as that stand-in
// reads it; none when it is missing or unreadable.
std::optional<Value> readPlist(const std::string& hostPath)
{
    Value value;
    std::string error;
    // Any status other than Loaded yields nullopt, and the error text is discarded.
    if (platform::StateFile(hostPath).read(value, error) != platform::StateFile::Status::Loaded) {
        return std::nullopt;
    }
    return value;
}

} // namespace

bool establishRoot(std::string& error)
{
    const std::string self = ownExecutablePath();
    const std::string installed = kInstalledPath;
    // Only the command installed at its place in the host layout (on Linux
    // /usr/libexec/keepwall/ipfw) serves "/": a copy in a sandbox or the build folder never does,
    // whatever KEEPWALL_ROOT says, so no test can reach the host.
    const std::string hostPlace = SystemRoot::hostLayoutPath(installed);
    // machineRootAllowed holds only when this executable's own path equals the resolved
    // host-layout path of /sbin/ipfw; when that path does not exist, realpath fails and "/" stays
    // forbidden.
    char installedResolved[PATH_MAX];
    const bool machineRootAllowed =
        !self.empty() && ::realpath(hostPlace.c_str(), installedResolved) != nullptr && self == installedResolved;
    std::string root;
    // A set, non-empty root variable wins over every derivation, but it must name an existing
    // folder.
    if (const char* env = std::getenv(SystemRoot::kEnvironmentVariable); env != nullptr && *env != '\0') {
        root = env;
        if (!isFolder(root)) {
            error = "system root " + root + " is not a folder";
            return false;
        }
    } else {
        if (machineRootAllowed) {
            root = "/";
        } else if (!self.empty()) {
            // Derives a sandbox root by stripping the installed suffix: "/tmp/box/sbin/ipfw" gives
            // "/tmp/box", which is taken only if "/tmp/box/var/db/kw-platform" is a folder.
            if (self.size() > installed.size() &&
                self.compare(self.size() - installed.size(), std::string::npos, installed) == 0) {
                const std::string candidate = self.substr(0, self.size() - installed.size());
                if (isFolder(candidate + kStateFolder)) {
                    root = candidate;
                }
            }
        }
        // Reached with an empty root when the executable path is unknown, does not end in
        // /sbin/ipfw, or its sandbox lacks the state folder.
        if (root.empty()) {
            error = "no system root: set KEEPWALL_ROOT to a sandbox root";
            return false;
        }
    }
    // Symlinks and ".." are resolved so that a root that merely leads to "/" is caught below; if
    // resolving fails, the root is kept as given.
    char resolved[PATH_MAX];
    if (::realpath(root.c_str(), resolved) != nullptr) {
        root = resolved;
    }
    // Catches KEEPWALL_ROOT=/, or any path resolving to it, from every copy except the one
    // installed at the host place.
    if (root == "/" && !machineRootAllowed) {
        error = "refusing to emulate the packet filter on the machine's own root \"/\"";
        return false;
    }
    ::setenv(SystemRoot::kEnvironmentVariable, root.c_str(), 1);
    return true;
}

std::string stateFolder()
{
    return SystemRoot::path(kStateFolder);
}

std::string stateFilePath()
{
    return stateFolder() + "/ipfw.state";
}

StateStore::~StateStore()
{
    close();
}

// lock() calls this first, so taking a lock always gives up any lock already held instead of
// nesting.
void StateStore::close()
{
    m_lock.release();
}

bool StateStore::lock(Lock how, std::string& error)
{
    close();
    // The folder must exist before locking, since the lock file lives inside it.
    if (!makeDirectories(stateFolder(), 0755)) {
        error = "cannot create " + stateFolder() + ": " + std::strerror(errno);
        return false;
    }
    const auto mode = how == Lock::Exclusive ? platform::FileLock::Mode::Exclusive : platform::FileLock::Mode::Shared;
    return m_lock.acquire(stateFilePath() + ".lock", mode, error);
}

bool StateStore::open(Lock how, Table& table, NameServices& names, std::string& error)
{
    if (!lock(how, error)) {
        return false;
    }
    const std::string path = stateFilePath();
    std::string text;
    // A missing file is the only read failure taken as the empty table (default rule alone); the
    // lock stays held, so a later save can create the file. Every other errno is reported.
    if (!readFile(path, text)) {
        if (errno == ENOENT) {
            table = Table();
            return true;
        }
        error = "cannot read the rule table " + path + ": " + std::strerror(errno);
        return false;
    }
    // Parsing into a separate Table leaves the caller's table untouched when the file is corrupt.
    Table loaded;
    std::string why;
    if (!loaded.deserialize(text, names, why)) {
        error = "the rule table " + path + " is corrupt (" + why + "); remove it to start from an empty table";
        return false;
    }
    table = std::move(loaded);
    return true;
}

bool StateStore::save(const Table& table, std::string& error)
{
    // Only checks that some lock is held; a shared lock passes too.
    if (!m_lock.held()) {
        error = "the rule table is not locked";
        return false;
    }
    if (!writeFileAtomically(stateFilePath(), table.serialize(), 0644)) {
        error = "cannot write the rule table " + stateFilePath() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::int64_t kernelVariable(const std::string& name, std::int64_t defaultValue)
{
    // The property list is read anew on every call, so each of configureEngine's eight lookups
    // reads the file separately.
    const auto plist = readPlist(stateFolder() + "/sysctl.plist");
    if (!plist) {
        return defaultValue;
    }
    const Value* v = plist->get(name);
    if (v == nullptr) {
        return defaultValue;
    }
    return integerValueOf(v);
}

std::vector<std::pair<std::string, std::uint32_t>> interfaceAddresses()
{
    std::vector<std::pair<std::string, std::uint32_t>> out;
    const auto plist = readPlist(stateFolder() + "/interfaces.plist");
    // A root that is not an array counts as no interfaces. Entries without a name or an address
    // array are skipped, and so are addresses that do not parse as IPv4.
    if (!plist || plist->array() == nullptr) {
        return out;
    }
    for (const auto& iface : *plist->array()) {
        const std::string name = stringValueOf(iface.get("Name"));
        const Value* addresses = iface.get("Addresses");
        if (name.empty() || addresses == nullptr || addresses->array() == nullptr) {
            continue;
        }
        for (const auto& a : *addresses->array()) {
            if (const auto address = platform::parseIPv4(stringValueOf(a.get("Address")))) {
                out.emplace_back(name, *address);
            }
        }
    }
    return out;
}

void configureEngine(Engine& engine, const std::optional<std::vector<std::uint32_t>>& myAddresses)
{
    std::vector<std::uint32_t> me;
    const auto interfaces = interfaceAddresses();
    // Walking backwards makes each interface's first listed address the last one set for it, while
    // "me" collects every address in reverse order.
    for (auto it = interfaces.rbegin(); it != interfaces.rend(); ++it) {
        // The first address of each interface is the one a rule naming it by address means.
        engine.setInterfaceAddress(it->first, it->second);
        me.push_back(it->second);
    }
    // An explicit list replaces the interface addresses for "me"; with neither interfaces nor a
    // list, the single fixed address below is all of "me".
    if (myAddresses) {
        me = *myAddresses;
    } else if (me.empty()) {
        me.push_back(0x7f000001u);
    }
    engine.setMyAddresses(std::move(me));
    Lifetimes l;
    l.ack = kernelVariable("net.inet.ip.fw.dyn_ack_lifetime", l.ack);
    l.syn = kernelVariable("net.inet.ip.fw.dyn_syn_lifetime", l.syn);
    l.fin = kernelVariable("net.inet.ip.fw.dyn_fin_lifetime", l.fin);
    l.rst = kernelVariable("net.inet.ip.fw.dyn_rst_lifetime", l.rst);
    l.udp = kernelVariable("net.inet.ip.fw.dyn_udp_lifetime", l.udp);
    l.shortLived = kernelVariable("net.inet.ip.fw.dyn_short_lifetime", l.shortLived);
    engine.setLifetimes(l);
    // A negative dyn_max is clamped to zero.
    engine.setDynamicLimit(
        static_cast<std::size_t>(std::max<std::int64_t>(0, kernelVariable("net.inet.ip.fw.dyn_max", 4096))));
    // Only 1 and 2 turn logging on; 0, negative or larger values install the sink with logging
    // off.
    const std::int64_t verbose = kernelVariable("net.inet.ip.fw.verbose", 0);
    engine.setLogSink(
        [](const std::string& words, std::int64_t when) {
            std::string error;
            // A failed log write is only reported on standard error; the sink has no way to pass
            // it back.
            if (!writeFirewallLogLine(words, when, error)) {
                std::fprintf(stderr, "ipfw: %s\n", error.c_str());
            }
        },
        verbose == 1 || verbose == 2);
}

std::string logTimeStamp(std::int64_t when)
{
    static const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    // The % 12 keeps the month index inside the table. If localtime_r fails, tm keeps its zero
    // fill and the stamp reads "Jan  0 00:00:00".
    const auto t = static_cast<std::time_t>(when);
    std::tm tm {};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::string firewallLogText(const std::string& words, LogLineLength length)
{
    if (!KWRunningOnTiger) {
        return "mach_kernel: ipfw: " + words; // the kernel's own line in the system log
    }
    // The kernel strips its "ipfw:" and hands the rest, blank included, cut to 99 characters,
    // to the logger daemon, which logs it under its own name.
    std::string message = " " + words;
    // Example: 120 characters of words give a 121-character message cut to 99, which is the blank
    // plus the first 98 characters; LogLineLength::Whole skips the cut.
    if (length == LogLineLength::KernelMessage && message.size() > kFirewallLogMessageLength) {
        message.resize(kFirewallLogMessageLength);
    }
    return "ipfw: " + message;
}

bool writeFirewallLogLine(const std::string& words, std::int64_t when, std::string& error, LogLineLength length)
{
    const std::string log = SystemRoot::path(KWRunningOnTiger ? "/var/log/ipfw.log" : "/var/log/system.log");
    // The state folder is created as well, because the logs lock file lives there.
    if (!makeDirectories(SystemRoot::path("/var/log"), 0755) || !makeDirectories(stateFolder(), 0755)) {
        error = std::string("cannot create the log folders: ") + std::strerror(errno);
        return false;
    }
    // The same lock the system logger's rotation takes, so no line is split or lost by it.
    platform::FileLock lock;
    // Waits for the exclusive lock and holds it across the open and the write.
    if (!lock.acquire(stateFolder() + "/logs.lock", platform::FileLock::Mode::Exclusive, error)) {
        return false;
    }
    const std::string line = logTimeStamp(when) + " " + shortHostName() + " " + firewallLogText(words, length) + "\n";
    // O_APPEND puts each line at the file's current end; O_NOFOLLOW makes the open fail when the
    // log path is a symbolic link.
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0;
    if (ok) {
        // A short write counts as a failure, and the partial line stays in the file.
        ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        if (!ok) {
            error = "cannot write " + log + ": " + std::strerror(errno);
        }
        ::close(fd);
    } else {
        error = "cannot open " + log + ": " + std::strerror(errno);
    }
    return ok;
}

} // namespace kw::ipfwemu
