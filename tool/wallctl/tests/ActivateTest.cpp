/*
 * Tests "activate" and "generate" as root inside a temporary system root whose "/sbin/ipfw" is a
 * shell script. The script logs each call to "ipfw.calls" and copies the file it is given to
 * "checked.conf" or "loaded.conf", so a test sees both the order of calls and the exact text ipfw
 * received. The fixture stores one setting as current, runs the built tool, and collects the error
 * notifications it posts. The cases cover check-then-load, the wording of each failure, links in
 * the way, refused text, the rule-number limit and IP sharing's rules.
 */
#include "RunProgram.h"
#include "TempRoot.h"
#include "base/DistributedNotificationCenter.h"
#include "config/KeepwallPrefs.h"
#include "config/SettingsKeys.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

using kw::Value;
using kw::testing::runAsRoot;
namespace keys = kw::keys;
namespace fs = std::filesystem;

namespace {

// Records every call of the root's ipfw; the check ("-n -q FILE") and the load ("-q FILE") end
// as the test asks.
std::string recordingIpfw(const std::string& loadOutcome, const std::string& checkOutcome = "exit 0")
{
    // Paths reach ipfw as the root sees them, so $KEEPWALL_ROOT is put in front to copy them; "-n
    // -q FILE" has the path in $3, "-q FILE" in $2.
    return "printf '%s\\n' \"$*\" >> \"$KEEPWALL_ROOT/ipfw.calls\"\n"
           "if [ \"$1\" = -n ]; then cp \"$KEEPWALL_ROOT$3\" \"$KEEPWALL_ROOT/checked.conf\"; " +
           checkOutcome +
           "; fi\n"
           "if [ \"$1\" = -q ]; then cp \"$KEEPWALL_ROOT$2\" \"$KEEPWALL_ROOT/loaded.conf\"; " +
           loadOutcome + "; fi\n";
}

// The log of a full activation: the candidate file is checked, then the real file is loaded.
constexpr const char* kCalls = "-n -q /etc/firewall.conf.new\n-q /etc/firewall.conf\n";
// Every rule file starts with this header, the one flush line; the setting's own text follows it.
const std::string kHeader = kw::KeepwallPrefs::kRuleFileHeader;

// Mode "0" with one interface whose firewall is on and whose incoming traffic is allowed by
// default.
Value quickSetting(const std::string& interfaceName)
{
    Value iface;
    iface.set(keys::kInterfaceName, Value(interfaceName));
    iface.set(keys::kEnableFirewall, Value::integer(1));
    iface.set(keys::kDefaultIncomingAllow, Value::integer(1));
    Value s;
    s.set(keys::kSettingName, Value("Quick"));
    s.set(keys::kConfigMode, Value("0"));
    s.set(keys::kInterfaceList, Value(Value::Array { iface }));
    return s;
}

// Mode "2": the given text is the setting's rules as they stand.
Value expertSetting(const std::string& text)
{
    Value s;
    s.set(keys::kSettingName, Value("Expert"));
    s.set(keys::kConfigMode, Value("2"));
    s.set(keys::kExpertConfigText, Value(text));
    return s;
}

class Activate : public ::testing::Test {
protected:
    // "/etc" must exist for the rule file to be written.
    void SetUp() override { fs::create_directories(m_root / "/etc"); }

    // Stores the setting under key "S" and makes it current; a failed commit ends the test.
    void storeCurrent(const Value& setting)
    {
        kw::KeepwallPrefs prefs;
        Value stored;
        stored.set("S", setting);
        prefs.takeValue(stored, keys::kStoredSettings);
        prefs.setCurrentSettingsKey("S");
        ASSERT_TRUE(prefs.commitChanges());
    }

    kw::testing::ProgramResult wallctl(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv { WALLCTL_PATH };
        argv.insert(argv.end(), args.begin(), args.end());
        return runAsRoot(argv);
    }

    // Drains notifications until 50 ms pass with none, keeping the message text of error
    // notifications only.
    std::vector<std::string> errorsPosted()
    {
        std::vector<std::string> errors;
        while (auto n = m_observer.receive(std::chrono::milliseconds(50))) {
            if (n->name == "KWDistributedErrorNotification") {
                errors.push_back(n->object);
            }
        }
        return errors;
    }

