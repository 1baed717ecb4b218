// Rules from log entries: the prefill a log entry gives (inbound TCP, ICMP, outbound, "(null)"
// and odd fields), the quick panel's add sheet it opens in the configuration window, and the
// log table's context menu that offers it. And the way back: the monitor's double click on a
// rule opens the log window on that rule's entries, also before the window has read the log.
#include "AppTestSupport.h"

#include "base/Release.h"
#include "logarchive/KWLogManager.h"
#include "logarchive/SQLDatabase.h"
#include "rules/ServiceFilter.h"
#include "widgets/MessageBox.h"
#include "windows/NewConfigurationController.h"
#include "windows/QuickTabController.h"
#include "windows/insight/LogRuleMenu.h"
#include "windows/log/LogController.h"
#include "windows/log/LogTableModel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTabWidget>
#include <QTableView>
#include <QPushButton>
#include <QtTest>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// Builds one log entry's cells from Latin-1 text, always with the action Deny, so the cases differ
// only in protocol, hosts, ports, direction and interface; the interface is en0 unless one is
// given.
LogEntryCells entry(const char* proto, const char* src, const char* srcPort, const char* dst, const char* dstPort,
                    const char* dir, const char* interfaceName = "en0")
{
    LogEntryCells e;
    e.action = QStringLiteral("Deny");
    e.proto = QString::fromLatin1(proto);
    e.srcHost = QString::fromLatin1(src);
    e.srcPort = QString::fromLatin1(srcPort);
    e.dstHost = QString::fromLatin1(dst);
    e.dstPort = QString::fromLatin1(dstPort);
    e.dir = QString::fromLatin1(dir);
    e.interfaceName = QString::fromLatin1(interfaceName);
    return e;
}

// Finds a named descendant at any depth; a missing one ends the whole run through qFatal instead
// of returning null, so callers use the pointer without checking it.
template <typename T> T* child(QObject& parent, const char* name)
{
    T* found = parent.findChild<T*>(QString::fromLatin1(name));
    if (found == nullptr) {
        qFatal("no child %s", name);
    }
    return found;
}

} // namespace

// Covers both directions between log entries and rules: the prefill an entry gives, the sheets
// that prefill opens, the log table's context menu, and the monitor's request that opens the log
// window on one rule.
class LogRuleTest : public QObject {
    Q_OBJECT

private:
    // One sandbox serves every test function; each function builds its own windows on its gateway,
    // except the context menu case, which uses the shared ones.
    std::unique_ptr<SandboxGateway> m_sandbox;

private slots:
    void initTestCase()
    {
        // The sandbox starts with the example settings stored and the password already given; if
        // it fails to start, the failed initTestCase skips every later function.
        m_sandbox = startGuiSandbox({ .exampleStored = true, .passwordGiven = true });
        QVERIFY(m_sandbox);
    }

    void cleanupTestCase() { m_sandbox.reset(); }

    void prefillFromEntries()
    {
        // An empty expected string means the prefill must leave that field empty; notes are
        // matched as a part of the prefill's notes, not as the whole text.
        struct Case {
            LogEntryCells entry;
            bool allow;
            const char* protocol;
            const char* port;
            const char* remote;
            bool incoming;
            const char* icmpTypes;
            const char* notes; // part of the notes
        };
        // Worked cases: "ICMP:8.0" gives protocol icmp, ICMP type 8 and no port; the outgoing UDP
        // entry takes its remote host and port 53 from the destination; "(null)" fields leave port
        // and remote host empty; the direction "sideways" is taken as incoming, and port 99999,
        // above 65535, is left empty; "P:47" leaves the protocol empty.
        const Case cases[] = {
            { entry("TCP", "203.0.113.9", "40000", "10.0.0.1", "22", "in"), true, "tcp", "22", "203.0.113.9", true, "",
              "review" },
            { entry("ICMP:8.0", "198.51.100.7", "", "10.0.0.1", "", "in"), false, "icmp", "", "198.51.100.7", true, "8",
              "review" },
            { entry("UDP", "10.0.0.1", "5353", "198.51.100.53", "53", "out"), true, "udp", "53", "198.51.100.53", false,
              "", "review" },
            { entry("TCP", "(null)", "(null)", "10.0.0.1", "(null)", "in"), true, "tcp", "", "", true, "",
              "left empty: port, remote host" },
            { entry("TCP", "host.example", "1", "10.0.0.1", "99999", "sideways"), true, "tcp", "", "", true, "",
              "left empty: direction (taken as incoming), port, remote host" },
            { entry("P:47", "203.0.113.9", "", "10.0.0.1", "", "in"), false, "", "", "203.0.113.9", true, "",
              "left empty: protocol" },
            { entry("ICMP:x", "203.0.113.9", "", "10.0.0.1", "", "in"), false, "icmp", "", "203.0.113.9", true, "",
              "left empty: ICMP type" },
        };
        for (const Case& c : cases) {
            // The allow flag is passed straight through and must come back unchanged; every case
            // also expects logging switched on.
            const FilterPrefill p = prefillFromLogEntry(c.entry, c.allow);
            // A label of protocol and source host, so a failed check names the case that failed.
            const QByteArray what = c.entry.proto.toLatin1() + ' ' + c.entry.srcHost.toLatin1();
            QCOMPARE(p.allow, c.allow);
            QVERIFY2(p.protocol == QLatin1String(c.protocol), what.constData());
            QVERIFY2(p.port == QLatin1String(c.port), what.constData());
            QVERIFY2(p.remoteHost == QLatin1String(c.remote), what.constData());
            QVERIFY2(p.incoming == c.incoming, what.constData());
            QVERIFY2(p.icmpTypes == QLatin1String(c.icmpTypes), what.constData());
            QVERIFY2(p.notes.contains(QLatin1String(c.notes)), qPrintable(p.notes));
            QVERIFY(p.log);
        }
    }

