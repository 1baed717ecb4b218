/*
 * Keeps the program name used in messages and decides which system root a platform command works
 * on. It stores that root in KEEPWALL_ROOT, where SystemRoot and child processes read it.
 * establishRoot has to run before isMachineRoot, stateFolder or runFolder, because those read the
 * root back through SystemRoot. canonicalRoot gives roots a form that can be compared, and the
 * test for the host's own "/" relies on it.
 */
#include "common/PlatformRoot.h"

#include "base/AtomicFile.h"
#include "base/SystemRoot.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::platform {

namespace {

std::string& nameStorage()
{
    static std::string name = "kw-platform";
    return name;
}

bool isFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

void setProgramName(const std::string& name)
{
    nameStorage() = name;
}

const std::string& programName()
{
    return nameStorage();
}

void complain(const std::string& message)
{
    // The stream is flushed so the message is written before any later output or exit.
    std::fprintf(stderr, "%s: %s\n", programName().c_str(), message.c_str());
    std::fflush(stderr);
}

std::string canonicalRoot(const std::string& path)
{
    char resolved[PATH_MAX];
    // realpath resolves symlinks and "." and ".." parts, but only for a path that exists. When it
    // fails, only trailing slashes are dropped and at least one character is kept: "/tmp/r//"
    // becomes "/tmp/r", and "/" stays "/".
    if (::realpath(path.c_str(), resolved) != nullptr) {
        return resolved;
    }
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    return p;
}

bool establishRoot(const std::string& installedSystemPath)
{
    const std::string self = ownExecutablePath();
    // Only the command installed at its own place on the host serves "/": a copy in a sandbox or
    // the build folder never does, whatever KEEPWALL_ROOT says, so no test can reach the host.
    const bool machineRootAllowed =
        !self.empty() && self == canonicalRoot(SystemRoot::hostLayoutPath(installedSystemPath));
    std::string root;
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv(SystemRoot::kEnvironmentVariable); env != nullptr && *env != '\0') {
        root = env;
        if (!isFolder(root)) {
            complain("system root " + root + " is not a folder");
            return false;
        }
    } else {
        if (machineRootAllowed) {
            root = "/";
        } else if (!self.empty()) {
            // This is a suffix match. With self "/tmp/sb/usr/sbin/natd" and installed path
            // "/usr/sbin/natd" the candidate is "/tmp/sb", and it is taken only if it holds
            // var/db/kw-platform.
            if (self.size() > installedSystemPath.size() &&
                self.compare(self.size() - installedSystemPath.size(), std::string::npos, installedSystemPath) == 0) {
                const std::string candidate = self.substr(0, self.size() - installedSystemPath.size());
                if (isFolder(candidate + "/var/db/kw-platform")) {
                    root = candidate;
                }
            }
        }
        if (root.empty()) {
            complain("no system root: set KEEPWALL_ROOT to a sandbox made by kw-sandbox");
            return false;
        }
    }
    // The root is made canonical before the "/" test, so "/." or a symlink to "/" is caught too,
    // and children see the same text.
    root = canonicalRoot(root);
    if (root == "/" && !machineRootAllowed) {
        complain("refusing to emulate the platform on the machine's own root \"/\" (only " +
                 SystemRoot::hostLayoutPath(installedSystemPath) + " serves it)");
        return false;
    }
    ::setenv(SystemRoot::kEnvironmentVariable, root.c_str(), 1);
    return true;
}

bool isMachineRoot()
{
    // Relies entirely on SystemRoot's sandbox test of the root in force.
    return !SystemRoot::isSandbox();
}

std::string stateFolder()
{
    return SystemRoot::path("/var/db/kw-platform");
}

std::string runFolder()
{
    return SystemRoot::path("/var/run/kw-platform");
}

bool isSuperUser()
{
    return ::geteuid() == 0;
}

} // namespace kw::platform
