/*
 * Runs the wallctl binary end to end, as root or as an ordinary user, and checks its exit status,
 * standard output, standard error and the preferences it leaves behind. Each fixture test starts
 * from a fresh TempRoot. storeThree seeds and commits settings through KeepwallPrefs before the
 * tool runs, and the tests reread the result with a new KeepwallPrefs. For "store", serve writes a
 * reply as an XML property list, and a serving helper runs wallctl after "--". Two tests call
 * writeConfigurationKeys and waitForChildren in-process instead of through the binary.
 */
#include "Commands.h"
#include "RunProgram.h"
#include "TempRoot.h"
#include "base/DistributedNotificationCenter.h"
#include "base/Log.h"
#include "base/ToolExitStatus.h"

#include "config/KeepwallPrefs.h"
#include "config/SettingsKeys.h"
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <plist/plist.h>

#include <gtest/gtest.h>

using kw::Value;
using kw::testing::runAsRoot;
namespace keys = kw::keys;

namespace {

// Word list of the usage line, matched as a substring of standard error after "Usage: wallctl ".
const std::string kUsageTail = "[activate| select <idx> | clear | list | show <idx> | generate <idx> | "
                               "store [FILE|-] | showlog | delete-log | "
                               "install | uninstall | enable-log | disable-log | sharing-status | sharing-start | "
                               "sharing-stop | allow-lans | try <seconds> | confirm | revert | diff ]\n";
// Header of "list" output; the Status column is padded to eight characters so "Active  " and
// "Inactive" line up, and an empty store prints exactly this.
const std::string kHeader = "Name\tType\tStatus  \tKey\n----\t----\t------  \t---\n";

// Builds a setting dictionary holding only a name and a mode; callers pass the mode as a string or
// an integer to cover both encodings.
Value setting(const std::string& name, Value mode)
{
    Value s;
    s.set(keys::kSettingName, Value(name));
    s.set(keys::kConfigMode, std::move(mode));
    return s;
}

class Wallctl : public ::testing::Test {
protected:
    // Callers pass only the words; the binary path goes first so argv[0] is the tool itself.
    kw::testing::ProgramResult wallctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), WALLCTL_PATH);
        return runAsRoot(args);
    }

    // Three settings: "A" quick (current), "B" expert, "C" with an unknown mode.
    void storeThree()
    {
        Value stored;
        stored.set("A", setting("Home", Value("0")));
        stored.set("B", setting("Office", Value::integer(2)));
        stored.set("C", setting("Odd", Value::integer(1)));
        kw::KeepwallPrefs prefs;
        prefs.takeValue(stored, keys::kStoredSettings);
        // Key "A" becomes current, so Home is the only row listed as Active.
        prefs.setCurrentSettingsKey("A");
        // A failed ASSERT in a void helper only returns from the helper, so the calling test
        // carries on with whatever was stored.
        ASSERT_TRUE(prefs.commitChanges());
    }

    std::string serve(const Value& reply)
    {
        // Returns the path of the file just written, for the serving helper's "--store" argument.
        const std::string path = m_root / "/reply.plist";
        m_root.writeFile("/reply.plist", kw::valueToXml(reply));
        return path;
    }

    kw::testing::TempRoot m_root;
};

} // namespace

TEST_F(Wallctl, UsageErrorsLogTheUsageLineAndExitWithTheUsageStatus)
{
    // Covers no word, a missing index, one argument too many, a wrong-case word ("List") and an
    // unknown word.
    const std::vector<std::vector<std::string>> cases = {
        {}, { "show" }, { "show", "1", "2" }, { "generate" }, { "select" }, { "List" }, { "bogus" },
    };
    for (const auto& args : cases) {
        const auto r = wallctl(args);
        EXPECT_EQ(r.exitStatus, kw::tool::kExitUsage);
        EXPECT_EQ(r.out, "");
        // Uses find rather than equality so any text logged around the usage line does not matter.
        EXPECT_NE(r.err.find("Usage: wallctl " + kUsageTail), std::string::npos) << r.err;
    }
}

TEST_F(Wallctl, ListPrintsHeaderOnlyForAnEmptyStore)
{
    const auto r = wallctl({ "list" });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, kHeader);
}

TEST_F(Wallctl, ListShowsTypeAndStatus)
{
    storeThree();
    // The extra argument to "list" is ignored rather than treated as a usage error.
    const auto r = wallctl({ "list", "ignored" });
    EXPECT_EQ(r.out, kHeader + "Home\tQuick \tActive  \tA\n"
                               "Office\tExpert\tInactive\tB\n"
                               "Odd\t????  \tInactive\tC\n");
}

