// The network tools window on a sandbox root whose name lookup and whois commands are
// stand-ins: output shown as it arrives, Cancel, refused query texts, a missing command.
#include "AppTestSupport.h"

#include "windows/resolver/ResolverController.h"

#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace kw::app;
using namespace kw::apptest;

namespace {

// Answers from the root's hosts file the way the lookup command words its answers.
const QByteArray kLookupStandIn =
    "#!/bin/sh\n"
    "root=$(cd \"$(dirname \"$0\")/../..\" && pwd)\n"
    "if [ -z \"$1\" ]; then echo \"Usage: nslookup host\" >&2; exit 1; fi\n"
    "address=$(awk -v n=\"$1\" '$2 == n { print $1; exit }' \"$root/etc/hosts\")\n"
    "if [ -z \"$address\" ]; then echo \"** server can't find $1: NXDOMAIN\"; exit 1; fi\n"
    "echo \"Name:\t$1\"\n"
    "echo \"Address: $address\"\n";

// Shows its arguments one per line, then keeps the connection open for a while.
const QByteArray kWhoisStandIn = "#!/bin/sh\n"
                                 "for a in \"$@\"; do echo \"argument [$a]\"; done\n"
                                 "echo \"partial answer\"\n"
                                 "sleep 20\n"
                                 "echo \"never shown\"\n";

} // namespace

// Drives the one shared ResolverController window through its lookup and whois panes. Every test
// reuses the same window and sandbox root, so field text and pane output carry over between tests.
// That is why each test sets its own host name before it starts a command.
class ResolverTest : public QObject {
    Q_OBJECT

private:
    // Holds the file tree that the hosts file and both installed programs live in. It is reset
    // only after the window is deleted.
    std::unique_ptr<SandboxRoot> m_root;
    // Points at the shared instance rather than owning it, so cleanupTestCase deletes it by hand.
    ResolverController* m_window = nullptr;

private slots:
    void initTestCase()
    {
        // The root must exist and be filled before the window is fetched, since the lookup script
        // finds its hosts file two directories above its own location.
        m_root = std::make_unique<SandboxRoot>();
        QFile hosts(m_root->file(QStringLiteral("/etc/hosts")));
        QVERIFY(hosts.open(QIODevice::WriteOnly | QIODevice::Truncate));
        hosts.write("127.0.0.1\tlocalhost\n192.0.2.7\tgateway.sandbox\n");
        hosts.close();
        QVERIFY(m_root->installProgram(QString::fromLatin1(ResolverController::kLookupProgram), kLookupStandIn));
        QVERIFY(m_root->installProgram(QString::fromLatin1(ResolverController::kWhoisProgram), kWhoisStandIn));
        m_window = &ResolverController::sharedInstance();
    }

    void cleanupTestCase()
    {
        // The window is deleted while the root it ran commands from still exists; the root goes
        // afterwards.
        delete m_window;
        m_root.reset();
    }

