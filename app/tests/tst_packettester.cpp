// The "Test a Packet" window: the packet line its form makes, kw-whatif's answer read back,
// the answer against the current setting with the deciding rule selected in the monitor, the
// edited setting of the configuration window with the rule's line selected in the expert text,
// and a malformed packet's message.
#include "AppTestSupport.h"

#include "models/RuleTableModel.h"
#include "monitor/IPFWListingParser.h"
#include "windows/MonitorController.h"
#include "windows/NewConfigurationController.h"
#include "windows/insight/PacketTesterController.h"

#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QtTest>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// The loaded rules as the monitor lists them (the example setting's first interface).
constexpr const char* kListing =
    "01000 0 0                         allow ip from any to any via lo*\n"
    "02000 0 0                         allow udp from any 67-68 to any 67-68 via en0\n"
    "02004 3 180                       allow tcp from any to any 22 setup keep-state in via en0\n"
    "52007 9 540                       deny log all from any to any in via en0\n"
    "65535 40 2400                     allow ip from any to any\n";

PacketFields sshFields(const QString& port)
{
    PacketFields f;
    f.incoming = true;
    f.interfaceName = QStringLiteral("en0");
    f.protocol = QStringLiteral("tcp");
    f.source = QStringLiteral("203.0.113.9");
    f.sourcePort = QStringLiteral("40000");
    f.destination = QStringLiteral("me");
    f.destinationPort = port;
    f.tcpFlags = { QStringLiteral("syn") };
    return f;
}

} // namespace

// All test functions share one sandbox, started once in initTestCase. The tester window is a
// shared instance: cleanup releases it after each test function, and each test reaches it again
// through sharedInstance.
class PacketTesterTest : public QObject {
    Q_OBJECT

private:
    // Created in initTestCase and reset in cleanupTestCase. Its gateway is what the monitor and
    // configuration windows are built on.
    std::unique_ptr<SandboxGateway> m_sandbox;

private slots:
    void initTestCase()
    {
        // The example setting is stored here. The monitor test's listing and the configuration
        // window's edited setting both start from it.
        m_sandbox = startGuiSandbox({ .exampleStored = true });
        QVERIFY(m_sandbox);
    }

    void cleanup() { PacketTesterController::releaseSharedInstance(); }

    void cleanupTestCase() { m_sandbox.reset(); }