    void inboundTcpEntryFillsTheSheet()
    {
        // A window of its own on the sandbox gateway, destroyed at the end of the function;
        // openRuleFromLogEntry reports a refusal through its bool result and the problem text.
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        QString problem;
        QVERIFY2(
            openRuleFromLogEntry(window, entry("TCP", "203.0.113.9", "40000", "10.0.0.1", "22", "in"), true, &problem),
            qPrintable(problem));
        QuickTabController* panel = window.tabViewControllers().front();
        QDialog& sheet = panel->editPanel();
        QVERIFY(sheet.isVisible());
        // Inbound TCP to port 22 selects the matching service entry rather than leaving a custom
        // port.
        QCOMPARE(child<QComboBox>(sheet, "servicesMenu")->currentText(), QStringLiteral("Remote Login (SSH)"));
        QCOMPARE(child<QLineEdit>(sheet, "portField")->text(), QStringLiteral("22"));
        QCOMPARE(child<QComboBox>(sheet, "protocolCombo")->currentText(), QStringLiteral("tcp"));
        // Index 0 of the action menu is allow and 1 is deny.
        QCOMPARE(child<QComboBox>(sheet, "actionMenu")->currentIndex(), 0);
        // For an incoming entry the remote source is a typed host and the destination is this
        // computer.
        QCOMPARE(child<QComboBox>(sheet, "srcHostMenu")->currentData().toInt(), static_cast<int>(kHostTyped));
        QCOMPARE(child<QComboBox>(sheet, "srcHostCombo")->currentText(), QStringLiteral("203.0.113.9"));
        QCOMPARE(child<QComboBox>(sheet, "dstHostMenu")->currentData().toInt(), static_cast<int>(kHostMyComputer));
        // The logging box lives on the advanced filter panel, not on the sheet itself.
        QVERIFY(child<QCheckBox>(panel->advFilterPanel(), "logPackets")->isChecked());

        // Pressing OK must add exactly one filter and mark the window edited; reverting afterwards
        // drops that unsaved filter.
        const int before = panel->dataSource().count();
        child<QPushButton>(sheet, "okButton")->click();
        QCOMPARE(panel->dataSource().count(), before + 1);
        QVERIFY(window.isEdited()); // added for the user to save
        window.revertSettings();
    }

    void icmpEntryFillsTheSheet()
    {
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        QVERIFY(openRuleFromLogEntry(window, entry("ICMP:8.0", "198.51.100.7", "", "10.0.0.1", "", "in"), false));
        QuickTabController* panel = window.tabViewControllers().front();
        QDialog& sheet = panel->editPanel();
        QVERIFY(sheet.isVisible());
        QCOMPARE(child<QComboBox>(sheet, "protocolCombo")->currentText(), QStringLiteral("icmp"));
        QCOMPARE(child<QLineEdit>(sheet, "portField")->text(), QString());
        // The deny flag shows as index 1; ICMP has no port, so the port field stays empty.
        QCOMPARE(child<QComboBox>(sheet, "actionMenu")->currentIndex(), 1);
        QCOMPARE(child<QComboBox>(sheet, "srcHostCombo")->currentText(), QStringLiteral("198.51.100.7"));
        QCOMPARE(child<QLineEdit>(panel->advFilterPanel(), "advICMPTypes")->text(), QStringLiteral("8"));
        // The ICMP type also appears in the sheet's advanced summary, not only in the advanced
        // field.
        QVERIFY(child<QLabel>(sheet, "advancedLabel")->text().contains(QStringLiteral("icmptype 8")));
        // Rejecting closes the sheet without adding a filter.
        sheet.reject();
    }