    kw::testing::TempRoot m_root;
    // Made with the fixture, so it catches what the tool posts during the test.
    kw::DistributedObserver m_observer;
};

// The whole text of an error notification; each test here expects code 0.
std::string errorText(const std::string& message, int code)
{
    return "The Firewall Utility tool reported an error: " + message + "\nCode:" + std::to_string(code);
}

} // namespace

TEST_F(Activate, ChecksTheRuleFileAsideThenLoadsItInOneRun)
{
    m_root.writeScript("/sbin/ipfw", recordingIpfw("exit 0"));
    storeCurrent(quickSetting("en0"));
    const auto r = wallctl({ "activate" });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(m_root.readFile("/ipfw.calls"), kCalls);
    const std::string written = m_root.readFile("/etc/firewall.conf");
    // The file's own first line replaces the rules in force: there is no separate flush.
    ASSERT_EQ(written.rfind(kHeader, 0), 0u) << written;
    EXPECT_NE(written.find("add 1000 allow ip from any to any via lo*\n"), std::string::npos);
    EXPECT_NE(written.find(" via en0"), std::string::npos);
    EXPECT_EQ(m_root.readFile("/checked.conf"), written);
    EXPECT_EQ(m_root.readFile("/loaded.conf"), written);
    EXPECT_FALSE(fs::exists(m_root / kw::KeepwallPrefs::kCandidateRuleFilePath));
    // The text generate prints is the setting's alone.
    EXPECT_EQ(wallctl({ "generate", "0" }).out, written.substr(kHeader.size()) + "\n");
    EXPECT_TRUE(errorsPosted().empty());
}

// Each row sets what the check and the load do, the message expected (if any) and the ipfw calls
// expected; after a failed check, no load is made.
TEST_F(Activate, ReportsEachOutcomeOfTheLoad)
{
    struct Row {
        std::string checkOutcome;
        std::string loadOutcome;
        std::string expected; // empty: nothing reported
        const char* calls;
    };
    const std::string failed = "Error activating firewall filters: ";
    const Row rows[] = {
        { "exit 0", "exit 0", "", kCalls },
        // ipfw's own message, its line counted in the setting's text (the flush line is not the
        // user's), and never an exit status read as an error number.
        { "echo 'ipfw: Line 3: invalid protocol frobnicate' >&2; exit 64", "exit 0",
          errorText(failed + "Line 2: invalid protocol frobnicate", 0), "-n -q /etc/firewall.conf.new\n" },
        { "echo 'ipfw: the kernel refused it' >&2; echo 'usage: ...' >&2; exit 71", "exit 0",
          errorText(failed + "the kernel refused it", 0), "-n -q /etc/firewall.conf.new\n" },
        { "exit 3", "exit 0", errorText(failed + "ipfw ended with status 3", 0), "-n -q /etc/firewall.conf.new\n" },
        { "kill -9 $$", "exit 0", errorText(failed + "ipfw was ended by signal 9", 0),
          "-n -q /etc/firewall.conf.new\n" },
        // Checked, then refused at the load: the same account of it.
        { "exit 0", "echo 'ipfw: Line 2: gone' >&2; exit 64", errorText(failed + "Line 1: gone", 0), kCalls },
    };
    storeCurrent(expertSetting("add 2000 allow ip from any to any\n"));
    for (const auto& row : rows) {
        // The rule file is reset for each row so a failed activation can be seen to leave it
        // alone.
        m_root.writeFile("/etc/firewall.conf", "previous rules\n");
        fs::remove(m_root / "/ipfw.calls");
        m_root.writeScript("/sbin/ipfw", recordingIpfw(row.loadOutcome, row.checkOutcome));
        const auto r = wallctl({ "activate" });
        const auto errors = errorsPosted();
        EXPECT_EQ(m_root.readFile("/ipfw.calls"), row.calls) << row.checkOutcome << row.loadOutcome;
        if (row.expected.empty()) {
            EXPECT_EQ(r.exitStatus, 0);
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(m_root.readFile("/etc/firewall.conf"), kHeader + "add 2000 allow ip from any to any\n");
        } else {
            // Status 2 stands for a failed command.
            EXPECT_EQ(r.exitStatus, 2) << row.checkOutcome << row.loadOutcome;
            ASSERT_EQ(errors.size(), 1u) << row.checkOutcome << row.loadOutcome;
            EXPECT_EQ(errors[0], row.expected);
            // What failed to load is not what the next start loads.
            EXPECT_EQ(m_root.readFile("/etc/firewall.conf"), "previous rules\n");
        }
        EXPECT_FALSE(fs::exists(m_root / kw::KeepwallPrefs::kCandidateRuleFilePath));
    }
}

