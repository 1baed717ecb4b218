// The quick panel of one interface: load and save of the interface dictionary, the filter
// sheet (adding, editing, refusing what the rule file cannot take), the order numbers, and copy
// and paste of filters between two interfaces.
#include "AppTestSupport.h"

#include "adapters/Gateway.h"
#include "base/Release.h"
#include "config/SettingsKeys.h"
#include "adapters/Gateway.h"
#include "models/FilterTableModel.h"
#include "rules/ServiceFilter.h"
#include "widgets/MessageBox.h"
#include "windows/QuickTabController.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTimer>
#include <QtTest>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

// Registers Value with the meta-type system, so it can be a QTest data column (addColumn<Value>,
// QFETCH).
Q_DECLARE_METATYPE(kw::Value)

namespace {

// A service filter dictionary: allow tcp to the given port, with source host type 1 and
// destination host type 0. filterTableCells shows these types as "The Internet" and "My Computer".
Value filter(const char* label, const char* port, std::int64_t order)
{
    Value f;
    f.set(ServiceFilterLabel, Value(label));
    f.set(ServiceFilterPort, Value(port));
    f.set(ServiceFilterProtocol, Value("tcp"));
    f.set(ServiceFilterAction, Value("allow"));
    f.set(ServiceFilterSrcHostType, Value::integer(1));
    f.set(ServiceFilterDstHostType, Value::integer(0));
    f.set(ServiceFilterOrderNumber, Value::integer(order));
    return f;
}

// An interface dictionary holding n HTTP filters with order numbers 1000, 1010, 1020, and so on.
// Each filter carries an extra "Tag" equal to its index, so tests can see where rows moved.
// "SOMETHING_ELSE" is a key the panel drops on save.
Value interfaceWith(std::size_t filters, const char* name = "en0")
{
    Value i;
    i.set("INTERFACE_NAME", Value(name));
    i.set("INTERFACE_LABEL", Value("Built-in Ethernet"));
    i.set("ENABLE_FIREWALL", Value::integer(1));
    i.set("SOMETHING_ELSE", Value("not kept"));
    Value::Array list;
    for (std::size_t n = 0; n < filters; ++n) {
        // For example, with n = 2 the filters get 1000 and 1010.
        list.push_back(filter("Web Server (HTTP)", "80", static_cast<std::int64_t>(1000 + 10 * n)));
        list.back().set("Tag", Value::integer(static_cast<std::int64_t>(n)));
    }
    i.set("FILTER_LIST", Value(std::move(list)));
    return i;
}

// Interfaces as stored settings may hold them, the odd ones included: what a page not shown
// yet stores must be what a panel stores after reading them.
Value oddInterface()
{
    // Two ordinary filters, plus choice integers out of range, numbers stored as strings, and a
    // list entry that is not a dictionary.
    Value i = interfaceWith(2);
    i.set(keys::kDefaultOutgoingAllow, Value::integer(7));
    i.set(keys::kDefaultIncomingAllow, Value::integer(0));
    i.set(keys::kAdvDnsType, Value::integer(4294967297)); // 1 once narrowed to an int
    i.set(keys::kIpHostAddressType, Value::integer(-1));
    i.set(keys::kEnableFirewall, Value("1"));
    i.set(keys::kAdvAllowNtp, Value("0"));
    i.set(keys::kDenySourceRoute, Value::integer(0));
    i.set(keys::kAdvAllowIcmp, Value::integer(5));
    // Adds a plain string to the filter list, so the panel meets an entry that is not a filter.
    i.get(keys::kFilterList)->array()->push_back(Value("not a filter"));
    return i;
}

// A pppoe0 interface with raw high bytes in its label, a 40000-character host address, a DNS entry
// holding a newline, and a filter list that is not an array.
Value textsInterface()
{
    Value i = interfaceWith(0, "pppoe0");
    i.set(keys::kInterfaceLabel, Value(std::string("Modem \xff\xfe label")));
    i.set(keys::kIpHostAddress, Value(std::string(40000, '1')));
    i.set(keys::kIpHostAddressType, Value::integer(1));
    i.set(keys::kAdvDnsAddress, Value("192.0.2.1\n192.0.2.2"));
    i.set(keys::kFilterList, Value("not a list"));
    return i;
}

// Looks up a child of the sheet by object name; findChild gives null when no child has that name.
template <typename T> T* in(const QDialog& sheet, const char* name)
{
    return sheet.findChild<T*>(QString::fromLatin1(name));
}

// Fills the open filter sheet as a person would and presses OK.
void fillSheet(QuickTabController& panel, const QString& service, int srcType, const QString& srcHost,
               const QString& port = {})
{
    // Takes the filter sheet as already opened by addRule or editRule.
    QDialog& sheet = panel.editPanel();
    auto* services = in<QComboBox>(sheet, "servicesMenu");
    // A name that is not in the menu is typed as a Custom Service. The stored filter then gets the
    // label "Custom Service" and the typed name as its custom label.
    const int index = services->findText(service);
    if (index >= 0) {
        services->setCurrentIndex(index);
    } else {
        services->setCurrentIndex(services->findText(QStringLiteral("Custom Service")));
        services->setEditText(service);
    }
    // An empty port leaves the port the chosen service put in the field.
    if (!port.isEmpty()) {
        in<QLineEdit>(sheet, "portField")->setText(port);
    }
    auto* src = in<QComboBox>(sheet, "srcHostMenu");
    // The source host type is chosen by the item's data, not its text. The helper then calls
    // srcHostChanged itself, before any host text is typed.
    src->setCurrentIndex(src->findData(srcType));
    panel.srcHostChanged();
    if (!srcHost.isEmpty()) {
        in<QComboBox>(sheet, "srcHostCombo")->setEditText(srcHost);
    }
    in<QPushButton>(sheet, "okButton")->click();
}

// Lists each row's Tag in table order, with -1 for a row without one, which is a filter added
// during the test.
std::vector<std::int64_t> tags(QuickTabController& panel)
{
    std::vector<std::int64_t> out;
    for (const Value& row : panel.dataSource().rows()) {
        out.push_back(row.get("Tag") != nullptr ? row.get("Tag")->integerValue() : -1);
    }
    return out;
}

} // namespace