    void contextMenuOffersBothAndOpensTheSheet()
    {
        // A log table of one inbound TCP entry on en0, with the menu installed as the log window
        // does it.
        auto database = std::make_shared<SQLDatabase>();
        // The archive table is created from the manager's own statement before rows go in; row 0
        // is an inbound TCP entry and row 1 an outbound UDP one.
        QVERIFY(database->open());
        database->performQuery(KWLogManager::kCreateTableStatement);
        KWLogManager manager;
        QVERIFY(manager.insertArchiveRow(LogItem { "2026-12-05 14:02:03", "100", "Deny", "TCP", "203.0.113.9", "40000",
                                                   "10.0.0.1", "22", "in", "en0" },
                                         *database));
        QVERIFY(manager.insertArchiveRow(LogItem { "2026-12-05 14:02:04", "200", "Accept", "UDP", "10.0.0.1", "5353",
                                                   "198.51.100.53", "53", "out", "en0" },
                                         *database));
        LogTableModel model;
        model.setSource(database, std::nullopt);
        // The menu opens the shared configuration window, which reads the sandbox's settings;
        // its panels take new filters once the user is authenticated.
        IPFWManager& shared = IPFWManager::sharedInstance();
        shared.setToolPath(KW_BIN_DIR "/wallctl");
        AuthPanelController::sharedInstance().setPanelRunner(m_sandbox->panel.runner());
        QVERIFY(shared.fetchPassword());
        // A refusal would be told in a modal sheet: answered at once, it fails the checks below.
        MessageBox::setNextAnswer(QMessageBox::Ok);
        QTableView table;
        table.setModel(&model);
        // Installs the menu on the table the same way the log window does.
        installRuleFromLogMenu(&table);
        table.resize(800, 300);
        table.show();
        // The table must be exposed before visualRect and mapToGlobal give positions the menu can
        // be opened at.
        QVERIFY(QTest::qWaitForWindowExposed(&table));

        // The direction is read from its image column: an outgoing entry's remote host is the
        // destination.
        struct Case {
            int row;
            const char* item;
            int actionIndex; // the sheet's action menu: 0 allow, 1 deny
            const char* port;
            const char* remoteCombo;
            const char* remote;
        };
        // The menu item is chosen independently of the entry's own action; row 1 is outgoing, so
        // its remote host and port 53 are read from the destination and shown in the destination
        // combo.
        const Case cases[] = { { 0, "menuAllowTraffic", 0, "22", "srcHostCombo", "203.0.113.9" },
                               { 1, "menuBlockTraffic", 1, "53", "dstHostCombo", "198.51.100.53" } };
        for (const Case& c : cases) {
            // The menu runs its own loop; it is answered from inside it.
            QStringList texts;
            bool answered = false;
            // The zero timer fires inside the menu's own event loop, which the synchronous
            // sendEvent below starts; it records the action texts, picks the action by object name
            // and triggers it with Return. With no popup open, answered stays false.
            QTimer::singleShot(0, this, [&] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (menu == nullptr) {
                    return;
                }
                for (QAction* action : menu->actions()) {
                    texts << action->text();
                }
                auto* chosen = menu->findChild<QAction*>(QString::fromLatin1(c.item));
                answered = chosen != nullptr;
                menu->setActiveAction(chosen);
                QTest::keyClick(menu, Qt::Key_Return);
            });
            // The context menu is requested over the centre of the row's source host cell.
            const QPoint position = table.visualRect(model.index(c.row, LogTableModel::SrcHost)).center();
            QContextMenuEvent event(QContextMenuEvent::Mouse, position, table.viewport()->mapToGlobal(position));
            QApplication::sendEvent(table.viewport(), &event);
            QVERIFY2(answered, c.item);
            // Either row offers exactly these two actions, in this order.
            QCOMPARE(texts, (QStringList { QStringLiteral("Allow this traffic…"), QStringLiteral("Block this traffic…") }));

            NewConfigurationController& window = NewConfigurationController::sharedInstance();
            QVERIFY(!window.tabViewControllers().empty());
            QuickTabController* panel = window.tabViewControllers().front();
            QDialog& sheet = panel->editPanel();
            QTRY_VERIFY(sheet.isVisible());
            QCOMPARE(child<QComboBox>(sheet, "actionMenu")->currentIndex(), c.actionIndex);
            QCOMPARE(child<QLineEdit>(sheet, "portField")->text(), QString::fromLatin1(c.port));
            QCOMPARE(child<QComboBox>(sheet, c.remoteCombo)->currentText(), QString::fromLatin1(c.remote));
            // Rejecting the sheet lets the next case open it afresh.
            sheet.reject();
        }

