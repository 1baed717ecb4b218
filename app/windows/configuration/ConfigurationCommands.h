#pragma once

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QString>

class QAction;

namespace kw::app {

class NewConfigurationController;

// The configuration window's commands: its toolbar, made from the window's rows of the shared
// toolbar table; the menu bar, which offers the toolbar's own actions where it has the same
// command, so that a shortcut follows its toolbar item's rules; and which commands may be used
// at a time.
class ConfigurationCommands {
    // The texts are the window's, under its translation context.
    Q_DECLARE_TR_FUNCTIONS(kw::app::NewConfigurationController)
public:
    // Adds the toolbar and the menus to the window.
    explicit ConfigurationCommands(NewConfigurationController& window);

    QAction* item(const QString& identifier) const { return m_items.value(identifier); }

    // Enables the commands for the page shown (by identifier): Save for an edited setting, each
    // page's command while another page is shown, the privileged commands for an authorized
    // user, and those that start a privileged job only while none runs (one runs at a time).
    void update(int page, bool authorized, bool edited, bool idle);

private:
    void createMenus();

    NewConfigurationController& m_window;
    QHash<QString, QAction*> m_items;
    QList<QAction*> m_authorizedMenuItems;
    QList<QAction*> m_jobActions;
    QAction* m_menuSave = nullptr;
};

} // namespace kw::app
