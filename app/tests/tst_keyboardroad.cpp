// A new user's typical road through the application with the keyboard alone: sign in, add a
// filter on the quick page, Activate, the monitor, the log window, archive, export. The real
// windows run on a sandbox with the real tool, as the application starts them; every step is a
// key pressed on the widget that has the keyboard at that moment (no slot is called and nothing
// is clicked), and each step checks what the user would see before the next one.
#include "AppTestSupport.h"

#include "adapters/Gateway.h"
#include "models/RuleTableModel.h"
#include "windows/AuthPanelDialog.h"
#include "windows/KeepwallController.h"
#include "windows/MonitorController.h"
#include "windows/NewConfigurationController.h"
#include "windows/QuickTabController.h"
#include "windows/assistant/KeepwallAssistant.h"
#include "windows/insight/PacketTesterController.h"
#include "windows/log/LogController.h"
#include "windows/resolver/ResolverController.h"
#include "windows/settings/InterfaceEditController.h"
#include "windows/settings/SettingsController.h"
#include "windows/syntax/SyntaxChecker.h"

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QStatusBar>
#include <QTableView>
#include <QtTest>

using namespace kw;
using namespace kw::app;
using namespace kw::apptest;

namespace {

// The filter the road adds: not in the example setting, so its rule shows that Activate loaded
// the edited setting.
constexpr const char* kNewService = "Remote Screen Sharing (VNC)";
constexpr const char* kNewServicePort = "5900";

// Packets from outside that the example's rules log.
constexpr const char* kLoggedPackets = "in via en0 tcp 198.51.100.7:41000 -> 10.0.0.1:8080 syn\n"
                                       "in via en0 udp 198.51.100.7:5353 -> 10.0.0.1:9999\n"
                                       "in via en0 tcp 203.0.113.9:40001 -> 10.0.0.1:23 syn\n";

Qt::KeyboardModifiers ctrl(Qt::KeyboardModifiers more = Qt::NoModifier)
{
    return Qt::ControlModifier | more;
}

// Whether any cell of a model holds the text.
bool modelShows(const QAbstractItemModel& model, const QString& text)
{
    for (int row = 0; row < model.rowCount(); ++row) {
        for (int column = 0; column < model.columnCount(); ++column) {
            if (model.index(row, column).data().toString().contains(text)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

class KeyboardRoadTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SandboxRoot> m_root;
    std::unique_ptr<KeepwallController> m_delegate;
    KeysReturnToOwner m_windowManager;
    // Modal windows that came up where the road expects none: their titles and texts. Each is
    // closed with Escape, as a user who does not know the answer would.
    QStringList m_unexpected;
    QPointer<QTimer> m_watcher;

    IPFWManager& gateway() { return IPFWManager::sharedInstance(); }

    // Answers one expected modal window of the given type with keys.
    template <typename Window> void whenShown(std::function<void()> keys)
    {
        whenModalShows([](QWidget* w) { return qobject_cast<Window*>(w) != nullptr; },
                       [keys = std::move(keys)](QWidget*) { keys(); });
    }

    // Watches for message boxes nobody asked for; the road's own answers run before it looks.
    void watchForSurprises()
    {
        m_watcher = new QTimer(this);
        m_watcher->setInterval(250);
        connect(m_watcher, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box != nullptr && box->isActiveWindow()) {
                m_unexpected << box->windowTitle() + QStringLiteral(": ") + box->text();
                press(Qt::Key_Escape);
            }
        });
        m_watcher->start();
    }

    QString surprises() const { return m_unexpected.join(QStringLiteral(" | ")); }

private slots:
    void initTestCase()
    {
        setReleaseFlagsFromEnvironment();
        assistantAlreadyRan();
        m_root = std::make_unique<SandboxRoot>();
        // The store holds the example settings and the firewall logs: what an administrator set
        // up before this user sat down.
        {
            AuthPanelController setupController;
            IPFWManager setup(setupController);
            setup.setToolPath(KW_BIN_DIR "/wallctl");
            TypingPanel panel;
            setupController.setPanelRunner(panel.runner());
            QVERIFY(setup.storeConfiguration(exampleDocument()));
            QCOMPARE(m_root->runAsRoot(QStringLiteral(KW_BIN_DIR "/wallctl"), { QStringLiteral("enable-log") }), 0);
        }
        gateway().setToolPath(KW_BIN_DIR "/wallctl");
        AuthPanelDialog::install(gateway(), AuthPanelController::sharedInstance());
        m_delegate = std::make_unique<KeepwallController>(gateway());
        m_delegate->applicationDidFinishLaunching();
        watchForSurprises();
    }

    void cleanupTestCase()
    {
        delete m_watcher.data();
        if (m_delegate) {
            m_delegate->applicationWillTerminate();
        }
        PacketTesterController::releaseSharedInstance();
        ResolverController::releaseSharedInstance();
        InterfaceEditController::releaseSharedInstance();
        delete SyntaxChecker::existingInstance();
        LogController::releaseSharedInstance();
        SettingsController::releaseSharedInstance();
        MonitorController::releaseSharedInstance();
        NewConfigurationController::releaseSharedInstance();
        m_delegate.reset();
        m_root.reset();
    }

    // Allow Changes (Ctrl+L) brings up the panel with the password field ready; the password
    // and Return unlock the windows.
    void signIn()
    {
        auto& configuration = NewConfigurationController::sharedInstance();
        QVERIFY(QTest::qWaitForWindowActive(&configuration));
        QVERIFY(!gateway().isAuthenticated());
        // Flags the answers set live as long as the answers may still come.
        auto panelHadThePasswordField = std::make_shared<bool>(false);
        whenShown<AuthPanelDialog>([panelHadThePasswordField] {
            *panelHadThePasswordField = keyboardFocus() != nullptr &&
                                        keyboardFocus()->objectName() == QLatin1String("password");
            typeText(QString::fromLatin1(SandboxRoot::kPassword));
            press(Qt::Key_Return);
        });
        press(Qt::Key_L, ctrl());
        QTRY_VERIFY2_WITH_TIMEOUT(gateway().isAuthenticated(), qPrintable(surprises()), 20000);
        QVERIFY(*panelHadThePasswordField);
        QVERIFY2(m_unexpected.isEmpty(), qPrintable(surprises()));
    }

    // The quick page (Ctrl+1), Add Filter (Ctrl+N); the service is chosen with the arrow keys
    // and Return is OK.
    void addAFilterOnTheQuickPage()
    {
        auto& configuration = NewConfigurationController::sharedInstance();
        QVERIFY(QTest::qWaitForWindowActive(&configuration));
        press(Qt::Key_1, ctrl());
        QuickTabController* panel = configuration.tabViewControllers().front();
        auto* table = panel->findChild<QTableView*>(QStringLiteral("ruleTable"));
        QVERIFY(table != nullptr);
        const int rowsBefore = table->model()->rowCount();
        QVERIFY(!modelShows(*table->model(), QString::fromLatin1(kNewService)));

        press(Qt::Key_N, ctrl());
        QDialog& sheet = panel->editPanel();
        QTRY_VERIFY2(sheet.isVisible() && sheet.isActiveWindow(), "Ctrl+N opened no filter sheet");
        auto* services = sheet.findChild<QComboBox*>(QStringLiteral("servicesMenu"));
        QVERIFY(services != nullptr);
        // Tab to the service menu (it is the first field: no press is needed when the sheet
        // opens there).
        for (int presses = 0; presses < 30 && !services->isAncestorOf(keyboardFocus()) && keyboardFocus() != services;
             ++presses) {
            press(Qt::Key_Tab);
        }
        QVERIFY2(services->isAncestorOf(keyboardFocus()) || keyboardFocus() == services,
                 "Tab never reaches the service menu");
        for (int presses = 0; presses < services->count() && services->currentText() != QLatin1String(kNewService);
             ++presses) {
            press(Qt::Key_Down);
        }
        QCOMPARE(services->currentText(), QString::fromLatin1(kNewService));
        press(Qt::Key_Return);
        QTRY_VERIFY2(!sheet.isVisible(), qPrintable(surprises()));
        QCOMPARE(table->model()->rowCount(), rowsBefore + 1);
        QVERIFY(modelShows(*table->model(), QString::fromLatin1(kNewService)));
        QVERIFY(configuration.isEdited());
        QVERIFY2(m_unexpected.isEmpty(), qPrintable(surprises()));
    }

    // Firewall menu (Alt+F), down to Activate, Return: the edited setting is stored and its
    // rules are loaded, and the status line says so.
    void activate()
    {
        auto& configuration = NewConfigurationController::sharedInstance();
        QVERIFY(QTest::qWaitForWindowActive(&configuration));
        press(Qt::Key_F, Qt::AltModifier);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY2(menu != nullptr, "Alt+F opened no menu");
        for (int presses = 0; presses < 20 && (menu->activeAction() == nullptr ||
                                               menu->activeAction()->objectName() != QLatin1String("applySettings"));
             ++presses) {
            press(Qt::Key_Down);
        }
        QVERIFY2(menu->activeAction() != nullptr &&
                     menu->activeAction()->objectName() == QLatin1String("applySettings"),
                 "the arrow keys never reach Activate in the Firewall menu");
        press(Qt::Key_Return);
        QVERIFY(configuration.waitForJobs(60000));
        QTRY_VERIFY2_WITH_TIMEOUT(m_root->ipfwListing().contains(QString::fromLatin1(kNewServicePort)),
                                  qPrintable(m_root->ipfwListing() + surprises()), 20000);
        QVERIFY(!configuration.isEdited());
        QVERIFY2(configuration.statusBar()->currentMessage().contains(QStringLiteral("active")),
                 qPrintable(configuration.statusBar()->currentMessage()));
        QVERIFY2(m_unexpected.isEmpty(), qPrintable(surprises()));
    }

    // Window ▸ Firewall Monitor (Ctrl+M): the monitor lists the rules now loaded.
    void openTheMonitor()
    {
        press(Qt::Key_M, ctrl());
        auto& monitor = MonitorController::sharedInstance();
        QVERIFY2(QTest::qWaitForWindowActive(&monitor), "Ctrl+M brought no monitor up");
        QVERIFY(monitor.waitForRefresh(20000));
        QTRY_VERIFY2(modelShows(monitor.ruleModel(), QString::fromLatin1(kNewServicePort)),
                     "the monitor does not list the new filter's rule");
        QVERIFY2(m_unexpected.isEmpty(), qPrintable(surprises()));
    }

    // Window ▸ Firewall Log (Ctrl+Shift+G) opens on the current log; archive (Ctrl+Shift+A)
    // moves its entries to the archive; export (Ctrl+E) writes the shown entries where the
    // save dialog's typed path says.
    void openTheLogArchiveAndExport()
    {
        QCOMPARE(m_root->inject(kLoggedPackets), 0);
        press(Qt::Key_G, ctrl(Qt::ShiftModifier));
        auto& log = LogController::sharedInstance();
        QVERIFY2(QTest::qWaitForWindowActive(&log), "Ctrl+Shift+G brought no log window up");
        QVERIFY(log.waitUntilIdle(30000));

        press(Qt::Key_A, ctrl(Qt::ShiftModifier));
        QVERIFY(log.waitUntilIdle(60000));
        QTRY_COMPARE(log.statusBar()->currentMessage(), QStringLiteral("The new log entries are in the archive."));
        auto* archive = log.findChild<QTableView*>(QStringLiteral("archiveTable"));
        QVERIFY(archive != nullptr);
        QTRY_VERIFY2(archive->isVisible() && archive->model()->rowCount() > 0, "the archive shows no entries");

        const QString path = m_root->file(QStringLiteral("/exported/firewall-log.txt"));
        QDir().mkpath(QFileInfo(path).path());
        auto dialogShown = std::make_shared<bool>(false);
        whenShown<QFileDialog>([dialogShown, path] {
            *dialogShown = true;
            // The name field has the keys: the whole proposed name is replaced by the path.
            press(Qt::Key_A, ctrl());
            typeText(path);
            press(Qt::Key_Return);
        });
        press(Qt::Key_E, ctrl());
        QVERIFY2(*dialogShown, "Ctrl+E showed no save dialog");
        QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(path).size() > 0, qPrintable(surprises()), 30000);
        QFile exported(path);
        QVERIFY(exported.open(QIODevice::ReadOnly));
        const QByteArray text = exported.readAll();
        QVERIFY2(text.contains("198.51.100.7"), text.constData());
        QVERIFY2(log.statusBar()->currentMessage().contains(QStringLiteral("exported")),
                 qPrintable(log.statusBar()->currentMessage()));
        QVERIFY2(m_unexpected.isEmpty(), qPrintable(surprises()));
    }
};

QTEST_MAIN(KeyboardRoadTest)
#include "tst_keyboardroad.moc"
