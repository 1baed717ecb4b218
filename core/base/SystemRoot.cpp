/*
 * Resolves absolute system paths against the root folder named by the kEnvironmentVariable
 * variable, read fresh on each call with trailing slashes stripped. With that variable unset or
 * empty on Linux, paths go through the host-layout table; otherwise the prefix is glued in front.
 */
#include "SystemRoot.h"

#include "base/HostLayout.h"

#include <cstdlib>

namespace kw {

namespace {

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
    // A value made only of slashes ends empty, which means the root is "/".
    while (!r.empty() && r.back() == '/') {
        r.pop_back();
    }
    return r;
}

bool SystemRoot::usesHostLayout()
{
    return machineIsLinux() && prefix().empty();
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

std::string SystemRoot::hostLayoutPath(std::string_view systemPath)
{
    return host::placeOf(systemPath);
}

std::string SystemRoot::installedPath(const std::string& systemPath)
{
    return usesHostLayout() ? hostLayoutPath(systemPath) : systemPath;
}

} // namespace kw
