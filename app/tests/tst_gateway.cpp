// The tool gateway on a sandbox root: authentication and its notifications, the tool's command
// words through the real wallctl, the config server, the logging probe.
#include "AppTestSupport.h"

#include "adapters/Gateway.h"
#include "adapters/GatewayJob.h"
#include "adapters/NotificationBridge.h"
#include "base/DistributedNotificationCenter.h"
#include "base/MessagePort.h"
#include "base/NotificationCenter.h"
#include "base/PlistValue.h"
#include "base/Release.h"
#include "config/KeepwallPrefs.h"
#include "config/SettingsKeys.h"

#include <QFile>
#include <QtTest>

#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace kw;
using namespace kw::apptest;

// Tests for the gateway (IPFWManager). Each test builds its own Fixture, so authentication state,
// observers and the sandbox root don't carry over between tests.
class GatewayTest : public QObject {
    Q_OBJECT

private:
    // Members are built in declaration order. The controller exists before the gateway binds to
    // it, and both counters are set to zero before the observers that capture this can bump them.
    struct Fixture {
        SandboxRoot root;
        AuthPanelController controller;
        IPFWManager gateway { controller };
        TypingPanel panel;
        int authenticatedPosts = 0;
        int deauthenticatedPosts = 0;
        // Counts every authenticated post on the default center. Tests compare these counts to see
        // whether a call announced authentication again or stayed silent.
        ScopedObserver onAuth { NotificationCenter::defaultCenter(), IPFWManager::kUserAuthenticated,
                                [this](const Notification&) { ++authenticatedPosts; } };
        ScopedObserver onDeauth { NotificationCenter::defaultCenter(), IPFWManager::kUserDeauthenticated,
                                  [this](const Notification&) { ++deauthenticatedPosts; } };

        // The gateway starts on the built wallctl, and the controller asks through the typing
        // panel. Tests can then read panel.asked and set panel.cancel instead of waiting for a
        // real prompt.
        Fixture()
        {
            gateway.setToolPath(QStringLiteral(KW_BIN_DIR "/wallctl").toStdString());
            controller.setPanelRunner(panel.runner());
        }
    };

    // A stand-in tool named as the real one: prints a line, posts an error notification when
    // told, then exits with the given status.
    static void installStandInTool(Fixture& f, int status, const QString& notification)
    {
        // The script lives in its own directory inside the sandbox, so its file name is exactly
        // wallctl, matching the name the gateway's failure messages use.
        QVERIFY(QDir().mkpath(f.root.file(QStringLiteral("/stand-in"))));
        const QString tool = f.root.file(QStringLiteral("/stand-in/wallctl"));
        QFile script(tool);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script echoes its first argument. A run of applyCurrentSetting therefore prints "ran
        // activate", which the run tests compare exactly.
        QString body = QStringLiteral("#!/bin/sh\necho \"ran $1\"\n");
        // With an empty notification the script posts nothing. Its output is then only the echo
        // line and its exit status.
        if (!notification.isEmpty()) {
            body += QStringLiteral("'%1' '%2' '%3'\n")
                        .arg(QStringLiteral(KW_BIN_DIR "/kw-post-notification"),
                             QLatin1String(notifications::kDistributedError), notification);
        }
        body += QStringLiteral("exit %1\n").arg(status);
        script.write(body.toUtf8());
        script.close();
        // The script must be executable by its owner, or the gateway cannot start it at all.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        f.gateway.setToolPath(tool.toStdString());
    }

private slots:
    // Release flags are read from the environment once, before any test builds a gateway.
    void initTestCase() { setReleaseFlagsFromEnvironment(); }

    // The first fetch prompts and announces. The second reuses the held credentials without
    // prompting but still posts the authenticated notification, so the count reaches 2 while asked
    // stays 1.
    void fetchPasswordAsksOnceThenAnnouncesWithoutAsking()
    {
        Fixture f;
        QVERIFY(!f.gateway.isAuthenticated());
        QVERIFY(f.gateway.fetchPassword());
        QCOMPARE(f.panel.asked, 1);
        QCOMPARE(f.authenticatedPosts, 1);
        QVERIFY(f.gateway.fetchPassword());
        QCOMPARE(f.panel.asked, 1);
        QCOMPARE(f.authenticatedPosts, 2);
        f.gateway.deauthenticate();
        QCOMPARE(f.deauthenticatedPosts, 1);
        QVERIFY(!f.gateway.isAuthenticated());
        QVERIFY(!f.gateway.authorized());
    }

