// "try", "confirm" and "diff" on a sandbox root with the emulated platform commands.
#include "RunProgram.h"
#include "SafeChangeCommands.h"
#include "TempRoot.h"
#include "base/DistributedNotificationCenter.h"
#include "config/KeepwallPrefs.h"
#include "config/SettingsKeys.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using kw::Value;
using kw::testing::runAsRoot;
namespace keys = kw::keys;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class SafeChange : public ::testing::Test {
protected:
    // The root is made mode 0755 before the sandbox program fills it. That program must exit 0,
    // and then the three-rule expert setting becomes current.
    void SetUp() override
    {
        ::chmod(m_root.path().c_str(), 0755);
        const auto made = kw::testing::runProgram({ KW_SANDBOX_PATH, m_root.path() });
        ASSERT_EQ(made.exitStatus, 0) << made.err;
        ASSERT_TRUE(storeExpertSetting("add 1000 allow ip from any to any via lo*\n"
                                       "add 2000 allow tcp from any to any 22 in\n"
                                       "add 3000 deny tcp from any to any 23 in\n"));
    }

    // Stores one expert setting with the rule text and makes it current.
    static bool storeExpertSetting(const char* ruleText)
    {
        // Unlike the sharing tests' helper, this one returns the commit's result, so callers can
        // assert on it.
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

    void TearDown() override
    {
        // A trial left pending by a failed test must not outlive it.
        if (const auto pid = watchdogPid()) {
            ::kill(*pid, SIGKILL);
        }
    }

    kw::testing::ProgramResult wallctl(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv { WALLCTL_PATH };
        argv.insert(argv.end(), args.begin(), args.end());
        return runAsRoot(argv);
    }
    // Runs the sandbox's emulated ipfw inside the root, as root, so listing() shows the rules the
    // tool loaded there.
    kw::testing::ProgramResult ipfw(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv { m_root / "/sbin/ipfw" };
        argv.insert(argv.end(), args.begin(), args.end());
        return runAsRoot(argv);
    }
    std::string listing() { return ipfw({ "list" }).out; }

    // Gives nullopt when the pid file is absent; otherwise it parses the file with stol, which
    // throws if the text is not a number.
    std::optional<pid_t> watchdogPid()
    {
        std::error_code ec;
        if (!fs::exists(m_root / kw::tool::kTrialWatchdogPidPath, ec)) {
            return std::nullopt;
        }
        return static_cast<pid_t>(std::stol(m_root.readFile(kw::tool::kTrialWatchdogPidPath)));
    }

    bool trialPending() { return fs::exists(m_root / kw::tool::kTrialPendingPath); }

    // Waits until the trial's state is gone and its watchdog has ended; false after the timeout.
    bool trialEnds(pid_t watchdog, std::chrono::seconds timeout = 15s)
    {
        // Polls every 50ms. A trial has ended only when both the pending marker is gone and
        // kill(pid, 0) fails with ESRCH, because the marker's removal and the watchdog's exit are
        // checked separately.
        const auto giveUp = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < giveUp) {
            if (!trialPending() && ::kill(watchdog, 0) != 0 && errno == ESRCH) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::vector<std::string> errorsPosted()
    {
        std::vector<std::string> errors;
        // Drains notifications until none arrives for 100ms, keeping only the objects of error
        // notifications.
        while (auto n = m_observer.receive(100ms)) {
            if (n->name == "KWDistributedErrorNotification") {
                errors.push_back(n->object);
            }
        }
        return errors;
    }

    kw::testing::TempRoot m_root;
    kw::DistributedObserver m_observer;
};

TEST_F(SafeChange, TimeoutPutsBackTheRulesAndTheRuleFile)
{
    // The rules before: a sharing divert rule and one of the administrator's.
    ASSERT_EQ(ipfw({ "-q", "add", "100", "divert", "8668", "ip", "from", "any", "to", "any", "via", "en0" }).exitStatus,
              0);
    ASSERT_EQ(ipfw({ "-q", "add", "500", "allow", "udp", "from", "any", "to", "any", "53", "out" }).exitStatus, 0);
    m_root.writeFile("/etc/firewall.conf", "add 500 allow udp from any to any 53 out\n");
    const std::string before = listing();

    // A one-second trial: the new rules load at once and the tool prints the confirm command. The
    // rule file keeps the old rule 500 until the watchdog acts.
    const auto r = wallctl({ "try", "1" });
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("wallctl confirm"), std::string::npos);
    EXPECT_NE(listing().find("02000 allow tcp from any to any 22 in"), std::string::npos);
    // A restart during the trial boots the previous rules.
    EXPECT_EQ(m_root.readFile("/etc/firewall.conf"), "add 500 allow udp from any to any 53 out\n");
    // After the second passes, the watchdog must restore both the listing (divert 100 and rule
    // 500) and the rule file, post exactly one error, and leave the trial folder empty.
    const auto watchdog = watchdogPid();
    ASSERT_TRUE(watchdog);
    ASSERT_TRUE(trialEnds(*watchdog));
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(m_root.readFile("/etc/firewall.conf"), "add 500 allow udp from any to any 53 out\n");
    const auto errors = errorsPosted();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("were not confirmed within 1 seconds; the previous rules were put back"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(m_root / kw::tool::kTrialFolder));
}

TEST_F(SafeChange, ConfirmKeepsTheNewRulesAndASecondTryWaitsForIt)
{
    ASSERT_EQ(wallctl({ "try", "60" }).exitStatus, 0);
    const auto watchdog = watchdogPid();
    ASSERT_TRUE(watchdog);
    const std::string tried = listing();

    // A second try while one is pending is refused with status 2, and the loaded rules stay as
    // tried.
    const auto second = wallctl({ "try", "60" });
    EXPECT_EQ(second.exitStatus, 2);
    EXPECT_NE(second.err.find("already pending"), std::string::npos) << second.err;
    EXPECT_EQ(listing(), tried);

    // There was no rule file before the trial, so a restart now would start without rules.
    EXPECT_FALSE(fs::exists(m_root / "/etc/firewall.conf"));
    // Confirm stops the watchdog without changing the loaded rules, and writes the tried rules
    // into /etc/firewall.conf, which had not existed before.
    const auto confirmed = wallctl({ "confirm" });
    EXPECT_EQ(confirmed.exitStatus, 0) << confirmed.err;
    EXPECT_EQ(confirmed.out, "The new rules are kept\n");
    ASSERT_TRUE(trialEnds(*watchdog, 15s));
    EXPECT_EQ(listing(), tried);
    // Confirmed rules are the ones the next start loads.
    EXPECT_NE(m_root.readFile("/etc/firewall.conf").find("add 2000 allow tcp from any to any 22 in"),
              std::string::npos);
    EXPECT_TRUE(errorsPosted().empty());

    // Once confirmed, nothing is pending, so a second confirm exits 2.
    const auto again = wallctl({ "confirm" });
    EXPECT_EQ(again.exitStatus, 2);
    EXPECT_NE(again.err.find("No trial of new rules is pending"), std::string::npos);
    // Once confirmed, a new trial may start.
    EXPECT_EQ(wallctl({ "try", "60" }).exitStatus, 0);
    EXPECT_EQ(wallctl({ "confirm" }).exitStatus, 0);
}

TEST_F(SafeChange, RevertPutsTheRulesBackAtOnceWithoutAnError)
{
    const std::string before = listing();
    ASSERT_EQ(wallctl({ "try", "600" }).exitStatus, 0);
    const auto watchdog = watchdogPid();
    ASSERT_TRUE(watchdog);
    EXPECT_NE(listing(), before);
    // Revert restores the previous rules at once and stops the watchdog without posting an error.
    // A second revert then finds nothing pending.
    const auto r = wallctl({ "revert" });
    EXPECT_EQ(r.out, "The previous rules were put back\n") << r.err;
    ASSERT_TRUE(trialEnds(*watchdog, 15s));
    EXPECT_EQ(listing(), before);
    EXPECT_TRUE(errorsPosted().empty());
    EXPECT_NE(wallctl({ "revert" }).err.find("No trial of new rules is pending"), std::string::npos);
}

// Rules that do not pass the check never start a trial.
TEST_F(SafeChange, ATrialWhoseRulesDoNotLoadChangesNothing)
{
    ASSERT_EQ(ipfw({ "-q", "add", "500", "allow", "udp", "from", "any", "to", "any", "53", "out" }).exitStatus, 0);
    const std::string before = listing();
    ASSERT_TRUE(storeExpertSetting("add 2000 allow tcp from any to any 22 in\n"
                                   "add 2500 allow tcp from any to any 99999 in\n"));

    const auto started = std::chrono::steady_clock::now();
    const auto r = wallctl({ "try", "600" });
    EXPECT_EQ(r.exitStatus, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("could not be loaded; nothing was changed"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("are in force"), std::string::npos) << r.out;
    const auto errors = errorsPosted();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Error activating firewall filters: Line 2: "), std::string::npos) << errors[0];
    // The tool must return well before the 600 seconds asked for, showing that no trial period was
    // waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s); // not the trial's ten minutes
    EXPECT_FALSE(trialPending());
    EXPECT_FALSE(watchdogPid());
    EXPECT_EQ(listing(), before);
    // A new trial may start at once.
    EXPECT_EQ(wallctl({ "revert" }).exitStatus, 2);
}

TEST_F(SafeChange, KillingTheCallersProcessGroupStillReverts)
{
    const std::string before = listing();
    // The child runs try in a process group of its own and then waits in pause() until killed. The
    // parent also calls setpgid, so the group exists whichever process runs first.
    const pid_t caller = ::fork();
    if (caller == 0) {
        ::setpgid(0, 0);
        const auto r = wallctl({ "try", "1" });
        ::pause(); // the caller stays until it is killed, with the terminal's process group
        // std::_Exit leaves the child without running exit handlers or the test framework's
        // shutdown inherited from the parent.
        std::_Exit(r.exitStatus);
    }
    ::setpgid(caller, caller);
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    // Waits up to 10s for the trial to write its watchdog pid before killing the group.
    while (!watchdogPid() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(20ms);
    }
    const auto watchdog = watchdogPid();
    ASSERT_TRUE(watchdog);
    ::kill(-caller, SIGKILL);
    ::kill(-caller, SIGHUP);
    int status = 0;
    ::waitpid(caller, &status, 0);
    ASSERT_TRUE(trialEnds(*watchdog));
    EXPECT_EQ(listing(), before);
}

TEST_F(SafeChange, ArgumentsOutsideTheRangeAreRefused)
{
    // Zero, a negative number, text, 86401 and an empty argument are each refused with status 2
    // and the usage hint, and none of them leaves a trial pending. A missing argument gets the
    // same hint.
    for (const char* seconds : { "0", "-5", "abc", "86401", "" }) {
        const auto r = wallctl({ "try", seconds });
        EXPECT_EQ(r.exitStatus, 2) << seconds;
        EXPECT_NE(r.err.find("give the seconds to wait"), std::string::npos) << seconds;
        EXPECT_FALSE(trialPending()) << seconds;
    }
    EXPECT_NE(wallctl({ "try" }).err.find("give the seconds to wait"), std::string::npos);
    EXPECT_FALSE(trialPending());
}

TEST_F(SafeChange, DiffOfTheActiveSettingAndTheKernel)
{
    // Kernel empty: every rule of the setting is missing.
    auto r = wallctl({ "diff" });
    // diff exits 1 when the setting and the kernel differ and 0 when they match. With an empty
    // kernel the hunk header is -1,3 +0,0 and all three rules are shown as removed.
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "--- active setting\n+++ loaded rules\n@@ -1,3 +0,0 @@\n"
                     "-01000 allow ip from any to any via lo*\n-02000 allow tcp from any to any 22 in\n"
                     "-03000 deny tcp from any to any 23 in\n");

    ASSERT_EQ(wallctl({ "activate" }).exitStatus, 0);
    r = wallctl({ "diff" });
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    EXPECT_EQ(r.out, "");

    // Traffic changes counters, never the comparison.
    ipfw({ "zero" });
    ASSERT_EQ(ipfw({ "-q", "add", "2500", "deny", "udp", "from", "any", "to", "any", "137" }).exitStatus, 0);
    r = wallctl({ "diff" });
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "--- active setting\n+++ loaded rules\n@@ -1,3 +1,4 @@\n"
                     " 01000 allow ip from any to any via lo*\n 02000 allow tcp from any to any 22 in\n"
                     "+02500 deny udp from any to any 137\n 03000 deny tcp from any to any 23 in\n");
}

} // namespace
