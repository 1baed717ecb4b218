// Safe changes in the application: the count-down of "Apply with undo" reverting and keeping,
// the lockout question before Apply, the monitor's bar when the loaded rules differ from the
// active setting's, and the stored settings window's comparison, on a sandbox with the real tool.
#include "AppTestSupport.h"

#include "adapters/Gateway.h"
#include "adapters/SettingsStore.h"
#include "base/Release.h"
#include "widgets/MessageBox.h"
#include "windows/MonitorController.h"
#include "windows/NewConfigurationController.h"
#include "windows/safety/LoadedRulesBar.h"
#include "windows/safety/RuleDiffWindow.h"
#include "windows/safety/TrialCountdownDialog.h"
#include "windows/settings/SettingsController.h"
#include "windows/syntax/SyntaxChecker.h"

#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// The rule text of the active setting. Rule 1000 is shared with the tried rules, and rule 2000
// exists only here.
constexpr const char* kActiveRules =
    "add 1000 allow ip from any to any via lo*\nadd 2000 allow tcp from any to any 22 in\n";
// Rule 2000 is replaced by rule 4000, so a listing containing "02000 …" or "04000 …" shows which
// set is loaded. The listing prints rule numbers padded to five digits.
constexpr const char* kTriedRules =
    "add 1000 allow ip from any to any via lo*\nadd 4000 deny tcp from any to any 23 in\n";

// Builds one stored setting as a dictionary holding its name, CONFIG_MODE "2" and its rule text.
Value expertSetting(const char* name, const char* text)
{
    Value s;
    s.set("SETTING_NAME", Value(name));
    s.set("CONFIG_MODE", Value("2"));
    s.set("EXPERT_CONFIG_TEXT", Value(text));
    return s;
}

// Two expert settings, one of them current.
Value documentWithCurrent(const char* current)
{
    // Both settings are always stored. Only CURRENT_SETTING changes between calls, so the same
    // document can switch which setting is current.
    Value document;
    document.set("STORED_SETTINGS", Value(Value::Dictionary { { "Active", expertSetting("Active", kActiveRules) },
                                                              { "Tried", expertSetting("Tried", kTriedRules) } }));
    document.set("CURRENT_SETTING", Value(current));
    return document;
}

} // namespace

// All tests share one sandbox gateway started in initTestCase. Each test rebuilds the rule state
// it needs instead of relying on an earlier test.
class SafetyTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SandboxGateway> m_sandbox;

    // The kernel's current rule listing from the sandbox, compared as plain text.
    QString listing() const { return m_sandbox->root.ipfwListing(); }

    // A trial in progress is marked by this pending file. Tests expect it gone once the trial is
    // kept or reverted.
    bool trialPending() const
    {
        return QFile::exists(m_sandbox->root.file(QStringLiteral("/var/db/keepwall-trial/pending")));
    }

    // The active setting loaded in the kernel, and the tried one stored as current.
    QString activeLoadedTriedCurrent()
    {
        // The password is fetched first, then Active is stored as current and applied so its rules
        // are loaded. Tried is then stored as current without being applied, so the dialog's trial
        // loads Tried. When the first store fails the result is empty, and callers' contains
        // checks then fail.
        IPFWManager& gateway = m_sandbox->gateway;
        gateway.fetchPassword();
        if (!gateway.storeConfiguration(documentWithCurrent("Active"))) {
            return {};
        }
        gateway.applyCurrentSetting();
        gateway.storeConfiguration(documentWithCurrent("Tried"));
        return listing();
    }

    // Shows the dialog and starts its trial; once it counts, Tab brings the keys to "Keep these
    // rules". False when the count-down did not start or Tab never got there.
    bool countingWithKeepFocused(TrialCountdownDialog& dialog)
    {
        if (!showActive(dialog)) {
            return false;
        }
        dialog.start();
        if (!QTest::qWaitFor([&dialog] { return dialog.outcome() == TrialCountdownDialog::Outcome::Counting; },
                             20000)) {
            return false;
        }
        // Presses Tab at most four times, stopping as soon as "Keep these rules" has focus.
        for (int presses = 0; presses < 4 && keyboardFocus() != dialog.keepButton(); ++presses) {
            press(Qt::Key_Tab);
        }
        return keyboardFocus() == dialog.keepButton();
    }