    // With the panel cancelling, each entry point prompts and then refuses. The marker file shows
    // the tool was never started.
    void cancelledAuthenticationRunsNothing()
    {
        Fixture f;
        f.panel.cancel = true;
        // A tool that would leave a mark if it ran.
        const QString marker = f.root.file(QStringLiteral("/ran"));
        const QString tool = f.root.file(QStringLiteral("/fake-tool"));
        QFile script(tool);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        f.gateway.setToolPath(tool.toStdString());

        // Each of the three calls asks once. applyCurrentSetting leaves asked at 1, and the next
        // two calls raise it to 3.
        f.gateway.applyCurrentSetting();
        QCOMPARE(f.panel.asked, 1);
        QVERIFY(!f.gateway.storeConfiguration(Value(Value::Dictionary {})));
        // A refused task gives no output at all, not an empty string.
        QVERIFY(!f.gateway.runIPFWTask({ "-at", "list" }, true).has_value());
        QCOMPARE(f.panel.asked, 3);
        QVERIFY(!QFile::exists(marker));
        QCOMPARE(f.authenticatedPosts, 0);
    }

    // When the policy forbids interaction, fetchPassword fails at once without ever reaching the
    // panel.
    void workerThreadsNeverShowThePanel()
    {
        Fixture f;
        f.gateway.setInteractionPolicy([] { return false; });
        QVERIFY(!f.gateway.fetchPassword());
        QCOMPARE(f.panel.asked, 0);
    }

    void storeAndActivateThroughTheRealTool()
    {
        Fixture f;
        const std::optional<Value> settings = exampleDocument();
        QVERIFY(settings->isDictionary());

        // This store is the first call needing authentication, so it is the one that prompts.
        QVERIFY(f.gateway.storeConfiguration(*settings));
        QCOMPARE(f.panel.asked, 1);
        KeepwallPrefs prefs;
        // Success is judged by the preferences the real tool wrote: their count must match the
        // document's STORED_SETTINGS dictionary.
        QCOMPARE(prefs.storedSettings().size(), settings->get("STORED_SETTINGS")->dictionary()->size());
        QVERIFY(!f.gateway.getConfigurationData().has_value()); // released after the run

        f.gateway.applyCurrentSetting();
        // The listing must contain a rule from the example document, which shows activate loaded
        // the stored settings.
        const auto listing = f.gateway.runIPFWTask({ "-at", "list" }, true);
        QVERIFY(listing.has_value());
        QVERIFY2(listing->find("allow tcp from any to any 22 in via en0 setup keep-state") != std::string::npos,
                 listing->c_str());
    }

    void emptyStoreStillRunsTheTool()
    {
        Fixture f;
        // An empty dictionary is still a successful store. The tool runs and leaves no stored
        // settings behind.
        QVERIFY(f.gateway.storeConfiguration(Value(Value::Dictionary {})));
        KeepwallPrefs prefs;
        QVERIFY(prefs.storedSettings().empty());
    }

    void configServerAnswersOneRequestAndUnknownIdsWithNothing()
    {
        Fixture f;
        // Authenticates through a real store, so the later calls don't prompt.
        f.gateway.storeConfiguration(Value(Value::Dictionary {})); // authenticates
        // Each request uses this process's uid and waits up to 3000 ms both to find the port and
        // to get a reply.
        const auto reply = [&](int id) {
            return MessagePortClient::sendRequest(IPFWManager::kConfigServerName, id, getuid(),
                                                  std::chrono::milliseconds(3000), std::chrono::milliseconds(3000));
        };
        QVERIFY(f.gateway.startServingConfiguration());
        // Id 3 is not a request the server knows. The port is found, but the reply carries no
        // data.
        auto answered = reply(3);
        QVERIFY(answered.portFound);
        QVERIFY(!answered.data.has_value());
        f.gateway.stopServingConfiguration();

        // The port is registered before the caller goes on, and serves the log rows.
        f.gateway.deleteLogItems({ Value::integer(7) }); // sets the data, serves, runs the tool
        // The delete-log data is still held after deleteLogItems returns, so a second server
        // started here can hand it out.
        QVERIFY(f.gateway.getDeleteLogData().has_value());
        QVERIFY(f.gateway.startServingConfiguration());
        answered = reply(IPFWManager::kDeleteLogRequest);
        QVERIFY(answered.data.has_value());
        // The reply is a plist, and the row id 7 passed in appears as an integer element.
        QVERIFY(answered.data->find("<integer>7</integer>") != std::string::npos);
        f.gateway.stopServingConfiguration();
        // No server left: the tool's request finds none at once.
        QVERIFY(!reply(1).portFound);
    }

