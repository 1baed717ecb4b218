// The application delegate and the authentication panel: the launch sequence and its
// announcements, the menu's authentication item, the error alert for a notification posted by
// another process, and the panel's right, wrong, cancelled and keychain-first roads.
#include "AppTestSupport.h"

#include "adapters/Gateway.h"
#include "adapters/NotificationBridge.h"
#include "adapters/Resources.h"
#include "base/Release.h"
#include "widgets/MessageBox.h"
#include "windows/AuthPanelDialog.h"
#include "windows/KeepwallController.h"
#include "windows/MonitorController.h"
#include "windows/NewConfigurationController.h"
#include "windows/assistant/KeepwallAssistant.h"

#include <KWSecurity/KWKeychain.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <functional>
#include <memory>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// Answers the next authentication panel once it is up.
void answerPanel(std::function<void(AuthPanelDialog*)> answer)
{
    // Parented to the application so it outlives this call. It polls because the panel is modal
    // and runs its own event loop, so the caller's next line only returns after the panel closes.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(10);
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, tries] {
        auto* dialog = qobject_cast<AuthPanelDialog*>(QApplication::activeModalWidget());
        // Gives up after 500 ticks, about five seconds at 10 ms each. It deletes itself either
        // way, so no leftover timer answers a later panel.
        if (dialog != nullptr || ++*tries > 500) {
            timer->stop();
            timer->deleteLater();
        }
        if (dialog != nullptr) {
            answer(dialog);
        }
    });
    timer->start();
}

// Both helpers find the panel's widgets by object name, so they depend on the dialog naming them
// password, okButton and cancelButton.
void type(AuthPanelDialog* dialog, const QString& password)
{
    dialog->findChild<QLineEdit*>(QStringLiteral("password"))->setText(password);
}

void click(AuthPanelDialog* dialog, const char* button)
{
    dialog->findChild<QPushButton*>(QString::fromLatin1(button))->click();
}

} // namespace

class ApplicationTest : public QObject {
    Q_OBJECT

private:
    // The sandbox root for the whole run; KEEPWALL_ROOT points at it while it lives.
    std::unique_ptr<SandboxRoot> m_root;

    // The tests use the application's shared controller and gateway, so state such as
    // authentication carries from one test function to the next unless init resets it.
    AuthPanelController& controller() { return AuthPanelController::sharedInstance(); }
    IPFWManager& gateway() { return IPFWManager::sharedInstance(); }

private slots:
    void initTestCase()
    {
        setReleaseFlagsFromEnvironment();
        m_root = std::make_unique<SandboxRoot>();
        gateway().setToolPath(KW_BIN_DIR "/wallctl");
        // Makes the real dialog the panel runner. keychainCredentialsComeFirst replaces the runner
        // and installs the dialog again at its end.
        AuthPanelDialog::install(gateway(), controller());
    }

    void init()
    {
        // Each test starts deauthenticated, with no preset alert answer and no stored keychain
        // item, so one test's password cannot let the next pass without the panel.
        gateway().deauthenticate();
        MessageBox::clearNextAnswer();
        KWKeychain::defaultKeychain().removeItemForService(IPFWManager::kKeychainService);
    }

    void cleanupTestCase()
    {
        // The shared windows made during the tests are released before the root they work on is
        // removed.
        MonitorController::releaseSharedInstance();
        NewConfigurationController::releaseSharedInstance();
        m_root.reset();
    }

    void launchAnnouncesTheStateAndLocksTheWindows()
    {
        KeepwallController delegate(gateway());
        QSignalSpy deauthenticated(&NotificationBridge::sharedInstance(), &NotificationBridge::userDeauthenticated);
        delegate.applicationDidFinishLaunching();
        // Launch announces the unauthenticated state exactly once.
        QCOMPARE(deauthenticated.count(), 1);
        QVERIFY(NewConfigurationController::sharedInstance().isVisible());
        auto& monitor = MonitorController::sharedInstance();
        QVERIFY(!monitor.isVisible()); // loaded, not shown
        QVERIFY(!monitor.isAuthorized());
        // While unauthorized, the monitor's refresh button is off and its lock label asks for a
        // click to monitor.
        QVERIFY(!monitor.findChild<QPushButton*>(QStringLiteral("refreshButton"))->isEnabled());
        QCOMPARE(monitor.findChild<QLabel*>(QStringLiteral("lockLabel"))->text(),
                 Resources::localizedString(QStringLiteral("Authentication"), QStringLiteral("ClickToMonitor")));
        // After launch HOST must be nonempty; hostVariableAlreadySetIsKept checks that a value
        // already there is not replaced.
        QVERIFY(qgetenv("HOST").size() > 0);
        // The root holds no setting yet: the setup assistant comes up by itself, on the
        // configuration window.
        auto& assistant = KeepwallAssistant::sharedInstance();
        QTRY_VERIFY(assistant.isVisible());
        QCOMPARE(assistant.parentWidget(), &NewConfigurationController::sharedInstance());
        // Dismissed so the assistant does not stay up into the next test.
        assistant.reject();
        delegate.applicationWillTerminate();
    }

