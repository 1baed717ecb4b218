// The setup assistant on fresh sandbox roots with the real tool: its pages in order behind the
// lock, the interface menus from the sandbox's network configuration, an empty root brought to
// an activated setting, sharing on the second interface with natd started there, a refused
// store that changes nothing, and the setting it writes in the edge cases.
#include "WindowSetSupport.h"

#include "adapters/Gateway.h"
#include "adapters/Resources.h"
#include "adapters/UserDefaults.h"
#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Release.h"
#include "config/KeepwallPrefs.h"
#include "rules/ServiceFilter.h"
#include "widgets/MessageBox.h"
#include "windows/NewConfigurationController.h"
#include "windows/assistant/KeepwallAssistant.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableView>
#include <QtTest>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// Presses the named push button with a real left mouse click found by object name, so the button's
// own clicked handling runs as it would for the user and a disabled button does nothing.
void click(const QWidget& window, const char* button)
{
    QTest::mouseClick(child<QPushButton>(window, button), Qt::LeftButton);
}

// Checks the service rows with these names, as a click on their check boxes does.
void checkServices(const QWidget& assistant, const QStringList& names)
{
    // Column 1 holds the service name and column 0 its check box, the same columns
    // pagesInOrderBehindTheLock reads when it compares rows with the service list.
    QAbstractItemModel* model = child<QTableView>(assistant, "allowedTable")->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        // A name that no row carries is skipped without a failure, so a misspelt service simply
        // stays unchecked and the test fails later on the filters it expected.
        if (names.contains(model->index(row, 1).data().toString())) {
            // Writing Qt::Checked under CheckStateRole goes through the model's own setData, the
            // same path the table's check box uses, so the assistant's allowRules see the change.
            model->setData(model->index(row, 0), Qt::Checked, Qt::CheckStateRole);
        }
    }
}

// Collects each entry's item data rather than its display text, in menu order, so the tests
// compare interface names such as en0 whatever label the menu shows.
QStringList menuNames(const QComboBox* menu)
{
    QStringList names;
    for (int i = 0; i < menu->count(); ++i) {
        names << menu->itemData(i).toString();
    }
    return names;
}

// Returns the first interface in the setting's INTERFACE_LIST whose INTERFACE_NAME equals the
// name; the returned reference points into the setting, so the setting must outlive it.
const Value& interfaceNamed(const Value& setting, const std::string& name)
{
    for (const Value& interface : *setting.get("INTERFACE_LIST")->array()) {
        if (interface.get("INTERFACE_NAME")->stringValue() == name) {
            return interface;
        }
    }
    // A name with no match aborts the whole test run through qFatal instead of failing only the
    // current test.
    qFatal("no interface %s", name.c_str());
}

// The "KWInterfaceConfiguredNotification" objects posted while it lives.
struct InterfaceNotices {
    // Each notice's object as a string, in the order the notices were posted; the tests expect the
    // name of the interface the assistant configured, for example en0.
    QStringList objects;
    // The lambda captures this, so each notice lands in this struct's own list; declared inside a
    // test, it collects only what that test causes to be posted.
    ScopedObserver observer { NotificationCenter::defaultCenter(), KeepwallAssistant::kInterfaceConfigured,
                              [this](const Notification& n) {
                                  objects << QString::fromStdString(n.object.stringValue());
                              } };
};

// The log lines written while it lives.
struct LogLines {
    // Each captured log line in the order written; the tests look for "Configuration stored" or
    // its error form.
    QStringList lines;
    // Captures this like the notice observer, so lines go to this struct's list for as long as the
    // capture exists.
    LogCapture capture { [this](const std::string& line) { lines << QString::fromStdString(line); } };
};

} // namespace

// Each test gets a fresh sandbox in init and loses it in cleanup, so stored documents, kernel
// rules and authorization never carry over; the MessageBox answer queue and the first-run default
// are reset in init too, since they are reached through static calls rather than through the
// sandbox.
class AssistantTest : public QObject {
    Q_OBJECT

private:
    // Created in init and reset in cleanup; gateway(), listing() and storedDocument() all
    // dereference it, so they may only be called between the two.
    std::unique_ptr<SandboxWindows> m_sandbox;

    // The sandbox's gateway: its fetchPassword unlocks, its storeConfiguration writes a document
    // through the real tool, and it starts and stops natd.
    IPFWManager& gateway() { return m_sandbox->gateway; }