private slots:
    void initTestCase()
    {
        m_sandbox = startGuiSandbox();
        QVERIFY(m_sandbox);
    }

    // Runs before every test, so an answer queued by an earlier test cannot answer this test's
    // question.
    void init() { MessageBox::clearNextAnswer(); }

    void cleanupTestCase()
    {
        // Deleting a null pointer does nothing, so this holds whether or not a test created the
        // checker. It runs before the sandbox is reset.
        delete SyntaxChecker::existingInstance();
        m_sandbox.reset();
    }

    void countdownRevertsWhenTheTimeRunsOut()
    {
        const QString before = activeLoadedTriedCurrent();
        QVERIFY(before.contains(QStringLiteral("02000 allow tcp from any to any 22 in")));
        // A two-second count-down makes expiry come quickly. The other tests use 60 seconds to
        // leave time to act before expiry.
        TrialCountdownDialog dialog(m_sandbox->gateway, 2);
        QSignalSpy ended(&dialog, &TrialCountdownDialog::trialEnded);
        dialog.show();
        dialog.start();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.outcome() == TrialCountdownDialog::Outcome::Counting, 20000);
        QVERIFY(dialog.keepButton()->isEnabled());
        // While the count-down runs, the tried rules are the ones loaded.
        QVERIFY(listing().contains(QStringLiteral("04000 deny tcp from any to any 23 in")));
        QVERIFY(dialog.messageLabel()->text().contains(QStringLiteral("second")));
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
        // The first argument of trialEnded is false for a revert and true for a keep.
        QCOMPARE(ended.front().front().toBool(), false);
        QVERIFY(dialog.outcome() == TrialCountdownDialog::Outcome::Reverted);
        QCOMPARE(listing(), before);
        // The pending marker is removed asynchronously, so it is polled for up to five seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!trialPending(), 5000);
    }

    void countdownKeepsTheRulesOnConfirm()
    {
        activeLoadedTriedCurrent();
        TrialCountdownDialog dialog(m_sandbox->gateway, 60);
        QSignalSpy ended(&dialog, &TrialCountdownDialog::trialEnded);
        dialog.show();
        dialog.start();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.outcome() == TrialCountdownDialog::Outcome::Counting, 20000);
        dialog.keepButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
        QCOMPARE(ended.front().front().toBool(), true);
        QVERIFY(dialog.outcome() == TrialCountdownDialog::Outcome::Kept);
        QVERIFY(!trialPending());
        QVERIFY(listing().contains(QStringLiteral("04000 deny tcp from any to any 23 in")));
    }

    void closingTheCountdownReverts()
    {
        const QString before = activeLoadedTriedCurrent();
        TrialCountdownDialog dialog(m_sandbox->gateway, 60);
        QSignalSpy ended(&dialog, &TrialCountdownDialog::trialEnded);
        dialog.show();
        dialog.start();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.outcome() == TrialCountdownDialog::Outcome::Counting, 20000);
        // Closing the dialog ends the trial the same way expiry does, restoring the earlier
        // listing.
        dialog.close();
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
        QVERIFY(dialog.outcome() == TrialCountdownDialog::Outcome::Reverted);
        QCOMPARE(listing(), before);
    }

    // Return takes the safe answer while the count-down runs, wherever the focus is (also on
    // "Keep these rules"): the previous rules come back, never rules that may have cut the
    // user off. Space on the focused "Keep these rules" is how the keyboard keeps them.
    void returnRevertsEvenFromTheKeepButton()
    {
        const QString before = activeLoadedTriedCurrent();
        TrialCountdownDialog dialog(m_sandbox->gateway, 60);
        QSignalSpy ended(&dialog, &TrialCountdownDialog::trialEnded);
        QVERIFY(countingWithKeepFocused(dialog));
        press(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
        QCOMPARE(ended.front().front().toBool(), false);
        QVERIFY(dialog.outcome() == TrialCountdownDialog::Outcome::Reverted);
        QCOMPARE(listing(), before);

        // The first half restored Active, so the loaded and current state is rebuilt before the
        // second dialog.
        activeLoadedTriedCurrent();
        TrialCountdownDialog kept(m_sandbox->gateway, 60);
        QSignalSpy keptEnded(&kept, &TrialCountdownDialog::trialEnded);
        QVERIFY(countingWithKeepFocused(kept));
        press(Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(keptEnded.count(), 1, 20000);
        QCOMPARE(keptEnded.front().front().toBool(), true);
        QVERIFY(listing().contains(QStringLiteral("04000 deny tcp from any to any 23 in")));
    }

    void applyAsksOnceBeforeALockout()
    {
        IPFWManager& gateway = m_sandbox->gateway;
        gateway.fetchPassword();
        Value document;
        document.set(
            "STORED_SETTINGS",
            Value(Value::Dictionary { { "Closed", expertSetting("Closed", "add 100 deny ip from any to any\n") } }));
        document.set("CURRENT_SETTING", Value("Closed"));
        QVERIFY(gateway.storeConfiguration(document));
        // Rule 100 denies all traffic, loopback included. It is applied straight through the
        // gateway, so no question is asked here, and the resulting listing is kept for the later
        // comparison.
        gateway.applyCurrentSetting();
        const QString before = listing();

        NewConfigurationController window(gateway, notificationBridge());
        // The queued Cancel answers the lockout question that applySettings asks. shownCount of 1
        // shows the question is asked once.
        MessageBox::setNextAnswer(QMessageBox::Cancel);
        window.applySettings();
        QVERIFY(window.waitForJobs(60000));
        QCOMPARE(MessageBox::shownCount(), 1);
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("This setting may lock you out"));
        QVERIFY(MessageBox::lastShown()->text.contains(QStringLiteral("loopback")));

        // A setting without a lockout is applied without a question.
        MessageBox::clearNextAnswer();
        QVERIFY(gateway.storeConfiguration(documentWithCurrent("Active")));
        NewConfigurationController safe(gateway, notificationBridge());
        safe.applySettings();
        QVERIFY(safe.waitForJobs(60000));
        QCOMPARE(MessageBox::shownCount(), 0);
        // A listing different from the deny-all rules shows Active was applied.
        QVERIFY(listing() != before);
    }

    void syntaxWindowListsLintWarningsUnderTheErrors()
    {
        m_sandbox->gateway.fetchPassword();
        QVERIFY(m_sandbox->gateway.storeConfiguration(documentWithCurrent("Active")));
        NewConfigurationController window(m_sandbox->gateway, notificationBridge());
        window.findChild<QPlainTextEdit*>(QStringLiteral("expertText"))
            ->setPlainText(QStringLiteral("add 1000 allow ip from any to any via lo*\n"
                                          "add 2000 deny tcp from 10.0.0.0/8 to any 22\n"
                                          "add 3000 deny tcp from 10.1.0.0/16 to any 22\n"
                                          "add 4000 alow ip from any to any\n"));
        SyntaxChecker& checker = SyntaxChecker::sharedInstance();
        // The spy exists before showSyntaxChecker so the checkFinished signal cannot be missed.
        QSignalSpy finished(&checker, &SyntaxChecker::checkFinished);
        window.showSyntaxChecker();
        QVERIFY(finished.wait(20000));
        QListWidget* list = checker.messageView();
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->item(0)->data(SyntaxChecker::kLineNumberRole).toInt(), 4);
        QCOMPARE(list->item(0)->foreground().color(), QColor(Qt::red));
        QCOMPARE(list->item(1)->data(SyntaxChecker::kLineNumberRole).toInt(), 3);
        QCOMPARE(list->item(1)->text(),
                 QStringLiteral(" rule 03000 never matches: rule 02000 before it matches every packet it would"));
        QCOMPARE(list->item(1)->foreground().color(), QColor(Qt::black));
        QVERIFY(!list->item(1)->icon().isNull());
        checker.close();
    }

    void monitorBarAppearsWhenRulesAreAddedBehindItsBack()
    {
        activeLoadedTriedCurrent();
        IPFWManager& gateway = m_sandbox->gateway;
        // Tried is loaded from the helper, and Active is now current, so the loaded rules differ
        // only in what the next steps add. After the first refresh the bar is hidden.
        QVERIFY(gateway.storeConfiguration(documentWithCurrent("Active")));
        MonitorController monitor(gateway, notificationBridge());
        monitor.show();
        // Waiting for exposure makes the later isVisible checks mean the bar is actually shown.
        QVERIFY(QTest::qWaitForWindowExposed(&monitor));
        monitor.refreshView();
        QVERIFY(monitor.waitForRefresh(20000));
        LoadedRulesBar* bar = monitor.loadedRulesBar();
        QVERIFY(bar != nullptr);
        QVERIFY(!bar->isVisible());

        // Adds rule 60000 directly through the sandbox's ipfw as root, outside the application.
        // Exit status 0 means it was loaded.
        QCOMPARE(m_sandbox->root.runAsRoot(m_sandbox->root.file(QStringLiteral("/sbin/ipfw")),
                                           { QStringLiteral("-q"), QStringLiteral("add"), QStringLiteral("60000"),
                                             QStringLiteral("deny"), QStringLiteral("udp"), QStringLiteral("from"),
                                             QStringLiteral("any"), QStringLiteral("to"), QStringLiteral("any"),
                                             QStringLiteral("137") }),
                 0);
        monitor.refreshView();
        QVERIFY(monitor.waitForRefresh(20000));
        QVERIFY(bar->isVisible());
        QVERIFY(bar->findChild<QLabel*>(QStringLiteral("loadedRulesMessage"))
                    ->text()
                    .contains(QStringLiteral("The loaded rules are not the active setting's")));
        // The added rule appears as its own "+" line, with its padded number, in the difference
        // text. QVERIFY2 prints the whole difference on failure.
        QVERIFY2(bar->difference().contains(QStringLiteral("\n+60000 deny udp from any to any 137\n")),
                 qPrintable(bar->difference()));
        bar->showButton()->click();
        // Clicking Show creates a RuleDiffWindow as a child of the monitor, holding exactly the
        // bar's text.
        auto* window = monitor.findChild<RuleDiffWindow*>();
        QVERIFY(window != nullptr);
        QCOMPARE(window->textView()->toPlainText(), bar->difference());
    }

    void settingsWindowComparesTwoStoredSettings()
    {
        m_sandbox->gateway.fetchPassword();
        QVERIFY(m_sandbox->gateway.storeConfiguration(documentWithCurrent("Active")));
        app::SettingsStore store(m_sandbox->gateway, notificationBridge());
        SettingsController window(m_sandbox->gateway, store, notificationBridge());
        // The diff is unified: headers are named after the settings, and one hunk has two lines
        // per side. Shared rule 01000 is the context line, followed by the removed 02000 and the
        // added 04000.
        RuleDiffWindow* diff = window.compareSettings("Active", "Tried");
        QVERIFY(diff != nullptr);
        QCOMPARE(diff->textView()->toPlainText(), QStringLiteral("--- Active\n+++ Tried\n@@ -1,2 +1,2 @@\n"
                                                                 " 01000 allow ip from any to any via lo*\n"
                                                                 "-02000 allow tcp from any to any 22 in\n"
                                                                 "+04000 deny tcp from any to any 23 in\n"));
        // A name that is not stored yields no window.
        QVERIFY(window.compareSettings("Active", "Missing") == nullptr);
    }
};

QTEST_MAIN(SafetyTest)
#include "tst_safety.moc"
