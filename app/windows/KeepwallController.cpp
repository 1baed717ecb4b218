/*
 * Acts as the application delegate and owns a WindowSet for its whole life. The constructor builds
 * the set, registers the defaults and loads the port-name resource. applicationDidFinishLaunching
 * then makes the configuration, monitor, assistant, log and syntax-checker windows, gives most of
 * them a main menu, wires the bridge's error signal and posts the current authentication state.
 * Every menu routes its commands back to this object, which shows windows, toggles authentication
 * through the gateway and quits. Quitting runs terminate, then applicationShouldTerminate (which
 * the configuration window may refuse), then applicationWillTerminate, before the event loop
 * stops.
 */
#include "KeepwallController.h"

#include "MonitorController.h"
#include "NewConfigurationController.h"
#include "WindowSet.h"
#include "adapters/Gateway.h"
#include "adapters/NotificationBridge.h"
#include "adapters/Resources.h"
#include "adapters/Runtime.h"
#include "adapters/UserDefaults.h"
#include "widgets/MessageBox.h"
#include "widgets/ViewExtensions.h"
#include "windows/assistant/KeepwallAssistant.h"
#include "windows/log/LogController.h"
#include "windows/resolver/ResolverController.h"
#include "windows/settings/InterfaceEditController.h"
#include "windows/settings/SettingsController.h"
#include "windows/syntax/SyntaxChecker.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include <cstdlib>

