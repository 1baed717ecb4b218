// Activating a setting that does not load, in the configuration window on a sandbox with the
// real tool: the alert tells the failing line as the user's text counts it and what ipfw said
// about it, and the rules in force (as the monitor lists them) stay as they were.
#include "AppTestSupport.h"

#include "adapters/Gateway.h"
#include "base/Release.h"
#include "models/RuleTableModel.h"
#include "widgets/MessageBox.h"
#include "windows/KeepwallController.h"
#include "windows/MonitorController.h"
#include "windows/NewConfigurationController.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QtTest>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// Two rules that load. The deny rule numbered 2000 is what the test looks for in the listing and
// in the monitor's rows, to show that the rules in force did not change.
constexpr const char* kGoodRules = "add 1000 allow ip from any to any via lo*\n"
                                   "add 2000 deny tcp from any to any 5001 in\n";

// Builds a document with one stored setting named Expert, made the current one, whose expert text
// is the given rules.
Value expertDocument(const char* rules)
{
    Value setting;
    setting.set("SETTING_NAME", Value("Expert"));
    setting.set("CONFIG_MODE", Value("2"));
    setting.set("EXPERT_CONFIG_TEXT", Value(rules));
    Value document;
    document.set("STORED_SETTINGS", Value(Value::Dictionary { { "Expert", setting } }));
    document.set("CURRENT_SETTING", Value("Expert"));
    return document;
}

// The monitor's rule rows by their number column.
QStringList monitorRules(MonitorController& monitor)
{
    monitor.refreshView();
    // A refresh that does not finish within 20 seconds yields one placeholder row, so a later
    // comparison fails with a readable value instead of an empty list.
    if (!monitor.waitForRefresh(20000)) {
        return { QStringLiteral("(no refresh)") };
    }
    QStringList rules;
    const auto& model = monitor.ruleModel();
    for (int r = 0; r < model.rowCount(); ++r) {
        rules << model.data(model.index(r, RuleTableModel::Order)).toString();
    }
    return rules;
}

} // namespace

class ActivationTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SandboxGateway> m_sandbox;

    QString listing() const { return m_sandbox->root.ipfwListing(); }

private slots:
    void initTestCase()
    {
        // assistantRan false skips marking the assistant as met. No example document is stored and
        // no password is given, so each test row stores its own document and fetches the password
        // itself.
        m_sandbox = startGuiSandbox({ .assistantRan = false });
        QVERIFY(m_sandbox);
    }

    // Destroying the sandbox ends the processes started in its root and unsets KEEPWALL_ROOT.
    void cleanupTestCase() { m_sandbox.reset(); }

    void badExpertTextShowsTheLineAndKeepsTheRules_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("grammar") << QStringLiteral("add 100 allow ip from any to any\n"
                                                   "add 900 allow frobnicate from nowhere to banana\n")
                                 << QStringLiteral("Error activating firewall filters: Line 2: invalid protocol");
        QTest::newRow("rule number") << QStringLiteral("# numbers stop at 65534\nadd 70000 deny ip from any to any\n")
                                     << QStringLiteral("Error activating firewall filters: Line 2: illegal rule "
                                                       "number 70000");
    }

    void badExpertTextShowsTheLineAndKeepsTheRules()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        IPFWManager& gateway = m_sandbox->gateway;
        // Each data row starts with no preset alert answer left over from an earlier row.
        MessageBox::clearNextAnswer();
        QVERIFY(gateway.storeConfiguration(expertDocument(kGoodRules)));
        QVERIFY(gateway.fetchPassword());
        // Loads the good rules first, so a known set is in force to compare against after the
        // failing activation.
        gateway.applyCurrentSetting();
        const QString before = listing();
        QVERIFY2(before.contains(QStringLiteral("02000 deny tcp from any to any 5001 in")), qPrintable(before));

        KeepwallController delegate(gateway);
        // The delegate is launched as the application would be, and applicationWillTerminate ends
        // it at the end of the row.
        delegate.applicationDidFinishLaunching();
        MonitorController monitor(gateway, notificationBridge());
        const QStringList rulesBefore = monitorRules(monitor);
        QVERIFY(rulesBefore.contains(QStringLiteral("2000")));

        NewConfigurationController window(gateway, notificationBridge());
        window.showExpertSettings();
        window.allowExpertEditing(true);
        auto* editor = window.findChild<QPlainTextEdit*>(QStringLiteral("expertText"));
        QVERIFY(editor != nullptr);
        editor->setPlainText(text);
        // The text must count as an edit, or applying would not try the bad rules.
        QVERIFY(window.isEdited());
        const int shownBefore = MessageBox::shownCount();
        // Answers the coming error alert with OK so its modal loop does not hold the test.
        MessageBox::setNextAnswer(QMessageBox::Ok);
        window.toolbarItem(QStringLiteral("applySettings"))->trigger();
        // Applying runs as jobs and the alert may only come once they end, hence the wait for the
        // jobs and then the QTRY on the shown count.
        QVERIFY(window.waitForJobs(60000));
        QTRY_VERIFY(MessageBox::shownCount() > shownBefore);
        const auto shown = MessageBox::lastShown();
        QVERIFY(shown.has_value());
        QCOMPARE(shown->title, QStringLiteral("Error"));
        QVERIFY2(shown->text.contains(message), qPrintable(shown->text));
        // The tool's exit status is never shown as an error number's text.
        QVERIFY2(!shown->text.contains(QStringLiteral("Machine is not on the network")), qPrintable(shown->text));

        // Both the packet filter's own listing and the monitor's rows must match what they were
        // before the failed load.
        QCOMPARE(listing(), before);
        QCOMPARE(monitorRules(monitor), rulesBefore);
        delegate.applicationWillTerminate();
    }
};

QTEST_MAIN(ActivationTest)
#include "tst_activation.moc"