    // Each row pairs a query with whether queryProblem refuses it. A leading dash, any whitespace
    // or a control character is refused, while plain names, addresses and empty text pass.
    void refusesQueriesThatAreNotOneWord_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("refused");
        QTest::newRow("name") << "gateway.sandbox" << false;
        QTest::newRow("address") << "192.0.2.7" << false;
        QTest::newRow("empty: the command answers") << "" << false;
        QTest::newRow("option") << "-h" << true;
        QTest::newRow("option-like") << "-type=any" << true;
        QTest::newRow("blank") << "a b" << true;
        QTest::newRow("tab") << "a\tb" << true;
        QTest::newRow("line feed") << "a\nb" << true;
        QTest::newRow("control") << QStringLiteral("a\u0001b") << true;
    }

    void refusesQueriesThatAreNotOneWord()
    {
        QFETCH(QString, query);
        QFETCH(bool, refused);
        // A value in the returned optional means the query was refused, so has_value() is compared
        // with the expected flag.
        QCOMPARE(ResolverController::queryProblem(query).has_value(), refused);
    }

    void lookupShowsTheAnswerAndReturnsToIdle()
    {
        // The spy is created before the click so the termination signal cannot be missed.
        QSignalSpy ended(m_window, &ResolverController::lookupTaskDidTerminate);
        m_window->hostNameField()->setText(QStringLiteral("gateway.sandbox"));
        m_window->lookupButton()->click();
        // The command runs asynchronously, so right after the click the pane reports running and
        // the button reads Cancel until the signal arrives.
        QVERIFY(m_window->lookupIsRunning());
        QCOMPARE(m_window->lookupButton()->text(), QStringLiteral("Cancel"));
        QVERIFY(ended.wait(10000));
        QVERIFY(!m_window->lookupIsRunning());
        QCOMPARE(m_window->lookupButton()->text(), QStringLiteral("Lookup"));
        // This uses contains rather than an exact match because the script also prints a Name
        // line.
        QVERIFY(m_window->textView()->toPlainText().contains(QStringLiteral("Address: 192.0.2.7")));
    }

    void unknownNameShowsTheCommandsOwnMessage()
    {
        QSignalSpy ended(m_window, &ResolverController::lookupTaskDidTerminate);
        m_window->hostNameField()->setText(QStringLiteral("nosuch.sandbox"));
        m_window->toggleLookup();
        QVERIFY(ended.wait(10000));
        // The exact match shows the pane holds only the command's own output, even though the
        // script exits with status 1.
        QCOMPARE(m_window->textView()->toPlainText(),
                 QStringLiteral("** server can't find nosuch.sandbox: NXDOMAIN\n"));
    }

    void emptyNameRunsTheCommandAndShowsItsUsage()
    {
        QSignalSpy ended(m_window, &ResolverController::lookupTaskDidTerminate);
        // An empty query passes queryProblem, so the script runs with an empty first argument and
        // writes its usage line to stderr. The exact match shows stderr reaches the pane as well.
        m_window->hostNameField()->clear();
        m_window->toggleLookup();
        QVERIFY(ended.wait(10000));
        QCOMPARE(m_window->textView()->toPlainText(), QStringLiteral("Usage: nslookup host\n"));
    }

    void refusedQueryStartsNoCommand()
    {
        // The leading dash makes queryProblem refuse this text, so no process starts and the
        // checks below need no waiting.
        m_window->hostNameField()->setText(QStringLiteral("-query=any"));
        m_window->toggleLookup();
        QVERIFY(!m_window->lookupIsRunning());
        QCOMPARE(m_window->lookupButton()->text(), QStringLiteral("Lookup"));
        QVERIFY(m_window->textView()->toPlainText().contains(QStringLiteral("cannot begin")));
    }

    // The whois script prints its arguments and a partial answer, then sleeps 20 seconds. This
    // lets the test see output mid-run and cancel before "never shown" is printed.
    void whoisStreamsItsOutputAndCancelKeepsIt()
    {
        QSignalSpy ended(m_window, &ResolverController::whoisTaskDidTerminate);
        m_window->whoisHostName()->setText(QStringLiteral("example.org"));
        m_window->whoisButton()->click();
        QCOMPARE(m_window->whoisButton()->text(), QStringLiteral("Cancel"));
        // The first lines show while the command still runs.
        QTRY_VERIFY_WITH_TIMEOUT(m_window->whoisTextView()->toPlainText().contains(QStringLiteral("partial answer")),
                                 10000);
        QVERIFY(m_window->whoisIsRunning());
        // The exact text shows the window passes "-h whois.internic.net" ahead of the query, one
        // argument each.
        QCOMPARE(m_window->whoisTextView()->toPlainText(), QStringLiteral("argument [-h]\n"
                                                                          "argument [whois.internic.net]\n"
                                                                          "argument [example.org]\n"
                                                                          "partial answer\n"));
        // A second click on the same button acts as Cancel.
        m_window->whoisButton()->click();
        QVERIFY(ended.wait(10000));
        QCOMPARE(m_window->whoisButton()->text(), QStringLiteral("Whois"));
        // endsWith shows the partial output stays in the pane after cancelling and nothing is
        // appended after it.
        QVERIFY(m_window->whoisTextView()->toPlainText().endsWith(QStringLiteral("partial answer\n")));
    }

    void pressingTwiceStartsThenCancels()
    {
        QSignalSpy ended(m_window, &ResolverController::whoisTaskDidTerminate);
        m_window->whoisHostName()->setText(QStringLiteral("example.net"));
        // The second toggle cancels the run the first one started. The count check below shows the
        // termination signal is emitted exactly once.
        m_window->toggleWhois();
        m_window->toggleWhois();
        QVERIFY(ended.wait(10000));
        QCOMPARE(ended.count(), 1);
        QVERIFY(!m_window->whoisIsRunning());
    }

    void bothPanesRunAtOnce()
    {
        QSignalSpy lookupEnded(m_window, &ResolverController::lookupTaskDidTerminate);
        QSignalSpy whoisEnded(m_window, &ResolverController::whoisTaskDidTerminate);
        m_window->whoisHostName()->setText(QStringLiteral("example.com"));
        // Whois is started first and keeps sleeping while the localhost lookup completes. This
        // shows each pane has its own process and its own signal.
        m_window->toggleWhois();
        m_window->hostNameField()->setText(QStringLiteral("localhost"));
        m_window->toggleLookup();
        QVERIFY(lookupEnded.wait(10000));
        QVERIFY(m_window->whoisIsRunning());
        QVERIFY(m_window->textView()->toPlainText().contains(QStringLiteral("127.0.0.1")));
        // Stops the still-sleeping whois so it does not outlast the test.
        m_window->cancelWhoisTask();
        QVERIFY(whoisEnded.wait(10000));
    }

    void missingCommandIsReportedInThePane()
    {
        // Removing the lookup program makes the next start fail. This test is declared last
        // because QtTest runs slots in declaration order, and any later lookup would find no
        // program.
        QFile::remove(m_root->file(QString::fromLatin1(ResolverController::kLookupProgram)));
        QSignalSpy ended(m_window, &ResolverController::lookupTaskDidTerminate);
        m_window->hostNameField()->setText(QStringLiteral("gateway.sandbox"));
        m_window->toggleLookup();
        // Polls until the signal has arrived, whether it is emitted during toggleLookup or
        // afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(ended.count() == 1, 10000);
        QVERIFY(m_window->textView()->toPlainText().startsWith(QStringLiteral("Cannot run ")));
        QCOMPARE(m_window->lookupButton()->text(), QStringLiteral("Lookup"));
    }
};

// Generates main, which creates the application and runs the private slots in order. The moc
// include is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(ResolverTest)
#include "tst_resolver.moc"
