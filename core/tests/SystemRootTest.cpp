/*
 * Checks how system paths are turned into real paths on a Linux machine. A parameterized suite
 * feeds path pairs to kw::host::placeOf, where programs are expected to land in the folder given
 * as its second argument and paths outside the layout to come back unchanged. A second test sets
 * KEEPWALL_ROOT through RootVariable for each case, then checks SystemRoot::path, usesHostLayout
 * and installedPath. Its cases write "%" for a temporary folder, which is substituted before use.
 */
#include "base/HostLayout.h"
#include "base/SystemRoot.h"

#include "TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using kw::SystemRoot;

// One row of the table: a system path and the exact string placeOf must return for it.
struct LayoutCase {
    const char* systemPath;
    const char* hostPath;
};

// Empty fixture: its rows come from INSTANTIATE_TEST_SUITE_P below.
class HostLayout : public ::testing::TestWithParam<LayoutCase> {};

// Each system path the programs name has one place on a Linux host; everything the layout does
// not name (the distribution's own files, ip netns's folder) stays where it is.
TEST_P(HostLayout, MapsTheSystemPathToItsHostPlace)
{
    // Rows naming a program expect this folder plus the program's base name, e.g. "/sbin/ipfw"
    // becomes "/opt/kw/libexec/keepwall/ipfw".
    EXPECT_EQ(kw::host::placeOf(GetParam().systemPath, "/opt/kw/libexec/keepwall"), GetParam().hostPath);
}

// Near misses such as "/var/logs", "/sbin/ipfw2" and "/Library/KeepwallOther" are expected
// unchanged, so a mapping must match whole path components, not mere string prefixes.
INSTANTIATE_TEST_SUITE_P(
    SystemRoot, HostLayout,
    ::testing::Values(
        LayoutCase { "/Library/Preferences/SystemConfiguration/com.wallworks.keepwall.plist",
                     "/var/lib/keepwall/com.wallworks.keepwall.plist" },
        LayoutCase { "/Library/Preferences/SystemConfiguration", "/var/lib/keepwall" },
        LayoutCase { "/Library/Keepwall/logArchive.db", "/var/lib/keepwall/logArchive.db" },
        LayoutCase { "/Library/StartupItems/Firewall/Firewall", "/var/lib/keepwall/StartupItems/Firewall/Firewall" },
        LayoutCase { "/Library/StartupItems", "/var/lib/keepwall/StartupItems" },
        LayoutCase { "/etc/firewall.conf", "/etc/keepwall/firewall.conf" },
        LayoutCase { "/etc/firewall.conf.new", "/etc/keepwall/firewall.conf.new" },
        LayoutCase { "/etc/natd.conf", "/etc/keepwall/natd.conf" },
        LayoutCase { "/var/log/ipfw.log", "/var/log/keepwall/ipfw.log" },
        LayoutCase { "/var/log/system.log.3", "/var/log/keepwall/system.log.3" },
        LayoutCase { "/var/db/kw-platform/ipfw.state", "/var/lib/keepwall/platform/ipfw.state" },
        LayoutCase { "/var/run/kw-platform/processes", "/run/keepwall/platform/processes" },
        LayoutCase { "/var/run/keepwall/notifications", "/run/keepwall/notifications" },
        LayoutCase { "/var/run/natd.pid", "/run/keepwall/natd.pid" },
        LayoutCase { "/var/run/ipfwlogger.pid", "/run/keepwall/ipfwlogger.pid" },
        LayoutCase { "/var/db/keepwall-trial/pending", "/var/lib/keepwall/trial/pending" },
        LayoutCase { "/var/run/keepwall-trial.lock", "/run/keepwall/trial.lock" },
        LayoutCase { "/sbin/ipfw", "/opt/kw/libexec/keepwall/ipfw" },
        LayoutCase { "/usr/sbin/natd", "/opt/kw/libexec/keepwall/natd" },
        LayoutCase { "/usr/sbin/sysctl", "/opt/kw/libexec/keepwall/sysctl" },
        LayoutCase { "/sbin/ifconfig", "/opt/kw/libexec/keepwall/ifconfig" },
        LayoutCase { "/sbin/route", "/opt/kw/libexec/keepwall/route" },
        LayoutCase { "/bin/ps", "/opt/kw/libexec/keepwall/ps" },
        LayoutCase { "/usr/libexec/ipfwloggerd", "/opt/kw/libexec/keepwall/ipfwloggerd" },
        LayoutCase { "/usr/sbin/periodic", "/opt/kw/libexec/keepwall/periodic" },
        // Not Keepwall's: left alone.
        LayoutCase { "/etc/services", "/etc/services" },
        LayoutCase { "/etc/pam.d", "/etc/pam.d" },
        LayoutCase { "/bin/kill", "/bin/kill" },
        LayoutCase { "/var/run/netns/lab", "/var/run/netns/lab" },
        LayoutCase { "/var/logs", "/var/logs" },
        LayoutCase { "/sbin/ipfw2", "/sbin/ipfw2" },
        LayoutCase { "/Library/KeepwallOther", "/Library/KeepwallOther" }));