TEST_F(Activate, MissingIpfwCountsAsTheShellsStatus127)
{
    // No fake ipfw is written for this test, so running it fails.
    storeCurrent(expertSetting(""));
    wallctl({ "activate" });
    const auto errors = errorsPosted();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], errorText("Error activating firewall filters: ipfw could not be run", 0));
}

// An empty text asks for the default rule alone (an open host): the file holds the flush only.
TEST_F(Activate, ExpertSettingWithEmptyTextLoadsTheFlushOnly)
{
    m_root.writeScript("/sbin/ipfw", recordingIpfw("exit 0"));
    storeCurrent(expertSetting(""));
    wallctl({ "activate" });
    EXPECT_TRUE(fs::exists(m_root / "/etc/firewall.conf"));
    EXPECT_EQ(m_root.readFile("/etc/firewall.conf"), kHeader);
    EXPECT_EQ(m_root.readFile("/ipfw.calls"), kCalls);
}

TEST_F(Activate, UnwritableRuleFileChangesNothing)
{
    m_root.writeScript("/sbin/ipfw", recordingIpfw("exit 0"));
    storeCurrent(quickSetting("en0"));
    // The rule file's name is taken by a folder, so the check runs but the file cannot replace it.
    fs::create_directories(m_root / "/etc/firewall.conf"); // a folder in the way: the rename fails
    wallctl({ "activate" });
    EXPECT_EQ(m_root.readFile("/ipfw.calls"), "-n -q /etc/firewall.conf.new\n") << "checked, never loaded";
    const auto errors = errorsPosted();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], errorText("Unable to write to file /etc/firewall.conf", 0));
}

TEST_F(Activate, NeverWritesThroughASymbolicLink)
{
    m_root.writeScript("/sbin/ipfw", recordingIpfw("exit 0"));
    m_root.writeFile("/etc/passwd-like", "precious\n");
    fs::create_symlink(m_root / "/etc/passwd-like", m_root / "/etc/firewall.conf");
    storeCurrent(expertSetting("add 2000 deny ip from any to any\n"));
    wallctl({ "activate" });
    // The link's target keeps its text; the link itself is replaced by a plain file.
    EXPECT_EQ(m_root.readFile("/etc/passwd-like"), "precious\n");
    EXPECT_FALSE(fs::is_symlink(m_root / "/etc/firewall.conf"));
    EXPECT_EQ(m_root.readFile("/etc/firewall.conf"), kHeader + "add 2000 deny ip from any to any\n");
}

TEST_F(Activate, RefusesTextThatWouldAddLinesToTheRuleFile)
{
    m_root.writeScript("/sbin/ipfw", recordingIpfw("exit 0"));
    m_root.writeFile("/etc/firewall.conf", "old rules\n");
    // A line break in the interface name would put an extra rule line into the file; the refusal
    // comes before ipfw is called at all.
    storeCurrent(quickSetting("en0\nadd 100 allow ip from any to any"));
    wallctl({ "activate" });
    EXPECT_EQ(m_root.readFile("/etc/firewall.conf"), "old rules\n");
    EXPECT_FALSE(fs::exists(m_root / "/ipfw.calls"));
    const auto errors = errorsPosted();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(
        errors[0].rfind("The Firewall Utility tool reported an error: Unable to write to file /etc/firewall.conf: ", 0),
        0u)
        << errors[0];
}

