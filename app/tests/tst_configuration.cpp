// The configuration window on a sandbox with the real tool: the typical road from a new filter
// to the kernel's rules, the setting it stores, the expert text, import, the save prompt at
// quit, and clearing refused while IP sharing runs.
#include "AppTestSupport.h"

#include "adapters/Gateway.h"
#include "adapters/Resources.h"
#include "base/NotificationCenter.h"
#include "base/Release.h"
#include "config/KeepwallPrefs.h"
#include "rules/ServiceFilter.h"
#include "widgets/MessageBox.h"
#include "windows/NatConfigController.h"
#include "windows/NewConfigurationController.h"
#include "windows/QuickTabController.h"
#include "windows/configuration/ConfigurationPages.h"
#include "windows/configuration/ListingImport.h"
#include "windows/configuration/TextViewFiller.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QToolBar>
#include <QtTest>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// Minimal interface dictionary: the name doubles as its label, ICMP is allowed, and the firewall
// flag is 1 or 0.
Value interface(const char* name, bool enabled)
{
    Value i;
    i.set("INTERFACE_NAME", Value(name));
    i.set("INTERFACE_LABEL", Value(name));
    i.set("ENABLE_FIREWALL", Value::integer(enabled ? 1 : 0));
    i.set("ADV_ALLOW_ICMP", Value::integer(1));
    return i;
}

// One tcp filter from any source type 1 to the given destination type, labelled "Custom".
Value filterTo(const char* port, std::int64_t order, std::int64_t dstType)
{
    Value f;
    f.set(ServiceFilterLabel, Value("Custom"));
    f.set(ServiceFilterPort, Value(port));
    f.set(ServiceFilterProtocol, Value("tcp"));
    // The action follows the order number: deny on a multiple of 20, so of the orders 1000 to 1040
    // used below, 1000, 1020 and 1040 deny and 1010 and 1030 allow.
    f.set(ServiceFilterAction, Value(order % 20 == 0 ? "deny" : "allow"));
    f.set(ServiceFilterSrcHostType, Value::integer(1));
    f.set(ServiceFilterDstHostType, Value::integer(dstType));
    f.set(ServiceFilterOrderNumber, Value::integer(order));
    return f;
}

// Four interfaces with filters, one switched off, one with this computer's own address and
// options of its own: the pages a window opens on.
Value fourInterfaceSetting()
{
    Value setting;
    setting.set("SETTING_NAME", Value("Four"));
    // The mode is the string "0", the quick form the configuration window reads and writes.
    setting.set("CONFIG_MODE", Value("0"));
    Value::Array interfaces;
    for (const char* name : { "en0", "en1", "en2", "fw0" }) {
        // en1 is the only interface with its firewall switched off.
        Value i = interface(name, std::string_view(name) != "en1");
        Value::Array filters;
        for (std::int64_t n = 0; n < 5; ++n) {
            // Five filters per interface, orders 1000 to 1040 in steps of 10: even n use port 22
            // and odd n "80,443"; dstType is 0 for n = 0 and 3 and 1 otherwise.
            filters.push_back(filterTo(n % 2 == 0 ? "22" : "80,443", 1000 + 10 * n, n % 3 == 0 ? 0 : 1));
        }
        i.set("FILTER_LIST", Value(std::move(filters)));
        interfaces.push_back(std::move(i));
    }
    // The third interface, en2, gets a fixed host address and allows outgoing traffic by default;
    // the fourth, fw0, allows DNS.
    interfaces[2].set("IP_HOST_ADDRESS_TYPE", Value::integer(1));
    interfaces[2].set("IP_HOST_ADDRESS", Value("192.0.2.7"));
    interfaces[2].set("DEFAULT_OUTGOING_ALLOW", Value::integer(1));
    interfaces[3].set("ADV_ALLOW_DNS", Value::integer(1));
    setting.set("INTERFACE_LIST", Value(std::move(interfaces)));
    return setting;
}

// A rule text of the given number of lines, each one different.
QString numberedRules(int lines)
{
    QString text;
    for (int n = 0; n < lines; ++n) {
        text += QStringLiteral("add %1 allow tcp from any to any %2\n").arg(1000 + n).arg(n % 65535);
    }
    return text;
}

// Stores the setting under the key "Four" and makes it current, so a window opened after storing
// it loads it.
Value documentWith(const Value& setting)
{
    Value document;
    document.set("STORED_SETTINGS", Value(Value::Dictionary { { "Four", setting } }));
    document.set("CURRENT_SETTING", Value("Four"));
    return document;
}

} // namespace

// One sandbox serves every test: initTestCase creates it and init only restores the example
// document and unlocks, so a test that changes anything else, such as the tool path or a running
// natd, puts it back itself.
class ConfigurationTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SandboxGateway> m_sandbox;

    // The kernel's current rules as the sandbox's ipfw lists them; rule numbers appear padded to
    // five digits, which is why the new-filter test searches for a leading 0.
    QString listing() const
    {
        QByteArray out;
        m_sandbox->root.runAsRoot(m_sandbox->root.file(QStringLiteral("/sbin/ipfw")),
                                  { QStringLiteral("-at"), QStringLiteral("list") }, {}, &out);
        return QString::fromUtf8(out);
    }