namespace kw::app {

namespace {

// Object name that marks the authentication action, so installMainMenu can find it again among a
// window's children and validateMenuItem can recognise it.
constexpr const char* kToggleItemName = "toggleAuthenticationItem";

} // namespace

KeepwallController::KeepwallController(IPFWManager& gateway, QObject* parent)
    : QObject(parent)
    , m_gateway(gateway)
    , m_windows(std::make_unique<WindowSet>(gateway, this))
{
    // Defaults and the port list are ready as soon as the delegate exists, before
    // applicationDidFinishLaunching asks the set for its windows.
    awakeFromNib();
}

KeepwallController::~KeepwallController()
{
    // The windows go while the delegate their menus call is still whole.
    m_windows.reset();
}

KeepwallController* KeepwallController::sharedInstance()
{
    // Goes through the newest window set rather than a static pointer, so the result is null once
    // no set exists.
    WindowSet* set = WindowSet::existing();
    return set != nullptr ? set->delegate() : nullptr;
}

void KeepwallController::awakeFromNib()
{
    // Must come before any window reads a default, such as the monitor's refresh interval in its
    // windowDidLoad.
    UserDefaults::registerDefaults();
    // The port names are read once here and kept for the life of the process.
    serviceNameForPort(0);
}

std::optional<QString> KeepwallController::serviceNameForPort(int port)
{
    // The keys are decimal port strings: port 22 is looked up under "22".
    const Value& portList = Resources::propertyList(QStringLiteral("services"));
    const Value* name = portList.get(std::to_string(port));
    // A missing key and a non-string entry both give no name, so callers never get an empty string
    // for an unknown port.
    if (name == nullptr || name->string() == nullptr) {
        return std::nullopt;
    }
    return QString::fromStdString(*name->string());
}

void KeepwallController::applicationDidFinishLaunching()
{
    // HOST names the machine in the log lines; a value already set is kept.
    ::setenv("HOST", shortHostName().c_str(), 0);

    auto& configuration = m_windows->configuration();
    installMainMenu(&configuration);
    configuration.show();

    // The other windows are made now, unshown, so that each follows the authentication state
    // from the announcement below on. The stored-settings and interface windows read the whole
    // settings document and reread it whenever they are shown; they start from the state as it
    // is when made, so they are made when first shown.
    auto& monitor = m_windows->monitor();
    installMainMenu(&monitor);
    m_windows->assistant();
    auto& log = m_windows->log();
    installMainMenu(&log);
    // The lambda asks the set for the log window on each double click instead of keeping a
    // reference to it.
    monitor.setShowRuleNumberHandler([this](int ruleNumber) { m_windows->log().showRuleNumber(ruleNumber); });
    auto& syntaxChecker = m_windows->syntaxChecker();
    syntaxChecker.setConfigurationController(&configuration);
    installMainMenu(&syntaxChecker);

    auto& bridge = m_windows->bridge();
    // UniqueConnection keeps a repeated launch call from showing each error twice.
    connect(&bridge, &NotificationBridge::errorNotification, this, &KeepwallController::handleKWErrorNotification,
            Qt::UniqueConnection);
    // Observing starts here and stops again in applicationWillTerminate.
    bridge.observeDistributed(true);

    const bool authenticated = m_gateway.isAuthenticated();
    // Posted only after every window above exists and is connected, so each one receives the
    // starting state.
    NotificationCenter::defaultCenter().post(
        { authenticated ? IPFWManager::kUserAuthenticated : IPFWManager::kUserDeauthenticated, Value("IPFWManager"),
          Value() });
}

bool KeepwallController::applicationShouldTerminate()
{
    // With unsaved changes the window asks; after "Save" has stored them it asks to quit again.
    return m_windows->configuration().applicationShouldTerminate([this] { terminate(); });
}

void KeepwallController::applicationWillTerminate()
{
    // Quitting closes no window: the open ones keep their frames here.
    saveFramesOfOpenWindows();
    // Authentication ends before the process does; the bridge then stops observing, which undoes
    // the launch step.
    m_gateway.deauthenticate();
    m_windows->bridge().observeDistributed(false);
}

void KeepwallController::terminate()
{
    // The flag lets the quit steps run at most once. While it is still false, the configuration
    // window may refuse, and its callback re-enters terminate later.
    if (m_terminated || !applicationShouldTerminate()) {
        return;
    }
    m_terminated = true;
    applicationWillTerminate();
    QCoreApplication::quit();
}

void KeepwallController::handleKWErrorNotification(const QString& message)
{
    // With no parent widget, the box belongs to no single window.
    MessageBox::critical(nullptr, QString::fromLatin1(kErrorTitle), message);
}

void KeepwallController::showMonitor()
{
    auto& monitor = m_windows->monitor();
    // Refreshes only when already authenticated, because refreshData calls authenticate, and that
    // could show the panel just because the window was opened.
    if (m_gateway.isAuthenticated()) {
        monitor.refreshView();
    }
    monitor.show();
    monitor.raise();
    monitor.activateWindow();
}

void KeepwallController::showConfiguration()
{
    auto& window = m_windows->configuration();
    window.show();
    window.raise();
    window.activateWindow();
}

void KeepwallController::showLogWindow()
{
    m_windows->log().showWindow();
}

void KeepwallController::showStoredSettings()
{
    auto& window = m_windows->storedSettings();
    // This runs on every show. From the second call on, it finds the existing toggle item and only
    // reconnects it, so the menus are not doubled.
    installMainMenu(&window);
    window.showWindow();
}

void KeepwallController::showInterfaces()
{
    auto& window = m_windows->interfaces();
    installMainMenu(&window);
    window.showWindow();
}

void KeepwallController::showResolverWindow()
{
    auto& window = m_windows->resolver();
    window.show();
    window.raise();
    window.activateWindow();
}

void KeepwallController::toggleAuthentication(IPFWManager& gateway)
{
    // The state is read from the gateway on each call, so the menu item, Ctrl+L and the monitor's
    // lock button all toggle the same state.
    if (gateway.isAuthenticated()) {
        gateway.deauthenticate();
    } else {
        gateway.authenticate();
    }
}

void KeepwallController::toggleAuthentication()
{
    toggleAuthentication(m_gateway);
}

void KeepwallController::validateMenuItem(QAction* item)
{
    // Only the toggle item is changed. When authenticated, its title becomes "Disallow Changes";
    // otherwise it becomes "Allow Changes…".
    if (item != nullptr && item->objectName() == QLatin1String(kToggleItemName)) {
        item->setText(QString::fromUtf8(m_gateway.isAuthenticated() ? kDisallowChanges : kAllowChanges));
        item->setEnabled(true);
    }
}

QAction* KeepwallController::toggleAuthenticationItem(QMainWindow* window) const
{
    // findChild searches every descendant of the window; the result is null for a window that has
    // no menu from installMainMenu yet.
    return window->findChild<QAction*>(QString::fromLatin1(kToggleItemName));
}

void KeepwallController::installMainMenu(QMainWindow* window)
{
    if (QAction* existing = toggleAuthenticationItem(window)) {
        // A menu made by an earlier delegate serves this one.
        connect(existing, &QAction::triggered, this, qOverload<>(&KeepwallController::toggleAuthentication),
                Qt::UniqueConnection);
        return;
    }
    QMenuBar* bar = window->menuBar();
    QMenu* app = new QMenu(tr("&Keepwall"), bar);
    // On an empty bar, value(0) is null and the menu is appended. Otherwise it goes before the
    // first menu, for example ahead of the Monitor menu the monitor adds while it is built.
    bar->insertMenu(bar->actions().value(0), app);
    QAction* toggle =
        app->addAction(QString::fromUtf8(kAllowChanges), this, qOverload<>(&KeepwallController::toggleAuthentication));
    toggle->setObjectName(QString::fromLatin1(kToggleItemName));
    toggle->setShortcut(QKeySequence(QStringLiteral("Ctrl+L")));
    // Once the window owns the action, the action lives as long as the window rather than the
    // menu.
    toggle->setParent(window);
    app->addSeparator();
    QAction* quit = app->addAction(tr("&Quit Keepwall"), this, &KeepwallController::terminate);
    quit->setShortcut(QKeySequence::Quit);
    // QuitRole lets platforms that keep Quit in an application menu move this item there.
    quit->setMenuRole(QAction::QuitRole);
    // The title is refreshed each time the menu opens, so it matches a state changed elsewhere,
    // for example through the lock button.
    connect(app, &QMenu::aboutToShow, this, [this, toggle] { validateMenuItem(toggle); });

    QMenu* windows = new QMenu(tr("&Window"), bar);
    bar->addMenu(windows);
    windows->addAction(tr("Configuration"), this, &KeepwallController::showConfiguration);
    windows->addAction(tr("Firewall Monitor"), QKeySequence(QStringLiteral("Ctrl+M")), this,
                       &KeepwallController::showMonitor);
    // These three window commands also get object names, so their actions can be found by name
    // later.
    const struct {
        QString title;
        const char* keys;
        const char* name;
        void (KeepwallController::*slot)();
    } items[] = {
        { tr("Firewall Log"), "Ctrl+Shift+G", "menuShowLogWindow", &KeepwallController::showLogWindow },
        { tr("Stored Settings"), "Ctrl+Shift+S", "menuShowStoredSettings", &KeepwallController::showStoredSettings },
        { tr("Interfaces"), "Ctrl+Shift+I", "menuShowInterfaces", &KeepwallController::showInterfaces },
    };
    for (const auto& item : items) {
        QAction* action = windows->addAction(item.title, QKeySequence(QString::fromLatin1(item.keys)), this, item.slot);
        action->setObjectName(QString::fromLatin1(item.name));
    }
    QAction* lookup = windows->addAction(tr("Name Lookup"), QKeySequence(QStringLiteral("Ctrl+Shift+L")), this,
                                         &KeepwallController::showResolverWindow);
    lookup->setObjectName(QStringLiteral("menuShowResolverWindow"));
    // Sets the first title now, because Ctrl+L can trigger the item before the menu has ever been
    // opened.
    validateMenuItem(toggle);
}

} // namespace kw::app
