/*
 * Builds the configuration window's toolbar and menu bar, and enables their commands. The
 * constructor describes every toolbar item with its texts from the "Toolbars" resource table, its
 * image and its action. It then has buildWindowToolbar add the toolbar with a default layout and
 * keeps the resulting actions by identifier. createMenus puts several of those same QAction
 * objects into the Firewall and View menus, so a menu item and its toolbar item share their
 * enabled state and shortcut. update takes the window's page, authorization, edit and job state,
 * and sets which toolbar actions and menu items are enabled.
 */
#include "windows/configuration/ConfigurationCommands.h"

#include "adapters/Resources.h"
#include "widgets/ToolbarCustomizer.h"
#include "windows/KeepwallController.h"
#include "windows/NewConfigurationController.h"
#include "windows/WindowSet.h"
#include "windows/safety/TrialCountdownDialog.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include <functional>
#include <utility>
#include <vector>

namespace kw::app {

namespace {

// Looks up a key in the "Toolbars" localized table; each item needs three such lookups.
QString toolbarText(const QString& key)
{
    return Resources::localizedString(QStringLiteral("Toolbars"), key);
}

} // namespace

ConfigurationCommands::ConfigurationCommands(NewConfigurationController& window)
    : m_window(window)
{
    // The table of the window's toolbar items; labels, palette labels and tool tips come from
    // the "Toolbars" table under the item's stem with "Label", "PaletteLabel" and "ToolTip".
    const auto row = [](const char* identifier, const char* stem, const char* image, std::function<void()> action) {
        // One stem serves all three texts: stem "Save" reads SaveLabel, SavePaletteLabel and
        // SaveToolTip.
        const QString key = QString::fromLatin1(stem);
        return ToolbarItem { QString::fromLatin1(identifier),
                             toolbarText(key + QStringLiteral("Label")),
                             toolbarText(key + QStringLiteral("PaletteLabel")),
                             toolbarText(key + QStringLiteral("ToolTip")),
                             QString::fromLatin1(image),
                             std::move(action) };
    };
    // Turns a KeepwallController member function into a toolbar action that calls it on the shared
    // instance each time the item is triggered; if there is no shared instance at that moment, the
    // click does nothing.
    const auto delegate = [](void (KeepwallController::*action)()) {
        return [action] {
            if (KeepwallController* application = KeepwallController::sharedInstance()) {
                (application->*action)();
            }
        };
    };
    // The window actions capture this raw pointer, so they call the window this object was built
    // for and are only valid while that window exists.
    NewConfigurationController* w = &window;
    std::vector<ToolbarItem> items = {
        row("saveSettings", "Save", "Disk", [w] { w->saveSettings(); }),
        row("runSetupAssistant", "Assistant", "AssistantDoc", [w] { w->runSetupAssistant(); }),
        row("showQuickSettings", "Quick", "globe", [w] { w->showQuickSettings(); }),
        row("showIPSharingSettings", "IPSharing", "globe", [w] { w->showIPSharingSettings(); }),
        row("showExpertSettings", "Expert", "compose", [w] { w->showExpertSettings(); }),
        row("showMonitor", "Monitor", "monitor", delegate(&KeepwallController::showMonitor)),
        row("showStoredSettings", "Settings", "processes", delegate(&KeepwallController::showStoredSettings)),
        row("showLogWindow", "Log", "HistoryPreferences", delegate(&KeepwallController::showLogWindow)),
        row("applySettings", "Activate", "Keepwall", [w] { w->applySettings(); }),
        row("saveToStartupFile", "Install", "install", [w] { w->saveToStartupFile(); }),
        row("removeStartupFile", "Remove", "recycle", [w] { w->removeStartupFile(); }),
        row("revertSettings", "Import", "Internet", [w] { w->revertSettings(); }),
        row("clearAllRules", "Clear", "clean", [w] { w->clearAllRules(); }),
        // Apply with undo: the setting is tried and put back unless the user keeps it in time.
        ToolbarItem { QStringLiteral("applySettingsWithUndo"), tr("Apply with Undo"), tr("Apply with Undo"),
                      tr("Activate the setting, and put the previous rules back unless you keep the new ones "
                         "within %1 seconds")
                          .arg(TrialCountdownDialog::kDefaultSeconds),
                      QStringLiteral("Keepwall"), [w] { w->applySettingsWithUndo(); } },
    };
    // The space identifiers come from ToolbarCustomizer and appear only in the default list; no
    // entry of items has them.
    const QString space = QString::fromLatin1(ToolbarCustomizer::kSpace);
    // The default items, with their spaces; the others may be added from the toolbar's menu.
    const WindowToolbar toolbar =
        buildWindowToolbar(window, QString::fromLatin1(NewConfigurationController::kToolbarIdentifier),
                           toolbarText(QStringLiteral("ConfigurationToolbar")), items,
                           { QStringLiteral("saveSettings"), QStringLiteral("runSetupAssistant"), space,
                             QStringLiteral("showQuickSettings"), QStringLiteral("showIPSharingSettings"),
                             QStringLiteral("showExpertSettings"), space, QStringLiteral("showMonitor"),
                             QStringLiteral("showStoredSettings"), QStringLiteral("showLogWindow"),
                             QString::fromLatin1(ToolbarCustomizer::kFlexibleSpace), QStringLiteral("applySettings"),
                             QStringLiteral("applySettingsWithUndo"), QStringLiteral("saveToStartupFile") });
    // m_items holds the actions that buildWindowToolbar made, keyed by identifier; createMenus and
    // update look them up there, so it must be filled before createMenus runs.
    m_items = toolbar.items;
    createMenus();
}

void ConfigurationCommands::createMenus()
{
    NewConfigurationController* w = &m_window;
    QMenuBar* bar = m_window.menuBar();
    // QHash::value returns nullptr for an identifier with no action, and several looked-up actions
    // are dereferenced below, so every identifier used must be one of the items above.
    QAction* applyWithUndo = m_items.value(QStringLiteral("applySettingsWithUndo"));
    QMenu* firewall = bar->addMenu(tr("&Firewall"));
    // The menu's Save is a new action carrying the toolbar item's text, not the toolbar action
    // itself, which is why update enables m_menuSave separately.
    QAction* save = firewall->addAction(m_items.value(QStringLiteral("saveSettings"))->text(), w,
                                        &NewConfigurationController::saveSettings);
    save->setShortcut(QKeySequence::Save);
    save->setObjectName(QStringLiteral("menuSaveSettings"));
    m_menuSave = save;
    QAction* assistantItem =
        firewall->addAction(tr("Setup Assistant…"), w, &NewConfigurationController::runSetupAssistant);
    assistantItem->setObjectName(QStringLiteral("menuRunSetupAssistant"));
    assistantItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+A")));
    firewall->addSeparator();
    // These toolbar actions go into the menu as they are, and each is also listed as needing
    // authorization.
    for (const char* id :
         { "applySettings", "saveToStartupFile", "removeStartupFile", "revertSettings", "clearAllRules" }) {
        firewall->addAction(m_items.value(QString::fromLatin1(id)));
        m_authorizedMenuItems << m_items.value(QString::fromLatin1(id));
    }
    // insertAction places Apply with Undo before saveToStartupFile, so it comes right after
    // applySettings in the menu.
    firewall->insertAction(m_items.value(QStringLiteral("saveToStartupFile")), applyWithUndo);
    m_authorizedMenuItems << applyWithUndo;
    QMenu* edit = bar->addMenu(tr("&Edit"));
    QAction* addItem = edit->addAction(tr("Add Filter…"), w, &NewConfigurationController::addFilter);
    addItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+N")));
    addItem->setObjectName(QStringLiteral("menuAddFilter"));
    QAction* copyItem = edit->addAction(tr("Copy Filters"), w, &NewConfigurationController::copy);
    copyItem->setShortcut(QKeySequence::Copy);
    QAction* pasteItem = edit->addAction(tr("Paste Filters"), w, &NewConfigurationController::paste);
    pasteItem->setShortcut(QKeySequence::Paste);
    // The Edit items are new actions that update enables only for an authorized user, like the
    // Firewall items; the Setup Assistant item is not listed and update never changes it.
    m_authorizedMenuItems << addItem << copyItem << pasteItem;
    QMenu* view = bar->addMenu(tr("&View"));
    // The View menu reuses the page actions, so Ctrl+1 (quick), Ctrl+2 (expert) and Ctrl+3 (IP
    // sharing) belong to the toolbar items and are disabled with them while their own page is
    // shown. The menu order differs from the toolbar's.
    const std::pair<const char*, const char*> pages[] = { { "showQuickSettings", "Ctrl+1" },
                                                          { "showExpertSettings", "Ctrl+2" },
                                                          { "showIPSharingSettings", "Ctrl+3" } };
    for (const auto& [id, keys] : pages) {
        QAction* action = m_items.value(QString::fromLatin1(id));
        action->setShortcut(QKeySequence(QString::fromLatin1(keys)));
        view->addAction(action);
    }
    view->addSeparator();
    QAction* checkSyntax = view->addAction(tr("Check Syntax…"), w, &NewConfigurationController::showSyntaxChecker);
    checkSyntax->setShortcut(QKeySequence(QStringLiteral("Ctrl+K")));
    checkSyntax->setObjectName(QStringLiteral("menuShowSyntaxChecker"));
    QAction* testPacket =
        view->addAction(tr("Test a Packet…"), w, [w] { WindowSet::current().openPacketTesterFromConfiguration(*w); });
    testPacket->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+T")));
    testPacket->setObjectName(QStringLiteral("menuTestPacket"));
    // Actions that start a privileged job; all are also in m_authorizedMenuItems, and update keeps
    // them disabled while a job runs, even for an authorized user.
    for (const char* id : { "applySettings", "applySettingsWithUndo", "saveToStartupFile", "removeStartupFile",
                            "revertSettings", "clearAllRules" }) {
        m_jobActions << m_items.value(QString::fromLatin1(id));
    }
}

void ConfigurationCommands::update(int page, bool authorized, bool edited, bool idle)
{
    // The menu items and their shortcuts follow the same rules as the toolbar, at every change
    // and not only when their menu opens.
    const bool canSave = edited && authorized && idle;
    m_items.value(QStringLiteral("saveSettings"))->setEnabled(canSave);
    if (m_menuSave != nullptr) {
        m_menuSave->setEnabled(canSave);
    }
    // page is an identifier, not a tab index: 0 disables Quick, 1 disables IP Sharing and 2
    // disables Expert, each while its own page is shown.
    m_items.value(QStringLiteral("showQuickSettings"))->setEnabled(page != 0);
    m_items.value(QStringLiteral("showIPSharingSettings"))->setEnabled(page != 1);
    m_items.value(QStringLiteral("showExpertSettings"))->setEnabled(page != 2);
    for (QAction* action : m_authorizedMenuItems) {
        // An authorized user with a job running gets Add Filter but not Activate; an unauthorized
        // user gets none of these items.
        action->setEnabled(authorized && (idle || !m_jobActions.contains(action)));
    }
}

} // namespace kw::app