TEST_F(Wallctl, ShowAndSelectTakeTheLeadingInteger)
{
    storeThree();
    struct Row {
        std::string arg;
        std::string expectedName; // empty: out of range
    };
    // "x" reads as 0, which is Home, and " 2abc" reads as 2, which is Odd. Index 3 is one past the
    // last of three settings, and the huge values must fall out of range instead of wrapping to a
    // valid index.
    const Row rows[] = {
        { "x", "Home" },
        { "1", "Office" },
        { " 2abc", "Odd" },
        { "3", "" },
        { "-1", "" },
        { "99999999999999999999999", "" },
        { "-99999999999999999999999", "" },
    };
    for (const auto& row : rows) {
        const auto r = wallctl({ "show", row.arg });
        EXPECT_EQ(r.exitStatus, row.expectedName.empty() ? kw::tool::kExitCommandFailed : 0) << row.arg;
        if (row.expectedName.empty()) {
            // A failed "show" still prints a bare newline.
            EXPECT_EQ(r.out, "\n") << row.arg;
        } else {
            EXPECT_NE(r.out.find("SETTING_NAME = " + row.expectedName + ";"), std::string::npos) << row.arg << r.out;
            EXPECT_EQ(r.out.back(), '\n');
        }
    }
}

TEST_F(Wallctl, SelectChangesTheCurrentSetting)
{
    storeThree();
    EXPECT_EQ(wallctl({ "select", "1" }).exitStatus, 0);
    EXPECT_EQ(kw::KeepwallPrefs().currentSettingsKey(), "B");

    const auto r = wallctl({ "select", "-1" });
    // The message gives the valid range as 0 to count minus one, here 0 - 2 for three settings.
    EXPECT_NE(r.err.find("Requested setting -1 is out of range (0 - 2)"), std::string::npos) << r.err;
    EXPECT_EQ(kw::KeepwallPrefs().currentSettingsKey(), "B");
}

TEST_F(Wallctl, SelectOnAnEmptyStoreReportsMinusOne)
{
    const auto r = wallctl({ "select", "-1" });
    // With no settings the count is 0, so the upper bound prints as -1.
    EXPECT_NE(r.err.find("Requested setting -1 is out of range (0 - -1)"), std::string::npos) << r.err;
}

TEST_F(Wallctl, StoreWithoutAServerListsTheUnchangedStoreAndNotifies)
{
    storeThree();
    // The observer exists before the tool runs so the notification cannot be posted before anyone
    // listens.
    kw::DistributedObserver observer;
    // With no serving helper, "store" receives nothing and fails, yet still lists the unchanged
    // store and posts the change notification.
    const auto r = wallctl({ "store" });
    EXPECT_EQ(r.exitStatus, kw::tool::kExitCommandFailed);
    EXPECT_NE(r.err.find("No configuration data received"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.substr(0, kHeader.size()), kHeader);
    EXPECT_NE(r.out.find("Home\tQuick \tActive  \tA\n"), std::string::npos);
    const auto n = observer.receive(std::chrono::seconds(2));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->name, "KWSettingsChangedNotification");
    EXPECT_EQ(n->object, "com.wallworks.keepwall");
}

TEST_F(Wallctl, StoreThroughTheMessagePortWritesOnlyTheReceivedKeys)
{
    storeThree();
    Value reply;
    // The reply carries only the current-setting key, so the stored settings must stay at three.
    reply.set(keys::kCurrentSetting, Value("C"));
    const auto r = runAsRoot({ SERVE_CONFIG_PATH, "--store", serve(reply), "--", WALLCTL_PATH, "store" });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("Odd\t????  \tActive  \tC\n"), std::string::npos) << r.out;
    kw::KeepwallPrefs prefs;
    EXPECT_EQ(prefs.currentSettingsKey(), "C");
    EXPECT_EQ(prefs.storedSettings().size(), 3u);
}

TEST_F(Wallctl, StoreReplacesStoredSettingsAsAWhole)
{
    storeThree();
    Value stored;
    // A mode of string "2" lists as Expert, as the integer 2 does.
    stored.set("N", setting("New", Value("2")));
    Value reply;
    reply.set(keys::kStoredSettings, stored);
    reply.set(keys::kCurrentSetting, Value("N"));
    const auto r = runAsRoot({ SERVE_CONFIG_PATH, "--store", serve(reply), "--", WALLCTL_PATH, "store" });
    // Exact match: the old settings A, B and C are gone, not merged with N.
    EXPECT_EQ(r.out, kHeader + "New\tExpert\tActive  \tN\n");
}

