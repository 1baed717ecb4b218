// "wallctl clear" on a root whose commands drive the kernel of a network
// namespace the test makes: it removes the one table the packet filter made, and leaves
// every other table of the namespace in place. The namespace is removed when the test ends.
#include "NamespaceSupport.h"
#include "testsupport/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace kw::nft::netns;

class KernelRemovalTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to make a network namespace";
        }
        m_ns = "kwr-" + std::to_string(::getpid());
        if (shell("ip netns add " + m_ns) != 0) {
            GTEST_SKIP() << "cannot make a network namespace (ip netns add)";
        }
        m_made = true;
        if (const auto failure = makeKernelRoot(m_root.path(), m_ns)) {
            FAIL() << *failure;
        }
    }

    void TearDown() override
    {
        if (m_made) {
            shell("ip netns del " + m_ns);
        }
    }

    std::string run(const std::string& command, int& status)
    {
        return capture("KEEPWALL_ROOT=" + m_root.path() + " " + command, status);
    }

    std::string tables()
    {
        int status = 0;
        return capture("ip netns exec " + m_ns + " nft list tables", status);
    }

    kw::testing::TempRoot m_root;
    std::string m_ns;
    bool m_made = false;
};

TEST_P(KernelRemovalTest, RemovesOnlyTheTableTheFilterMade)
{
    // A table of someone else's in the same namespace, which must survive.
    ASSERT_EQ(shell("ip netns exec " + m_ns + " nft add table ip others"), 0);
    std::filesystem::create_directories(m_root.path() + "/etc");
    std::ofstream(m_root.path() + "/etc/kw.rules") << "-f flush\nadd 1000 allow tcp from any to me 22 in keep-state\n"
                                                      "add 2000 deny log ip from any to any in\n";
    int status = 0;
    std::string out = run(m_root.path() + "/sbin/ipfw -q /etc/kw.rules", status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_NE(tables().find("table inet keepwall"), std::string::npos) << tables();

    out = run(std::string(KW_PLATFORM_BIN) + "/wallctl " + GetParam(), status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(tables(), "table ip others\n");
    out = run(m_root.path() + "/sbin/ipfw list", status);
    EXPECT_EQ(out, "65535 allow ip from any to any\n") << "the rule table is empty too";

    // Again on an empty kernel: nothing to remove is no failure.
    out = run(std::string(KW_PLATFORM_BIN) + "/wallctl " + GetParam(), status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(tables(), "table ip others\n");
}

// "uninstall" leaves the rules in force: see the wallctl tests of activation.
INSTANTIATE_TEST_SUITE_P(Commands, KernelRemovalTest, ::testing::Values("clear"));

// On an emulated root uninstall leaves the rules as they are (it removes only the startup item).
TEST(EmulatedRemoval, UninstallKeepsTheEmulatedRules)
{
    kw::testing::TempRoot root;
    int status = 0;
    std::string out = capture(std::string(KW_PLATFORM_BIN) + "/kw-sandbox " + root.path(), status);
    ASSERT_EQ(status, 0) << out;
    const std::string env = "KEEPWALL_ROOT=" + root.path() + " ";
    const std::string asRoot = ::geteuid() == 0 ? "" : "unshare -r ";
    out = capture(env + asRoot + root.path() + "/sbin/ipfw -q add 1000 deny ip from any to any", status);
    ASSERT_EQ(status, 0) << out;
    out = capture(env + asRoot + std::string(KW_PLATFORM_BIN) + "/wallctl uninstall", status);
    EXPECT_EQ(status, 0) << out;
    out = capture(env + asRoot + root.path() + "/sbin/ipfw list", status);
    EXPECT_NE(out.find("01000 deny ip from any to any"), std::string::npos) << out;
}

} // namespace