    // Covers two parts in one test: how PacketFields turns into kw-whatif's packet line, and how
    // PacketAnswer reads the tool's output back.
    void packetLineAndAnswer()
    {
        struct Case {
            PacketFields fields;
            const char* line;
        };
        // Outgoing, so the line starts with "out". With icmpType set to 0, the line ends in "type
        // 0" instead of ports or flags.
        PacketFields icmp;
        icmp.incoming = false;
        icmp.interfaceName = QStringLiteral("en1");
        icmp.protocol = QStringLiteral("icmp");
        icmp.source = QStringLiteral("me");
        icmp.sourcePort = QStringLiteral("5"); // ICMP has no ports: left out
        icmp.destination = QStringLiteral("198.51.100.1");
        icmp.icmpType = 0;
        PacketFields udp;
        udp.protocol = QStringLiteral("udp");
        // The spaces around the name are trimmed: the expected line reads "via en0". The
        // destination is never set, so it shows as "me" with no port part.
        udp.interfaceName = QStringLiteral(" en0 ");
        udp.source = QStringLiteral("198.51.100.53");
        udp.sourcePort = QStringLiteral("53");
        // The expected line for this case carries no "syn", so TCP flags are dropped for any
        // protocol but tcp.
        udp.tcpFlags = { QStringLiteral("syn") }; // not for UDP
        PacketFields blank;
        const Case cases[] = {
            { sshFields(QStringLiteral("22")), "in via en0 tcp 203.0.113.9:40000 -> me:22 syn" },
            { icmp, "out via en1 icmp me -> 198.51.100.1 type 0" },
            { udp, "in via en0 udp 198.51.100.53:53 -> me" },
            { blank, "in via ? tcp 0.0.0.0 -> me" },
        };
        // Each case compares packetLine against the exact expected text, spaces included.
        for (const Case& c : cases) {
            QCOMPARE(c.fields.packetLine(), QString::fromLatin1(c.line));
        }

        // Two packet blocks separated by a blank line. Every value checked below matches the first
        // block (rule 1000, two passed lines, dynamic created, result pass), not the second
        // block's deny.
        const auto answer = PacketAnswer::parse(QStringLiteral("packet: in via en0 tcp 1.2.3.4:1 -> me:80 setup\n"
                                                               "passed: 100 count ip from any to any in via en0\n"
                                                               "passed: 200 skipto 1000 tcp from any to any 80\n"
                                                               "decided: 1000 allow tcp from any to any 80 keep-state\n"
                                                               "verdict: rule 1000 allow\n"
                                                               "dynamic: created\n"
                                                               "result: pass\n"
                                                               "\n"
                                                               "packet: second\n"
                                                               "decided: 2000 deny ip from any to any\n"
                                                               "verdict: rule 2000 deny\n"
                                                               "result: deny\n"));
        QVERIFY(answer);
        QCOMPARE(answer->ruleNumber, 1000);
        QCOMPARE(answer->ruleText, QStringLiteral("allow tcp from any to any 80 keep-state"));
        // Counts the two "passed:" lines: the count rule and the skipto rule that came before the
        // deciding rule.
        QCOMPARE(answer->passed.size(), 2);
        QCOMPARE(answer->dynamic, QStringLiteral("created"));
        QVERIFY(answer->passes);
        // Output that is only the tool's error line, with no packet block, parses to an empty
        // answer.
        QVERIFY(!PacketAnswer::parse(QStringLiteral("kw-whatif: packet 1: bad port\n")));
    }

    void answerAgainstTheCurrentSettingSelectsTheRuleInTheMonitor()
    {
        MonitorController monitor(m_sandbox->gateway, notificationBridge());
        // Fills the monitor's table from the listing, so there are rows for the answer to select.
        // Rule numbers 2004 and 52007 below come from this listing.
        monitor.ruleModel().setRows(IPFWListingParser().parseOutput(std::string_view(kListing)).ruleRows);
        // The menu item is found by object name. Triggering it opens the shared tester against the
        // monitor's current setting.
        QAction* item = monitor.menuBar()->findChild<QAction*>(QStringLiteral("menuTestPacket"));
        QVERIFY(item);
        item->trigger();
        PacketTesterController& tester = PacketTesterController::sharedInstance();
        QVERIFY(tester.isVisible());

        // Traced through the listing: rule 1000 is for lo*, and rule 2000 is udp. Rule 2004 allows
        // tcp to port 22 "setup keep-state in via en0", so it decides and a dynamic rule is
        // created.
        tester.setFields(sshFields(QStringLiteral("22")));
        tester.testPacket();
        // The answer comes back asynchronously; waitForAnswer waits at most 20 seconds for it.
        QVERIFY(tester.waitForAnswer(20000));
        // If no answer was parsed, the failure message shows the label text, where the tool's
        // error appears.
        QVERIFY2(tester.answer(), qPrintable(tester.answerLabel()->text()));
        QCOMPARE(tester.answer()->ruleNumber, 2004);
        QVERIFY(tester.answer()->passes);
        QCOMPARE(tester.answer()->dynamic, QStringLiteral("created"));
        QVERIFY(tester.answerLabel()->text().contains(QStringLiteral("rule 2004")));
        QVERIFY(tester.detailsView()->toPlainText().contains(QStringLiteral("dynamic rule would be created")));
        auto* table = monitor.findChild<QTableView*>(QStringLiteral("tableView"));
        QVERIFY(table);
        // Exactly one row is selected, and its order number is the deciding rule's number.
        const QModelIndexList selected = table->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(monitor.ruleModel().rowAt(selected.front().row())->number(RuleKey::OrderItem), std::int64_t { 2004 });

        // Port 23 misses rule 2004, which is for port 22 only. The packet falls to 52007 "deny log
        // ... in via en0" before the final allow at 65535.
        tester.setFields(sshFields(QStringLiteral("23")));
        tester.testPacket();
        QVERIFY(tester.waitForAnswer(20000));
        QVERIFY(tester.answer());
        QCOMPARE(tester.answer()->ruleNumber, 52007);
        QVERIFY(!tester.answer()->passes);
        // A denied answer is worded starting with "Blocked".
        QVERIFY(tester.answerLabel()->text().startsWith(QStringLiteral("Blocked")));
        // The selection follows the new answer and moves to the row of rule 52007.
        QCOMPARE(monitor.ruleModel()
                     .rowAt(table->selectionModel()->selectedRows().front().row())
                     ->number(RuleKey::OrderItem),
                 std::int64_t { 52007 });
    }

