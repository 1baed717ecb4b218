#pragma once

#include <string>
#include <string_view>

namespace kw {

// Every absolute path the system names ("/etc/firewall.conf", "/sbin/ipfw", ...) is resolved
// against one system root: "/" by default, or the folder named by KEEPWALL_ROOT (a sandbox).
// This is the only place that glues a root onto a path.
//
// On the machine's own "/" on Linux the system paths have no place of their own (no
// /Library, no /sbin/ipfw): each maps to its place in the host layout (hostLayoutPath).
// A sandbox or any other root folder keeps the paths exactly as the system names them.
class SystemRoot {
public:
    static constexpr const char* kEnvironmentVariable = "KEEPWALL_ROOT";

    // The root folder without a trailing slash; empty when the root is "/".
    static std::string prefix();

    // True when a sandbox root is in force.
    static bool isSandbox() { return !prefix().empty(); }

    // True when the root is the machine's own "/" and the host layout is in force (Linux).
    static bool usesHostLayout();

    // Maps an absolute system path to the path under the root; relative paths are returned as given.
    static std::string path(const std::string& systemPath);

    // The path a system path has on the machine itself, for a script the machine runs (the boot
    // script): its host-layout place where the host layout is in force, else the system path
    // unchanged (a sandbox's scripts name system paths).
    static std::string installedPath(const std::string& systemPath);

    // The host-layout place of a system path on Linux, whatever root is in force: the path
    // itself when the layout does not move it (the table is in base/HostLayout.h).
    static std::string hostLayoutPath(std::string_view systemPath);
};

} // namespace kw