    void loggingProbe()
    {
        Fixture f;
        // The sandbox's kernel switch starts off; switched on without a running logger it
        // still answers no on 10.4.
        QVERIFY(!f.gateway.fwLoggingIsEnabled());
        QCOMPARE(f.root.runAsRoot(f.root.file(QStringLiteral("/usr/sbin/sysctl")),
                                  { QStringLiteral("net.inet.ip.fw.verbose=2") }),
                 0);
        QVERIFY(!f.gateway.fwLoggingIsEnabled());
        // The tool's word is cached without probing (a tool that does nothing stands in, so no
        // logger daemon is left behind).
        f.gateway.setToolPath("/bin/true");
        f.gateway.enableFWLogging();
        QVERIFY(f.gateway.loggingEnabled());
        QVERIFY(f.gateway.fwLoggingIsEnabled());
        // Disabling clears the cached answer again.
        f.gateway.disableFWLogging();
        QVERIFY(!f.gateway.loggingEnabled());
    }

    // A job fails by the exit statuses of its runs; the tool's notification only gives the
    // message to show.
    void jobEndsByTheToolsExitStatus_data()
    {
        // Each row gives the tool's exit status, the notification it posts, whether the job must
        // fail, and the failure message expected.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("notification");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<QString>("message");
        QTest::newRow("success") << 0 << QString() << false << QString();
        // Status 0 decides success. A posted notification doesn't turn the job into a failure.
        QTest::newRow("a notification alone is no failure")
            << 0 << QStringLiteral("Stale message") << false << QString();
        QTest::newRow("failed with its own message")
            << 2 << QStringLiteral("Line 3: unknown action") << true << QStringLiteral("Line 3: unknown action");
        // With no notification, the message is built from the status and the command word. Here
        // the command word is activate, because applyCurrentSetting runs the tool with that one
        // argument.
        QTest::newRow("failed without a message")
            << 2 << QString() << true << QStringLiteral("wallctl could not carry out \u201cactivate\u201d.");
        // Statuses 1, 64 and 78 each get their own wording. Any other non-zero status, such as 3,
        // falls to the generic text with the number filled in.
        QTest::newRow("not root") << 1 << QString() << true
                                  << QStringLiteral("wallctl could not become root, so \u201cactivate\u201d was not "
                                                    "carried out.");
        QTest::newRow("usage") << 64 << QString() << true
                               << QStringLiteral("wallctl did not accept the command \u201cactivate\u201d.");
        QTest::newRow("bad release") << 78 << QString() << true
                                     << QStringLiteral("wallctl does not know this system's release, so "
                                                       "\u201cactivate\u201d was not carried out.");
        QTest::newRow("another status") << 3 << QString() << true
                                        << QStringLiteral("wallctl ended with status 3 while carrying out "
                                                          "\u201cactivate\u201d.");
    }

    void jobEndsByTheToolsExitStatus()
    {
        QFETCH(int, status);
        QFETCH(QString, notification);
        QFETCH(bool, failed);
        QFETCH(QString, message);
        Fixture f;
        installStandInTool(f, status, notification);
        // Authentication happens on the test thread before the job starts, so the job's run finds
        // credentials already held.
        QVERIFY(f.gateway.fetchPassword());

        // The bridge spy is set up before the job starts, so an error report made during the run
        // is counted.
        QSignalSpy reported(&app::NotificationBridge::sharedInstance(), &app::NotificationBridge::errorNotification);
        auto* job = app::GatewayJob::start(f.gateway, [](IPFWManager& gateway) { gateway.applyCurrentSetting(); });
        QSignalSpy finishedSpy(job, &app::GatewayJob::finished);
        QSignalSpy failedSpy(job, &app::GatewayJob::failed);
        QSignalSpy doneSpy(job, &app::GatewayJob::done);
        // Waits up to 30 seconds. Exactly one of finished or failed must then have fired,
        // according to the row.
        QVERIFY(doneSpy.wait(30000));
        QCOMPARE(finishedSpy.count(), failed ? 0 : 1);
        QCOMPARE(failedSpy.count(), failed ? 1 : 0);
        if (failed) {
            QCOMPARE(failedSpy.front().front().toString(), message);
            // A message mentioning a missing file would mean the script itself never started.
            QVERIFY(!message.contains(QStringLiteral("No such")));
        }
        // Only a message the tool did not send itself is reported by the application; the
        // tool's own reaches the user through its notification.
        const bool fromStatus = failed && notification.isEmpty();
        QCOMPARE(reported.count(), fromStatus ? 1 : 0);
    }