    void answerAgainstTheEditedSettingSelectsTheLineInTheExpertText()
    {
        // The configuration window's own menu item opens the tester against the window's edited
        // setting rather than the loaded rules.
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        QAction* item = window.menuBar()->findChild<QAction*>(QStringLiteral("menuTestPacket"));
        QVERIFY(item);
        item->trigger();
        PacketTesterController& tester = PacketTesterController::sharedInstance();
        tester.setFields(sshFields(QStringLiteral("443")));
        tester.testPacket();
        QVERIFY(tester.waitForAnswer(20000));
        QVERIFY2(tester.answer(), qPrintable(tester.answerLabel()->text()));
        // 2005 is the deciding rule's number in the rule text generated for the edited setting.
        // The expert text's selected line must be that rule's "add 2005 " line.
        QCOMPARE(tester.answer()->ruleNumber, 2005);
        auto* expert = window.findChild<QPlainTextEdit*>(QStringLiteral("expertText"));
        QVERIFY(expert);
        QVERIFY2(expert->textCursor().selectedText().startsWith(QStringLiteral("add 2005 ")),
                 qPrintable(expert->textCursor().selectedText()));
        // The tab view is switched to the tab that holds the expert text, so the selected line can
        // be seen.
        auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("tabView"));
        QVERIFY(tabs->currentWidget()->isAncestorOf(expert));
        QVERIFY(!window.isEdited()); // showing the generated text is no edit
    }

    void malformedPacketIsNamed()
    {
        PacketTesterController& tester = PacketTesterController::sharedInstance();
        // Points the tester at the stored setting named "Default" without any monitor or
        // configuration window open.
        tester.testSetting(QStringLiteral("Default"), QStringLiteral("Default"));
        // 99999 is above the largest port, 65535. kw-whatif rejects the packet, no answer is
        // parsed, and the label quotes the bad value.
        PacketFields f = sshFields(QStringLiteral("99999"));
        tester.setFields(f);
        tester.testPacket();
        QVERIFY(tester.waitForAnswer(20000));
        QVERIFY(!tester.answer());
        QVERIFY2(tester.answerLabel()->text().contains(QStringLiteral("bad destination port \"99999\"")),
                 qPrintable(tester.answerLabel()->text()));

        // A valid packet on an interface the setting does not have. The message names that
        // interface.
        f = sshFields(QStringLiteral("22"));
        f.interfaceName = QStringLiteral("en7");
        tester.setFields(f);
        tester.testPacket();
        QVERIFY(tester.waitForAnswer(20000));
        QVERIFY(tester.answerLabel()->text().contains(QStringLiteral("unknown interface \"en7\"")));
        // After a failed run, the Test button is enabled again, so the form can be used for the
        // next packet.
        QVERIFY(tester.testButton()->isEnabled());
    }
};

// QTEST_MAIN creates the application and runs the private slots in order. The .moc include is
// needed because Q_OBJECT is declared in this .cpp file.
QTEST_MAIN(PacketTesterTest)
#include "tst_packettester.moc"
