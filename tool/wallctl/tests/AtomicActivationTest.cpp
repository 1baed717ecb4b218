// Activation is all or nothing, and the listings tell what the kernel holds: on a sandbox root
// with the emulated kernel, and on a kernel root driving a network namespace this test makes
// (a "host" namespace under Keepwall's control and a "peer" joined to it by a veth pair; both
// are removed when the test ends, whatever its outcome).
#include "NamespaceSupport.h"
#include "NftKernel.h"
#include "RunProgram.h"
#include "SafeChangeCommands.h"
#include "TempRoot.h"
#include "base/DistributedNotificationCenter.h"
#include "config/KeepwallPrefs.h"
#include "config/SettingsKeys.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

using kw::Value;
using kw::testing::runAsRoot;
namespace keys = kw::keys;
namespace fs = std::filesystem;
namespace netns = kw::nft::netns;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHostAddress = "10.78.1.1";
constexpr const char* kPeerAddress = "10.78.1.2";
constexpr int kDeniedPort = 5001;
constexpr int kOpenPort = 5002;

// The rules in force before each bad activation: one port denied to the peer.
constexpr const char* kGoodRules = "add 1000 allow ip from any to any via lo*\n"
                                   "add 2000 deny tcp from any to any 5001 in\n"
                                   "add 3000 allow ip from any to any\n";

enum class RootKind { Emulated, Kernel };

class AtomicActivation : public ::testing::TestWithParam<RootKind> {
protected:
    void SetUp() override
    {
        ::chmod(m_root.path().c_str(), 0755);
        if (GetParam() == RootKind::Kernel) {
            switch (m_bed.make("kwat", "kwat0", kHostAddress, "kwat1", kPeerAddress)) {
            case netns::HostPeerBed::Outcome::Unavailable:
                GTEST_SKIP() << "needs root and network namespaces (ip netns add)";
            case netns::HostPeerBed::Outcome::Failed:
                FAIL() << "cannot build the namespace test bed";
            case netns::HostPeerBed::Outcome::Made:
                break;
            }
            if (const auto failure = netns::makeKernelRoot(m_root.path(), m_bed.host())) {
                FAIL() << *failure;
            }
        } else {
            const auto made = kw::testing::runProgram({ std::string(KW_PLATFORM_BIN) + "/kw-sandbox", m_root.path() });
            ASSERT_EQ(made.exitStatus, 0) << made.err;
        }
    }

    void TearDown() override
    {
        // A trial left pending by a failed test must not outlive it.
        std::error_code ec;
        if (fs::exists(m_root / kw::tool::kTrialWatchdogPidPath, ec)) {
            ::kill(static_cast<pid_t>(std::stol(m_root.readFile(kw::tool::kTrialWatchdogPidPath))), SIGKILL);
        }
        m_bed.remove();
    }

    bool kernel() const { return GetParam() == RootKind::Kernel; }

    static bool storeExpertSetting(const std::string& ruleText)
    {
        Value s;
        s.set(keys::kSettingName, Value("Expert"));
        s.set(keys::kConfigMode, Value("2"));
        s.set(keys::kExpertConfigText, Value(ruleText));
        kw::KeepwallPrefs prefs;
        Value stored;
        stored.set("S", s);
        prefs.takeValue(stored, keys::kStoredSettings);
        prefs.setCurrentSettingsKey("S");
        return prefs.commitChanges();
    }

    kw::testing::ProgramResult wallctl(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv { WALLCTL_PATH };
        argv.insert(argv.end(), args.begin(), args.end());
        return runAsRoot(argv);
    }
    kw::testing::ProgramResult ipfw(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv { m_root / "/sbin/ipfw" };
        argv.insert(argv.end(), args.begin(), args.end());
        return runAsRoot(argv);
    }
    std::string listing() { return ipfw({ "list" }).out; }

    // Runs nft in the host namespace (never the machine's own).
    int nft(const std::string& command) { return netns::shell("ip netns exec " + m_bed.host() + " nft " + command); }

    std::vector<std::string> errorsPosted()
    {
        std::vector<std::string> errors;
        while (auto n = m_observer.receive(100ms)) {
            if (n->name == "KWDistributedErrorNotification") {
                errors.push_back(n->object);
            }
        }
        return errors;
    }