    // Runs the sandbox's own ipfw with "list" as root and returns what it printed, which is the
    // rule set the kernel holds at that moment.
    QString listing() const
    {
        QByteArray out;
        m_sandbox->root.runAsRoot(m_sandbox->root.file(QStringLiteral("/sbin/ipfw")), { QStringLiteral("list") }, {},
                                  &out);
        // Compared whole before and after a refused save, or searched for the rules generated from
        // the stored setting.
        return QString::fromUtf8(out);
    }

    // Reads the stored preferences file under the sandbox root byte for byte; a missing or
    // unreadable file gives an empty array, which is how the empty-root test tells that nothing is
    // stored yet.
    QByteArray storedDocument() const
    {
        QFile file(m_sandbox->root.file(
            QStringLiteral("/Library/Preferences/SystemConfiguration/com.wallworks.keepwall.plist")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Opens the assistant as the configuration window's command does and goes to the page.
    void runTo(NewConfigurationController& window, KeepwallAssistant& assistant, int page)
    {
        // The command may refuse to open the sheet, as it does while natd runs, so visibility is
        // checked before any page is walked.
        KeepwallAssistant::runFromConfigurationWindow(window, assistant);
        QVERIFY(assistant.isVisible());
        // The first page's button is enabled only once the lock is open, and that can happen after
        // the call returns, so QTRY_VERIFY polls for it instead of checking once.
        QTRY_VERIFY(child<QPushButton>(assistant, "pageOneButton")->isEnabled());
        // Indexed by the current page, starting at kIntroPage, so the intro page's forward button
        // comes first and each following page's button after it.
        const char* const buttons[] = { "pageOneButton", "pageTwoButton", "pageThreeButton" };
        // Clicks forward one page at a time and never past the finish page; for kFinishPage it
        // presses the three buttons in turn, checking before each press that the previous one
        // moved exactly one page.
        for (int at = KeepwallAssistant::kIntroPage; at < page && at < KeepwallAssistant::kFinishPage; ++at) {
            QCOMPARE(assistant.currentPage(), at);
            click(assistant, buttons[at]);
        }
        // Also covers a target equal to the intro page, where the loop clicks nothing.
        QCOMPARE(assistant.currentPage(), page);
    }

    // The sheet and the window each run their privileged work as jobs; both must finish, within a
    // minute each, before the stored file or kernel rules are read.
    void waitForEverything(KeepwallAssistant& assistant, NewConfigurationController& window)
    {
        QVERIFY(assistant.waitForJobs(60000));
        QVERIFY(window.waitForJobs(60000));
    }

private slots:
    // Release flags are read from the environment once, before the first test runs.
    void initTestCase() { setReleaseFlagsFromEnvironment(); }

    void init()
    {
        // Drops any answer queued but not used by the previous test, which would otherwise answer
        // this test's first message box.
        MessageBox::clearNextAnswer();
        // False means the assistant has not run yet: firstRunPreference maps it to running at
        // launch, and anEmptyRootBecomesAnActivatedSetting checks that opening the assistant sets
        // it true.
        UserDefaults::setValue(QString::fromLatin1(UserDefaults::kAssistantFirstRun), false);
        // A fresh sandbox root: no stored document until a test stores one, and locked until the
        // test calls fetchPassword.
        m_sandbox = std::make_unique<SandboxWindows>();
    }

    // Windows and assistants live on the test's stack, so they are already gone when the sandbox
    // is destroyed here.
    void cleanup() { m_sandbox.reset(); }

    void firstRunPreference()
    {
        const QString key = QString::fromLatin1(UserDefaults::kAssistantFirstRun);
        const struct {
            bool ranBefore;
            bool loaded;
            bool expected;
        } cases[] = { { false, true, true }, { false, false, true }, { true, false, true }, { true, true, false } };
        for (const auto& c : cases) {
            UserDefaults::setValue(key, c.ranBefore);
            QCOMPARE(KeepwallAssistant::shouldRunAtLaunch(c.loaded), c.expected);
        }
        // A user who never ran it meets it at the first launch, even with a setting stored.
        UserDefaults::settings().remove(key);
        // With the key removed, boolValue reads false, the same as never having run.
        QVERIFY(!UserDefaults::boolValue(key));
        QVERIFY(KeepwallAssistant::shouldRunAtLaunch(true));
    }

    // "Save Only" checks the addresses before the sheet closes: a bad one keeps every answer
    // and takes the user to the field.
    void saveOnlyKeepsTheAnswersOfABadAddress()
    {
        // Unlocks first and stores the example document, so there is a stored file for the refused
        // save to leave unchanged.
        QVERIFY(gateway().fetchPassword());
        QVERIFY(gateway().storeConfiguration(exampleDocument()));
        // Snapshot of the stored bytes, compared after the refused save and again after the
        // accepted one.
        const QByteArray before = storedDocument();
        NewConfigurationController window(gateway(), m_sandbox->bridge());
        KeepwallAssistant assistant(gateway(), m_sandbox->settings(), m_sandbox->bridge(), &window, &window);
        runTo(window, assistant, KeepwallAssistant::kFinishPage);
        // The last part of this address is above 255, so the address check must refuse it.
        child<QComboBox>(assistant, "gatewayIPCombo")->setEditText(QStringLiteral("192.168.2.999"));
        // Queues the OK that dismisses the "Invalid Address" alert the save is expected to raise.
        MessageBox::setNextAnswer(QMessageBox::Ok);
        click(assistant, "okButton");
        waitForEverything(assistant, window);
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("Invalid Address"));
        // The sheet stays open, the bad text is kept in the field, focus moves to that field, and
        // the stored file is byte for byte the one before.
        QVERIFY(assistant.isVisible());
        QCOMPARE(child<QComboBox>(assistant, "gatewayIPCombo")->currentText(), QStringLiteral("192.168.2.999"));
        QCOMPARE(assistant.focusWidget(), child<QComboBox>(assistant, "gatewayIPCombo"));
        QCOMPARE(storedDocument(), before);

        // An empty gateway field passes the check, as the sharing test shows where it is stored as
        // "Default Gateway", so this second save goes through.
        child<QComboBox>(assistant, "gatewayIPCombo")->setEditText(QString());
        click(assistant, "okButton");
        waitForEverything(assistant, window);
        // QTRY_VERIFY because the sheet closes only once the store job has ended.
        QTRY_VERIFY(!assistant.isVisible());
        // Only a change is checked: the accepted save rewrites the document, whatever its exact
        // new bytes.
        QVERIFY(storedDocument() != before);
    }

    void pagesInOrderBehindTheLock()
    {
        // Built without a configuration window and before fetchPassword, so it starts locked.
        KeepwallAssistant assistant(gateway(), m_sandbox->settings(), m_sandbox->bridge());
        auto* pageOne = child<QPushButton>(assistant, "pageOneButton");
        QVERIFY(!pageOne->isEnabled());
        QCOMPARE(child<QLabel>(assistant, "lockedWarningLabel")->text(),
                 QStringLiteral("Click the lock button below to start setting up your firewall."));
        QCOMPARE(child<QLabel>(assistant, "lockLabel")->text(),
                 Resources::localizedString(QStringLiteral("Authentication"), QStringLiteral("ClickToEnable")));
        // QAbstractButton::click does nothing on a disabled button, so the sheet must still be on
        // the intro page afterwards.
        pageOne->click();
        QCOMPARE(assistant.currentPage(), int(KeepwallAssistant::kIntroPage));

        // The unlock reaches the sheet asynchronously, hence QTRY_VERIFY; then the warning clears
        // and the lock label changes to its "click to disable" text.
        QVERIFY(gateway().fetchPassword());
        QTRY_VERIFY(pageOne->isEnabled());
        QVERIFY(child<QLabel>(assistant, "lockedWarningLabel")->text().isEmpty());
        QCOMPARE(child<QLabel>(assistant, "lockLabel")->text(),
                 Resources::localizedString(QStringLiteral("Authentication"), QStringLiteral("ClickToDisable")));
        click(assistant, "pageOneButton");
        QCOMPARE(assistant.currentPage(), int(KeepwallAssistant::kInterfacePage));

        // The sandbox's location: en0 (fixed 192.168.1.2, the primary service), en1 and a modem.
        auto* external = child<QComboBox>(assistant, "externalMenu");
        auto* local = child<QComboBox>(assistant, "localNetworkMenu");
        // The modem ppp0 is offered only as the external side; the local network menu lists the
        // two Ethernet interfaces.
        QCOMPARE(menuNames(external), QStringList({ "en0", "en1", "ppp0" }));
        QCOMPARE(menuNames(local), QStringList({ "en0", "en1" }));
        // The primary service is preselected as external, and its fixed address fills the field
        // with the fixed radio button on.
        QCOMPARE(external->currentData().toString(), QStringLiteral("en0"));
        auto* field = child<QLineEdit>(assistant, "ipAddressField");
        QVERIFY(child<QRadioButton>(assistant, "ipAddressFixed")->isChecked());
        QVERIFY(field->isEnabled());
        QCOMPARE(field->text(), QStringLiteral("192.168.1.2"));
        // Automatic addressing disables the field and fixed addressing enables it again.
        child<QRadioButton>(assistant, "ipAddressAutomatic")->click();
        QVERIFY(!field->isEnabled());
        child<QRadioButton>(assistant, "ipAddressFixed")->click();
        QVERIFY(field->isEnabled());

        // Text that is no address never leaves the page.
        field->setText(QStringLiteral("10.0.0.2\nadd 1 allow ip from any to any"));
        // The OK for the one alert the refused address raises; the page stays on the interface
        // page.
        MessageBox::setNextAnswer(QMessageBox::Ok);
        click(assistant, "pageTwoButton");
        QCOMPARE(MessageBox::shownCount(), 1);
        QCOMPARE(assistant.currentPage(), int(KeepwallAssistant::kInterfacePage));
        // The same address without the trailing line is accepted and moves on to the services
        // page.
        field->setText(QStringLiteral("10.0.0.2"));
        click(assistant, "pageTwoButton");
        QCOMPARE(assistant.currentPage(), int(KeepwallAssistant::kServicesPage));

        // One unchecked row per service the list offers to the assistant, in the list's order.
        QStringList offered;
        // Builds the expected rows straight from the bundled ServiceList resource: only entries
        // whose ServiceActionDefault is 1 are offered, in resource order.
        for (const Value& service :
             *Resources::propertyList(QStringLiteral("ServiceList")).get("ServiceList")->array()) {
            if (service.get("ServiceActionDefault")->integerValue() == 1) {
                offered << QString::fromStdString(service.get("ServiceName")->stringValue());
            }
        }
        auto* table = child<QTableView>(assistant, "allowedTable");
        QCOMPARE(table->model()->rowCount(), offered.size());
        for (int row = 0; row < offered.size(); ++row) {
            QCOMPARE(table->model()->index(row, 1).data().toString(), offered[row]);
            QCOMPARE(table->model()->index(row, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        }
        // Selecting a row shows that service's description with protocol and port in the form
        // "info (proto port N)"; allowRules()[0] is the first row, whose "service" entry holds the
        // ServiceList fields.
        table->selectRow(0);
        const Value& first = *assistant.allowRules()[0].get("service");
        QCOMPARE(child<QLabel>(assistant, "allowLabel")->text(),
                 QStringLiteral("%1 (%2 port %3)")
                     .arg(QString::fromStdString(first.get("ServiceInfo")->stringValue()),
                          QString::fromStdString(first.get("ServiceProto")->stringValue()),
                          QString::fromStdString(first.get("ServicePort")->stringValue())));
        // With no row selected the description label is empty.
        table->clearSelection();
        QVERIFY(child<QLabel>(assistant, "allowLabel")->text().isEmpty());
        // Checking the first row through the model sets that rule's "value" to 1 in allowRules.
        checkServices(assistant, { offered[0] });
        QCOMPARE(assistant.allowRules()[0].get("value")->integerValue(), 1);

        click(assistant, "pageThreeButton");
        QCOMPARE(assistant.currentPage(), int(KeepwallAssistant::kFinishPage));
        // Back from the finish page returns one page, to the services page, not to the start.
        click(assistant, "finishBackButton");
        QCOMPARE(assistant.currentPage(), int(KeepwallAssistant::kServicesPage));

        // A new run starts on the first page with nothing checked and the system's address.
        assistant.resetAssistant();
        QCOMPARE(assistant.currentPage(), int(KeepwallAssistant::kIntroPage));
        QVERIFY(assistant.allowRules()[0].get("value") == nullptr);
        QCOMPARE(field->text(), QStringLiteral("192.168.1.2"));
    }

    void anEmptyRootBecomesAnActivatedSetting()
    {
        // The fresh root holds no stored document at all.
        QVERIFY(storedDocument().isEmpty());
        QVERIFY(gateway().fetchPassword());
        NewConfigurationController window(gateway(), m_sandbox->bridge());
        KeepwallAssistant assistant(gateway(), m_sandbox->settings(), m_sandbox->bridge(), &window, &window);
        InterfaceNotices notices;
        LogLines log;
        // Opening through the window's command records that the assistant has run, which the next
        // line checks.
        runTo(window, assistant, KeepwallAssistant::kInterfacePage);
        QVERIFY(UserDefaults::boolValue(QString::fromLatin1(UserDefaults::kAssistantFirstRun)));
        // Automatic addressing: the stored interface then has IP_HOST_ADDRESS_TYPE 0 and its
        // filters the destination "any".
        child<QRadioButton>(assistant, "ipAddressAutomatic")->click();
        click(assistant, "pageTwoButton");
        // Two services checked, so en0 must get exactly two filters.
        checkServices(assistant, { QStringLiteral("Remote Login (SSH)"), QStringLiteral("Web Server (HTTP)") });
        click(assistant, "pageThreeButton");
        // The spy is made before the click, so the signal emitted by the store cannot be missed.
        QSignalSpy written(&assistant, &KeepwallAssistant::settingWritten);
        click(assistant, "saveAndApplyButton");
        QVERIFY(written.wait(60000));
        // The signal's first argument reports whether the store succeeded; a refused store sends
        // false.
        QCOMPARE(written.front().front().toBool(), true);
        waitForEverything(assistant, window);
        // A successful save and apply closes the sheet.
        QVERIFY(!assistant.isVisible());
        QVERIFY(log.lines.contains(QStringLiteral("Configuration stored")));
        // One notice, naming the external interface that was configured.
        QCOMPARE(notices.objects, QStringList { QStringLiteral("en0") });

        // With no key given: the setting "Default", current, default, logging on.
        KeepwallPrefs prefs;
        // value_or turns a missing current key into an empty string, which fails the comparison
        // instead of crashing.
        QCOMPARE(prefs.currentSettingsKey().value_or(""), std::string("Default"));
        QCOMPARE(stringValueOf(prefs.valueForKey("DEFAULT_CONFIGURATION")), std::string("Default"));
        QCOMPARE(integerValueOf(prefs.valueForKey("ENABLE_LOGGING")), 1);
        const Value& setting = *prefs.settingForKey("Default");
        QCOMPARE(setting.get("SETTING_NAME")->stringValue(), std::string("Default"));
        QCOMPARE(setting.get("CONFIG_MODE")->integerValue(), 0);
        // All three interfaces of the location are stored; the ones not chosen get the firewall
        // off and an empty filter list.
        QCOMPARE(setting.get("INTERFACE_LIST")->array()->size(), std::size_t(3));
        const Value& en0 = interfaceNamed(setting, "en0");
        QCOMPARE(en0.get("ENABLE_FIREWALL")->integerValue(), 1);
        QCOMPARE(en0.get("IP_HOST_ADDRESS_TYPE")->integerValue(), 0);
        const Value::Array& filters = *en0.get("FILTER_LIST")->array();
        QCOMPARE(filters.size(), std::size_t(2));
        // Every filter the assistant writes has the same action, host types and order number.
        for (const Value& filter : filters) {
            QCOMPARE(filter.get(ServiceFilterAction)->stringValue(), std::string("allow"));
            QCOMPARE(filter.get(ServiceFilterDstHost)->stringValue(), std::string("any"));
            QCOMPARE(filter.get(ServiceFilterDstHostType)->integerValue(), 0);
            QCOMPARE(filter.get(ServiceFilterSrcHostType)->integerValue(), 1);
            QCOMPARE(filter.get(ServiceFilterOrderNumber)->integerValue(), 2000);
        }
        QCOMPARE(interfaceNamed(setting, "en1").get("ENABLE_FIREWALL")->integerValue(), 0);
        QVERIFY(interfaceNamed(setting, "en1").get("FILTER_LIST")->array()->empty());
        // NAT_CONFIG is written even without sharing: en0 as natd's interface with selector 0,
        // dynamic address on to match the automatic addressing chosen above, and natd not started
        // at boot.
        const Value& nat = *setting.get("NAT_CONFIG");
        QCOMPARE(stringValueOf(nat.get("NATD_INTERFACENAME")), std::string("en0"));
        QCOMPARE(integerValueOf(nat.get("NATD_INTERFACE")), 0);
        QCOMPARE(integerValueOf(nat.get("NAT_DYNADDRESS")), 1);
        QCOMPARE(integerValueOf(nat.get("NATD_STARTUP")), 0);

        // The kernel holds the rules of the two services on en0, and logging is on.
        const QString rules = listing();
        // QVERIFY2 prints the whole listing when a rule is missing; ports 22 and 80 are the two
        // services checked above.
        QVERIFY2(rules.contains(QStringLiteral("allow tcp from any to any 22 in via en0")), qPrintable(rules));
        QVERIFY2(rules.contains(QStringLiteral("allow tcp from any to any 80 in via en0")), qPrintable(rules));
        QVERIFY(gateway().fwLoggingIsEnabled());
    }

    void sharingTheSecondInterfaceStartsNatdThere()
    {
        QVERIFY(gateway().fetchPassword());
        NewConfigurationController window(gateway(), m_sandbox->bridge());
        KeepwallAssistant assistant(gateway(), m_sandbox->settings(), m_sandbox->bridge(), &window, &window);
        runTo(window, assistant, KeepwallAssistant::kInterfacePage);
        auto* external = child<QComboBox>(assistant, "externalMenu");
        // Picks en1 by its item data, not by its position in the menu.
        external->setCurrentIndex(external->findData(QStringLiteral("en1")));
        child<QRadioButton>(assistant, "ipAddressFixed")->click();
        // A fixed address on en1, which later becomes the destination of its filter.
        child<QLineEdit>(assistant, "ipAddressField")->setText(QStringLiteral("10.0.0.2"));
        click(assistant, "pageTwoButton");
        checkServices(assistant, { QStringLiteral("Remote Login (SSH)") });
        click(assistant, "pageThreeButton");

        // Going to the sharing page writes the setting once already, without sharing at startup.
        QSignalSpy written(&assistant, &KeepwallAssistant::settingWritten);
        // Opening the sharing page stores the setting, so the spy armed above sees one emission
        // here.
        click(assistant, "gotoNatSetupButton");
        QCOMPARE(assistant.currentPage(), int(KeepwallAssistant::kSharingPage));
        QVERIFY(written.wait(60000));
        // Read back from the stored document, not from the sheet.
        QCOMPARE(KeepwallPrefs().settingForKey("Default")->get("NAT_CONFIG")->get("NATD_STARTUP")->integerValue(), 0);

        auto* local = child<QComboBox>(assistant, "localNetworkMenu");
        // en0 becomes the local network side.
        local->setCurrentIndex(local->findData(QStringLiteral("en0")));
        // An empty gateway field is stored as the "Default Gateway" entry checked below.
        child<QComboBox>(assistant, "gatewayIPCombo")->setEditText(QString());
        click(assistant, "saveAndInstallNatdButton");
        // The second store, after which natd is set to start at boot.
        QVERIFY(written.wait(60000));
        waitForEverything(assistant, window);

        KeepwallPrefs prefs;
        const Value& setting = *prefs.settingForKey("Default");
        const Value& en1 = interfaceNamed(setting, "en1");
        QCOMPARE(en1.get("ENABLE_FIREWALL")->integerValue(), 1);
        QCOMPARE(en1.get("IP_HOST_ADDRESS_TYPE")->integerValue(), 1);
        QCOMPARE(en1.get("IP_HOST_ADDRESS")->stringValue(), std::string("10.0.0.2"));
        // The fixed address on en1 is the filter's destination, where the automatic case stored
        // "any".
        QCOMPARE(en1.get("FILTER_LIST")->array()->front().get(ServiceFilterDstHost)->stringValue(),
                 std::string("10.0.0.2"));
        // en0 is now the local side and keeps its firewall off.
        QCOMPARE(interfaceNamed(setting, "en0").get("ENABLE_FIREWALL")->integerValue(), 0);
        const Value& nat = *setting.get("NAT_CONFIG");
        QCOMPARE(stringValueOf(nat.get("NATD_INTERFACENAME")), std::string("en1"));
        // Selector 3 is en1's, the same value natdInterfaceSelector returns for it in
        // theSettingItWritesInTheEdgeCases; NAT_DYNADDRESS 0 matches the fixed address.
        QCOMPARE(integerValueOf(nat.get("NATD_INTERFACE")), 3);
        QCOMPARE(integerValueOf(nat.get("NAT_DYNADDRESS")), 0);
        QCOMPARE(integerValueOf(nat.get("NATD_STARTUP")), 1);
        // Two gateways in order: the external one on en1 with the empty field stored as "Default
        // Gateway", then the local one on en0, not external and allowing local traffic.
        const Value::Array& gateways = *nat.get("GATEWAYS")->array();
        QCOMPARE(gateways.size(), std::size_t(2));
        QCOMPARE(gateways[0].get("NAT_GATEWAY_IP")->stringValue(), std::string("Default Gateway"));
        QCOMPARE(gateways[0].get("NAT_INTERFACE")->stringValue(), std::string("en1"));
        QCOMPARE(gateways[0].get("NAT_GATEWAY_EXTERNAL")->integerValue(), 1);
        QCOMPARE(gateways[1].get("NAT_GATEWAY_IP")->stringValue(), std::string("192.168.1.1"));
        QCOMPARE(gateways[1].get("NAT_INTERFACE")->stringValue(), std::string("en0"));
        QCOMPARE(gateways[1].get("NAT_GATEWAY_EXTERNAL")->integerValue(), 0);
        QCOMPARE(gateways[1].get("NAT_ALLOW_LOCAL")->integerValue(), 1);

        // Every reader of the document takes the interface the person chose.
        QCOMPARE(KeepwallPrefs::natdInterfaceNameFromSetting(&setting).value_or(""), std::string("en1"));
        // rfind with position 0 checks that the generated natd text starts with the interface
        // line, the same start checked in the written natd.conf below.
        QVERIFY(prefs.natdTextForSettingKey("Default").rfind("interface en1\n", 0) == 0);
        QFile script(m_sandbox->root.file(QStringLiteral("/Library/StartupItems/Firewall/Firewall")));
        QVERIFY(script.open(QIODevice::ReadOnly));
        // The startup script written under the sandbox root holds the sharing start step.
        QVERIFY(script.readAll().contains("sharing-start"));
        QFile natdConf(m_sandbox->root.file(QStringLiteral("/etc/natd.conf")));
        QVERIFY(natdConf.open(QIODevice::ReadOnly));
        QVERIFY(natdConf.readAll().startsWith("interface en1\n"));

        // Sharing starts from the stored setting, as the boot script starts it.
        gateway().startNatdServer();
        // natd runs from the stored setting and the kernel's divert rule names en1.
        QVERIFY(gateway().natdIsRunning());
        QVERIFY2(listing().contains(QStringLiteral("divert 8668 ip from any to any via en1")), qPrintable(listing()));

        // While natd runs, the assistant is refused after its first run.
        MessageBox::setNextAnswer(QMessageBox::Ok);
        // The call shows the alert and returns without opening the sheet, since the first run is
        // already recorded.
        KeepwallAssistant::runFromConfigurationWindow(window, assistant);
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("IP Sharing Running"));
        QCOMPARE(MessageBox::lastShown()->text,
                 QStringLiteral("You cannot alter the firewall rules while IP Sharing is running.\n"
                                "Please stop IP Sharing first."));
        QVERIFY(!assistant.isVisible());
        // The configuration window is switched to page 1, which is the IP sharing page's
        // identifier in ConfigurationPages.
        QCOMPARE(window.selectedPage(), 1);

        // natd is stopped and waited for, so the process does not outlive the test's sandbox.
        gateway().stopNatdServer();
        QTRY_VERIFY_WITH_TIMEOUT(!gateway().natdIsRunning(), 10000);
    }

    void aRefusedStoreChangesNothing()
    {
        QVERIFY(gateway().fetchPassword());
        QVERIFY(gateway().storeConfiguration(exampleDocument()));
        const QByteArray before = storedDocument();
        QVERIFY(!before.isEmpty());
        // The kernel listing before the refused save, to show that nothing was applied.
        const QString rulesBefore = listing();
        NewConfigurationController window(gateway(), m_sandbox->bridge());
        KeepwallAssistant assistant(gateway(), m_sandbox->settings(), m_sandbox->bridge(), &window, &window);
        runTo(window, assistant, KeepwallAssistant::kFinishPage);
        // With no key chosen the assistant works on the example document's current setting,
        // "Default".
        QCOMPARE(assistant.currentSettingKey(), std::string("Default"));

        // The lock is dropped and the sandbox's password panel told to cancel, so every privileged
        // step of the save is refused.
        gateway().deauthenticate();
        m_sandbox->panel.cancel = true;
        // The panel's request count so far, so only this save's requests are counted.
        const int asked = m_sandbox->panel.asked;
        InterfaceNotices notices;
        LogLines log;
        QSignalSpy written(&assistant, &KeepwallAssistant::settingWritten);
        click(assistant, "saveAndApplyButton");
        // QTRY_COMPARE waits for the one emission the refused store still sends.
        QTRY_COMPARE(written.count(), 1);
        waitForEverything(assistant, window);
        QCOMPARE(written.front().front().toBool(), false);
        // Asked once for the store and once more for switching logging on.
        QCOMPARE(m_sandbox->panel.asked - asked, 2);
        QVERIFY(log.lines.contains(QStringLiteral("ERROR: Configuration not stored")));
        // The interface notice is posted even though nothing was stored.
        QCOMPARE(notices.objects, QStringList { QStringLiteral("en0") });
        // Both the stored file and the kernel rules are unchanged.
        QCOMPARE(storedDocument(), before);
        QCOMPARE(listing(), rulesBefore);
        // The sheet stays on its page, so the person can unlock and try again.
        QVERIFY(assistant.isVisible());
        QCOMPARE(assistant.currentPage(), int(KeepwallAssistant::kFinishPage));
    }

    void theSettingItWritesInTheEdgeCases()
    {
        QVERIFY(gateway().fetchPassword());
        Value document = exampleDocument();
        // Office gets an ASSOCIATED_SCSET so the test can check that it is carried into the
        // rewritten setting.
        document.get("STORED_SETTINGS")->get("Office")->set("ASSOCIATED_SCSET", Value("/Sets/0"));
        QVERIFY(gateway().storeConfiguration(document));
        KeepwallAssistant assistant(gateway(), m_sandbox->settings(), m_sandbox->bridge());
        // Declared const, so every case below works from the same stored document.
        const app::SettingsDocument prefs = m_sandbox->settings().read();

        // An expert setting under a stored key becomes a quick one that keeps its name.
        assistant.setCurrentSettingKey("Office");
        Value setting = assistant.settingToStore(prefs);
        // The stored name is kept with " (expert)" added, and ASSOCIATED_SCSET is carried over.
        QCOMPARE(setting.get("SETTING_NAME")->stringValue(), std::string("Office (expert)"));
        QCOMPARE(setting.get("ASSOCIATED_SCSET")->stringValue(), std::string("/Sets/0"));
        // CONFIG_MODE is stored as the number 0 here, while the configuration window stores its
        // mode as the string "0" or "2".
        QVERIFY(setting.get("CONFIG_MODE")->isNumber());
        QCOMPARE(setting.get("CONFIG_MODE")->integerValue(), 0);
        // The expert texts are emptied and the expert edit flag cleared.
        QCOMPARE(setting.get("EXPERT_CONFIG_TEXT")->stringValue(), std::string());
        QCOMPARE(setting.get("NATD_EXPERT_TEXT")->stringValue(), std::string());
        QCOMPARE(setting.get("EXPERT_CONFIG_EDIT")->integerValue(), 0);
        // No service checked: no filter, but the firewall is on for the interface.
        const Value& en0 = interfaceNamed(setting, "en0");
        QCOMPARE(en0.get("ENABLE_FIREWALL")->integerValue(), 1);
        QVERIFY(en0.get("FILTER_LIST")->array()->empty());
        // The store has a default setting already: it stays.
        QVERIFY(assistant.documentToStore(prefs).get("DEFAULT_CONFIGURATION") == nullptr);

        // No key: "Default", whose stored name is kept.
        assistant.setCurrentSettingKey("");
        // An empty key falls back to "Default".
        QCOMPARE(assistant.currentSettingKey(), std::string("Default"));
        // The stored "Default" setting is named "Home", and that name is kept; the Office
        // setting's ASSOCIATED_SCSET is not carried over to it.
        QCOMPARE(assistant.settingToStore(prefs).get("SETTING_NAME")->stringValue(), std::string("Home"));
        QVERIFY(assistant.settingToStore(prefs).get("ASSOCIATED_SCSET") == nullptr);
        assistant.setCurrentSettingKey("New-1");
        // A key with no stored setting, such as "New-1", gets the name "Default".
        QCOMPARE(assistant.settingToStore(prefs).get("SETTING_NAME")->stringValue(), std::string("Default"));

        // The older selector of each interface name.
        const std::pair<const char*, std::optional<int>> selectors[] = {
            { "en0", 0 }, { "ppp0", 1 }, { "pppoe0", 2 }, { "en1", 3 }, { "en2", std::nullopt }, { "", std::nullopt }
        };
        // Only the four names listed have a selector; any other name, and the empty one, gives
        // std::nullopt.
        for (const auto& [name, selector] : selectors) {
            QCOMPARE(KeepwallAssistant::natdInterfaceSelector(name), selector);
        }
    }
};

QTEST_MAIN(AssistantTest)
#include "tst_assistant.moc"
