#pragma once

#include "adapters/Document.h"

#include <QCoreApplication>

#include <functional>

class QProgressDialog;

namespace kw {
class IPFWManager;
}

namespace kw::app {

class GatewayJobs;
class NewConfigurationController;
class SettingsStore;

// The configuration window's privileged work, in the order it must happen: the questions
// first (is a setting loaded, does the page shown change how it is made, would its rules lock
// the user out), then the user's authentication on the GUI thread, then one of the window's
// gateway jobs: storing the edited setting, activating it (also on trial, with the count-down
// that keeps it or puts the previous rules back), installing or removing the startup item,
// clearing the kernel rules, importing them as expert text.
class ConfigurationJobs {
    // The texts are the window's, under its translation context.
    Q_DECLARE_TR_FUNCTIONS(kw::app::NewConfigurationController)
public:
    ConfigurationJobs(NewConfigurationController& window, IPFWManager& gateway, SettingsStore& settings,
                      GatewayJobs& jobs);

    // Stores the edited setting and makes it current; done(stored) runs when the store has ended.
    void flush(std::function<void(bool stored)> done);
    // Save: stores, and when the user asked for it (fromUser) offers to activate what was stored.
    void save(bool fromUser);
    // Activate: storing the edited setting first when asked to (from the toolbar or menu).
    void apply(bool storeFirst);
    void applyWithUndo();
    void installStartupItem();
    void removeStartupItem();
    void clearKernelRules();
    // Puts the kernel's rules into the expert text; importing is not the user's edit.
    void importKernelRules();

private:
    void storeAndApply(bool storing, bool activating);
    // False, after offering the setup assistant, when no setting is loaded to be stored.
    bool confirmSettingLoaded();
    // Before the shown page changes a stored setting's mode, asks whether to; false when the
    // user cancelled the store.
    bool confirmModeForStore();
    bool confirmLockoutWarnings();
    // The stored settings with the window's setting replaced whole, made current by the same store.
    Value documentToStore() const;
    void showIPSharingRunning(const QString& text);
    // The window's setting is stored: no edit is left to save.
    void markStored();
    // Puts the imported rules into the expert text.
    void showImported(const QString& text);

    NewConfigurationController& m_window;
    IPFWManager& m_gateway;
    SettingsStore& m_settings;
    GatewayJobs& m_jobs;
    QProgressDialog* m_progPanel = nullptr;
};

} // namespace kw::app
