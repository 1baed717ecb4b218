/*
 * Tests KeepwallPrefs reading and writing settings inside a temporary system root, and tests the
 * error-notification sender. Each test creates a TempRoot, so preference files and notifications
 * stay inside it. Settings are written through takeValue and commitChanges, then a fresh
 * KeepwallPrefs rereads them from disk. The NAT tests build settings whose NAT_CONFIG dictionary
 * holds an optional interface name and an optional selector.
 */
#include "config/KeepwallPrefs.h"
#include "TempRoot.h"
#include "base/DistributedNotificationCenter.h"
#include "base/Log.h"
#include "config/ErrorNotification.h"
#include "config/SettingsKeys.h"

#include <gtest/gtest.h>

using kw::Value;
namespace keys = kw::keys;

namespace {

// Each key is set only when given, so a row can leave out the name, the selector or both; the
// returned setting always holds a NAT_CONFIG dictionary.
Value natConfig(std::optional<Value> name, std::optional<Value> selector)
{
    Value nat(Value::Dictionary {});
    if (name) {
        nat.set(keys::kNatdInterfaceName, *name);
    }
    if (selector) {
        nat.set(keys::kNatdInterface, *selector);
    }
    Value setting;
    setting.set(keys::kNatConfig, nat);
    return setting;
}

} // namespace

TEST(KeepwallPrefs, FreshSystemReadsEmpty)
{
    kw::testing::TempRoot root;
    kw::KeepwallPrefs prefs;
    EXPECT_TRUE(prefs.storedSettings().empty());
    EXPECT_EQ(prefs.currentSetting(), nullptr);
    EXPECT_FALSE(prefs.currentSettingsKey().has_value());
    EXPECT_FALSE(prefs.enableNatdForCurrentSetting());
}

TEST(KeepwallPrefs, TakeValueNoneRemovesKey)
{
    kw::testing::TempRoot root;
    kw::KeepwallPrefs prefs;
    // The second takeValue passes nullptr, and the check shows this removes the key rather than
    // storing a null value.
    prefs.takeValue(Value("x"), keys::kCurrentSetting);
    ASSERT_NE(prefs.valueForKey(keys::kCurrentSetting), nullptr);
    prefs.takeValue(nullptr, keys::kCurrentSetting);
    EXPECT_EQ(prefs.valueForKey(keys::kCurrentSetting), nullptr);
}

TEST(KeepwallPrefs, TakeSettingMovesItOutOfTheHandleOnly)
{
    kw::testing::TempRoot root;
    Value setting;
    setting.set(keys::kSettingName, Value("Home"));
    {
        kw::KeepwallPrefs prefs;
        // The commit happens in an inner scope so that this handle is gone, and the later handle
        // reads the document from disk.
        prefs.takeValue(Value(Value::Dictionary { { "Home", setting } }), keys::kStoredSettings);
        ASSERT_TRUE(prefs.commitChanges());
    }
    kw::KeepwallPrefs prefs;
    EXPECT_FALSE(prefs.takeSetting("Absent").has_value());
    // takeSetting removes the setting only from this handle's in-memory copy. Afterwards
    // settingForKey and a second take find nothing, while a new handle still reads it from the
    // committed file.
    const std::optional<Value> taken = prefs.takeSetting("Home");
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, setting);
    EXPECT_EQ(prefs.settingForKey("Home"), nullptr);
    EXPECT_FALSE(prefs.takeSetting("Home").has_value());
    // The stored document still holds it.
    EXPECT_NE(kw::KeepwallPrefs().settingForKey("Home"), nullptr);
}

TEST(KeepwallPrefs, UseDefaultsFlagIsClearedByAFoundValue)
{
    kw::testing::TempRoot root;
    kw::KeepwallPrefs prefs;
    // The flag stays set after a lookup that misses and is cleared once valueForKey finds a value.
    prefs.setUseDefaultsIfNotFound(true);
    prefs.valueForKey("ABSENT");
    EXPECT_TRUE(prefs.useDefaultsIfNotFound());
    prefs.takeValue(Value::integer(1), keys::kEnableLogging);
    prefs.valueForKey(keys::kEnableLogging);
    EXPECT_FALSE(prefs.useDefaultsIfNotFound());
}

TEST(KeepwallPrefs, NatdInterfaceNameTable)
{
    struct Row {
        std::optional<Value> name;
        std::optional<Value> selector;
        std::optional<std::string> expected;
    };
    // Expected results: an explicit interface name wins over the selector. Without a name, no
    // selector gives en0, 1 gives ppp0, the string "2" gives pppoe0 just as a number would, 3
    // gives en1, and 7 or -1 give none.
    const Row rows[] = {
        { Value("en2"), Value::integer(0), "en2" },         { std::nullopt, std::nullopt, "en0" },
        { std::nullopt, Value::integer(1), "ppp0" },        { std::nullopt, Value("2"), "pppoe0" },
        { std::nullopt, Value::integer(3), "en1" },         { std::nullopt, Value::integer(7), std::nullopt },
        { std::nullopt, Value::integer(-1), std::nullopt },
    };
    for (const auto& r : rows) {
        const Value setting = natConfig(r.name, r.selector);
        EXPECT_EQ(kw::KeepwallPrefs::natdInterfaceNameFromSetting(&setting), r.expected);
    }
    // A setting without NAT_CONFIG reads every key as absent.
    const Value empty(Value::Dictionary {});
    EXPECT_EQ(kw::KeepwallPrefs::natdInterfaceNameFromSetting(&empty), "en0");
}