TEST_F(Activate, WrongKindsOfValuesEndTheCommandThroughTheExceptionHandler)
{
    m_root.writeScript("/sbin/ipfw", recordingIpfw("exit 0"));
    Value setting = quickSetting("en0");
    // The interface name is an array rather than a string, so reading it as text raises the
    // exception.
    setting.get(keys::kInterfaceList)->array()->at(0).set(keys::kInterfaceName, Value(Value::Array { Value("x") }));
    storeCurrent(setting);
    for (const std::string word : { "activate", "generate" }) {
        const auto r = wallctl({ word, "0" });
        EXPECT_EQ(r.exitStatus, 2) << word; // the command failed
        EXPECT_NE(r.err.find("Exception raised:"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(m_root / "/etc/firewall.conf"));
    EXPECT_FALSE(fs::exists(m_root / "/ipfw.calls"));
}

TEST_F(Activate, ConsoleReceivesTheToolsMessagesWhenTheRootHasOne)
{
    // With "/dev/console" present under the root, ipfw's messages go there and not to the tool's
    // stderr.
    m_root.writeFile("/dev/console", "");
    m_root.writeScript("/sbin/ipfw", "echo \"ipfw says $*\" >&2\n");
    storeCurrent(expertSetting(""));
    const auto r = wallctl({ "activate" });
    const std::string console = m_root.readFile("/dev/console");
    EXPECT_NE(console.find("ipfw says -n -q /etc/firewall.conf.new"), std::string::npos) << console;
    EXPECT_NE(console.find("ipfw says -q /etc/firewall.conf\n"), std::string::npos) << console;
    EXPECT_EQ(r.err.find("ipfw says"), std::string::npos);
}

TEST_F(Activate, GenerateOutOfRangePrintsAnEmptyLine)
{
    storeCurrent(quickSetting("en0"));
    // The index points past the one stored setting, so nothing but the line end is printed.
    EXPECT_EQ(wallctl({ "generate", "99" }).out, "\n");
}

TEST_F(Activate, TextThatNoGeneratedFileHoldsDoesNotBlockActivation)
{
    m_root.writeScript("/sbin/ipfw", recordingIpfw("exit 0"));
    Value setting = quickSetting("en0");
    Value disabled;
    // This interface's firewall is off, so its name and label never reach the file and their line
    // breaks cause no refusal.
    disabled.set(keys::kInterfaceName, Value("en1\nadd 1 allow ip from any to any"));
    disabled.set(keys::kInterfaceLabel, Value("Label\nwith a break"));
    disabled.set(keys::kEnableFirewall, Value::integer(0));
    setting.get(keys::kInterfaceList)->array()->push_back(disabled);
    storeCurrent(setting);
    wallctl({ "activate" });
    EXPECT_EQ(m_root.readFile("/etc/firewall.conf"), m_root.readFile("/loaded.conf"));
    EXPECT_NE(m_root.readFile("/etc/firewall.conf").find("via en0"), std::string::npos);
    EXPECT_TRUE(errorsPosted().empty());

    Value expert = expertSetting("add 100 allow ip from any to any\n");
    Value nat;
    nat.set(keys::kGateways, Value(Value::Array { Value(Value::Dictionary {
                                 { keys::kNatGatewayIp, Value("10.0.0.1\nredirect_port tcp 1.2.3.4:22 22") },
                                 { keys::kNatGatewayExternal, Value::integer(1) } }) }));
    expert.set(keys::kNatConfig, nat);
    storeCurrent(expert);
    wallctl({ "activate" });
    EXPECT_EQ(m_root.readFile("/loaded.conf"), kHeader + "add 100 allow ip from any to any\n");
    EXPECT_TRUE(errorsPosted().empty());
}

TEST_F(Activate, GenerateRefusesWhatActivateRefusesWithTheSameMessage)
{
    m_root.writeScript("/sbin/ipfw", recordingIpfw("exit 0"));
    storeCurrent(quickSetting("en0\nadd 100 allow ip from any to any"));
    const auto activated = wallctl({ "activate" });
    const auto activateErrors = errorsPosted();
    const auto generated = wallctl({ "generate", "0" });
    const auto generateErrors = errorsPosted();
    EXPECT_EQ(generated.out, "\n");
    EXPECT_EQ(generated.out.find("add 100"), std::string::npos);
    ASSERT_EQ(activateErrors.size(), 1u);
    EXPECT_EQ(generateErrors, activateErrors);
    const auto refusal = activated.err.find("Refusing the setting");
    ASSERT_NE(refusal, std::string::npos) << activated.err;
    const std::string line = activated.err.substr(refusal, activated.err.find('\n', refusal) - refusal);
    EXPECT_NE(generated.err.find(line), std::string::npos) << generated.err;
}

TEST_F(Activate, RuleNumbersPastTheLastOneAreRefusedBeforeAnythingIsWritten)
{
    m_root.writeScript("/sbin/ipfw", recordingIpfw("exit 0"));
    m_root.writeFile("/etc/firewall.conf", "old rules\n");
    struct Row {
        int interfaces;
        int filtersOnLast;
        bool refused;
    };
    // Block n starts at 2000 + 1000 n; its two default rules follow its last rule plus 50000.
    for (const Row row : { Row { 14, 0, false }, Row { 15, 0, true }, Row { 14, 533, false }, Row { 14, 534, true } }) {
        Value s = quickSetting("en0");
        auto& list = *s.get(keys::kInterfaceList)->array();
        // Copies of the first interface are added until the row's count is reached.
        while (static_cast<int>(list.size()) < row.interfaces) {
            list.push_back(list.front());
        }
        Value filters(Value::Array {});
        for (int i = 0; i < row.filtersOnLast; ++i) {
            filters.array()->push_back(Value(Value::Dictionary { { "ServiceFilterProtocol", Value("tcp") } }));
        }
        list.back().set(keys::kFilterList, filters);
        storeCurrent(s);
        fs::remove(m_root / "/ipfw.calls");
        const auto r = wallctl({ "activate" });
        const auto errors = errorsPosted();
        if (row.refused) {
            EXPECT_EQ(m_root.readFile("/etc/firewall.conf"), "old rules\n") << row.interfaces;
            EXPECT_FALSE(fs::exists(m_root / "/ipfw.calls")) << row.interfaces;
            ASSERT_EQ(errors.size(), 1u) << row.interfaces;
            EXPECT_NE(errors[0].find("65534"), std::string::npos) << errors[0];
        } else {
            EXPECT_TRUE(errors.empty()) << row.interfaces << (errors.empty() ? "" : errors[0]);
            EXPECT_NE(m_root.readFile("/etc/firewall.conf"), "old rules\n");
            m_root.writeFile("/etc/firewall.conf", "old rules\n");
        }
    }
}

// While natd runs, IP sharing's divert and allow rules are loaded in the same run as the
// setting's, so no moment passes without them; what cannot be a rule line is left out.
TEST_F(Activate, SharingRulesGoInTheSameLoadWhileNatdRuns)
{
    struct Row {
        const char* name;
        std::string sharedInterface;
        std::string lanInterface;
        std::string expectedLines; // after the setting's own
        int errors;
    };
    // A blank in the LAN name drops the allow line; a comment sign in the shared name drops every
    // sharing line; each case posts one error.
    const Row rows[] = {
        { "shared en0, LAN on en1", "en0", "en1",
          "add 1001 divert natd all from any to any via en0\n"
          "add 1500 allow all from 192.168.2.0/24 to any keep-state via en1\n",
          0 },
        { "a LAN interface name with a blank", "en0", "en1 add", "add 1001 divert natd all from any to any via en0\n",
          1 },
        { "a shared interface name with a comment sign", "en0#", "en1", "", 1 },
    };
    m_root.writeScript("/sbin/ipfw", recordingIpfw("exit 0"));
    // The fake ps lists natd running, which is what makes the tool add the sharing rules.
    m_root.writeScript("/bin/ps", "echo '  PID COMMAND'\necho '  123 /usr/sbin/natd -f /etc/natd.conf'\n");
    for (const auto& row : rows) {
        Value setting = expertSetting("add 100 allow ip from any to any\n");
        Value gateway;
        gateway.set(keys::kNatGatewayIp, Value("192.168.2.1"));
        gateway.set(keys::kNatInterface, Value(row.lanInterface));
        gateway.set(keys::kNatGatewayExternal, Value::integer(0));
        gateway.set(keys::kNatAllowLocal, Value::integer(1));
        Value nat;
        nat.set(keys::kNatdInterfaceName, Value(row.sharedInterface));
        nat.set(keys::kGateways, Value(Value::Array { gateway }));
        setting.set(keys::kNatConfig, nat);
        storeCurrent(setting);
        fs::remove(m_root / "/ipfw.calls");
        wallctl({ "activate" });
        // The sharing lines are in the single load, not in a second ipfw call made after it.
        EXPECT_EQ(m_root.readFile("/ipfw.calls"), kCalls)
            << row.name << ": one check and one load, nothing added after";
        EXPECT_EQ(m_root.readFile("/loaded.conf"), kHeader + "add 100 allow ip from any to any\n" + row.expectedLines)
            << row.name;
        EXPECT_EQ(errorsPosted().size(), static_cast<std::size_t>(row.errors)) << row.name;
    }
}