        // Outside the rows the menu does not open.
        bool opened = false;
        QTimer::singleShot(0, this, [&] {
            if (auto* menu = QApplication::activePopupWidget()) {
                opened = true;
                menu->close();
            }
        });
        // A point near the viewport's bottom, below both rows; the timer would close any popup,
        // and the short wait lets it run before opened is checked.
        const QPoint below(10, table.viewport()->height() - 5);
        QContextMenuEvent event(QContextMenuEvent::Mouse, below, table.viewport()->mapToGlobal(below));
        QApplication::sendEvent(table.viewport(), &event);
        QTest::qWait(20);
        QVERIFY(!opened);
        // The preset answer and the shared window are cleared so they do not carry into later test
        // functions.
        MessageBox::clearNextAnswer();
        NewConfigurationController::releaseSharedInstance();
    }

    void entryOfAnUnknownInterfaceIsRefused()
    {
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        QString problem;
        // An interface the sandbox lacks is refused with a problem naming it; an interface of
        // "(null)" is refused as having no interface. The same problem string is reused for both
        // calls.
        QVERIFY(!openRuleFromLogEntry(window, entry("TCP", "203.0.113.9", "1", "10.0.0.1", "22", "in", "en9"), true,
                                      &problem));
        QVERIFY2(problem.contains(QStringLiteral("en9")), qPrintable(problem));
        QVERIFY(!openRuleFromLogEntry(window, entry("TCP", "203.0.113.9", "1", "10.0.0.1", "22", "in", "(null)"), true,
                                      &problem));
        QVERIFY2(problem.contains(QStringLiteral("no interface")), qPrintable(problem));
    }

    // The monitor's double click asks the log window for one rule's current entries. When the
    // window has not read the log yet, or is reading it, the reading that brings the entries
    // keeps that rule's search: the table shows the rule's entries, not every entry under a
    // search field that names the rule. A refresh asked for later shows every entry again.
    void ruleFromTheMonitorSurvivesTheFirstReading()
    {
        // The log file and each line's prefix depend on KWRunningOnTiger.
        const QString log =
            m_sandbox->root.file(QString::fromLatin1(KWRunningOnTiger ? "/var/log/ipfw.log" : "/var/log/system.log"));
        const char* const prefix = KWRunningOnTiger ? "gateway ipfw: " : "gateway kernel: ipfw: ";
        QByteArray lines;
        // Rule 200 occurs twice among five entries, so its search yields 2 rows while a full
        // reading yields 5.
        for (const char* entry : { "100 Accept TCP 10.0.0.1:1234 10.0.0.2:80 in via en0",
                                   "200 Deny UDP 10.0.0.5:5000 10.0.0.2:9999 in via en0",
                                   "100 Accept TCP 10.0.0.3:1235 10.0.0.2:80 in via en0",
                                   "200 Deny UDP 10.0.0.6:5001 10.0.0.2:9998 in via en0",
                                   "300 Deny TCP 10.0.0.7:1236 10.0.0.2:23 in via en0" }) {
            lines += QByteArray("Dec  5 14:02:03 ") + prefix + entry + '\n';
        }
        {
            QFile file(log);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(lines);
        }

        struct Case {
            const char* name;
            bool readingAlready; // the window was opened (and began reading) before the click
        };
        const Case cases[] = { { "window not yet opened", false }, { "reading under way", true } };
        for (const Case& c : cases) {
            KWLogManager manager;
            LogController window(m_sandbox->gateway, notificationBridge(), manager);
            // In the second case the click arrives while a reading is under way, which
            // isRefreshing confirms.
            if (c.readingAlready) {
                window.show();
                window.refreshView();
                QVERIFY2(window.isRefreshing(), c.name);
            }
            // The monitor's double click ends in this call; both cases must end on the current tab
            // with "200" in the search field and only rule 200's two entries shown.
            window.showRuleNumber(200);
            QVERIFY2(window.waitUntilIdle(30000), c.name);
            QVERIFY2(!window.isRefreshing(), c.name);
            LogTableModel& current = window.currentModel();
            QCOMPARE(window.findChild<QTabWidget*>(QStringLiteral("tabView"))->currentIndex(),
                     int(LogController::kCurrentTab));
            QCOMPARE(window.queryField()->text(), QStringLiteral("200"));
            QCOMPARE(current.rowCount(), 2);
            for (int row = 0; row < current.rowCount(); ++row) {
                QCOMPARE(current.valueAt(row, LogField::RuleNo), QStringLiteral("200"));
            }
            // The count label must agree with the filtered rows, not with every entry read.
            QCOMPARE(window.findChild<QLabel*>(QStringLiteral("countLabel"))->text(), QStringLiteral("2 items found"));

            // Only that first reading keeps the rule: a refresh shows every current entry.
            window.refreshView();
            QVERIFY2(window.waitUntilIdle(30000), c.name);
            QCOMPARE(current.rowCount(), 5);
            window.close();
        }
        // Removes the written log so later functions start without it.
        QFile::remove(log);
    }
};

QTEST_MAIN(LogRuleTest)
#include "tst_logrule.moc"