TEST(KeepwallPrefs, CurrentSettingAndNatdStartup)
{
    kw::testing::TempRoot root;
    Value on = natConfig(std::nullopt, std::nullopt);
    // NATD_STARTUP is stored as the string "1", so a string value must be enough to enable natd.
    on.get(keys::kNatConfig)->set(keys::kNatdStartup, Value("1"));
    Value stored;
    stored.set("Home", on);
    stored.set("Work", Value(Value::Dictionary {}));
    {
        kw::KeepwallPrefs prefs;
        prefs.takeValue(stored, keys::kStoredSettings);
        prefs.setCurrentSettingsKey("Home");
        // Both commit and apply must succeed before the handle closes; the second handle then
        // reads only what reached the disk.
        ASSERT_TRUE(prefs.commitChanges());
        ASSERT_TRUE(prefs.applyChanges());
    }
    kw::KeepwallPrefs prefs;
    EXPECT_EQ(prefs.storedSettings().size(), 2u);
    EXPECT_EQ(prefs.currentSettingsKey(), "Home");
    EXPECT_TRUE(prefs.enableNatdForCurrentSetting());
    EXPECT_FALSE(prefs.enableNatdForSettingKey("Work"));
    EXPECT_FALSE(prefs.enableNatdForSettingKey("Missing"));
    // Indices follow the stored dictionary's enumeration order, here Home before Work.
    // Out-of-range indices, including -1 and INT64_MAX, give none rather than wrapping around.
    EXPECT_EQ(prefs.settingKeyAtIndex(0), "Home");
    EXPECT_EQ(prefs.settingKeyAtIndex(1), "Work");
    EXPECT_FALSE(prefs.settingKeyAtIndex(2).has_value());
    EXPECT_FALSE(prefs.settingKeyAtIndex(-1).has_value());
    EXPECT_FALSE(prefs.settingKeyAtIndex(INT64_MAX).has_value());
}

TEST(KeepwallPrefs, EnableLoggingStoresABoolean)
{
    kw::testing::TempRoot root;
    kw::KeepwallPrefs prefs;
    // enableLogging(false) must store a real false boolean rather than remove the key, so
    // valueForKey stays non-null.
    prefs.enableLogging(false);
    const Value* v = prefs.valueForKey(keys::kEnableLogging);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->boolean(), false);
}

TEST(KeepwallPrefs, ValueForPathWalksDictionaries)
{
    kw::testing::TempRoot root;
    // Writes the shared preferences.plist directly, which is the file KWPreferences opens when it
    // is given no identifier.
    root.writeFile("/Library/Preferences/SystemConfiguration/preferences.plist", kw::valueToXml([] {
                       Value doc;
                       Value sets;
                       Value set;
                       set.set("UserDefinedName", Value("Automatic"));
                       sets.set("0", set);
                       doc.set("Sets", sets);
                       doc.set("CurrentSet", Value("/Sets/0"));
                       return doc;
                   }()));
    kw::KWPreferences network(std::nullopt);
    const Value* name = network.valueForPath("/Sets/0/UserDefinedName");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->stringValue(), "Automatic");
    // A missing entry, a path that goes through a string such as CurrentSet, and the empty path
    // all give nullptr.
    EXPECT_EQ(network.valueForPath("/Sets/1/UserDefinedName"), nullptr);
    EXPECT_EQ(network.valueForPath("/CurrentSet/x"), nullptr);
    EXPECT_EQ(network.valueForPath(""), nullptr);
}

TEST(ErrorNotification, PostsTheSentenceToObservers)
{
    kw::testing::TempRoot root;
    kw::DistributedObserver observer;
    ASSERT_TRUE(observer.isValid());
    std::vector<std::string> logged;
    kw::LogCapture capture([&](const std::string& l) { logged.push_back(l); });
    // The sentence puts a fixed prefix before the message and adds the code on its own line; it is
    // logged exactly once and posted as the notification object.
    kw::sendKWErrorNotification(0, "Error clearing firewall filters");
    const std::string expected = "The Firewall Utility tool reported an error: Error clearing firewall filters\nCode:0";
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], expected);
    const auto n = observer.receive(std::chrono::seconds(2));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->name, "KWDistributedErrorNotification");
    EXPECT_EQ(n->object, expected);
}

TEST(ErrorNotification, OtherRootsDoNotHearIt)
{
    kw::testing::TempRoot first;
    kw::DistributedObserver observer;
    {
        kw::testing::TempRoot second;
        // Posted while the inner root is current, so the observer created under the first root
        // must not receive it within 100 ms.
        kw::sendKWErrorNotification(1, "elsewhere");
    }
    EXPECT_FALSE(observer.receive(std::chrono::milliseconds(100)).has_value());
}