TEST_F(Wallctl, StoreRefusesMalformedReplies)
{
    storeThree();
    // Three malformed shapes: stored settings that are not a dictionary, a setting entry that is
    // not a dictionary, and a top-level array.
    Value wrongType;
    wrongType.set(keys::kStoredSettings, Value("not a dictionary"));
    Value badSetting;
    badSetting.set(keys::kStoredSettings, Value(Value::Dictionary { { "X", Value("y") } }));
    const Value notDictionary(Value::Array { Value::integer(1) });
    for (const Value& reply : { wrongType, badSetting, notDictionary }) {
        const auto r = runAsRoot({ SERVE_CONFIG_PATH, "--store", serve(reply), "--", WALLCTL_PATH, "store" });
        EXPECT_NE(r.err.find("Ignoring the settings received"), std::string::npos) << r.err;
        kw::KeepwallPrefs prefs;
        EXPECT_EQ(prefs.storedSettings().size(), 3u);
        EXPECT_EQ(prefs.currentSettingsKey(), "A");
    }
}

TEST_F(Wallctl, StoreTreatsAnUnparsableReplyAsNoData)
{
    storeThree();
    // Text that does not parse is handled like an empty reply, not like a malformed one.
    m_root.writeFile("/garbage", "<<<not xml");
    const auto r = runAsRoot({ SERVE_CONFIG_PATH, "--store", m_root / "/garbage", "--", WALLCTL_PATH, "store" });
    EXPECT_NE(r.err.find("No configuration data received"), std::string::npos) << r.err;
    EXPECT_EQ(kw::KeepwallPrefs().currentSettingsKey(), "A");
}

TEST_F(Wallctl, ClearFlushesThroughTheRootsIpfw)
{
    // The fake ipfw appends its arguments to a file under KEEPWALL_ROOT, which shows that the tool
    // runs the root's /sbin/ipfw.
    m_root.writeScript("/sbin/ipfw", "echo \"$@\" >> \"$KEEPWALL_ROOT/ipfw.calls\"\n");
    EXPECT_EQ(wallctl({ "clear" }).exitStatus, 0);
    EXPECT_EQ(m_root.readFile("/ipfw.calls"), "-f flush\n");
}

TEST_F(Wallctl, ClearWithoutIpfwFailsWithoutAnErrorNotification)
{
    kw::DistributedObserver observer;
    const auto r = wallctl({ "clear" });
    EXPECT_EQ(r.exitStatus, kw::tool::kExitCommandFailed);
    // No notification within 100 ms counts as none sent.
    EXPECT_FALSE(observer.receive(std::chrono::milliseconds(100)).has_value());
}

