// Which kernel a root's platform commands drive: the configuration text read, and the choice
// made from it for a sandbox root and for the machine's own root "/". Nothing here runs on "/":
// the choice is a function of what the configuration says and of which root it is.
#include "KernelBackend.h"
#include "testsupport/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <sys/wait.h>

namespace {

using kw::nft::KernelBackend;

struct ChoiceCase {
    const char* name;
    bool machineRoot;
    const char* configuration; // nullptr: the root has no configuration file
    bool chosen;
    KernelBackend::Kind kind;
    const char* netns;
    const char* error; // part of the refusal when not chosen
};

class BackendChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(BackendChoice, FollowsTheConfigurationAndTheRoot)
{
    const ChoiceCase& c = GetParam();
    std::optional<KernelBackend> configured;
    std::string error;
    if (c.configuration != nullptr) {
        ASSERT_TRUE(kw::nft::parseBackendConfiguration(c.configuration, configured, error)) << error;
    }
    KernelBackend backend;
    backend.netns = "left-over";
    const bool chosen = kw::nft::chooseKernelBackend(c.machineRoot, configured, backend, error);
    ASSERT_EQ(chosen, c.chosen) << error;
    if (chosen) {
        EXPECT_EQ(backend.kind, c.kind);
        EXPECT_EQ(backend.netns, c.netns);
    } else {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

constexpr auto kEmulated = KernelBackend::Kind::Emulated;
constexpr auto kNftables = KernelBackend::Kind::Nftables;

INSTANTIATE_TEST_SUITE_P(
    Roots, BackendChoice,
    ::testing::Values(
        ChoiceCase { "SandboxWithoutConfiguration", false, nullptr, true, kEmulated, "", "" },
        ChoiceCase { "SandboxWithoutKernelLine", false, "# nothing chosen\n\n", true, kEmulated, "", "" },
        ChoiceCase { "SandboxEmulated", false, "kernel emulated\n", true, kEmulated, "", "" },
        ChoiceCase { "SandboxOnANamespace", false, "kernel nftables:kw-host\n", true, kNftables, "kw-host", "" },
        ChoiceCase { "SandboxOnItsOwnNamespace", false, "kernel nftables\n", true, kNftables, "", "" },
        ChoiceCase { "MachineRootWithoutConfiguration", true, nullptr, true, kNftables, "", "" },
        ChoiceCase { "MachineRootWithoutKernelLine", true, "# comment only\n", true, kNftables, "", "" },
        ChoiceCase { "MachineRootOnANamespace", true, "kernel nftables:lab\n", true, kNftables, "lab", "" },
        ChoiceCase { "MachineRootNeverEmulated", true, "kernel emulated\n", false, kEmulated, "",
                     "refusing to emulate the platform on the machine's own root \"/\"" },
        ChoiceCase { "NetworkLinePassedOver", false, "network host\nkernel nftables:n\nnetwork preferences\n", true,
                     kNftables, "n", "" },
        ChoiceCase { "LastLineCounts", false, "kernel nftables:a\nkernel emulated # back\n", true, kEmulated, "", "" }),
    [](const ::testing::TestParamInfo<ChoiceCase>& p) { return std::string(p.param.name); });

TEST(BackendConfiguration, RefusesWhatItDoesNotKnowWithTheLine)
{
    struct Row {
        const char* text;
        const char* error;
    };
    for (const Row r : { Row { "kernel bsd\n", "line 1: unknown setting" },
                         Row { "\nkernel nftables:../x\n", "line 2: unknown setting" },
                         Row { "kernel nftables:\n", "line 1: unknown setting" },
                         Row { "# ok\nkernel nftables\nfirewall on\n", "line 3: unknown setting" },
                         Row { "network wifi\n", "line 1: unknown setting" } }) {
        std::optional<KernelBackend> configured;
        std::string error;
        EXPECT_FALSE(kw::nft::parseBackendConfiguration(r.text, configured, error)) << r.text;
        EXPECT_EQ(error, r.error) << r.text;
    }
}

// Choosing a kernel rewrites its line and keeps the others (the network environment's).
TEST(BackendConfiguration, StoringKeepsTheOtherLines)
{
    kw::testing::TempRoot root;
    root.writeFile("/var/db/kw-platform/platform.conf", "# lab machine\nkernel nftables:a\nnetwork host\n");
    KernelBackend backend;
    backend.kind = KernelBackend::Kind::Nftables;
    backend.netns = "b";
    std::string error;
    ASSERT_TRUE(kw::nft::storeKernelBackend(backend, error)) << error;
    EXPECT_EQ(root.readFile("/var/db/kw-platform/platform.conf"), "# lab machine\nnetwork host\nkernel nftables:b\n");
    ASSERT_TRUE(kw::nft::loadKernelBackend(backend, error)) << error;
    EXPECT_EQ(backend.netns, "b");
}

// A copy of the command outside its system path (here the build folder's) never takes "/",
// even when KEEPWALL_ROOT names it. Only reading is asked, so a fault here could change nothing.
TEST(MachineRoot, BuildCopiesRefuseIt)
{
    for (const char* command : { "/kw-sysctl -n net.inet.ip.forwarding", "/kw-ipfw list" }) {
        const std::string line = "KEEPWALL_ROOT=/ " + std::string(KW_PLATFORM_BIN) + command + " 2>&1";
        FILE* p = ::popen(line.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        for (std::size_t n = 0; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
            out.append(buf, n);
        }
        const int rc = ::pclose(p);
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) != 0) << command;
        EXPECT_NE(out.find("refusing to emulate"), std::string::npos) << command << ": " << out;
    }
}

} // namespace
