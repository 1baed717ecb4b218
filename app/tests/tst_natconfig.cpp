// The IP sharing page: reading and flushing the sharing dictionary, the interface rules, the
// gateway and port-map sheets with their refusals, the natd text, and starting and stopping
// IP sharing on a sandbox through the real tool.
#include "AppTestSupport.h"

#include "adapters/Gateway.h"
#include "base/Release.h"
#include "config/KeepwallPrefs.h"
#include "widgets/MessageBox.h"
#include "windows/NatConfigController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// Builds one interface entry from its name and label, in the dictionary form readSettings takes.
Value interface(const char* name, const char* label)
{
    Value i;
    i.set("INTERFACE_NAME", Value(name));
    i.set("INTERFACE_LABEL", Value(label));
    return i;
}

// Three interfaces. The tests expect ppp0 to force a dynamic address and to be left out of the
// gateway sheet's menu.
const Value::Array kInterfaces { interface("en0", "Built-in Ethernet"), interface("en1", "AirPort"),
                                 interface("ppp0", "Internal Modem") };

// Adds a port map to the selected gateway through the sheet, as a person fills it in.
void addPortMap(NatConfigController& page, int serviceTag, const QString& host, const QString& hostPort,
                const QString& publicPort = {})
{
    // The public port is set only when one is given; otherwise the field keeps what the chosen
    // service filled in. If the sheet refuses the entry, it stays open after OK, and the caller
    // must close it.
    page.addRedirect();
    QDialog& sheet = page.redirectSheet();
    auto* services = child<QComboBox>(sheet, "redirectedServiceMenu");
    services->setCurrentIndex(services->findData(serviceTag));
    if (!publicPort.isEmpty()) {
        child<QLineEdit>(sheet, "portField")->setText(publicPort);
    }
    child<QLineEdit>(sheet, "redirectIPField")->setText(host);
    child<QLineEdit>(sheet, "redirectPort")->setText(hostPort);
    child<QPushButton>(sheet, "okButton")->click();
}

} // namespace

class NatConfigTest : public QObject {
    Q_OBJECT

private:
    // One sandbox serves every test. It is made once in initTestCase and released in
    // cleanupTestCase.
    std::unique_ptr<SandboxGateway> m_sandbox;

private slots:
    void initTestCase() { m_sandbox = startGuiSandbox({ .assistantRan = false }); }

    // Qt Test calls init before each test, so an answer queued by one test cannot answer another
    // test's message box.
    void init() { MessageBox::clearNextAnswer(); }

    void cleanupTestCase() { m_sandbox.reset(); }

    void newSetupHasTheTwoGatewaysAndSavesThem()
    {
        NatConfigController page(m_sandbox->gateway);
        page.readSettings(Value(Value::Dictionary {}), kInterfaces);
        auto* column = child<QListWidget>(page, "gatewayColumn");
        QCOMPARE(column->count(), 2);
        QCOMPARE(column->item(0)->text(), QStringLiteral("Default Gateway\nIncoming on Interface en0"));
        QCOMPARE(column->item(1)->text(), QStringLiteral("192.168.1.1\nOutgoing on Interface en0"));
        // Only the first gateway is external and carries a port map list, even if empty. The
        // shared interface is saved by name, not under NATD_INTERFACE.
        const Value saved = page.flushSettings();
        const Value::Array& gateways = *saved.get("GATEWAYS")->array();
        QCOMPARE(gateways.size(), std::size_t(2));
        QCOMPARE(gateways[0].get("NAT_GATEWAY_EXTERNAL")->integerValue(), 1);
        QVERIFY(gateways[0].get("PORTMAP_LIST")->array()->empty());
        QCOMPARE(gateways[1].get("NAT_ALLOW_LOCAL")->integerValue(), 1);
        QVERIFY(gateways[1].get("PORTMAP_LIST") == nullptr);
        QCOMPARE(saved.get("NATD_INTERFACENAME")->stringValue(), std::string("en0"));
        QVERIFY(saved.get("NATD_INTERFACE") == nullptr);
    }

