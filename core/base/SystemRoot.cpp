#include "SystemRoot.h"

#include "base/InstallPaths.h"

#include <array>
#include <cstdlib>

namespace kw {

namespace {

// Longest system path first where one holds another, so the first match is the most precise.
constexpr std::array<SystemRoot::Placement, 21> kHostLayout { {
    // Documents (the settings and preference documents) and the log archive.
    { "/Library/Preferences/SystemConfiguration/", "/var/lib/keepwall/" },
    { "/Library/Keepwall/", "/var/lib/keepwall/" },
    // What "install" writes for the boot unit: generated from the settings, so variable data.
    { "/Library/StartupItems/", "/var/lib/keepwall/StartupItems/" },
    // The rule file and natd's configuration.
    { "/etc/firewall.conf", "/etc/keepwall/firewall.conf" },
    { "/etc/natd.conf", "/etc/keepwall/natd.conf" },
    // The firewall log and the system log lines of the platform commands.
    { "/var/log/", "/var/log/keepwall/" },
    // The platform commands' state and run-time files.
    { "/var/db/kw-platform/", "/var/lib/keepwall/platform/" },
    { "/var/run/kw-platform/", "/run/keepwall/platform/" },
    { "/var/run/keepwall/", "/run/keepwall/" },
    // The pending trial of a setting ("try") and its lock.
    { "/var/db/keepwall-trial/", "/var/lib/keepwall/trial/" },
    { "/var/run/keepwall-trial.lock", "/run/keepwall/trial.lock" },
    { "/var/run/natd.pid", "/run/keepwall/natd.pid" },
    { "/var/run/ipfwlogger.pid", "/run/keepwall/ipfwlogger.pid" },
    // The platform commands: Keepwall's own programs, never the distribution's.
    { "/sbin/ipfw", "@/ipfw" },
    { "/usr/sbin/natd", "@/natd" },
    { "/usr/sbin/sysctl", "@/sysctl" },
    { "/sbin/ifconfig", "@/ifconfig" },
    { "/sbin/route", "@/route" },
    { "/bin/ps", "@/ps" },
    { "/usr/libexec/ipfwloggerd", "@/ipfwloggerd" },
    { "/usr/sbin/periodic", "@/periodic" },
} };

bool machineIsLinux()
{
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

} // namespace

std::string SystemRoot::prefix()
{
    // Read on every call: tests switch roots per fixture, and the lookup is cheap.
    const char* root = std::getenv(kEnvironmentVariable);
    if (root == nullptr || *root == '\0') {
        return {};
    }
    std::string r(root);
    while (!r.empty() && r.back() == '/') {
        r.pop_back();
    }
    return r;
}

bool SystemRoot::usesHostLayout()
{
    return machineIsLinux() && prefix().empty();
}

const SystemRoot::Placement* SystemRoot::hostLayout(std::size_t& count)
{
    count = kHostLayout.size();
    return kHostLayout.data();
}

std::string SystemRoot::hostLayoutPath(std::string_view systemPath, std::string_view commandFolder)
{
    for (const auto& placement : kHostLayout) {
        const std::string_view from = placement.systemPath;
        const bool folder = from.back() == '/';
        const bool matches = folder ? systemPath.substr(0, from.size()) == from ||
                                          systemPath == from.substr(0, from.size() - 1)
                                    : systemPath == from;
        if (!matches) {
            continue;
        }
        std::string to = placement.hostPath;
        if (to.front() == '@') {
            to = std::string(commandFolder) + to.substr(1);
        }
        if (!folder) {
            return to;
        }
        if (systemPath.size() < from.size()) {
            to.pop_back(); // the folder itself, named without its slash
            return to;
        }
        return to + std::string(systemPath.substr(from.size()));
    }
    return std::string(systemPath);
}

std::string SystemRoot::hostLayoutPath(std::string_view systemPath)
{
    return hostLayoutPath(systemPath, install::kCommandFolder);
}

std::string SystemRoot::path(const std::string& systemPath)
{
    if (systemPath.empty() || systemPath.front() != '/') {
        return systemPath;
    }
    const std::string root = prefix();
    if (root.empty() && machineIsLinux()) {
        return hostLayoutPath(systemPath);
    }
    return root + systemPath;
}

std::string SystemRoot::installedPath(const std::string& systemPath)
{
    return usesHostLayout() ? hostLayoutPath(systemPath) : systemPath;
}

} // namespace kw