private slots:
    void initTestCase()
    {
        setReleaseFlagsFromEnvironment();
        // Recorded before any window is built, and once for the whole run.
        assistantAlreadyRan();
        m_sandbox = std::make_unique<SandboxGateway>();
    }

    void init()
    {
        MessageBox::clearNextAnswer();
        // Each test starts from the example document stored through the real tool and an unlocked
        // gateway.
        QVERIFY(m_sandbox->gateway.storeConfiguration(exampleDocument()));
        m_sandbox->gateway.fetchPassword();
    }

    void cleanupTestCase() { m_sandbox.reset(); }

    void typicalRoadFromANewFilterToTheKernel()
    {
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        // The example document's current setting key is "Default", and the window opens unlocked
        // and unedited.
        QCOMPARE(window.settingKey(), std::string("Default"));
        QVERIFY(window.isAuthorized());
        QVERIFY(!window.isEdited());
        // The first quick tab edits the first interface of the setting, whose FILTER_LIST is read
        // back below.
        QuickTabController* panel = window.tabViewControllers().front();
        panel->addRule();
        QDialog& sheet = panel->editPanel();
        auto* services = sheet.findChild<QComboBox*>(QStringLiteral("servicesMenu"));
        services->setCurrentIndex(services->findText(QStringLiteral("Remote Login (SSH)")));
        auto* src = sheet.findChild<QComboBox*>(QStringLiteral("srcHostMenu"));
        // After changing the source menu the panel's handler is called directly, before the
        // address is typed into the source combo.
        src->setCurrentIndex(src->findData(2));
        panel->srcHostChanged();
        sheet.findChild<QComboBox*>(QStringLiteral("srcHostCombo"))->setEditText(QStringLiteral("203.0.113.9"));
        // OK on the edit sheet adds the filter and marks the window edited.
        sheet.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
        QVERIFY(window.isEdited());

        MessageBox::setNextAnswer(QMessageBox::Yes); // "Activate Now"
        window.toolbarItem(QStringLiteral("saveSettings"))->trigger();
        QVERIFY(window.waitForJobs(60000));
        // The single box shown is the localized MustClickApply message, answered Yes.
        QCOMPARE(MessageBox::shownCount(), 1);
        QCOMPARE(MessageBox::lastShown()->text,
                 Resources::localizedString(QStringLiteral("Messages"), QStringLiteral("MustClickApply")));
        QVERIFY(!window.isEdited());
        QCOMPARE(window.statusBar()->currentMessage(),
                 QStringLiteral("The rules of '%1' are active.").arg(window.settingName()));

        // The stored setting holds the filter, and the kernel the rule generated from it.
        KeepwallPrefs prefs;
        const Value* filters =
            prefs.settingForKey("Default")->get("INTERFACE_LIST")->array()->front().get("FILTER_LIST");
        const Value& added = filters->array()->back();
        QCOMPARE(added.get(ServiceFilterSrcHost)->stringValue(), std::string("203.0.113.9"));
        // The rule text is generated from the stored setting; the rule number is the four
        // characters after the "add " that precedes the new source host, e.g. "add 1234 ... from
        // host to" gives 1234, and the listing must then hold "01234 ".
        const std::string generated = prefs.ipfwTextForSettingKey("Default");
        const auto at = generated.find("from 203.0.113.9 to ");
        QVERIFY2(at != std::string::npos, generated.c_str());
        const std::string number = generated.substr(generated.rfind("add ", at) + 4, 4);
        QVERIFY2(listing().contains(QStringLiteral("0%1 ").arg(QString::fromStdString(number))), qPrintable(listing()));
        QVERIFY(listing().contains(QStringLiteral("from 203.0.113.9 to ")));
    }

    void savingOnTheSharingPageStoresQuickModeAndTheExpertPageAsksNothing()
    {
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        window.showIPSharingSettings();
        // CONFIG_MODE stays the string "0" while the sharing page is shown, and the title names
        // that page.
        QCOMPARE(window.settingFromPages().get("CONFIG_MODE")->stringValue(), std::string("0"));
        QVERIFY(window.windowTitle().startsWith(QStringLiteral("IP Sharing Configuration: ")));

        // On the expert page the quick setting becomes an expert one only when the user agrees;
        // then the save asks nothing more (no activation prompt).
        window.showExpertSettings();
        QCOMPARE(window.settingFromPages().get("CONFIG_MODE")->stringValue(), std::string("0"));
        // Marking the window edited is what makes the save ask how the setting is made.
        window.markEdited();
        MessageBox::setNextAnswer(QMessageBox::Yes); // "Use Expert Rules"
        window.toolbarItem(QStringLiteral("saveSettings"))->trigger();
        QVERIFY(window.waitForJobs(60000));
        QCOMPARE(MessageBox::shownCount(), 1);
        // Exactly one box is shown, the mode question; answering Yes stores the expert mode "2"
        // with no activation prompt after it.
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("Change how this setting is made?"));
        QCOMPARE(window.settingFromPages().get("CONFIG_MODE")->stringValue(), std::string("2"));
        KeepwallPrefs prefs;
        // The stored setting has the new mode, not just the window.
        QCOMPARE(prefs.settingForKey("Default")->get("CONFIG_MODE")->stringValue(), std::string("2"));
    }

    // The page shown decides the mode only with the user's word; the title names the page
    // however it was reached (the packet tester selects the expert page directly).
    void aQuickSettingBecomesExpertOnlyWhenTheUserSays_data()
    {
        // No keeps the quick mode but still stores, Yes stores the expert mode, and Cancel stores
        // nothing and leaves the window edited.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("mode");
        QTest::newRow("keep quick") << int(QMessageBox::No) << true << QStringLiteral("0");
        QTest::newRow("use expert") << int(QMessageBox::Yes) << true << QStringLiteral("2");
        QTest::newRow("cancel") << int(QMessageBox::Cancel) << false << QStringLiteral("0");
    }

    void aQuickSettingBecomesExpertOnlyWhenTheUserSays()
    {
        QFETCH(int, answer);
        QFETCH(bool, stored);
        QFETCH(QString, mode);
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        QVERIFY(window.windowTitle().startsWith(QStringLiteral("Quick Configuration: ")));
        // Selecting the expert tab directly rather than through showExpertSettings still retitles
        // the window.
        window.findChild<QTabWidget*>(QStringLiteral("tabView"))
            ->setCurrentIndex(NewConfigurationController::kExpertPage);
        QVERIFY2(window.windowTitle().startsWith(QStringLiteral("Expert Configuration: ")),
                 qPrintable(window.windowTitle()));
        window.markEdited();
        MessageBox::setNextAnswer(static_cast<QMessageBox::StandardButton>(answer));
        // Starts at the opposite of the expected result, so the test passes only if the callback
        // actually runs and sets it.
        bool result = !stored;
        window.flushSettings([&](bool ok) { result = ok; });
        QVERIFY(window.waitForJobs(60000));
        QCOMPARE(result, stored);
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("Change how this setting is made?"));
        // The window stays edited exactly when nothing was stored.
        QCOMPARE(window.isEdited(), !stored);
        KeepwallPrefs prefs;
        QCOMPARE(QString::fromStdString(prefs.settingForKey("Default")->get("CONFIG_MODE")->stringValue()), mode);

        // Back on the quick page a quick setting stores without a question.
        window.showQuickSettings();
        MessageBox::clearNextAnswer();
        // Only for the rows that left the setting quick: a Cancel is queued as a trap, and no box
        // at all may appear.
        if (mode == QLatin1String("0")) {
            MessageBox::setNextAnswer(QMessageBox::Cancel);
            window.markEdited();
            window.flushSettings();
            QVERIFY(window.waitForJobs(60000));
            QCOMPARE(MessageBox::shownCount(), 0);
            QVERIFY(!window.isEdited());
        }
    }

    void activateWithoutASettingStoresNothing()
    {
        // A document whose STORED_SETTINGS is empty, so the window loads no setting and has no
        // name.
        Value empty(Value::Dictionary {});
        empty.set("STORED_SETTINGS", Value(Value::Dictionary {}));
        QVERIFY(m_sandbox->gateway.storeConfiguration(empty));
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        QVERIFY(window.settingName().isEmpty());
        MessageBox::setNextAnswer(QMessageBox::Cancel);
        // Apply with no setting shows "There is no setting yet" and stores nothing; the Cancel
        // answers that box.
        window.toolbarItem(QStringLiteral("applySettings"))->trigger();
        QVERIFY(window.waitForJobs(60000));
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("There is no setting yet"));
        KeepwallPrefs prefs;
        QVERIFY(prefs.storedSettings().empty());
    }

    // Closing through the window manager asks while the window is still shown; only a stored
    // Save or a Discard lets it close.
    void closingAnEditedWindowAsksFirst_data()
    {
        // The refused row points the gateway at a script that only exits with status 2, so Save
        // fails and the window stays open and edited.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("storeRefused");
        QTest::addColumn<bool>("closed");
        QTest::newRow("cancel") << int(QMessageBox::Cancel) << false << false;
        QTest::newRow("discard") << int(QMessageBox::Discard) << false << true;
        QTest::newRow("save") << int(QMessageBox::Save) << false << true;
        QTest::newRow("save refused by the tool") << int(QMessageBox::Save) << true << false;
    }

    void closingAnEditedWindowAsksFirst()
    {
        QFETCH(int, answer);
        QFETCH(bool, storeRefused);
        QFETCH(bool, closed);
        // The real tool path is kept to restore it afterwards, since the sandbox is shared by
        // every test.
        const std::string tool = m_sandbox->gateway.toolPath();
        const QString refusing = m_sandbox->root.file(QStringLiteral("/refusing-wallctl"));
        if (storeRefused) {
            QFile script(refusing);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\nexit 2\n");
            script.close();
            // The script must be executable by its owner for the gateway to run it.
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            m_sandbox->gateway.setToolPath(refusing.toStdString());
        }
        {
            NewConfigurationController window(m_sandbox->gateway, notificationBridge());
            window.show();
            window.markEdited();
            MessageBox::setNextAnswer(static_cast<QMessageBox::StandardButton>(answer));
            // Closing the shown, edited window raises the save question while it is still visible.
            window.close();
            QVERIFY(window.waitForJobs(60000));
            QCOMPARE(MessageBox::shownCount(), 1);
            QCOMPARE(MessageBox::lastShown()->text,
                     QStringLiteral("Save changes to '%1' setting?").arg(window.settingName()));
            QCOMPARE(window.isVisible(), !closed);
            QCOMPARE(window.isEdited(), !closed);
        }
        // Restores the real tool and unlocks again for the tests that follow.
        m_sandbox->gateway.setToolPath(tool);
        m_sandbox->gateway.fetchPassword();
    }

    // A save runs alone: while it does, nothing that starts another privileged job can be
    // chosen, and the actions come back when it has ended.
    void actionsThatStartJobsWaitForTheRunningOne()
    {
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        window.markEdited();
        // "Activate Later", so the save stores without applying.
        MessageBox::setNextAnswer(QMessageBox::No); // "Activate Later"
        window.toolbarItem(QStringLiteral("saveSettings"))->trigger();
        // Checked right after the trigger, while the save's job is still running.
        const char* const starters[] = { "saveSettings",      "applySettings",  "saveToStartupFile",
                                         "removeStartupFile", "revertSettings", "clearAllRules" };
        for (const char* id : starters) {
            QVERIFY2(!window.toolbarItem(QString::fromLatin1(id))->isEnabled(), id);
        }
        QVERIFY(!window.findChild<QAction*>(QStringLiteral("menuSaveSettings"))->isEnabled());
        // The monitor starts no privileged job and stays enabled throughout.
        QVERIFY(window.toolbarItem(QStringLiteral("showMonitor"))->isEnabled());
        QVERIFY(window.waitForJobs(60000));
        for (const char* id : starters) {
            // After the job every starter is enabled again except saveSettings, which stays off
            // because the save cleared the edited flag.
            QCOMPARE(window.toolbarItem(QString::fromLatin1(id))->isEnabled(), std::string_view(id) != "saveSettings");
        }
    }

    // The Save item and its shortcut follow the toolbar item's rules at all times.
    void saveShortcutFollowsTheToolbarRules_data()
    {
        // Save is allowed only when the window is both unlocked and edited; each row tests one
        // combination.
        QTest::addColumn<bool>("unlocked");
        QTest::addColumn<bool>("edited");
        QTest::newRow("locked and edited") << false << true;
        QTest::newRow("unlocked and unedited") << true << false;
        QTest::newRow("unlocked and edited") << true << true;
    }

    void saveShortcutFollowsTheToolbarRules()
    {
        QFETCH(bool, unlocked);
        QFETCH(bool, edited);
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        window.show();
        // The Ctrl+S shortcut reaches only the active window, so the test waits for activation
        // first.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        if (!unlocked) {
            // Locks the window by calling its handler directly.
            window.userDeauthenticated();
        }
        if (edited) {
            window.markEdited();
        }
        QAction* menuSave = window.findChild<QAction*>(QStringLiteral("menuSaveSettings"));
        const bool allowed = unlocked && edited;
        QCOMPARE(menuSave->isEnabled(), allowed);
        QCOMPARE(window.toolbarItem(QStringLiteral("saveSettings"))->isEnabled(), allowed);
        MessageBox::setNextAnswer(QMessageBox::No); // "Activate Later", should it come
        QTest::keyClick(&window, Qt::Key_S, Qt::ControlModifier);
        QVERIFY(window.waitForJobs(60000));
        QCOMPARE(MessageBox::shownCount(), allowed ? 1 : 0);
        // The window stays edited only when the shortcut was refused.
        QCOMPARE(window.isEdited(), edited && !allowed);
        if (!unlocked) {
            // Unlocks again, since the sandbox is shared.
            window.userAuthenticated();
        }
    }

    void expertTextNumbersOnlyEnabledInterfaces()
    {
        Value setting;
        setting.set("SETTING_NAME", Value("Two"));
        // en0 is off and en1 on, so only one interface gets a rule block.
        setting.set("INTERFACE_LIST", Value(Value::Array { interface("en0", false), interface("en1", true) }));
        Value document;
        document.set("STORED_SETTINGS", Value(Value::Dictionary { { "Two", setting } }));
        document.set("CURRENT_SETTING", Value("Two"));
        QVERIFY(m_sandbox->gateway.storeConfiguration(document));
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        QCOMPARE(window.settingKey(), std::string("Two"));
        window.generateExpertTextFromQuick();
        const QString text = window.expertText();
        // The one enabled interface gets the block numbered 2000, so there is no 3000 block and no
        // rule via en0.
        QVERIFY2(text.contains(QStringLiteral("\nadd 2000 ")) && !text.contains(QStringLiteral("\nadd 3000 ")),
                 qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("via en0")));

        // The setup assistant's notice shows the page of the interface it configured.
        auto* pages = window.findChild<QTabWidget*>(QStringLiteral("quickTabView"));
        // The quick tabs follow INTERFACE_LIST, so en1 is tab 1.
        pages->setCurrentIndex(0);
        NotificationCenter::defaultCenter().post(
            { NewConfigurationController::kInterfaceConfigured, Value("en1"), Value() });
        QTRY_COMPARE(pages->currentIndex(), 1);
        QVERIFY(text.contains(QStringLiteral("add 1005 allow icmp from any to any icmptype 0,3,4,11,12,13,14\n")));
        // Generating the text and showing another tab leave the window unedited.
        QVERIFY(!window.isEdited());
    }

    // Pages are made when shown; what the window stores is what it stored when it made every
    // page at once, before and after the expert text numbered the filters.
    void aWindowWithUnshownPagesStoresWhatOneWithEveryPageDoes_data()
    {
        // Every combination of generating the expert text first and giving two interfaces one
        // name.
        QTest::addColumn<bool>("generateExpertText");
        QTest::addColumn<bool>("twoOfOneName");
        QTest::newRow("as opened") << false << false;
        QTest::newRow("after the expert text") << true << false;
        QTest::newRow("two interfaces of one name") << false << true;
        QTest::newRow("two of one name, after the expert text") << true << true;
    }

    void aWindowWithUnshownPagesStoresWhatOneWithEveryPageDoes()
    {
        QFETCH(bool, generateExpertText);
        QFETCH(bool, twoOfOneName);
        Value setting = fourInterfaceSetting();
        if (twoOfOneName) {
            // Both pages of that name show the first interface of it.
            (*setting.get("INTERFACE_LIST")->array())[3].set("INTERFACE_NAME", Value("en2"));
        }
        QVERIFY(m_sandbox->gateway.storeConfiguration(documentWith(setting)));
        // lazy is only constructed; every calls tabViewControllers, which builds all four pages.
        NewConfigurationController lazy(m_sandbox->gateway, notificationBridge());
        NewConfigurationController every(m_sandbox->gateway, notificationBridge());
        QCOMPARE(every.tabViewControllers().size(), std::size_t(4));
        int unshown = 0;
        for (int page = 0; page < 4; ++page) {
            unshown += lazy.isPageBuilt(page) ? 0 : 1;
        }
        // A fresh window has built one of the four pages, the one shown first.
        QCOMPARE(unshown, 3);
        if (generateExpertText) {
            lazy.generateExpertTextFromQuick();
            every.generateExpertTextFromQuick();
            QCOMPARE(lazy.expertText(), every.expertText());
            // The third interface's fixed host address reaches the expert text although lazy never
            // built its page.
            QVERIFY(lazy.expertText().contains(QStringLiteral("192.0.2.7")));
        }
        // Compared as XML so that a failure prints both texts.
        QCOMPARE(QString::fromStdString(valueToXml(lazy.settingFromPages())),
                 QString::fromStdString(valueToXml(every.settingFromPages())));
        // Pages shown afterwards show what the other window's pages hold.
        lazy.tabViewControllers();
        // Compared again as values after lazy has built its remaining pages.
        QVERIFY(lazy.settingFromPages() == every.settingFromPages());
        QVERIFY(!lazy.isEdited());
    }

    void anUnshownPageIsStoredAsItWasLoaded()
    {
        // Interfaces as a window stores them come back unchanged from the pages not shown.
        Value setting = fourInterfaceSetting();
        for (Value& i : *setting.get("INTERFACE_LIST")->array()) {
            // storedForm gives each interface the form a window stores, so an unbuilt page's
            // pass-through can be compared with ==.
            i = QuickTabController::storedForm(i);
        }
        QVERIFY(m_sandbox->gateway.storeConfiguration(documentWith(setting)));
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        const Value fromPages = window.settingFromPages();
        const Value::Array& stored = *fromPages.get("INTERFACE_LIST")->array();
        const Value::Array& loaded = *setting.get("INTERFACE_LIST")->array();
        QCOMPARE(stored.size(), loaded.size());
        for (std::size_t page = 0; page < loaded.size(); ++page) {
            QVERIFY2(stored[page] == loaded[page], qPrintable(QStringLiteral("page %1").arg(page)));
        }
        // Page 2 was never shown, yet its interface came back equal.
        QVERIFY(!window.isPageBuilt(2));
    }

    void theExpertTextIsPutInItsViewWhenShown()
    {
        QVERIFY(m_sandbox->gateway.storeConfiguration(documentWith(fourInterfaceSetting())));
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        auto* view = window.findChild<QPlainTextEdit*>(QStringLiteral("expertText"));
        auto* pages = window.findChild<QTabWidget*>(QStringLiteral("tabView"));
        window.generateExpertTextFromQuick();
        const QString generated = window.expertText();
        QCOMPARE(generated, QString::fromStdString(window.expertTextFromQuick()));
        // 4000 is the block of the third enabled interface: en1 is off, leaving en0, en2 and fw0.
        QVERIFY(generated.contains(QStringLiteral("\nadd 4000 ")));
        // Kept aside while the quick page is shown, and stored all the same.
        QVERIFY(view->toPlainText().isEmpty());
        QCOMPARE(QString::fromStdString(stringValueOf(window.settingFromPages().get("EXPERT_CONFIG_TEXT"))), generated);
        // Showing the expert page puts the kept text into the view.
        pages->setCurrentIndex(NewConfigurationController::kExpertPage);
        QCOMPARE(view->toPlainText(), generated);

        // A text put in the view itself is the expert text from then on.
        window.showQuickSettings();
        window.generateExpertTextFromQuick();
        const QString typed = QStringLiteral("add 1000 allow ip from any to any\n");
        view->setPlainText(typed);
        // Text set in the view afterwards wins over the text generated just before it.
        QCOMPARE(window.expertText(), typed);
        pages->setCurrentIndex(NewConfigurationController::kExpertPage);
        QCOMPARE(view->toPlainText(), typed);
        // Neither generating nor showing the text marks the window edited.
        QVERIFY(!window.isEdited());
    }

    void listingImport_data()
    {
        // Each listing line that holds a rule becomes "add " plus the line with its number as
        // listed, so 01000 stays padded; the lines too short to hold one are skipped, a line
        // starting with # ends the import, and a # later in a line is kept.
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QString>("expert");
        QTest::newRow("every rule") << QStringLiteral("01000 allow ip from any to any via lo*\n65535 deny ip from any to any\n")
                                    << QStringLiteral("add 01000 allow ip from any to any via lo*\n"
                                                      "add 65535 deny ip from any to any\n");
        QTest::newRow("short lines hold no rule") << QStringLiteral("abc\n\n100 check-state\nxy")
                                                  << QStringLiteral("add 100 check-state\n");
        QTest::newRow("a comment line ends the listing")
            << QStringLiteral("100 allow ip from any to any\n200 deny tcp from any to any\n# dynamic\n300 count ip from any to any\n")
            << QStringLiteral("add 100 allow ip from any to any\nadd 200 deny tcp from any to any\n");
        QTest::newRow("a hash inside a line is kept") << QStringLiteral("100 allow ip from any to any // #1\n")
                                                      << QStringLiteral("add 100 allow ip from any to any // #1\n");
        QTest::newRow("empty") << QString() << QString();
    }

    void listingImport()
    {
        QFETCH(QString, listing);
        QFETCH(QString, expert);
        // expertTextFromListing is a free function, so it is tested on text alone without a
        // window.
        QCOMPARE(expertTextFromListing(listing), expert);
    }

    void pageIdentifiersAndIndexes()
    {
        // tabView holds quick, expert, IP sharing; their identifiers are 0, 2, 1.
        const int identifiers[] = { 0, 2, 1 };
        for (int index = 0; index < 3; ++index) {
            QCOMPARE(ConfigurationPages::identifierAt(index), identifiers[index]);
            QCOMPARE(ConfigurationPages::indexOf(identifiers[index]), index);
        }
        // Indexes outside the three still give an identifier, -1 giving 0 and 7 giving 1, while
        // identifiers 3 and -1 have no index.
        QCOMPARE(ConfigurationPages::identifierAt(-1), 0);
        QCOMPARE(ConfigurationPages::identifierAt(7), 1);
        QCOMPARE(ConfigurationPages::indexOf(3), -1);
        QCOMPARE(ConfigurationPages::indexOf(-1), -1);
    }

    void eachPageShowsTheFirstInterfaceOfItsName()
    {
        using Source = ConfigurationPages::PageSource;
        // en0 appears twice, and fw0 is not asked for by any page.
        const Value::Array interfaces = { interface("en0", true), interface("en1", false), interface("en0", false),
                                          interface("fw0", true) };
        const std::vector<Source> sources = ConfigurationPages::pageSources(
            { QStringLiteral("en0"), QStringLiteral("en1"), QStringLiteral("en0"), QStringLiteral("gone") }, interfaces);
        // en0 is shown twice: the last page takes it, the first gets a copy; a page whose name no
        // interface has shows none.
        QCOMPARE(sources, (std::vector<Source> { { 0, false }, { 1, true }, { 0, true }, { Source::kNone, false } }));
        // No page names give no sources.
        QVERIFY(ConfigurationPages::pageSources({}, interfaces).empty());
    }

    void theToolbarIsBuiltFromItsTable()
    {
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        auto* toolbar = window.findChild<QToolBar*>(QString::fromLatin1(NewConfigurationController::kToolbarIdentifier));
        QVERIFY(toolbar != nullptr);
        QStringList shown;
        for (QAction* action : toolbar->actions()) {
            // Spacing entries carry the toolbarSpacing property and are left out of the
            // comparison.
            if (!action->property("toolbarSpacing").toBool()) {
                shown << action->objectName();
            }
        }
        // removeStartupFile, revertSettings and clearAllRules are items that can be looked up
        // below but are not on the bar.
        QCOMPARE(shown, (QStringList { "saveSettings", "runSetupAssistant", "showQuickSettings", "showIPSharingSettings",
                                       "showExpertSettings", "showMonitor", "showStoredSettings", "showLogWindow",
                                       "applySettings", "applySettingsWithUndo", "saveToStartupFile" }));
        for (const char* id : { "saveSettings", "runSetupAssistant", "showQuickSettings", "showIPSharingSettings",
                                "showExpertSettings", "showMonitor", "showStoredSettings", "showLogWindow",
                                "applySettings", "saveToStartupFile", "removeStartupFile", "revertSettings",
                                "clearAllRules", "applySettingsWithUndo" }) {
            QAction* item = window.toolbarItem(QString::fromLatin1(id));
            QVERIFY2(item != nullptr, id);
            QCOMPARE(item->objectName(), QString::fromLatin1(id));
            // Each item needs a text, a tooltip, a palette label and an icon.
            QVERIFY2(!item->text().isEmpty() && !item->toolTip().isEmpty(), id);
            QVERIFY2(!item->property("paletteLabel").toString().isEmpty(), id);
            QVERIFY2(!item->icon().isNull(), id);
        }
        // An item runs its command in the window.
        window.toolbarItem(QStringLiteral("showExpertSettings"))->trigger();
        // selectedPage returns page identifiers: 2 for the expert page, 0 for the quick one.
        QCOMPARE(window.selectedPage(), 2);
        window.toolbarItem(QStringLiteral("showQuickSettings"))->trigger();
        QCOMPARE(window.selectedPage(), 0);
        // Save from the toolbar is the user's: on the quick page it offers to activate.
        window.markEdited();
        MessageBox::setNextAnswer(QMessageBox::No); // "Activate Later"
        window.toolbarItem(QStringLiteral("saveSettings"))->trigger();
        QVERIFY(window.waitForJobs(60000));
        // The one box shown is the activation question, answered "Activate Later".
        QCOMPARE(MessageBox::shownCount(), 1);
        QVERIFY(!window.isEdited());
    }

    void theSameExpertTextAgainKeepsTheViewAsItIs()
    {
        QVERIFY(m_sandbox->gateway.storeConfiguration(documentWith(fourInterfaceSetting())));
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        auto* view = window.findChild<QPlainTextEdit*>(QStringLiteral("expertText"));
        window.showExpertSettings();
        const QString generated = view->toPlainText();
        QVERIFY(generated.contains(QStringLiteral("\nadd 4000 ")));
        QTextCursor cursor = view->textCursor();
        // The cursor is moved to position 120 so that a rewrite of the view would show as a moved
        // cursor; the document's revision counts its edits.
        cursor.setPosition(120);
        view->setTextCursor(cursor);
        const int revision = view->document()->revision();
        window.showExpertSettings();
        QCOMPARE(view->toPlainText(), generated);
        // The same text again leaves the revision and the cursor as they were.
        QCOMPARE(view->document()->revision(), revision);
        QCOMPARE(view->textCursor().position(), 120);
        // A different text in the view is still replaced by the generated one.
        view->setPlainText(QStringLiteral("add 100 deny ip from any to any\n"));
        window.showExpertSettings();
        // A different text is replaced, as the expert page always shows the generated text here.
        QCOMPARE(view->toPlainText(), generated);
    }

    void aLongTextComesIntoItsViewTopFirst_data()
    {
        // The boundary rows: kLinesAtOnce lines go in at once, one line more needs another turn.
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("overTurns");
        QTest::newRow("empty") << 0 << false;
        QTest::newRow("short") << 12 << false;
        QTest::newRow("as many lines as go in at once") << TextViewFiller::kLinesAtOnce << false;
        QTest::newRow("one line more") << TextViewFiller::kLinesAtOnce + 1 << true;
        QTest::newRow("long") << 20 * TextViewFiller::kLinesAtOnce + 7 << true;
    }

    void aLongTextComesIntoItsViewTopFirst()
    {
        QFETCH(int, lines);
        QFETCH(bool, overTurns);
        QPlainTextEdit view;
        // Old text in the view shows that fill replaces rather than appends.
        view.setPlainText(QStringLiteral("old text\n"));
        auto* filler = new TextViewFiller(&view);
        const QString text = numberedRules(lines);
        filler->fill(text);
        QCOMPARE(filler->isFilling(), overTurns);
        if (overTurns) {
            // The top is there at once; the view is read-only until the rest has come.
            QVERIFY(text.startsWith(view.toPlainText()));
            QVERIFY(view.toPlainText().size() < text.size());
            QVERIFY(view.isReadOnly());
            // text() returns the whole text already, while the view holds only its top.
            QCOMPARE(filler->text(), text);
        }
        QTRY_VERIFY(!filler->isFilling());
        QCOMPARE(view.toPlainText(), text);
        QVERIFY(!view.isReadOnly());
        // Filling leaves no undo step, yet undo stays enabled for the user's own edits.
        QVERIFY(!view.document()->isUndoAvailable());
        QVERIFY(view.document()->isUndoRedoEnabled());

        // A new text while one is coming replaces it; finish() puts the rest in at once.
        filler->fill(numberedRules(3 * TextViewFiller::kLinesAtOnce));
        filler->fill(text);
        filler->finish();
        QVERIFY(!filler->isFilling());
        QCOMPARE(view.toPlainText(), text);
        QVERIFY(!view.isReadOnly());
    }

    void aLongExpertTextIsStoredWholeWhileItComesIntoTheView()
    {
        Value setting = fourInterfaceSetting();
        // Ten times the batch size, so it cannot arrive in one turn.
        const QString text = numberedRules(10 * TextViewFiller::kLinesAtOnce);
        setting.set("CONFIG_MODE", Value("2"));
        setting.set("EXPERT_CONFIG_TEXT", Value(text.toStdString()));
        QVERIFY(m_sandbox->gateway.storeConfiguration(documentWith(setting)));
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        auto* view = window.findChild<QPlainTextEdit*>(QStringLiteral("expertText"));
        // The expert mode "2" opens the window on the expert page, identifier 2.
        QCOMPARE(window.selectedPage(), 2);
        QVERIFY(window.isFillingExpertText());
        QVERIFY(view->toPlainText().size() < text.size());
        QCOMPARE(window.expertText(), text);
        // What the window stores is the whole text, not what the view holds so far.
        QCOMPARE(QString::fromStdString(stringValueOf(window.settingFromPages().get("EXPERT_CONFIG_TEXT"))), text);
        // Allowing edits puts the rest in first, so that the user edits the whole text.
        window.allowExpertEditing(true);
        QVERIFY(!window.isFillingExpertText());
        QCOMPARE(view->toPlainText(), text);
        QVERIFY(!view->isReadOnly());
        window.allowExpertEditing(false);
        QVERIFY(view->isReadOnly());

        // Loaded again over another text, the text comes in over turns and ends whole; the window
        // is not edited by it.
        view->setPlainText(QStringLiteral("add 100 deny ip from any to any\n"));
        // Reloading the setting fills the view again over turns.
        window.loadSettingsForKey("Four");
        QVERIFY(window.isFillingExpertText());
        QTRY_VERIFY(!window.isFillingExpertText());
        QCOMPARE(view->toPlainText(), text);
        QVERIFY(!window.isEdited());
    }

    void importTakesTheKernelRules()
    {
        // Loads the current setting into the sandbox kernel so that there are rules to import.
        m_sandbox->gateway.applyCurrentSetting();
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        // revertSettings reads the kernel's listing into the expert text as a job, in the form
        // listingImport expects: the padded 01000 rule comes first with "add " before it.
        window.revertSettings();
        QVERIFY(window.waitForJobs(30000));
        QVERIFY2(window.expertText().startsWith(QStringLiteral("add 01000 allow ip from any to any via lo*")),
                 qPrintable(window.expertText()));
        QVERIFY(!window.isEdited());
    }

    void savePromptAtQuit()
    {
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        window.markEdited();
        MessageBox::setNextAnswer(QMessageBox::Cancel);
        // Returning false holds the quit; with Cancel the edits stay.
        QVERIFY(!window.applicationShouldTerminate({}));
        QVERIFY(window.isEdited());
        QCOMPARE(MessageBox::lastShown()->text,
                 QStringLiteral("Save changes to '%1' setting?").arg(window.settingName()));

        window.tabViewControllers().front()->flushSettings(); // untouched
        MessageBox::setNextAnswer(QMessageBox::Discard);
        // Discard lets the quit go on at once and clears the edited flag.
        QVERIFY(window.applicationShouldTerminate({}));
        QVERIFY(!window.isEdited());

        window.markEdited();
        bool continued = false;
        MessageBox::setNextAnswer(QMessageBox::Save);
        // Save holds the quit for now and runs the callback once the store job has ended.
        QVERIFY(!window.applicationShouldTerminate([&] { continued = true; }));
        QVERIFY(window.waitForJobs(30000));
        QVERIFY(continued);
        QVERIFY(!window.isEdited());
    }

    void clearIsRefusedWhileSharingRuns()
    {
        m_sandbox->gateway.applyCurrentSetting();
        // natd is started on rules applied from the current setting.
        m_sandbox->gateway.startNatdServer();
        QTRY_VERIFY_WITH_TIMEOUT(m_sandbox->gateway.natdIsRunning(), 10000);
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        MessageBox::setNextAnswer(QMessageBox::Ok);
        window.clearAllRules();
        // Clearing while natd runs only shows the alert; the loopback rule stays in the kernel.
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("IP Sharing Running"));
        QVERIFY(listing().contains(QStringLiteral("allow ip from any to any via lo*")));
        // With natd stopped, the same call clears the rules, so the loopback rule is gone.
        m_sandbox->gateway.stopNatdServer();
        QTRY_VERIFY_WITH_TIMEOUT(!m_sandbox->gateway.natdIsRunning(), 10000);
        window.clearAllRules();
        QVERIFY(window.waitForJobs(30000));
        QVERIFY(!listing().contains(QStringLiteral("via lo*")));
    }
};

QTEST_MAIN(ConfigurationTest)
#include "tst_configuration.moc"