TEST_F(Wallctl, EveryWordNeedsRoot)
{
    // Each word gets an extra "0", so a usage error is possible, but the root check must come
    // first and give exit status 1.
    for (const std::string word : { "list", "store", "activate", "show" }) {
        const auto r = kw::testing::runAsUser({ WALLCTL_PATH, word, "0" });
        EXPECT_EQ(r.exitStatus, 1) << word;
        EXPECT_NE(r.err.find("You must have root privileges to run wallctl. EUID=="), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(WriteConfigurationKeys, KeepsKeysTheDictionaryDoesNotHold)
{
    kw::testing::TempRoot root;
    {
        // The scope commits and destroys the first prefs object before the next one reads the
        // file.
        kw::KeepwallPrefs prefs;
        prefs.takeValue(Value::integer(1), keys::kEnableLogging);
        prefs.takeValue(Value("D"), keys::kDefaultConfiguration);
        prefs.commitChanges();
    }
    kw::KeepwallPrefs prefs;
    Value dict;
    dict.set(keys::kDefaultConfiguration, Value("E"));
    // dict lacks kEnableLogging; the reread checks that absent keys keep their stored value while
    // present ones are overwritten.
    kw::tool::writeConfigurationKeys(prefs, dict);
    kw::KeepwallPrefs reread;
    EXPECT_EQ(kw::stringValueOf(reread.valueForKey(keys::kDefaultConfiguration)), "E");
    EXPECT_EQ(kw::integerValueOf(reread.valueForKey(keys::kEnableLogging)), 1);
}

TEST(WaitForChildren, LogsTheOutcomeOfOneChild)
{
    struct Row {
        int exitCode; // -1: killed by signal 9
        std::string expected;
    };
    const Row rows[] = {
        { 0, "wallctl: Command executed successfully" },
        { 3, "wallctl: Command exited with status 3" },
        { -1, "wallctl: Command terminated from signal 9" },
    };
    for (const auto& row : rows) {
        // The child either kills itself with SIGKILL or exits with the row's code, giving the
        // three outcomes waitForChildren reports.
        const pid_t child = ::fork();
        if (child == 0) {
            if (row.exitCode < 0) {
                ::raise(SIGKILL);
            }
            ::_exit(row.exitCode);
        }
        std::vector<std::string> logged;
        kw::LogCapture capture([&](const std::string& l) { logged.push_back(l); });
        // waitForChildren returns the reaped pid and logs exactly one line describing how that
        // child ended.
        EXPECT_EQ(kw::tool::waitForChildren(), child);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], row.expected);
    }
    std::vector<std::string> logged;
    kw::LogCapture capture([&](const std::string& l) { logged.push_back(l); });
    // With no children left it returns -1 and logs nothing.
    EXPECT_EQ(kw::tool::waitForChildren(), -1);
    EXPECT_TRUE(logged.empty());
}

namespace {

// The binary form of a property list, as other tools write documents.
std::string binaryPropertyList(const std::string& xml)
{
    plist_t node = nullptr;
    // Parses the XML into a node tree, then serializes the same tree in binary form.
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    std::string out(bytes, length);
    std::free(bytes); // this libplist hands out malloc memory
    plist_free(node);
    return out;
}

} // namespace

// "store FILE" and "store -" take an administrator's document from a shell with the checks of
// the message port: anything that is not a property list of settings changes nothing.
TEST_F(Wallctl, StoreFromAFileOrStandardInput)
{
    Value stored;
    stored.set("N", setting("New", Value("2")));
    Value good;
    good.set(keys::kStoredSettings, stored);
    good.set(keys::kCurrentSetting, Value("N"));
    Value wrongType;
    wrongType.set(keys::kStoredSettings, Value("not a dictionary"));
    struct Case {
        const char* name;
        // Arguments are built inside the loop, so each case writes its file after storeThree and
        // after the previous case removed it.
        std::function<std::vector<std::string>()> arguments; // after "store"
        std::string input;
        int exitStatus;
        const char* message; // on standard error; empty for none expected
        bool stored;
    };
    // Shared path that writeSettings fills and each case removes at the end.
    const std::string file = m_root / "/settings.plist";
    const auto writeSettings = [&](const std::string& bytes) {
        m_root.writeFile("/settings.plist", bytes);
        return std::vector<std::string> { file };
    };
    const std::vector<Case> cases = {
        { "xml file", [&] { return writeSettings(kw::valueToXml(good)); }, "", 0, "", true },
        { "binary file", [&] { return writeSettings(binaryPropertyList(kw::valueToXml(good))); }, "", 0, "", true },
        { "standard input", [] { return std::vector<std::string> { "-" }; }, kw::valueToXml(good), 0, "", true },
        { "no property list", [&] { return writeSettings("Home: allow ssh\n"); }, "", 2, "it is no property list",
          false },
        { "empty standard input", [] { return std::vector<std::string> { "-" }; }, "", 2, "it is no property list",
          false },
        { "wrong types", [&] { return writeSettings(kw::valueToXml(wrongType)); }, "", 2,
          "Ignoring the settings received", false },
        { "missing file", [&] { return std::vector<std::string> { m_root / "/none.plist" }; }, "", 2,
          "No such file or directory", false },
        { "folder", [&] { return std::vector<std::string> { m_root.path() }; }, "", 2, "not a regular file", false },
        { "too large",
          [&] {
              m_root.writeFile("/settings.plist", "");
              // A file of 64 MiB plus one byte must be refused with a "larger than" message.
              std::filesystem::resize_file(file, 64u * 1024 * 1024 + 1); // sparse: no disk used
              return std::vector<std::string> { file };
          },
          "", 2, "larger than", false },
        { "two files", [&] { return std::vector<std::string> { file, file }; }, "", 2, "Usage: wallctl", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reseeds the store, because a successful case leaves only setting N behind.
        storeThree();
        std::vector<std::string> args { WALLCTL_PATH, "store" };
        for (auto& a : c.arguments()) {
            args.push_back(std::move(a));
        }
        const auto r = runAsRoot(args, c.input);
        EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
        // An empty message means no standard-error text is checked.
        if (*c.message != '\0') {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        kw::KeepwallPrefs prefs;
        // Success means the document's store replaced the old one; failure means keys A, B and C
        // and current key A are untouched.
        EXPECT_EQ(prefs.currentSettingsKey(), c.stored ? "N" : "A");
        EXPECT_EQ(prefs.storedSettings().size(), c.stored ? 1u : 3u);
        // Removes the file so the next case starts without it.
        std::filesystem::remove(file);
    }
}