// Here the sandbox is a plain SandboxGateway, and each panel is built on its gateway. init clears
// any answer queued for MessageBox before every test function.
class QuickTabTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SandboxGateway> m_sandbox;

private slots:
    void storedFormIsWhatAPanelStoresAfterReading_data()
    {
        QTest::addColumn<Value>("interface");
        QTest::newRow("filters and a key of no panel") << interfaceWith(3);
        QTest::newRow("empty") << Value(Value::Dictionary {});
        QTest::newRow("not a dictionary") << Value("en0");
        QTest::newRow("odd choices and kinds") << oddInterface();
        QTest::newRow("long and odd texts") << textsInterface();
    }

    // storedForm must compute from the raw dictionary exactly what a panel stores after
    // readSettings and flushSettings. The XML comparison gives a readable failure; the == check
    // catches differences the XML might not show.
    void storedFormIsWhatAPanelStoresAfterReading()
    {
        QFETCH(Value, interface);
        QuickTabController panel(m_sandbox->gateway);
        panel.readSettings(interface);
        const Value stored = QuickTabController::storedForm(interface);
        QCOMPARE(valueToXml(stored), valueToXml(panel.flushSettings()));
        QVERIFY(stored == panel.flushSettings());
        // The stored form reads back as itself.
        QCOMPARE(valueToXml(QuickTabController::storedForm(stored)), valueToXml(stored));
    }

    void storedRulesAreWhatAPanelAppends_data()
    {
        QTest::addColumn<Value>("interface");
        QTest::newRow("filters") << interfaceWith(4);
        QTest::newRow("odd choices and kinds") << oddInterface();
        QTest::newRow("pppoe") << textsInterface();
    }

    // A live panel and the stored form must produce the same rule text from the same interface
    // name and starting number 3000. The "start\n" prefix checks that both add after existing text
    // rather than replacing it.
    void storedRulesAreWhatAPanelAppends()
    {
        QFETCH(Value, interface);
        QuickTabController panel(m_sandbox->gateway);
        panel.readSettings(interface);
        const std::string identifier = stringValueOf(interface.get(keys::kInterfaceName));
        // The options passed in hold only the interface name, the same identifier the stored-form
        // call gets.
        Value named;
        named.set(keys::kInterfaceName, Value(identifier));
        std::string shown = "start\n";
        panel.appendFirewallRules(named, shown, 3000);

        Value stored = QuickTabController::storedForm(interface);
        std::string unshown = "start\n";
        QuickTabController::appendStoredFirewallRules(stored, identifier, unshown, 3000);
        QCOMPARE(QString::fromStdString(unshown), QString::fromStdString(shown));
        // The filters took the same numbers and addresses.
        QCOMPARE(valueToXml(stored), valueToXml(panel.flushSettings()));
    }

    void initTestCase()
    {
        // Release flags are read from the environment before the sandbox is made.
        setReleaseFlagsFromEnvironment();
        m_sandbox = std::make_unique<SandboxGateway>();
    }

    // Runs before each test function, so no answer queued by one test reaches another's message
    // box.
    void init() { MessageBox::clearNextAnswer(); }

    void cleanupTestCase() { m_sandbox.reset(); }

    void loadAndSaveTheInterface()
    {
        QuickTabController panel(m_sandbox->gateway);
        panel.readSettings(interfaceWith(2));
        const Value saved = panel.flushSettings();
        // Source routing refused and multicast DNS allowed when the setting does not say.
        QCOMPARE(saved.get("DENY_SOURCE_ROUTE")->integerValue(), 1);
        QCOMPARE(saved.get("ADV_ALLOW_RENDEZVOUS")->integerValue(), 1);
        // ICMP stays off when the setting does not mention it.
        QCOMPARE(saved.get("ADV_ALLOW_ICMP")->integerValue(), 0);
        // Keys outside the panel's own set are not saved.
        QVERIFY(saved.get("SOMETHING_ELSE") == nullptr);
        QCOMPARE(saved.get("FILTER_LIST")->array()->size(), std::size_t(2));
        QCOMPARE(saved.get("INTERFACE_NAME")->stringValue(), std::string("en0"));
        QCOMPARE(saved.dictionary()->size(), std::size_t(18)); // exactly the panel's keys
        QVERIFY(panel.isFirewallEnabled());

        QuickTabController pppoe(m_sandbox->gateway);
        pppoe.readSettings(interfaceWith(0, "pppoe0"));
        // The stored name pppoe0 reads as ppp0 for interfaceName; the generated rules say "via
        // ppp0" too.
        QCOMPARE(pppoe.interfaceName(), std::string("ppp0"));
    }

    void addingGoesWhereTheSelectionSays()
    {
        QuickTabController panel(m_sandbox->gateway);
        panel.readSettings(interfaceWith(4));
        panel.enableControls();
        // Counts the panel's change signal over both additions.
        QSignalSpy changed(&panel, &QuickTabController::quickConfigValueChanged);

        // With row 2 selected, the new filter goes in at index 2, before the old third row. The
        // tags become 0, 1, -1, 2, 3.
        panel.selectRow(2);
        panel.addRule();
        fillSheet(panel, QStringLiteral("Remote Login (SSH)"), 2, QStringLiteral("203.0.113.9"));
        QCOMPARE(tags(panel), (std::vector<std::int64_t> { 0, 1, -1, 2, 3 }));
        const Value& added = panel.dataSource().rows()[2];
        QCOMPARE(added.get(ServiceFilterOrderNumber)->integerValue(), 1040); // row count before it x 10 + 1000
        QCOMPARE(added.get(ServiceFilterLabel)->stringValue(), std::string("Remote Login (SSH)"));
        // Port 22 and tcp come from the SSH entry of the services menu, not from fillSheet.
        QCOMPARE(added.get(ServiceFilterPort)->stringValue(), std::string("22"));
        QCOMPARE(added.get(ServiceFilterProtocol)->stringValue(), std::string("tcp"));
        QCOMPARE(added.get(ServiceFilterSrcHostType)->integerValue(), 2);
        QCOMPARE(added.get(ServiceFilterSrcHost)->stringValue(), std::string("203.0.113.9"));
        QCOMPARE(added.get(ServiceFilterAction)->stringValue(), std::string("allow"));
        QVERIFY(changed.count() >= 1);

        panel.selectRow(0); // the first row selected: the new filter goes to the end
        panel.addRule();
        // "My Game" is not in the menu, so fillSheet makes it a Custom Service on port 27015.
        fillSheet(panel, QStringLiteral("My Game"), 1, {}, QStringLiteral("27015"));
        QCOMPARE(panel.dataSource().rows().back().get(ServiceFilterLabel)->stringValue(),
                 std::string("Custom Service"));
        QCOMPARE(panel.dataSource().rows().back().get(ServiceFilterCustomLabel)->stringValue(), std::string("My Game"));
        // Row 5 is the sixth row, the end after the five before it. Column 2 shows the custom
        // name, the port and the protocol, with a trailing space.
        QCOMPARE(panel.dataSource().data(panel.dataSource().index(5, 2)).toString(),
                 QStringLiteral("My Game\nPort: 27015  Protocol: tcp "));
    }

    void theSheetRefusesWhatTheRuleFileCannotTake()
    {
        QuickTabController panel(m_sandbox->gateway);
        panel.readSettings(interfaceWith(1));
        panel.enableControls();
        struct Case {
            const char* port;
            const char* host;
        };
        // In order: a named port, a port above 65535, a port followed by a newline and a second
        // rule line, an address octet above 255, a host with trailing text, and a range with two
        // dashes.
        const Case cases[] = {
            { "http", "" },         { "70000", "" },          { "22\nadd 1 allow ip from any to any", "" },
            { "22", "10.0.0.300" }, { "22", "10.0.0.1 # x" }, { "1-2-3", "" }
        };
        for (const Case& c : cases) {
            // Each case expects exactly one message, so the queued answer and the count start
            // afresh on every pass.
            MessageBox::clearNextAnswer();
            MessageBox::setNextAnswer(QMessageBox::Ok);
            panel.addRule();
            // Host type 2, a typed host, is used only when the case gives a host; otherwise type
            // 1.
            fillSheet(panel, QStringLiteral("Custom Service"), c.host[0] ? 2 : 1, QString::fromLatin1(c.host),
                      QString::fromLatin1(c.port));
            // Each refusal shows one message and leaves the sheet open. Cancel then closes it
            // without adding.
            QVERIFY2(MessageBox::shownCount() == 1, c.port);
            QVERIFY(panel.editPanel().isVisible());
            in<QPushButton>(panel.editPanel(), "cancelButton")->click();
        }
        // Only the one filter read in remains.
        QCOMPARE(panel.dataSource().count(), 1);
    }

    void protocolOptionsAreRefusedOnOtherProtocols()
    {
        QuickTabController panel(m_sandbox->gateway);
        panel.readSettings(interfaceWith(1));
        panel.enableControls();
        struct Case {
            const char* protocol;
            const char* tcpFlags;
            const char* icmpTypes;
            bool refused;
        };
        // TCP flags are refused on udp and icmp, and ICMP types on tcp and ip. Flags on tcp and
        // types on icmp are accepted.
        const Case cases[] = {
            { "udp", "syn,!ack", "", true }, { "icmp", "syn", "", true },      { "tcp", "", "8", true },
            { "ip", "", "0,8", true },       { "tcp", "syn,!ack", "", false }, { "icmp", "", "0,8", false },
        };
        int added = 0;
        for (const Case& c : cases) {
            MessageBox::clearNextAnswer();
            MessageBox::setNextAnswer(QMessageBox::Ok);
            panel.addRule();
            QDialog& sheet = panel.editPanel();
            // The advanced option fields are reached through the panel rather than the sheet; they
            // are filled before the sheet's own fields.
            panel.findChild<QLineEdit*>(QStringLiteral("advTCPFlags"))->setText(QString::fromLatin1(c.tcpFlags));
            panel.findChild<QLineEdit*>(QStringLiteral("advICMPTypes"))->setText(QString::fromLatin1(c.icmpTypes));
            auto* services = in<QComboBox>(sheet, "servicesMenu");
            services->setCurrentIndex(services->findText(QStringLiteral("Custom Service")));
            services->setEditText(QStringLiteral("Probe"));
            in<QComboBox>(sheet, "protocolCombo")->setEditText(QString::fromLatin1(c.protocol));
            // The port is cleared, so only the protocol options decide whether OK is refused.
            in<QLineEdit>(sheet, "portField")->clear();
            in<QPushButton>(sheet, "okButton")->click();
            const QByteArray what = QByteArray(c.protocol) + " " + c.tcpFlags + " " + c.icmpTypes;
            QVERIFY2((MessageBox::shownCount() == 1) == c.refused, what.constData());
            QVERIFY2(sheet.isVisible() == c.refused, what.constData());
            if (c.refused) {
                in<QPushButton>(sheet, "cancelButton")->click();
            } else {
                ++added;
            }
        }
        // Two cases are accepted, giving three rows. The last is the icmp filter with its types.
        QCOMPARE(panel.dataSource().count(), 1 + added);
        const Value& last = panel.dataSource().rows().back();
        QCOMPARE(last.get(ServiceFilterProtocol)->stringValue(), std::string("icmp"));
        QCOMPARE(last.get(ServiceFilterICMPTypes)->stringValue(), std::string("0,8"));
    }

    void editingNeedsAnEnabledCheckedPanelAndCancelKeepsTheFilter()
    {
        QuickTabController panel(m_sandbox->gateway);
        panel.readSettings(interfaceWith(2));
        panel.selectRow(0);
        panel.editRule(); // locked: nothing opens
        QVERIFY(!panel.editPanel().isVisible());
        panel.enableControls();
        // A copy taken before editing, to compare against after Cancel.
        const Value before = panel.dataSource().rows()[0];
        panel.editRule();
        QVERIFY(panel.editPanel().isVisible());
        auto* action = in<QComboBox>(panel.editPanel(), "actionMenu");
        // Index 1 of the action menu is deny, as the accepted edit below shows.
        action->setCurrentIndex(1);
        in<QPushButton>(panel.editPanel(), "cancelButton")->click();
        QCOMPARE(panel.dataSource().rows()[0], before);

        panel.editRule();
        action->setCurrentIndex(1);
        in<QPushButton>(panel.editPanel(), "okButton")->click();
        QCOMPARE(panel.dataSource().rows()[0].get(ServiceFilterAction)->stringValue(), std::string("deny"));
        // Choosing deny and pressing OK also turns logging on for the filter.
        QCOMPARE(panel.dataSource().rows()[0].get(ServiceFilterShouldLog)->integerValue(), 1);
    }

    void ruleTextInThePanelsForm()
    {
        Value i = interfaceWith(2, "pppoe0");
        i.set("ENABLE_FIREWALL", Value::integer(0)); // not looked at
        i.set("ADV_ALLOW_BROADCAST", Value::integer(1));
        i.set("ADV_ALLOW_BOOTP", Value::integer(1));
        i.set("IP_HOST_ADDRESS_TYPE", Value::integer(1));
        i.set("IP_HOST_ADDRESS", Value("10.0.0.2"));
        QuickTabController panel(m_sandbox->gateway);
        panel.readSettings(i);
        std::string text;
        // Numbers start at 3000 and each rule takes the next one. Traced: bootp 3000, broadcast
        // 3001, multicast DNS 3002, source route 3003, then the two filters 3004 and 3005.
        panel.appendFirewallRules(panel.firewallOptions(), text, 3000);
        const auto at = [&](const char* line) { return text.find(line); };
        QVERIFY2(at("add 3000 allow udp from any 67-68 to 10.0.0.2 67-68 via ppp0\n") != std::string::npos,
                 text.c_str());
        QVERIFY(at("## Allow Broadcast (for DHCP)\n") != std::string::npos);
        QVERIFY(at("add 3001 allow udp from any to 255.255.255.255 67-68 via ppp0\n") != std::string::npos);
        // Multicast DNS is on by default, as loadAndSaveTheInterface shows.
        QVERIFY(at("add 3002 allow udp from any 5353 to any 5353 keep-state via ppp0\n") != std::string::npos);
        // Source-routed packets are refused by default.
        QVERIFY(at("add 3003 unreach host log ip from any to any ipopt ssrr,lsrr via ppp0\n") != std::string::npos);
        QVERIFY(at("10.0.0.2 80") != std::string::npos); // My Computer ends are this computer's address
        // The panel's own filters took their numbers and addresses.
        QCOMPARE(panel.dataSource().rows()[0].get(ServiceFilterOrderNumber)->integerValue(), 3004);
        // Appending rules rewrites the filters' stored order numbers; 1000 and 1010 become 3004
        // and 3005.
        QCOMPARE(panel.dataSource().rows()[1].get(ServiceFilterOrderNumber)->integerValue(), 3005);
        // A destination of host type 0 now stores the computer's address.
        QCOMPARE(panel.dataSource().rows()[1].get(ServiceFilterDstHost)->stringValue(), std::string("10.0.0.2"));
    }

    // Delete takes the selected rows by row: equal filters elsewhere in the table stay.
    void deleteRemovesTheSelectedRowsOnly_data()
    {
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<int>("left");
        QTest::newRow("one of three equal filters") << QList<int> { 1 } << 2;
        QTest::newRow("two of three equal filters") << QList<int> { 0, 2 } << 1;
        QTest::newRow("the last of three") << QList<int> { 2 } << 2;
    }

    // Three identical filters at the same order number, so deleting by value would take more rows
    // than were selected.
    void deleteRemovesTheSelectedRowsOnly()
    {
        QFETCH(QList<int>, selected);
        QFETCH(int, left);
        Value i = interfaceWith(0);
        const Value same = filter("Web Server (HTTP)", "80", 1000);
        i.set("FILTER_LIST", Value(Value::Array { same, same, same }));
        QuickTabController panel(m_sandbox->gateway);
        panel.readSettings(i);
        panel.enableControls();
        auto* table = panel.findChild<QTableView*>(QStringLiteral("ruleTable"));
        // Clears the selection first, so only the data row's rows are selected.
        table->clearSelection();
        for (const int row : selected) {
            table->selectionModel()->select(panel.dataSource().index(row, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        QSignalSpy changed(&panel, &QuickTabController::quickConfigValueChanged);
        panel.findChild<QPushButton*>(QStringLiteral("deleteButton"))->click();
        QCOMPARE(panel.dataSource().count(), left);
        // One change signal for the click, even when two rows go.
        QCOMPARE(changed.count(), 1);
    }

    // A new filter starts from empty advanced options, whatever a filter opened before showed in
    // the advanced panel (typed and cancelled, or accepted and the sheet cancelled).
    void aNewFilterStartsWithoutAnotherFiltersOptions_data()
    {
        QTest::addColumn<bool>("acceptAdvanced");
        QTest::newRow("advanced cancelled") << false;
        QTest::newRow("advanced accepted, sheet cancelled") << true;
    }

    void aNewFilterStartsWithoutAnotherFiltersOptions()
    {
        QFETCH(bool, acceptAdvanced);
        QuickTabController panel(m_sandbox->gateway);
        panel.readSettings(interfaceWith(1));
        panel.enableControls();
        panel.selectRow(0);
        panel.editRule();
        QVERIFY(panel.editPanel().isVisible());
        QDialog& advanced = panel.advFilterPanel();
        // Queued with zero delay before advancedFilterOptions is called. It runs from the event
        // loop while the advanced dialog is open, types options, and then closes the dialog with
        // OK or Cancel.
        QTimer::singleShot(0, &advanced, [&] {
            in<QLineEdit>(advanced, "advTCPFlags")->setText(QStringLiteral("syn"));
            in<QLineEdit>(advanced, "sourcePort")->setText(QStringLiteral("1024"));
            in<QPushButton>(advanced, acceptAdvanced ? "okButton" : "cancelButton")->click();
        });
        panel.advancedFilterOptions();
        in<QPushButton>(panel.editPanel(), "cancelButton")->click();
        // Cancelling the filter sheet stores nothing, so the first filter still has no TCP flags.
        QCOMPARE(panel.dataSource().rows()[0].get(ServiceFilterTCPFlags), nullptr);

        panel.selectRow(0);
        panel.addRule();
        // The new sheet's summary of advanced options is empty.
        QVERIFY(in<QLabel>(panel.editPanel(), "advancedLabel")->text().isEmpty());
        fillSheet(panel, QStringLiteral("Web Server (HTTP)"), 1, {});
        const Value& added = panel.dataSource().rows().back();
        QCOMPARE(added.get(ServiceFilterLabel)->stringValue(), std::string("Web Server (HTTP)"));
        // The new filter stores empty TCP flags, and no source port or an empty one, rather than
        // the "syn" and "1024" typed before.
        QCOMPARE(added.get(ServiceFilterTCPFlags)->stringValue(), std::string());
        QVERIFY(added.get(ServiceFilterSourcePort) == nullptr ||
                added.get(ServiceFilterSourcePort)->stringValue().empty());
    }

    // A new filter reads "from the Internet to My Computer"; a custom service shows no other
    // service's description.
    void theAddSheetStartsAsAServiceOfThisComputer()
    {
        QuickTabController panel(m_sandbox->gateway);
        panel.readSettings(interfaceWith(0));
        panel.enableControls();
        panel.addRule();
        QDialog& sheet = panel.editPanel();
        // The sheet opens with the source as the Internet (1) and the destination as this computer
        // (0).
        QCOMPARE(in<QComboBox>(sheet, "srcHostMenu")->currentData().toInt(), 1);
        QCOMPARE(in<QComboBox>(sheet, "dstHostMenu")->currentData().toInt(), 0);
        auto* services = in<QComboBox>(sheet, "servicesMenu");
        services->setCurrentIndex(services->findText(QStringLiteral("Web Server (HTTP)")));
        // A listed service shows a description. Custom Service must show different text, not the
        // HTTP one left over.
        const QString http = in<QLabel>(sheet, "infoLabel")->text();
        QVERIFY(!http.isEmpty());
        services->setCurrentIndex(services->findText(QStringLiteral("Custom Service")));
        QVERIFY(in<QLabel>(sheet, "infoLabel")->text() != http);
        in<QPushButton>(sheet, "cancelButton")->click();
    }

    void copyAndPasteBetweenInterfaces()
    {
        QuickTabController first(m_sandbox->gateway);
        first.readSettings(interfaceWith(3));
        first.enableControls();
        // After these selections and the added selection of row 0, the copy holds two filters. Its
        // rule text numbers them from 2000, and no third rule appears.
        first.selectRow(0);
        first.selectRow(2);
        auto* table = first.findChild<QTableView*>(QStringLiteral("ruleTable"));
        table->selectionModel()->select(first.dataSource().index(0, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        first.handleCopyAction();
        const QMimeData* copied = QApplication::clipboard()->mimeData();
        // The clipboard carries the filters as XML under the panel's own format, next to the rule
        // text as plain text.
        QVERIFY(copied->hasFormat(QLatin1String(QuickTabController::kCopyFlavor)));
        const QString text = copied->text();
        QVERIFY2(text.contains(QStringLiteral("add 2000 ")) && text.contains(QStringLiteral("add 2001 ")),
                 qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("add 2002 ")));

        QuickTabController second(m_sandbox->gateway);
        second.readSettings(interfaceWith(0, "en1"));
        second.enableControls();
        QSignalSpy changed(&second, &QuickTabController::quickConfigValueChanged);
        // Pasting into an empty interface adds both filters and signals one change.
        second.handlePasteAction();
        QCOMPARE(second.dataSource().count(), 2);
        QCOMPARE(changed.count(), 1);
        // The dictionaries round-trip exactly (with the numbers the copy gave them).
        const QByteArray xml = copied->data(QLatin1String(QuickTabController::kCopyFlavor));
        // The copy format's XML is parsed back into a list and compared whole with the pasted
        // rows.
        const auto list = valueFromXml(std::string_view(xml.constData(), static_cast<std::size_t>(xml.size())));
        QCOMPARE(Value(second.dataSource().rows()), *list);
    }

    // The filter table's cells, column by column, from the filter of the second row.
    void filterTableCells_data()
    {
        QTest::addColumn<Value>("filter");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("display");
        QTest::addColumn<bool>("image");
        QTest::addColumn<QString>("accessible"); // what a screen reader says

        Value deny = filter("Web Server (HTTP)", "80", 1010);
        deny.set(ServiceFilterAction, Value("deny"));
        Value custom = filter("Custom Service", "27015", 1010);
        custom.set(ServiceFilterCustomLabel, Value("My Game"));
        custom.set(ServiceFilterProtocol, Value("udp"));
        // With no label, an empty port and icmp, the cell reads "Custom Filter" and "All Ports".
        Value unnamed = filter("x", "", 1010);
        unnamed.dictionary()->erase(ServiceFilterLabel);
        unnamed.set(ServiceFilterProtocol, Value("icmp"));
        Value typedSource = filter("Remote Login (SSH)", "22", 1010);
        // A typed source host shows its address and source port in the Source cell.
        typedSource.set(ServiceFilterSrcHostType, Value::integer(kHostTyped));
        typedSource.set(ServiceFilterSrcHost, Value("192.0.2.4"));
        typedSource.set(ServiceFilterSourcePort, Value("1024"));
        Value withOptions = filter("Web Server (HTTP)", "80", 1010);
        withOptions.set("ruleOptions", Value("keep-state"));
        const Value web = filter("Web Server (HTTP)", "80", 1010);
        using C = FilterTableModel;

        // The accessible text defaults to the display text when a row gives none.
        const auto row = [](const char* name, const Value& f, C::Column column, const char* display, bool image = false,
                            const char* accessible = nullptr) {
            QTest::newRow(name) << f << int(column) << QString::fromUtf8(display) << image
                                << QString::fromUtf8(accessible != nullptr ? accessible : display);
        };
        row("number: the row's place", web, C::Number, "1010");
        // Action and Direction cells show an image with empty display text. The accessible text
        // names what the image shows.
        row("action allow", web, C::Action, "", true, "Allow");
        row("action deny", deny, C::Action, "", true, "Deny");
        row("direction", web, C::Direction, "", true, "to");
        row("service of the list", web, C::Service, "Web Server (HTTP)\nPort: 80  Protocol: tcp ");
        row("custom service", custom, C::Service, "My Game\nPort: 27015  Protocol: udp ");
        row("no label, no ports", unnamed, C::Service, "Custom Filter\nPort: All Ports  Protocol: icmp ");
        row("source: the Internet", web, C::Source, "The Internet\nSrc Port: Any");
        row("source: a typed host", typedSource, C::Source, "192.0.2.4\nSrc Port: 1024");
        row("destination: this computer", web, C::Destination, "My Computer\nDst Port: 80");
        row("options: the filter's own value", withOptions, C::Options, "keep-state");
    }

    void filterTableCells()
    {
        QFETCH(Value, filter);
        QFETCH(int, column);
        QFETCH(QString, display);
        QFETCH(bool, image);
        QFETCH(QString, accessible);
        FilterTableModel model;
        // Checks the model's consistency as rows are set and read; failures are reported through
        // QtTest.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The tested filter is at row 1, after a plain HTTP filter. ::filter reaches the helper,
        // because the fetched local named filter hides it.
        model.setObjectArray({ ::filter("Web Server (HTTP)", "80", 1000), filter });
        QCOMPARE(model.columnCount(), int(FilterTableModel::ColumnCount));
        const QModelIndex cell = model.index(1, column);
        QCOMPARE(model.data(cell, Qt::DisplayRole).toString(), display);
        QCOMPARE(model.data(cell, Qt::DecorationRole).isValid(), image);
        QCOMPARE(model.data(cell, Qt::AccessibleTextRole).toString(), accessible);
        // columnNamed must map each column's identifier back to that same column.
        QCOMPARE(FilterTableModel::columnNamed(model.columnIdentifier(column)),
                 std::optional(static_cast<FilterTableModel::Column>(column)));
    }

    // The interface options sheet follows the panel: its address choice is open only when the
    // panel is unlocked with its firewall on, its changes are the panel's changes, the filter
    // sheet's My Computer is its address, and OK refuses an address the rules cannot take.
    void theOptionsSheetFollowsThePanel()
    {
        Value i = interfaceWith(0);
        i.set(keys::kIpHostAddressType, Value::integer(1));
        i.set(keys::kIpHostAddress, Value("10.0.0.2"));
        QuickTabController panel(m_sandbox->gateway);
        panel.readSettings(i);
        QDialog& options = panel.interfaceOptionsPanel();
        auto* address = in<QLineEdit>(options, "ipAddress");
        auto* any = in<QRadioButton>(options, "ipAddressAny");
        // Before enableControls, the panel is locked and both address controls are disabled.
        QVERIFY(!address->isEnabled() && !any->isEnabled()); // locked
        panel.enableControls();
        QVERIFY(address->isEnabled() && any->isEnabled());
        auto* firewall = panel.findChild<QCheckBox*>(QStringLiteral("enableFirewall"));
        // Turning the firewall off disables the address choice, and turning it back on enables it
        // again.
        firewall->click();
        QVERIFY(!address->isEnabled() && !any->isEnabled());
        firewall->click();
        QVERIFY(address->isEnabled() && any->isEnabled());

        // Opens an add sheet, reads which host "My Computer" stands for, and cancels the sheet
        // without adding.
        const auto myComputer = [&panel] {
            panel.addRule();
            auto* to = in<QComboBox>(panel.editPanel(), "dstHostCombo");
            const QString host = to->currentText();
            in<QPushButton>(panel.editPanel(), "cancelButton")->click();
            return host;
        };
        QCOMPARE(myComputer(), QStringLiteral("10.0.0.2"));
        QSignalSpy changed(&panel, &QuickTabController::quickConfigValueChanged);
        // Choosing any address disables the address field, counts as one change, and turns My
        // Computer into "any".
        any->click();
        QVERIFY(!address->isEnabled());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(myComputer(), QStringLiteral("any"));
        in<QRadioButton>(options, "ipAddressThis")->click();
        QVERIFY(address->isEnabled());
        QCOMPARE(changed.count(), 2);
        // The NTP box is a panel change, and the flushed setting now allows NTP.
        in<QCheckBox>(options, "allowNTP")->click();
        QCOMPARE(changed.count(), 3);
        QCOMPARE(panel.flushSettings().get(keys::kAdvAllowNtp)->integerValue(), 1);
        // The name server's choice only opens its field.
        auto* server = in<QLineEdit>(options, "dnsIPAddress");
        in<QRadioButton>(options, "dnsThis")->click();
        QVERIFY(server->isEnabled());
        QCOMPARE(changed.count(), 3);

        panel.showInterfaceOptions();
        QVERIFY(options.isVisible());
        // Queues OK for the message the bad address brings up.
        MessageBox::setNextAnswer(QMessageBox::Ok);
        address->setText(QStringLiteral("10.0.0.300"));
        in<QPushButton>(options, "okButton")->click();
        QVERIFY(options.isVisible());
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("This address cannot be used"));
        QCOMPARE(changed.count(), 3);
        address->setText(QStringLiteral("10.0.0.3"));
        in<QPushButton>(options, "okButton")->click();
        QVERIFY(!options.isVisible());
        // A valid address closes the sheet, counts one change, and is what the panel stores.
        QCOMPARE(changed.count(), 4);
        QCOMPARE(panel.flushSettings().get(keys::kIpHostAddress)->stringValue(), std::string("10.0.0.3"));
    }
};

// Creates the application and runs each private slot, with initTestCase and init around them.
QTEST_MAIN(QuickTabTest)
#include "tst_quicktab.moc"