    // Each run answers its own outcome: the exit status, the output and the messages the tool
    // posted while it ran; nothing runs for a user who is not authenticated.
    void runAnswersStatusOutputAndTheToolsMessages()
    {
        struct Case {
            int status;
            QString notification;
        };
        // Three cases: success, a failure that posts its own message, and a failure with another
        // status and no message.
        const Case cases[] = { { 0, QString() }, { 2, QStringLiteral("Line 3: unknown action") }, { 3, QString() } };
        for (const Case& c : cases) {
            Fixture f;
            installStandInTool(f, c.status, c.notification);
            // A refused run reports neither ran nor started, and succeeded() is false for it.
            f.panel.cancel = true;
            const IPFWManager::RunResult refused = f.gateway.applyCurrentSetting();
            QVERIFY(!refused.ran);
            QVERIFY(!refused.started);
            QVERIFY(!refused.succeeded());

            f.panel.cancel = false;
            QVERIFY(f.gateway.fetchPassword());
            // A message sent before the run belongs to no run of it.
            DistributedNotificationCenter::post(notifications::kDistributedError, "Earlier message");
            const IPFWManager::RunResult run = f.gateway.applyCurrentSetting();
            QVERIFY(run.ran);
            QVERIFY(run.started);
            QCOMPARE(run.exitStatus, c.status);
            QCOMPARE(run.signal, 0);
            QCOMPARE(run.succeeded(), c.status == 0);
            QCOMPARE(QString::fromStdString(run.output), QStringLiteral("ran activate\n"));
            // errorText holds only messages posted during this run. The earlier message is left
            // out, so it is empty whenever the script posted nothing.
            QCOMPARE(QString::fromStdString(run.errorText), c.notification);
            // The recorded arguments confirm that applyCurrentSetting passes only the word
            // activate.
            QCOMPARE(run.args, std::vector<std::string> { "activate" });

            const IPFWManager::RunResult stored = f.gateway.storeConfiguration(Value(Value::Dictionary {}));
            QVERIFY(stored); // it ran, whatever its status
            QCOMPARE(stored.exitStatus, c.status);
        }
    }

    void jobsOnOneGatewayRunOneAtATimeInOrder()
    {
        Fixture f;
        // exchange returns the previous flag. Seeing true means another job body was still running
        // when this one began.
        std::atomic<bool> inside { false };
        std::atomic<bool> overlapped { false };
        std::mutex orderLock;
        // The four jobs push their index under the lock, in whatever order they actually run.
        std::vector<int> order;
        std::vector<app::GatewayJob*> jobs;
        for (int n = 0; n < 4; ++n) {
            jobs.push_back(app::GatewayJob::start(f.gateway, [&, n](IPFWManager&) {
                if (inside.exchange(true)) {
                    overlapped = true;
                }
                // Long enough for a second job to run into this one if they were not queued.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                {
                    std::lock_guard lock(orderLock);
                    order.push_back(n);
                }
                inside = false;
            }));
        }
        // Only the last job is awaited. Since jobs are queued in order, the other three have
        // already finished by the time it is done.
        QSignalSpy lastDone(jobs.back(), &app::GatewayJob::done);
        QVERIFY(lastDone.wait(30000));
        QVERIFY(!overlapped);
        QCOMPARE(order, (std::vector<int> { 0, 1, 2, 3 }));
    }

    void pppoeNameAndProtectedExecutables()
    {
        Fixture f;
        // The PPPoE interface name is fixed and needs no gateway instance.
        QCOMPARE(IPFWManager::pppoeName(), std::string("ppp0"));
        const auto paths = f.gateway.protectedExecutables();
        // The tool path comes first in the list, and every entry must be an absolute path.
        QCOMPARE(paths.front(), f.gateway.toolPath());
        for (const auto& path : paths) {
            QVERIFY2(path.front() == '/', path.c_str());
        }
        // ipfw is listed at its path under the sandbox root, so the list is resolved against that
        // root and not the host system.
        QVERIFY(std::find(paths.begin(), paths.end(), f.root.file(QStringLiteral("/sbin/ipfw")).toStdString()) !=
                paths.end());
    }
};

// Runs without a GUI. The QCoreApplication event loop is still there for QSignalSpy::wait and
// queued job signals.
QTEST_GUILESS_MAIN(GatewayTest)
#include "tst_gateway.moc"