    void sharedInterfaceRules()
    {
        NatConfigController page(m_sandbox->gateway);
        auto* menu = child<QComboBox>(page, "gatewayInterface");
        auto* dynamic = child<QCheckBox>(page, "dynamicAddress");
        Value n;
        n.set("NATD_INTERFACE", Value::integer(1));
        page.readSettings(n, kInterfaces);
        QCOMPARE(menu->currentData().toString(), QStringLiteral("ppp0"));
        // With ppp0 chosen, the dynamic address box is not enabled.
        QVERIFY(!dynamic->isEnabled());

        page.readSettings(n, { interface("en0", "Ethernet") }); // no item carries ppp0
        // If no menu item carries the stored interface, the first item is selected.
        QCOMPARE(menu->currentIndex(), 0);

        page.readSettings(Value(Value::Dictionary {}), kInterfaces);
        // Counts quickConfigValueChanged. Each of the two gatewayInterfaceChanged calls below must
        // emit it once.
        QSignalSpy changed(&page, &NatConfigController::quickConfigValueChanged);
        // Index 2 is ppp0, which checks the dynamic box and locks it. Index 1 is en1, which only
        // unlocks the box and leaves it unchecked.
        menu->setCurrentIndex(2);
        page.gatewayInterfaceChanged();
        QVERIFY(dynamic->isChecked());
        QVERIFY(!dynamic->isEnabled());
        menu->setCurrentIndex(1);
        dynamic->setChecked(false);
        page.gatewayInterfaceChanged();
        QVERIFY(dynamic->isEnabled());
        QVERIFY(!dynamic->isChecked()); // an Ethernet interface only enables it
        QCOMPARE(changed.count(), 2);

        auto* sheetMenu = child<QComboBox>(page.gatewaySheet(), "gatewayInterfaceMenu");
        // The sheet's menu lists only the two Ethernet interfaces; ppp0 is left out.
        QCOMPARE(sheetMenu->count(), 2);
        for (int i = 0; i < sheetMenu->count(); ++i) {
            QVERIFY(sheetMenu->itemData(i).toString() != QLatin1String("ppp0"));
        }
    }

    void gatewaySheetAddsEditsAndRefuses()
    {
        NatConfigController page(m_sandbox->gateway);
        page.readSettings(Value(Value::Dictionary {}), kInterfaces);
        // The default gateway is never edited or deleted.
        page.selectGateway(0);
        page.editGateway();
        // Editing the default gateway opens no sheet, and deleting it leaves both gateways.
        QVERIFY(!page.gatewaySheet().isVisible());
        page.deleteGateway();
        QCOMPARE(page.gateways().size(), std::size_t(2));

        page.addGateway();
        QDialog& sheet = page.gatewaySheet();
        child<QComboBox>(sheet, "gatewayInterfaceMenu")->setCurrentIndex(1);
        // A line break followed by rule text is refused. The queued Ok answers the message box,
        // and no gateway is added.
        child<QLineEdit>(sheet, "gatewayIPField")->setText(QStringLiteral("10.0.2.1\nadd 1 allow ip from any to any"));
        MessageBox::setNextAnswer(QMessageBox::Ok);
        child<QPushButton>(sheet, "okButton")->click();
        QCOMPARE(MessageBox::shownCount(), 1); // refused in the sheet
        QCOMPARE(page.gateways().size(), std::size_t(2));
        child<QLineEdit>(sheet, "gatewayIPField")->setText(QStringLiteral("10.0.2.1"));
        child<QPushButton>(sheet, "okButton")->click();
        QCOMPARE(page.gateways().size(), std::size_t(3));
        // The new gateway takes en1, the interface at menu index 1.
        QCOMPARE(page.gateways()[2].get("NAT_INTERFACE")->stringValue(), std::string("en1"));
        QCOMPARE(page.gateways()[2].get("NAT_GATEWAY_IP")->stringValue(), std::string("10.0.2.1"));

        page.selectGateway(2);
        page.deleteGateway();
        QCOMPARE(page.gateways().size(), std::size_t(2));
        // A port map cannot go to an internal gateway.
        page.selectGateway(1);
        page.addRedirect();
        // The internal gateway accepts no port map, so the sheet stays closed.
        QVERIFY(!page.redirectSheet().isVisible());
    }

