#pragma once

// Where the system paths the programs name live on a Linux host (the machine's own "/"): the
// FHS places of the documents, the rule and natd files, the logs, the platform commands' state,
// and the platform commands themselves as Keepwall's own programs. kw::SystemRoot applies it;
// the setuid starter reads it to know where the programs it may run are. Header-only.

#include "base/InstallPaths.h"

#include <array>
#include <string>
#include <string_view>

namespace kw::host {

struct Placement {
    const char* systemPath; // a file, or a folder when it ends in "/"
    const char* hostPath;   // "@" stands for the command folder
};

// Longest system path first where one holds another, so the first match is the most precise.
inline constexpr std::array<Placement, 22> kLayout { {
    // Documents (the settings and preference documents) and the log archive.
    { "/Library/Preferences/SystemConfiguration/", "/var/lib/keepwall/" },
    { "/Library/Keepwall/", "/var/lib/keepwall/" },
    // What "install" writes for the boot unit: generated from the settings, so variable data.
    { "/Library/StartupItems/", "/var/lib/keepwall/StartupItems/" },
    // The rule file and natd's configuration.
    { "/etc/firewall.conf", "/etc/keepwall/firewall.conf" },
    { "/etc/firewall.conf.new", "/etc/keepwall/firewall.conf.new" }, // checked before it replaces the rule file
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

// The host place of a system path; the path itself when the layout does not move it.
// commandFolder is where Keepwall's own platform commands are installed.
inline std::string placeOf(std::string_view systemPath, std::string_view commandFolder = install::kCommandFolder)
{
    for (const auto& placement : kLayout) {
        const std::string_view from = placement.systemPath;
        const bool folder = from.back() == '/';
        const bool matches =
            folder ? systemPath.substr(0, from.size()) == from || systemPath == from.substr(0, from.size() - 1)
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

} // namespace kw::host