    // Quitting closes no window, yet each open window's frame is kept under its name.
    void openWindowsKeepTheirFramesAtQuit()
    {
        KeepwallController delegate(gateway());
        // The frame is kept under the window's frame name followed by /frame. Removing it first
        // means the check below sees only what this quit wrote.
        const QString key = QString::fromLatin1(MonitorController::kFrameName) + QStringLiteral("/frame");
        QSettings().remove(key);
        {
            MonitorController monitor(gateway(), notificationBridge());
            monitor.show();
            QVERIFY(QTest::qWaitForWindowExposed(&monitor));
            monitor.resize(780, 480);
            // Quit is signalled while the monitor is still shown, since only open windows keep
            // their frame.
            delegate.applicationWillTerminate();
            monitor.hide();
        }
        QVERIFY(QSettings().contains(key));
        // A new monitor reads the kept frame back, so its size is the 780 by 480 set before quit.
        MonitorController again(gateway(), notificationBridge());
        QCOMPARE(again.size(), QSize(780, 480));
        QSettings().remove(key);
    }

    // The alert's button says "OK" whatever the desktop's theme calls it.
    void theAlertButtonSaysOK()
    {
        QString shownText;
        // The zero-delay shot runs from inside the alert's own modal loop, where the box is the
        // active modal widget, reads its OK button and closes it.
        QTimer::singleShot(0, [&shownText] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box != nullptr) {
                shownText = box->button(QMessageBox::Ok)->text();
                box->accept();
            }
        });
        MessageBox::critical(nullptr, QStringLiteral("Error"), QStringLiteral("Something failed."));
        QCOMPARE(shownText, QStringLiteral("OK"));
    }

    void hostVariableAlreadySetIsKept()
    {
        qputenv("HOST", "kept-host");
        KeepwallController delegate(gateway());
        delegate.applicationDidFinishLaunching();
        QCOMPARE(qgetenv("HOST"), QByteArray("kept-host"));
        delegate.applicationWillTerminate();
    }

    void menuTitleFollowsAuthentication()
    {
        KeepwallController delegate(gateway());
        auto& window = NewConfigurationController::sharedInstance();
        auto& monitor = MonitorController::sharedInstance(); // loaded at launch
        // The delegate's windows are its own: on a root that holds no setting, its configuration
        // window brings up the setup assistant by itself.
        auto& assistant = KeepwallAssistant::sharedInstance();
        QTRY_VERIFY(assistant.isVisible());
        assistant.reject();
        // Installs the menu on the configuration window so its authentication item can be fetched.
        delegate.installMainMenu(&window);
        QAction* item = delegate.toggleAuthenticationItem(&window);
        QVERIFY(item != nullptr);
        // The item's title changes only through validateMenuItem, so it is called after each
        // change before the text is read.
        delegate.validateMenuItem(item);
        QCOMPARE(item->text(), QString::fromUtf8("Allow Changes\u2026"));

        // The answer is armed before the trigger, because the trigger opens the modal panel and
        // does not return until the panel closes.
        answerPanel([](AuthPanelDialog* d) {
            type(d, QString::fromLatin1(SandboxRoot::kPassword));
            click(d, "okButton");
        });
        QSignalSpy authenticated(&NotificationBridge::sharedInstance(), &NotificationBridge::userAuthenticated);
        item->trigger();
        // Triggering while unauthenticated opens the panel, and the right password posts exactly
        // one userAuthenticated.
        QCOMPARE(authenticated.count(), 1);
        delegate.validateMenuItem(item);
        QCOMPARE(item->text(), QStringLiteral("Disallow Changes"));
        QVERIFY(monitor.isAuthorized());
        QCOMPARE(monitor.findChild<QLabel*>(QStringLiteral("lockLabel"))->text(),
                 Resources::localizedString(QStringLiteral("Authentication"), QStringLiteral("ClickToDemonitor")));

        item->trigger(); // deauthenticates
        delegate.validateMenuItem(item);
        QCOMPARE(item->text(), QString::fromUtf8("Allow Changes\u2026"));
        QVERIFY(!monitor.isAuthorized());
    }

    void errorNotificationFromAnotherProcessShowsTheAlert()
    {
        KeepwallController delegate(gateway());
        delegate.applicationDidFinishLaunching();
        MessageBox::setNextAnswer(QMessageBox::Ok);
        // Another process posts the error notification. The delegate shows its text as a critical
        // alert, which the preset OK answers at once.
        QCOMPARE(QProcess::execute(QStringLiteral(KW_BIN_DIR "/kw-post-notification"),
                                   { QStringLiteral("KWDistributedErrorNotification"),
                                     QStringLiteral("Unable to write to file /etc/firewall.conf") }),
                 0);
        QTRY_COMPARE(MessageBox::shownCount(), 1);
        QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("Error"));
        QCOMPARE(MessageBox::lastShown()->text, QStringLiteral("Unable to write to file /etc/firewall.conf"));
        QCOMPARE(MessageBox::lastShown()->icon, QMessageBox::Critical);
        // Other notifications show nothing.
        QProcess::execute(
            QStringLiteral(KW_BIN_DIR "/kw-post-notification"),
            { QStringLiteral("KWSettingsChangedNotification"), QStringLiteral("com.wallworks.keepwall") });
        // Waits 200 ms for a notification that must show nothing, then checks that the count is
        // still one.
        QTest::qWait(200);
        QCOMPARE(MessageBox::shownCount(), 1);
        delegate.applicationWillTerminate();
    }

    void panelRightPassword()
    {
        answerPanel([](AuthPanelDialog* d) {
            // The keychain option starts unchecked, and the user name is filled in with the
            // logged-in user.
            QVERIFY(!d->findChild<QCheckBox*>(QStringLiteral("keychainOption"))->isChecked());
            QCOMPARE(d->findChild<QLineEdit*>(QStringLiteral("userName"))->text(),
                     QString::fromStdString(loggedInUser()));
            type(d, QString::fromLatin1(SandboxRoot::kPassword));
            click(d, "okButton");
        });
        QVERIFY(gateway().authenticate());
        QVERIFY(gateway().isAuthenticated());
        // The option was left unchecked, so no authorization is stored.
        QVERIFY(!KWKeychain::defaultKeychain().findAuthorizationForService(IPFWManager::kKeychainService));
    }

    void panelWrongPasswordShowsTheSheetAndStaysUp()
    {
        MessageBox::setNextAnswer(QMessageBox::Ok);
        // Everything happens in one panel. The wrong password leaves it up and shows the sheet,
        // answered by the preset OK. The password field is cleared and the user name kept.
        answerPanel([](AuthPanelDialog* d) {
            d->findChild<QLineEdit*>(QStringLiteral("userName"))->setText(QString::fromStdString(loggedInUser()));
            type(d, QStringLiteral("wrong"));
            click(d, "okButton");
            QVERIFY(d->isVisible());
            QCOMPARE(MessageBox::lastShown()->title, QStringLiteral("Incorrect username or password"));
            QCOMPARE(MessageBox::lastShown()->text,
                     QStringLiteral("You have entered an incorrect user name or password"));
            QVERIFY(d->findChild<QLineEdit*>(QStringLiteral("password"))->text().isEmpty());
            QCOMPARE(d->findChild<QLineEdit*>(QStringLiteral("userName"))->text(),
                     QString::fromStdString(loggedInUser()));
            // The right one typed next time passes, and is kept when asked to.
            d->findChild<QCheckBox*>(QStringLiteral("keychainOption"))->setChecked(true);
            type(d, QString::fromLatin1(SandboxRoot::kPassword));
            click(d, "okButton");
        });
        QVERIFY(gateway().authenticate());
        // With the option checked, the right password leaves an authorization in the keychain.
        QVERIFY(KWKeychain::defaultKeychain().findAuthorizationForService(IPFWManager::kKeychainService));
    }

    void panelCancelRunsNothing()
    {
        // Cancel makes applyCurrentSetting stop without authenticating or announcing anything.
        answerPanel([](AuthPanelDialog* d) { click(d, "cancelButton"); });
        QSignalSpy authenticated(&NotificationBridge::sharedInstance(), &NotificationBridge::userAuthenticated);
        gateway().applyCurrentSetting();
        QVERIFY(!gateway().isAuthenticated());
        QCOMPARE(authenticated.count(), 0);
    }

    void keychainCredentialsComeFirst()
    {
        // A stored right password authenticates without the panel, so the counting runner below is
        // never called.
        QVERIFY(KWKeychain::defaultKeychain().storePassword(SecureBuffer(std::string_view(SandboxRoot::kPassword)),
                                                            loggedInUser(), IPFWManager::kKeychainService, nullptr));
        int asked = 0;
        // Replaces the dialog runner with one that counts and aborts, so any panel request fails.
        controller().setPanelRunner([&](AuthPanelController&) {
            ++asked;
            return AuthPanelController::kModalAbort;
        });
        QVERIFY(gateway().authenticate());
        QCOMPARE(asked, 0);

        // Stored credentials that went wrong are dropped and the panel asks once.
        gateway().deauthenticate();
        KWKeychain::defaultKeychain().removeItemForService(IPFWManager::kKeychainService);
        QVERIFY(KWKeychain::defaultKeychain().storePassword(SecureBuffer(std::string_view("stale")), loggedInUser(),
                                                            IPFWManager::kKeychainService, nullptr));
        // The stale password fails and is dropped, then the panel is asked once and its abort
        // makes authenticate return false.
        QVERIFY(!gateway().authenticate());
        QCOMPARE(asked, 1);
        QVERIFY(!KWKeychain::defaultKeychain().findAuthorizationForService(IPFWManager::kKeychainService));
        // Restores the dialog as the runner for the tests after this one.
        AuthPanelDialog::install(gateway(), controller());
    }
};

QTEST_MAIN(ApplicationTest)
#include "tst_application.moc"