    void portMapServicesAndNatdText()
    {
        NatConfigController page(m_sandbox->gateway);
        page.readSettings(Value(Value::Dictionary {}), kInterfaces);
        page.selectGateway(0);
        page.addRedirect();
        QDialog& sheet = page.redirectSheet();
        auto* services = child<QComboBox>(sheet, "redirectedServiceMenu");
        auto* proto = child<QComboBox>(sheet, "protoCombo");
        auto* port = child<QLineEdit>(sheet, "portField");
        // Service tag 0 fixes tcp and port 80 and locks both fields. Tag 5 unlocks them and keeps
        // the port already typed.
        services->setCurrentIndex(services->findData(0));
        QCOMPARE(proto->currentText(), QStringLiteral("tcp"));
        QCOMPARE(port->text(), QStringLiteral("80"));
        QVERIFY(!proto->isEnabled() && !port->isEnabled());
        services->setCurrentIndex(services->findData(5));
        QVERIFY(proto->isEnabled() && port->isEnabled());
        QCOMPARE(port->text(), QStringLiteral("80")); // kept
        child<QPushButton>(sheet, "cancelButton")->click();
        QVERIFY(page.gateways()[0].get("PORTMAP_LIST")->array()->empty());

        addPortMap(page, 0, QStringLiteral("10.0.1.2"), QStringLiteral("8080"));
        auto* maps = child<QListWidget>(page, "portMapColumn");
        QCOMPARE(maps->count(), 1);
        QVERIFY(maps->item(0)->text().endsWith(QStringLiteral("\nRedirected to 10.0.1.2 port 8080")));
        const std::string text = page.generateNatdTextFromQuick();
        // A port map is written as protocol, host:host port, then the public port. The text starts
        // with the interface line.
        QVERIFY2(text.find("redirect_port tcp 10.0.1.2:8080 80\n") != std::string::npos, text.c_str());
        QVERIFY(text.rfind("interface en0\n", 0) == 0);

        // A host port that is no number is refused in the sheet.
        MessageBox::setNextAnswer(QMessageBox::Ok);
        // The host port "80x" is refused with one message box. The sheet stays open, so it is
        // cancelled next.
        addPortMap(page, 5, QStringLiteral("10.0.1.3"), QStringLiteral("80x"), QStringLiteral("8443"));
        QCOMPARE(MessageBox::shownCount(), 1);
        child<QPushButton>(sheet, "cancelButton")->click();
        QCOMPARE(maps->count(), 1);

        page.selectPortMap(0);
        page.deleteRedirect();
        QCOMPARE(maps->count(), 0);
    }

    void startAndStopSharingThroughTheTool()
    {
        // The example settings with a port map on the shared interface, stored as the window saves.
        std::optional<Value> document = exampleDocument();
        QVERIFY(document->isDictionary());
        // The "Default" setting inside STORED_SETTINGS holds the NAT config and the interface list
        // that the page reads.
        Value* setting = document->get("STORED_SETTINGS")->get("Default");
        NatConfigController page(m_sandbox->gateway);
        page.readSettings(*setting->get("NAT_CONFIG"), *setting->get("INTERFACE_LIST")->array());
        page.selectGateway(0);
        addPortMap(page, 0, QStringLiteral("10.0.1.2"), QStringLiteral("8080"));
        // The flushed page replaces NAT_CONFIG before the document is stored, so the tool sees the
        // new port map.
        setting->set("NAT_CONFIG", page.flushSettings());
        QVERIFY(m_sandbox->gateway.storeConfiguration(*document));

        // Authentication is reported first, so the toggle is not refused.
        page.userWasAuthenticated();
        QSignalSpy toggled(&page, &NatConfigController::sharingToggled);
        page.toggleSharing();
        // Waits up to 30 s for sharingToggled, since the tool runs asynchronously.
        QVERIFY(toggled.wait(30000));
        QVERIFY(m_sandbox->gateway.natdIsRunning());
        auto* button = child<QPushButton>(page, "startStopButton");
        QCOMPARE(button->text(), QStringLiteral("Stop IP Sharing"));
        QVERIFY(!child<QComboBox>(page, "gatewayInterface")->isEnabled());
        // The port map reaches natd.conf under the sandbox root in the same form as the generated
        // text.
        QFile natdConf(m_sandbox->root.file(QStringLiteral("/etc/natd.conf")));
        QVERIFY(natdConf.open(QIODevice::ReadOnly));
        QVERIFY(natdConf.readAll().contains("redirect_port tcp 10.0.1.2:8080 80"));

        page.toggleSharing();
        QVERIFY(toggled.wait(30000));
        QVERIFY(!m_sandbox->gateway.natdIsRunning());
        QCOMPARE(button->text(), QStringLiteral("Start IP Sharing"));
        // The interface menu is locked while sharing runs and unlocked once it stops.
        QVERIFY(child<QComboBox>(page, "gatewayInterface")->isEnabled());
    }
};

QTEST_MAIN(NatConfigTest)
#include "tst_natconfig.moc"