    // A connection from the peer to the host's port: true when it is accepted. Only on the
    // kernel root, where real packets pass the rules.
    bool peerConnects(int port)
    {
        const int listener = netns::socketIn(m_bed.host(), SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in at = netns::endpoint(kHostAddress, port);
        EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        ::listen(listener, 4);
        const int client = netns::socketIn(m_bed.peer(), SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(client, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        pollfd p { client, POLLOUT, 0 };
        int error = ETIMEDOUT;
        if (::poll(&p, 1, netns::kWaitMs) == 1) {
            socklen_t len = sizeof error;
            ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &len);
        }
        ::close(client);
        ::close(listener);
        return error == 0;
    }

    // The good rules are in force: listed, and on the kernel enforced on real packets.
    void expectGoodRulesInForce(const std::string& context)
    {
        EXPECT_NE(listing().find("02000 deny tcp from any to any 5001 in"), std::string::npos) << context;
        if (kernel()) {
            EXPECT_FALSE(peerConnects(kDeniedPort)) << context;
            EXPECT_TRUE(peerConnects(kOpenPort)) << context;
        }
    }

    kw::testing::TempRoot m_root;
    netns::HostPeerBed m_bed;
    kw::DistributedObserver m_observer;
};

// Skipto rules with as many different targets, each target a rule of its own.
std::string skiptoRules(int targets)
{
    std::string text;
    for (int i = 0; i < targets; ++i) {
        text += "add " + std::to_string(100 + i) + " skipto " + std::to_string(200 + i) + " tcp from any to any " +
                std::to_string(6000 + i) + "\n";
    }
    for (int i = 0; i < targets; ++i) {
        text += "add " + std::to_string(200 + i) + " count ip from any to any\n";
    }
    return text;
}

TEST_P(AtomicActivation, ASettingThatDoesNotLoadKeepsTheRulesInForce)
{
    struct Row {
        const char* name;
        std::string text;
        std::string message; // what the error notification says after the common prefix
        bool kernelOnly;     // the emulated filter takes it
    };
    const Row rows[] = {
        { "grammar error", "add 100 allow ip from any to any\nadd 900 allow frobnicate from nowhere to banana\n",
          "Error activating firewall filters: Line 2: invalid protocol ``frobnicate''", false },
        { "rule number out of range", "add 70000 deny ip from any to any\n",
          "Error activating firewall filters: Line 1: illegal rule number 70000", false },
        { "not a command", "# comment\n\nfrobnicate now\n", "Error activating firewall filters: Line 3: bad command",
          false },
        { "construct the kernel cannot express",
          "add 100 allow ip from any to any\nadd 3000 tee 8000 ip from any to any\n",
          "Error activating firewall filters: Line 2: the kernel backend cannot enforce tee", true },
        { "too many skipto targets for the kernel", skiptoRules(15), "Error activating firewall filters: ", true },
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(storeExpertSetting(kGoodRules));
        const auto good = wallctl({ "activate" });
        ASSERT_EQ(good.exitStatus, 0) << row.name << good.err;
        const std::string before = listing();
        const std::string ruleFile = m_root.readFile("/etc/firewall.conf");
        expectGoodRulesInForce(std::string(row.name) + ", before");
        errorsPosted();

        ASSERT_TRUE(storeExpertSetting(row.text));
        const auto bad = wallctl({ "activate" });
        const auto errors = errorsPosted();
        if (row.kernelOnly && !kernel()) {
            EXPECT_EQ(bad.exitStatus, 0) << row.name << bad.err;
            continue;
        }
        EXPECT_EQ(bad.exitStatus, 2) << row.name;
        ASSERT_EQ(errors.size(), 1u) << row.name;
        const std::string prefix = "The Firewall Utility tool reported an error: " + row.message;
        EXPECT_EQ(errors[0].rfind(prefix, 0), 0u) << row.name << ": " << errors[0];
        // Never an exit status read as an error number.
        EXPECT_EQ(errors[0].find("Machine is not on the network"), std::string::npos) << errors[0];
        EXPECT_EQ(listing(), before) << row.name;
        EXPECT_EQ(m_root.readFile("/etc/firewall.conf"), ruleFile) << row.name;
        EXPECT_FALSE(fs::exists(m_root / kw::KeepwallPrefs::kCandidateRuleFilePath)) << row.name;
        expectGoodRulesInForce(std::string(row.name) + ", after");
    }
}

TEST_P(AtomicActivation, TheRuleFileReplacesTheRulesInOneLoad)
{
    ASSERT_TRUE(storeExpertSetting(kGoodRules));
    ASSERT_EQ(wallctl({ "activate" }).exitStatus, 0);
    const std::string ruleFile = m_root.readFile("/etc/firewall.conf");
    EXPECT_EQ(ruleFile, std::string(kw::KeepwallPrefs::kRuleFileHeader) + kGoodRules);
    // Loading it again (as the boot script does) replaces, never appends.
    ASSERT_EQ(ipfw({ "-q", "add", "4000", "deny", "udp", "from", "any", "to", "any", "53" }).exitStatus, 0);
    ASSERT_EQ(ipfw({ "-q", "/etc/firewall.conf" }).exitStatus, 0);
    EXPECT_EQ(listing(), "01000 allow ip from any to any via lo*\n02000 deny tcp from any to any 5001 in\n"
                         "03000 allow ip from any to any\n65535 allow ip from any to any\n");
    expectGoodRulesInForce("after the reload");
}

// Rule files that ipfw itself cannot take: the check and the load change nothing.
TEST_P(AtomicActivation, RuleFilesThatCannotBeTakenChangeNothing)
{
    ASSERT_TRUE(storeExpertSetting(kGoodRules));
    ASSERT_EQ(wallctl({ "activate" }).exitStatus, 0);
    const std::string before = listing();
    struct Row {
        const char* name;
        const char* text; // nullptr: no file at all
        int status;
        const char* message;
    };
    const Row rows[] = {
        { "missing file", nullptr, 66, "ipfw: /etc/candidate.conf: No such file or directory" },
        { "empty file", "", 0, "" },
        { "bad line after the flush", "-f flush\nadd 100 allow ip from any to any\nadd 200 bogus\n", 64,
          "ipfw: Line 3: " },
    };
    for (const auto& row : rows) {
        fs::remove(m_root / "/etc/candidate.conf");
        if (row.text != nullptr) {
            m_root.writeFile("/etc/candidate.conf", row.text);
        }
        const auto checked = ipfw({ "-n", "-q", "/etc/candidate.conf" });
        EXPECT_EQ(checked.exitStatus, row.status) << row.name;
        EXPECT_EQ(checked.err.rfind(row.message, 0), 0u) << row.name << ": " << checked.err;
        EXPECT_EQ(listing(), before) << row.name;
        if (kernel() || row.status != 64) {
            // The emulated load keeps the lines before a bad one, as the platform's did; the
            // kernel's load is one transaction.
            EXPECT_EQ(ipfw({ "-q", "/etc/candidate.conf" }).exitStatus, row.status) << row.name;
            EXPECT_EQ(listing(), before) << row.name;
        }
    }
    expectGoodRulesInForce("after the rule files");
}

TEST_P(AtomicActivation, ActivationWhileATrialIsPendingIsRefused)
{
    ASSERT_TRUE(storeExpertSetting(kGoodRules));
    ASSERT_EQ(wallctl({ "activate" }).exitStatus, 0);
    const std::string before = listing();
    ASSERT_TRUE(storeExpertSetting("add 2000 deny tcp from any to any 5002 in\n"));
    ASSERT_EQ(wallctl({ "try", "600" }).exitStatus, 0);
    const std::string tried = listing();
    ASSERT_NE(tried, before);
    errorsPosted();

    ASSERT_TRUE(storeExpertSetting("add 2000 deny tcp from any to any 5003 in\n"));
    for (const auto& args : { std::vector<std::string> { "activate" }, std::vector<std::string> { "try", "60" } }) {
        const auto r = wallctl(args);
        EXPECT_EQ(r.exitStatus, 2) << args[0];
        EXPECT_NE(r.err.find("wallctl confirm"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("wallctl revert"), std::string::npos) << r.err;
        EXPECT_EQ(listing(), tried) << args[0];
    }
    const auto errors = errorsPosted();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("A trial of new rules is pending"), std::string::npos) << errors[0];

    // Settled, the trial no longer stands in the way.
    ASSERT_EQ(wallctl({ "revert" }).exitStatus, 0);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(wallctl({ "activate" }).exitStatus, 0);
    EXPECT_NE(listing().find("02000 deny tcp from any to any 5003 in"), std::string::npos);
}

TEST_P(AtomicActivation, UninstallLeavesTheRulesInForce)
{
    ASSERT_TRUE(storeExpertSetting(kGoodRules));
    ASSERT_EQ(wallctl({ "activate" }).exitStatus, 0);
    const std::string before = listing();
    ASSERT_EQ(wallctl({ "install" }).exitStatus, 0);
    const auto r = wallctl({ "uninstall" });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(listing(), before);
    expectGoodRulesInForce("after uninstall");
    // "clear" is the command that opens the host.
    EXPECT_EQ(wallctl({ "clear" }).exitStatus, 0);
    EXPECT_EQ(listing(), "65535 allow ip from any to any\n");
    if (kernel()) {
        EXPECT_TRUE(peerConnects(kDeniedPort));
    }
}

std::string rootName(const ::testing::TestParamInfo<RootKind>& param)
{
    return param.param == RootKind::Kernel ? "Kernel" : "Emulated";
}

INSTANTIATE_TEST_SUITE_P(Roots, AtomicActivation, ::testing::Values(RootKind::Emulated, RootKind::Kernel), rootName);

// What the kernel holds is what the kernel root lists, whatever the state file remembers.
class KernelTruth : public AtomicActivation {};

TEST_P(KernelTruth, ATableChangedBehindTheToolsBackIsListedAsItIs)
{
    ASSERT_TRUE(storeExpertSetting(kGoodRules));
    ASSERT_EQ(wallctl({ "activate" }).exitStatus, 0);
    ASSERT_EQ(wallctl({ "diff" }).exitStatus, 0);
    const std::string packet =
        std::string("in via kwat0 tcp ") + kPeerAddress + ":40000 -> " + kHostAddress + ":5001 setup";
    auto asked = runAsRoot({ KW_WHATIF_PATH, "--loaded", packet });
    EXPECT_NE(asked.out.find("verdict: rule 2000 deny\n"), std::string::npos) << asked.out << asked.err;

    // Another program empties the incoming pass: the rules of both passes stay listed, the
    // incoming-only one goes.
    ASSERT_EQ(nft("flush chain inet keepwall in_0"), 0);
    EXPECT_EQ(listing(), "01000 allow ip from any to any via lo*\n03000 allow ip from any to any\n"
                         "65535 allow ip from any to any\n");
    EXPECT_EQ(wallctl({ "diff" }).exitStatus, 1);

    // The table deleted (as after a restart without the boot job): only the default rule.
    ASSERT_EQ(wallctl({ "activate" }).exitStatus, 0);
    ASSERT_EQ(nft("delete table inet keepwall"), 0);
    // Asked first, before any listing could bring the state file up to date.
    asked = runAsRoot({ KW_WHATIF_PATH, "--loaded", packet });
    EXPECT_NE(asked.out.find("verdict: rule 65535 allow\n"), std::string::npos) << asked.out << asked.err;
    EXPECT_EQ(listing(), "65535 allow ip from any to any\n");
    EXPECT_EQ(ipfw({ "-at", "list" }).out.find("02000"), std::string::npos);
    const auto diff = wallctl({ "diff" });
    EXPECT_EQ(diff.exitStatus, 1);
    EXPECT_NE(diff.out.find("-02000 deny tcp from any to any 5001 in"), std::string::npos) << diff.out;

    // A change starts from the kernel's rules, not from the remembered ones.
    ASSERT_EQ(ipfw({ "-q", "add", "4000", "deny", "udp", "from", "any", "to", "any", "53" }).exitStatus, 0);
    EXPECT_EQ(listing(), "04000 deny udp from any to any 53\n65535 allow ip from any to any\n");
    EXPECT_TRUE(peerConnects(kDeniedPort));
}

TEST_P(KernelTruth, ATableItCannotRecogniseIsReportedNotPapered)
{
    ASSERT_TRUE(storeExpertSetting(kGoodRules));
    ASSERT_EQ(wallctl({ "activate" }).exitStatus, 0);
    ASSERT_EQ(nft("add counter inet keepwall r999999"), 0);
    ASSERT_EQ(nft("insert rule inet keepwall in_0 counter name r999999"), 0);
    const auto r = ipfw({ "list" });
    EXPECT_EQ(r.exitStatus, 74);
    EXPECT_NE(r.err.find("holds rules this system root did not load"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(wallctl({ "diff" }).exitStatus, 2);
    // A load replaces it with the rules asked for.
    EXPECT_EQ(wallctl({ "activate" }).exitStatus, 0);
    EXPECT_EQ(ipfw({ "list" }).exitStatus, 0);
    expectGoodRulesInForce("after the load");
}

// The check hands the kernel the whole transaction, so what only the kernel refuses (here a
// rule counting on a named counter the table lacks) fails it, and nothing of it stays.
TEST_P(KernelTruth, TheCheckLetsTheKernelJudgeAndKeepsNothing)
{
    struct Row {
        const char* name;
        const char* script;
        bool passes;
    };
    const Row rows[] = {
        { "a table", "add table inet kwcheck\nadd chain inet kwcheck a\n", true },
        { "a counter the table lacks",
          "add table inet kwcheck\nadd chain inet kwcheck a { type filter hook input priority 0; }\n"
          "add rule inet kwcheck a counter name nope\n",
          false },
    };
    for (const auto& row : rows) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Only the child enters the bed's namespace.
            const int ns = ::open(("/var/run/netns/" + m_bed.host()).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                std::_Exit(3);
            }
            kw::nft::NftKernel kernel;
            std::string error;
            std::_Exit(kernel.check(row.script, error) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << row.name;
        EXPECT_EQ(WEXITSTATUS(status), row.passes ? 0 : 1) << row.name;
        int listed = 0;
        const std::string tables = netns::capture("ip netns exec " + m_bed.host() + " nft list tables", listed);
        EXPECT_EQ(tables.find("kwcheck"), std::string::npos) << row.name << ": " << tables;
    }
}

INSTANTIATE_TEST_SUITE_P(Roots, KernelTruth, ::testing::Values(RootKind::Kernel), rootName);

} // namespace