// KEEPWALL_ROOT set for the test's lifetime (unset for nullptr), put back afterwards.
class RootVariable {
public:
    // Saves the current value before changing it so the destructor can restore it; nullptr unsets
    // the variable rather than setting it empty.
    explicit RootVariable(const char* value)
    {
        if (const char* old = std::getenv(SystemRoot::kEnvironmentVariable)) {
            // Copied into an owned string, since the text getenv returned may be overwritten by
            // the setenv or unsetenv that follows.
            m_previous = old;
        }
        if (value == nullptr) {
            ::unsetenv(SystemRoot::kEnvironmentVariable);
        } else {
            ::setenv(SystemRoot::kEnvironmentVariable, value, 1);
        }
    }
    // Restores the saved value, or unsets the variable if it was unset, so one case's root never
    // leaks into the next case or test.
    ~RootVariable()
    {
        if (m_previous) {
            ::setenv(SystemRoot::kEnvironmentVariable, m_previous->c_str(), 1);
        } else {
            ::unsetenv(SystemRoot::kEnvironmentVariable);
        }
    }
    // Not copyable: each copy would restore the variable again on destruction.
    RootVariable(const RootVariable&) = delete;
    RootVariable& operator=(const RootVariable&) = delete;

private:
    // Empty means the variable was unset, which differs from set to "": the two are separate cases
    // below.
    std::optional<std::string> m_previous;
};

struct RootCase {
    const char* name;
    const char* root; // KEEPWALL_ROOT, nullptr for unset
    const char* systemPath;
    const char* expected; // "%" stands for the root folder
    bool hostLayout;
};

// Only the machine's own "/" (unset, empty or "/") uses the host layout; a root folder keeps the
// system paths exactly, under itself.
TEST(SystemRoot, OnlyTheMachinesOwnRootUsesTheHostLayout)
{
    // A real folder whose path replaces "%" in the root and in the expected path.
    const kw::testing::TempRoot folder;
    const RootCase cases[] = {
        { "unset", nullptr, "/etc/firewall.conf", "/etc/keepwall/firewall.conf", true },
        { "empty", "", "/var/log/ipfw.log", "/var/log/keepwall/ipfw.log", true },
        { "slash", "/", "/etc/natd.conf", "/etc/keepwall/natd.conf", true },
        { "slashes", "///", "/Library/Keepwall", "/var/lib/keepwall", true },
        { "folder", "%", "/etc/firewall.conf", "%/etc/firewall.conf", false },
        { "folder with slash", "%/", "/sbin/ipfw", "%/sbin/ipfw", false },
        { "relative path", "%", "etc/firewall.conf", "etc/firewall.conf", false },
    };
    // In "relative path" the root is a folder, yet a path with no leading slash is expected back
    // unchanged.
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string root = c.root == nullptr ? std::string() : c.root;
        std::string expected = c.expected;
        // Only the first "%" is replaced; every case has at most one.
        if (const auto at = root.find('%'); at != std::string::npos) {
            root.replace(at, 1, folder.path());
        }
        if (const auto at = expected.find('%'); at != std::string::npos) {
            expected.replace(at, 1, folder.path());
        }
        // Declared inside the loop, so it is destroyed and the old value restored before the next
        // case; nullptr is passed only for "unset", so "empty" really sets the variable to "".
        const RootVariable variable(c.root == nullptr ? nullptr : root.c_str());
        EXPECT_EQ(SystemRoot::path(c.systemPath), expected);
        // Unset, "", "/" and "///" all mean the machine's own root and expect true; a folder root,
        // with or without a trailing slash, expects false.
        EXPECT_EQ(SystemRoot::usesHostLayout(), c.hostLayout);
        // A script the machine runs names the host place on the host, the system path elsewhere.
        EXPECT_EQ(SystemRoot::installedPath(c.systemPath),
                  c.hostLayout ? SystemRoot::hostLayoutPath(c.systemPath) : std::string(c.systemPath));
    }
}

} // namespace
